/*
 * Tests the process plugin in three ways. restart runs through a served child whose stdout stays
 * open in Served, so each address it prints can be read in turn. exit runs in a forked child so
 * that ending the process ends only that child. Argument errors are checked in-process. A restart
 * must issue a new token: the old one is refused with 401 even on the new port, and exit is
 * refused with 403 over HTTP.
 */
#include "app/shell/process.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The served program, reading each address line it prints.
class Served {
public:
  Served() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string exe = std::string(QUILLVANE_TEST_BINARY_DIR) + "/quillvane";
    std::vector<char*> argv{exe.data(), const_cast<char*>("--serve"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read end is kept open for the object's lifetime so next_address can keep consuming
    // output across restarts.
    out_ = out[0];
  }
  ~Served() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The port and token of the next address line.
  std::pair<int, std::string> next_address() {
    std::string line;
    char c;
    static const std::regex address(
        R"(QUILLVANE_SERVE_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    // Bytes are gathered into lines and each complete line is matched; lines without an address
    // are dropped, and end of output ends the loop.
    while (::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      std::smatch m;
      // Each call resumes where the last one stopped, so a second call returns the address printed
      // after a restart.
      if (std::regex_search(line, m, address)) return {std::stoi(m[1]), m[2]};
      line.clear();
    }
    ADD_FAILURE() << "no address line";
    return {0, ""};
  }
  pid_t pid = 0;

private:
  int out_ = -1;
};

httplib::Result post(int port, const std::string& token, const std::string& command,
                     const std::string& body = "{}") {
  httplib::Client client("127.0.0.1", port);
  // The 10-second read timeout bounds the restart call, which gets no answer before the program
  // re-executes.
  client.set_read_timeout(10, 0);
  return client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}}, body,
                     "application/json");
}

TEST(ProcessComponent, RestartReExecutesTheServedProgram) {
  Served program;
  const auto [port, token] = program.next_address();
  ASSERT_TRUE(post(port, token, "plugin:app%7Cversion"));

  auto restart = post(port, token, "plugin:process%7Crestart");
  // Either no response or any non-200 status passes, since the program replaces itself before it
  // answers.
  EXPECT_FALSE(restart && restart->status == 200) << "the call is not answered";
  // The re-executed program inherits the same pipe as its standard output, so its new address
  // arrives here.
  const auto [new_port, new_token] = program.next_address();
  EXPECT_NE(new_token, token);
  auto version = post(new_port, new_token, "plugin:app%7Cversion");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"1.0.3\"");
  auto old = post(new_port, token, "plugin:app%7Cversion");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);

  // Exit is not among the front end's permitted commands.
  auto exit = post(new_port, new_token, "plugin:process%7Cexit", R"({"code":3})");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 403);
}

TEST(ProcessComponent, ExitRunsTheHookAndEndsWithTheCode) {
  const fs::path marker = quillvane_test::make_temp_dir() / "hook-ran";
  // exit ends the calling process, so it runs in a child and the parent reads the outcome from
  // waitpid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto app = quillvane_test::make_test_app();
    auto control = std::make_shared<quillvane_lib::shell::process::ProcessControl>(
        std::vector<std::string>{"quillvane"});
    // The hook leaves a file behind, which is the only way the parent can see that it ran before
    // the exit.
    control->set_before_exit([&] { std::ofstream(marker) << "saved"; });
    app->manage(control);
    auto args = quillvane_lib::ipc::json::CommandArguments::parse(R"({"code": 3})").value();
    (void)quillvane_lib::shell::process::run_command(app, "exit", args);
    // If run_command ever returned, the status would be 99 and the check for 3 would fail.
    std::_Exit(99); // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ProcessComponent, ArgumentErrors) {
  auto app = quillvane_test::make_test_app();
  // The third case is 2^32, just past the i32 range, so it is rejected as a value rather than as a
  // type.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "invalid args `code` for command `exit`: command exit missing required key code"},
      {R"({"code": "1"})",
       "invalid args `code` for command `exit`: invalid type: string \"1\", expected i32"},
      {R"({"code": 4294967296})",
       "invalid args `code` for command `exit`: invalid value: integer `4294967296`, expected i32"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    auto args = quillvane_lib::ipc::json::CommandArguments::parse(json).value();
    auto result = quillvane_lib::shell::process::run_command(app, "exit", args);
    // The outer result says the command exists; the inner one carries the argument error.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), text);
  }
  // Without the start's arguments there is nothing to restart with.
  auto restart = quillvane_lib::shell::process::run_command(app, "restart", {});
  ASSERT_TRUE(restart && !*restart);
  EXPECT_EQ(restart->error(), "the arguments of the start are not known");
  // An unknown command name gives an empty outer result, not an error text.
  EXPECT_FALSE(quillvane_lib::shell::process::run_command(app, "relaunch", {}));
}

} // namespace
