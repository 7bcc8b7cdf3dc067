#pragma once
// The real program started with --serve in the test's sandbox; its address and
// token are read from the address line it prints. Its output is read on a thread
// all along, so that the pipe never fills and blocks the program's logging.
// It is stopped with SIGTERM and must exit 0.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillvane_test {

class ServedProgram {
public:
  ServedProgram() : ServedProgram(std::vector<std::string>{}) {}
  // extra_environment: "NAME=value" entries added to (or replacing) the test's own.
  explicit ServedProgram(const std::vector<std::string>& extra_environment) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane";
    std::vector<char*> argv{exe.data(), const_cast<char*>("--serve"), nullptr};
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& extra : extra_environment) {
        replaced = replaced ||
                   entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
      }
      if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    for (auto& entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(got));
        grown_.notify_all();
      }
    });
    std::tie(port, token) = next_address();
  }
  ~ServedProgram() {
    int status = status_;
    if (pid_ > 0) { // never signal the whole process group when the start failed
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
    ::close(out_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // The program's log file once a line contains `needle`; after 30 s without one, the log
  // as it stands.
  static std::string wait_for_log(const std::string& needle) {
    namespace fs = std::filesystem;
    const char* data = std::getenv("XDG_DATA_HOME");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string text;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(data ? data : "", ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->path().extension() != ".log" || it->path().parent_path().filename() != "logs")
          continue;
        std::ifstream in(it->path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      const auto at = text.find(needle);
      if ((at != std::string::npos && text.find('\n', at) != std::string::npos) ||
          std::chrono::steady_clock::now() > give_up) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The program's standard output once a line contains `needle`; after 30 s
  // without one, the output as it stands.
  std::string wait_for_output(const std::string& needle) {
    std::unique_lock lock(mutex_);
    grown_.wait_for(lock, std::chrono::seconds(30), [&] {
      const auto at = output_.find(needle);
      return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    });
    return output_;
  }

  // The port and token of the next address line the program prints (one at
  // start, one more after each restart); after 30 s without one, a failure.
  std::pair<int, std::string> next_address() {
    static const std::regex kLine(
        R"(QUILLVANE_SERVE_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
    std::unique_lock lock(mutex_);
    std::smatch m;
    std::string rest;
    grown_.wait_for(lock, std::chrono::seconds(30), [&] {
      rest = output_.substr(consumed_);
      return std::regex_search(rest, m, kLine);
    });
    if (m.empty()) {
      ADD_FAILURE() << "no address line in: " << output_;
      return {0, ""};
    }
    consumed_ += static_cast<std::size_t>(m.position(0) + m.length(0));
    return {std::stoi(m[1]), m[2]};
  }

  // Sends SIGTERM and waits at most `limit` for the exit: the wait status,
  // or -1 when the program was still running (it is then killed).
  int terminate(std::chrono::seconds limit) {
    ::kill(pid_, SIGTERM);
    return wait_for_exit(limit);
  }

  // Waits at most `limit` for an exit that something else asked for; as terminate.
  int wait_for_exit(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
    status_ = status == -1 ? 0 : status;
    return status;
  }

  pid_t pid() const { return pid_; }

  int port = 0;
  std::string token;

private:
  int status_ = 0;
  pid_t pid_ = 0;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string output_;
  std::size_t consumed_ = 0; // output read by next_address
};

} // namespace quillvane_test
