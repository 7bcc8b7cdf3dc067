/*
 * Checks the process component from three sides. Restarting a served program re-executes it under
 * a new port and a new token. Exit runs the registered hook and then ends the process with the
 * requested code. Malformed exit arguments, or a restart whose start arguments are unknown,
 * produce exact error texts. The exit test runs in a forked child, because a successful exit ends
 * the process that makes the call.
 */
#include "app/components/process.hpp"
#include "tests/app/served_program.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Sends an authorised IPC call with the plugin separator in the command name percent-encoded as
// %7C. The ten-second read timeout bounds the wait on a restart that never replies.
httplib::Result post(int port, const std::string& token, const std::string& command,
                     const std::string& body = "{}") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  return client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}}, body,
                     "application/json");
}

TEST(ProcessComponent, RestartReExecutesTheServedProgram) {
  quillvane_test::ServedProgram program;
  const int port = program.port;
  const std::string token = program.token;
  ASSERT_TRUE(post(port, token, "plugin:app%7Cversion"));

  auto restart = post(port, token, "plugin:process%7Crestart");
  // The restart replaces the process before replying, so the old connection may yield no result at
  // all; the test only requires that no 200 came back.
  EXPECT_FALSE(restart && restart->status == 200) << "the call is not answered";
  const auto [new_port, new_token] = program.next_address();
  EXPECT_NE(new_token, token);
  auto version = post(new_port, new_token, "plugin:app%7Cversion");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "\"1.0.3\"");
  // The token of the first run must be rejected by the re-executed program, which was started with
  // a fresh one.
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
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto app = quillvane_test::make_test_app();
    auto control = std::make_shared<quillvane_lib::components::process::ProcessControl>(
        std::vector<std::string>{"quillvane"});
    // The hook writes the marker file, which the parent can only find if the hook ran before the
    // child ended.
    control->set_before_exit([&] { std::ofstream(marker) << "saved"; });
    app->manage(control);
    auto args = quillvane_lib::ipc::json::CommandArguments::parse(R"({"code": 3})").value();
    (void)quillvane_lib::components::process::run_command(app, "exit", args);
    // Any code other than 3 makes the parent's check fail, so a run_command that returned instead
    // of exiting is detected.
    std::_Exit(99); // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A death by signal, or an exit that did not pass through exit's own code path, fails here or in
  // the status check below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ProcessComponent, ArgumentErrors) {
  auto app = quillvane_test::make_test_app();
  // Each case pairs exit arguments with the full error text. 4294967296 is 2^32, which lies
  // outside the i32 range the command expects.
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
    auto result = quillvane_lib::components::process::run_command(app, "exit", args);
    // A set outer result means the command was found; the inner value carries the argument error.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), text);
  }
  // Without the start's arguments there is nothing to restart with.
  auto restart = quillvane_lib::components::process::run_command(app, "restart", {});
  ASSERT_TRUE(restart && !*restart);
  EXPECT_EQ(restart->error(), "the arguments of the start are not known");
  // An unknown command yields an empty outer result, unlike the argument errors above, which were
  // found and then failed.
  EXPECT_FALSE(quillvane_lib::components::process::run_command(app, "relaunch", {}));
}

} // namespace
