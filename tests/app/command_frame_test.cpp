/*
 * Tests the command frame through whole calls. Each test spawns a task on the test app's runtime
 * that reads arguments, runs a body and answers through a slot. It then checks the answer's
 * success flag, its JSON text and the captured log lines. Argument reading, argument errors,
 * failing and throwing bodies, and bodies without an answer are covered, plus the dispatcher's
 * refusal of unknown names.
 */
#include "app/command_frame.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using namespace quillvane_lib;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreResult;

struct Sized {
  std::string name;
  std::uint64_t bytes = 0;
};
// This is the answer writer given to the frame; the expected JSON below relies on its key order,
// name before bytes.
void write_sized(ipc::json::JsonWriter& w, const Sized& s) {
  w.begin_object();
  w.member("name", s.name);
  w.member("bytes", s.bytes);
  w.end_object();
}

// Runs one call of a frame-built command named `name` and waits for the answer.
template <class Task>
dispatcher::Answer run_task(const AppHandle& app, const std::string& name, const std::string& args,
                            Task task) {
  quillvane_test::AnswerSlot slot;
  // Arguments are parsed before the call, so every argument text in the tests must be valid JSON.
  // The call comes from window "main" and answers through the slot's responder.
  dispatcher::CommandCall call{name, ipc::json::CommandArguments::parse(args).value(), app, "main",
                               slot.responder()};
  app->runtime().spawn([task, call = std::move(call)]() mutable { task(std::move(call)); });
  return slot.wait();
}

// The body receives its arguments in the order given to args: the app handle, then path,
// minimumBytes and refresh. A true refresh makes it fail, and an absent path becomes "-none-".
void analyze_like(dispatcher::CommandCall call) {
  command_frame::run(
      std::move(call),
      command_frame::args(command_frame::kApp, command_frame::optional_arg<std::string>("path"),
                          command_frame::arg<std::uint64_t>("minimumBytes"),
                          command_frame::arg<bool>("refresh")),
      [](AppHandle app, std::optional<std::string> path, std::uint64_t minimum,
         bool refresh) -> CoreResult<Sized> {
        EXPECT_TRUE(app != nullptr);
        if (refresh) return std::unexpected(CoreError::operation_failed("operation cancelled"));
        return Sized{path.value_or("-none-"), minimum};
      },
      &write_sized);
}

TEST(CommandFrame, ReadsArgumentsRunsTheBodyAndWritesTheAnswer) {
  auto app = quillvane_test::make_test_app();
  // The unknown key "x" does not stop the call, and the missing path reaches the body empty.
  auto ok = run_task(app, "find_large_files", R"({"minimumBytes":5,"refresh":false,"x":[]})",
                     analyze_like);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.json, R"({"name":"-none-","bytes":5})");
  auto with_null = run_task(app, "find_large_files",
                            R"({"path":null,"minimumBytes":1,"refresh":false})", analyze_like);
  EXPECT_EQ(with_null.json, R"({"name":"-none-","bytes":1})");
}

TEST(CommandFrame, ArgumentErrorsAnswerAJsonStringWithoutRunningOrLogging) {
  auto app = quillvane_test::make_test_app();
  quillvane_test::LogCapture capture;
  struct Case {
    const char* args;
    const char* answer;
  };
  // Cases two and four set refresh true, so a body that ran would answer operationFailed; the
  // argument error shows it never ran. The first case names minimumBytes because path is optional.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", "\"invalid args `minimumBytes` for command `find_large_files`: command "
                  "find_large_files "
                  "missing required key minimumBytes\""},
           {R"({"minimumBytes":-1,"refresh":true})",
            "\"invalid args `minimumBytes` for command `find_large_files`: invalid value: integer "
            "`-1`, expected u64\""},
           {R"({"minimumBytes":1.5})",
            "\"invalid args `minimumBytes` for command `find_large_files`: invalid type: floating "
            "point `1.5`, expected u64\""},
           {R"({"path":3,"minimumBytes":1,"refresh":true})",
            "\"invalid args `path` for command `find_large_files`: invalid type: integer `3`, "
            "expected a string\""},
       }) {
    auto answer = run_task(app, "find_large_files", c.args, analyze_like);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.json, c.answer);
  }
  // No argument error writes a log line.
  EXPECT_TRUE(capture.lines().empty());
}

TEST(CommandFrame, FailuresBecomeCommandErrorsAndPanicsJoinFailures) {
  auto app = quillvane_test::make_test_app();
  quillvane_test::LogCapture capture;
  auto failed = run_task(app, "analyze_path", R"({"minimumBytes":1,"refresh":true})", analyze_like);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(
      failed.json,
      R"({"code":"operationFailed","details":{"operation":"analyze_path"},"retryable":true})");
  EXPECT_TRUE(capture.contains(
      "command_failed operation=analyze_path code=OperationFailed error=operation cancelled"));

  // A body that throws answers taskJoinFailed; the exception's message appears only in the log.
  auto panics = [](dispatcher::CommandCall call) {
    command_frame::run(
        std::move(call), command_frame::args(), []() -> int { throw std::runtime_error("boom"); },
        command_frame::kNoAnswer);
  };
  auto panicked = run_task(app, "list_disks", "{}", panics);
  EXPECT_EQ(panicked.json,
            R"({"code":"taskJoinFailed","details":{"operation":"list_disks"},"retryable":true})");
  EXPECT_TRUE(capture.contains(
      "command_worker_join_failed operation=list_disks error=task panicked: boom"));
  // A later call gets a task of its own.
  auto again = run_task(app, "list_disks", "{}", [](dispatcher::CommandCall call) {
    command_frame::run(
        std::move(call), command_frame::args(),
        []() -> std::expected<void, std::string> { return {}; }, command_frame::kNoAnswer);
  });
  // A void body with no answer writer succeeds with the JSON text null.
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.json, "null");

  auto privacy = run_task(app, "open_privacy_settings", "{}", [](dispatcher::CommandCall call) {
    command_frame::run(
        std::move(call), command_frame::args(),
        []() -> std::expected<void, std::string> { return std::unexpected("refused"); },
        command_frame::kNoAnswer);
  });
  // For this call name the reported operation is open_macos_privacy_settings, not the name the
  // call was made with.
  EXPECT_EQ(
      privacy.json,
      R"({"code":"operationFailed","details":{"operation":"open_macos_privacy_settings"},"retryable":true})");
}

TEST(Dispatcher, UnknownNamesAreDeclined) {
  auto app = quillvane_test::make_test_app();
  // Names must match exactly: a trailing space or changed case is declined like an empty or
  // unrelated name.
  for (const char* name : {"list_disks ", "List_disks", "", "nothing"}) {
    auto answer = quillvane_test::call_command(app, name);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.json, "\"Command " + std::string(name) + " not found\"");
  }
}

} // namespace
