#pragma once
// The real program started with --serve in the test's sandbox; its address and
// token are read from the one line it prints. It is stopped with SIGTERM and
// must exit 0.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quillvane_test {

class ServedProgram {
 public:
  ServedProgram() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane";
    std::vector<char*> argv{exe.data(), const_cast<char*>("--serve"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      text.push_back(c);
      if (c == '\n' && text.find("QUILLVANE_SERVE_URL=") != std::string::npos) break;
    }
    out_ = out[0];
    std::smatch m;
    static const std::regex line(
        R"(QUILLVANE_SERVE_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
    EXPECT_TRUE(std::regex_search(text, m, line)) << text;
    if (m.size() == 3) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  ~ServedProgram() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  int port = 0;
  std::string token;

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

}  // namespace quillvane_test
