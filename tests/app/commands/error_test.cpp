/*
 * Checks how the command layer turns core errors and other failures into the JSON error text and
 * the log line each one produces. map_core_error, map_command_failure and map_worker_join_failure
 * build an error, and command_error_text renders it. A LogCapture records what each mapping
 * logged, so each check can count the lines it wrote.
 */
#include "app/commands/error.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib::commands::error;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreErrorCode;
using quillvane_core::shared::CoreErrorReason;
using quillvane_platform::logging::Level;

TEST(CommandError, MapsEveryCoreCodeWithRetryAndOneLogLine) {
  struct Case {
    CoreErrorCode code;
    const char* word;
    bool retryable;
    const char* code_name;
  };
  // The word and the enum name differ for Persistence (persistenceFailed) and Platform
  // (operationFailed). Only OperationFailed, Persistence and Platform are retryable.
  for (const Case& c : std::initializer_list<Case>{
           {CoreErrorCode::InvalidInput, "invalidInput", false, "InvalidInput"},
           {CoreErrorCode::OperationCancelled, "operationCancelled", false, "OperationCancelled"},
           {CoreErrorCode::OperationFailed, "operationFailed", true, "OperationFailed"},
           {CoreErrorCode::PermissionDenied, "permissionDenied", false, "PermissionDenied"},
           {CoreErrorCode::Persistence, "persistenceFailed", true, "Persistence"},
           {CoreErrorCode::Platform, "operationFailed", true, "Platform"},
       }) {
    // A fresh capture in each pass, so the count below covers this mapping alone.
    quillvane_test::LogCapture capture;
    auto error = map_core_error("list_history", CoreError{c.code, "disk on fire", std::nullopt});
    EXPECT_EQ(command_error_text(error), std::string("{\"code\":\"") + c.word +
                                             "\",\"details\":{\"operation\":\"list_history\"},"
                                             "\"retryable\":" +
                                             (c.retryable ? "true" : "false") + "}");
    auto lines = capture.lines();
    // Exactly one Error line per mapping, carrying the enum's name rather than the front-end word,
    // plus the message.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "quillvane_lib::commands::error");
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].text, std::string("command_failed operation=list_history code=") +
                                 c.code_name + " error=disk on fire");
  }
}

TEST(CommandError, ReasonAndBusyAndTheOtherMappings) {
  quillvane_test::LogCapture capture;
  auto changed =
      map_core_error("delete_files_permanently",
                     CoreError{CoreErrorCode::Platform, "x", CoreErrorReason::ItemChanged});
  // A reason adds a reason field to the details. ItemChanged keeps Platform's operationFailed and
  // its retry, and the log still says code=Platform.
  EXPECT_EQ(
      command_error_text(changed),
      R"({"code":"operationFailed","details":{"operation":"delete_files_permanently","reason":"itemChanged"},"retryable":true})");
  EXPECT_TRUE(capture.contains("code=Platform"));
  capture.clear();

  // A protected item is refused for good, whatever code the refusal came with.
  auto protected_item = map_core_error(
      "delete_analysis_entry_permanently",
      CoreError{CoreErrorCode::OperationFailed, "x", CoreErrorReason::ProtectedItem});
  // ProtectedItem overrides the OperationFailed code: the answer becomes permissionDenied and is
  // not retryable.
  EXPECT_EQ(
      command_error_text(protected_item),
      R"({"code":"permissionDenied","details":{"operation":"delete_analysis_entry_permanently","reason":"protectedItem"},"retryable":false})");
  capture.clear();

  // Busy is logged at Info as a deferral, not as a failure. It is retryable and keeps its own
  // operationBusy code.
  auto busy = map_core_error("analyze_path", CoreError{CoreErrorCode::OperationBusy, "busy",
                                                       CoreErrorReason::ResourceBusy});
  EXPECT_EQ(
      command_error_text(busy),
      R"({"code":"operationBusy","details":{"operation":"analyze_path","reason":"resourceBusy"},"retryable":true})");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].text, "command_deferred operation=analyze_path reason=operation_busy");
  capture.clear();

  EXPECT_EQ(
      command_error_text(map_command_failure("reveal_in_file_manager", "no opener")),
      R"({"code":"operationFailed","details":{"operation":"reveal_in_file_manager"},"retryable":true})");
  // A worker that could not be joined maps to taskJoinFailed and stays retryable.
  EXPECT_EQ(command_error_text(map_worker_join_failure("list_disks", "task panicked")),
            R"({"code":"taskJoinFailed","details":{"operation":"list_disks"},"retryable":true})");
  EXPECT_TRUE(capture.contains("command_failed operation=reveal_in_file_manager error=no opener"));
  EXPECT_TRUE(
      capture.contains("command_worker_join_failed operation=list_disks error=task panicked"));
}

} // namespace
