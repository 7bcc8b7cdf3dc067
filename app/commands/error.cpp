/*
 * Turns core errors and other failures into the CommandError that the front end receives, logging
 * the underlying text once on the way. map_core_error picks a code and a retry flag from the core
 * code, overrides both for a protected item, and logs busy as info and everything else as an
 * error. It then builds the record with make and adds a reason word when the core error has one.
 * The other two mappers log their text and build fixed records. command_error_text serializes any
 * record to JSON with the local writer.
 */
#include "app/commands/error.hpp"

#include "platform/support/logging.hpp"

namespace quillvane_lib::commands::error {
namespace {

using quillvane_core::shared::CoreErrorCode;
using quillvane_core::shared::CoreErrorReason;
using quillvane_platform::logging::LogLine;

// A function-local static, so the logger is built on first use whatever order static objects start
// in.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_lib::commands::error");
  return kLogger;
}

// details always begins with the operation label; map_core_error adds "reason" afterwards when it
// has one.
CommandError make(CommandErrorCode code, std::string_view label, bool retryable) {
  CommandError error;
  error.code = code;
  error.details.emplace("operation", std::string(label));
  error.retryable = retryable;
  return error;
}

std::string_view command_error_code_word(CommandErrorCode code) {
  switch (code) {
  case CommandErrorCode::InvalidInput: return "invalidInput";
  case CommandErrorCode::OperationBusy: return "operationBusy";
  case CommandErrorCode::OperationCancelled: return "operationCancelled";
  case CommandErrorCode::OperationFailed: return "operationFailed";
  case CommandErrorCode::PermissionDenied: return "permissionDenied";
  case CommandErrorCode::PersistenceFailed: return "persistenceFailed";
  case CommandErrorCode::TaskJoinFailed: return "taskJoinFailed";
  }
  // Reached only when code holds a value outside the enum, such as a cast byte; it falls back to
  // the generic word.
  return "operationFailed";
}

// The `reason` word of a core error reason.
std::string_view reason_word(CoreErrorReason reason) {
  switch (reason) {
  case CoreErrorReason::ResourceBusy: return "resourceBusy";
  case CoreErrorReason::AccessDeniedOrBusy: return "accessDeniedOrBusy";
  case CoreErrorReason::ItemChanged: return "itemChanged";
  case CoreErrorReason::ProtectedItem: return "protectedItem";
  }
  // Reached only for an out-of-range reason value; it falls back to the busy word.
  return "resourceBusy";
}
} // namespace

CommandError map_core_error(std::string_view label, quillvane_core::shared::CoreError error) {
  CommandErrorCode code = CommandErrorCode::OperationFailed;
  // Starting values for any core code that the switch does not list.
  bool retryable = true;
  switch (error.code) {
  case CoreErrorCode::InvalidInput: code = CommandErrorCode::InvalidInput, retryable = false; break;
  case CoreErrorCode::OperationBusy:
    code = CommandErrorCode::OperationBusy, retryable = true;
    break;
  case CoreErrorCode::OperationCancelled:
    code = CommandErrorCode::OperationCancelled, retryable = false;
    break;
  case CoreErrorCode::OperationFailed:
    code = CommandErrorCode::OperationFailed, retryable = true;
    break;
  case CoreErrorCode::PermissionDenied:
    code = CommandErrorCode::PermissionDenied, retryable = false;
    break;
  case CoreErrorCode::Persistence:
    code = CommandErrorCode::PersistenceFailed, retryable = true;
    break;
  case CoreErrorCode::Platform: code = CommandErrorCode::OperationFailed, retryable = true; break;
  }
  // A protected item is refused every time: asking again cannot help.
  if (error.reason == CoreErrorReason::ProtectedItem)
    code = CommandErrorCode::PermissionDenied, retryable = false;
  // Busy is logged at info level with no diagnostic text. Every other code logs its code word and
  // diagnostic at error level.
  if (error.code == CoreErrorCode::OperationBusy) {
    log().info(
        LogLine("command_deferred").field("operation", label).field("reason", "operation_busy"));
  } else {
    log().error(LogLine("command_failed")
                    .field("operation", label)
                    .field("code", quillvane_core::shared::core_error_code_word(error.code))
                    .field("error", error.diagnostic));
  }
  CommandError out = make(code, label, retryable);
  // Example: a core PermissionDenied with reason ProtectedItem yields code permissionDenied,
  // retryable false, and details {operation: label, reason: protectedItem}.
  if (error.reason) out.details.emplace("reason", std::string(reason_word(*error.reason)));
  return out;
}

CommandError map_command_failure(std::string_view label, std::string text) {
  log().error(LogLine("command_failed").field("operation", label).field("error", text));
  // Retryable, like a core operation failure; the text goes only to the log.
  return make(CommandErrorCode::OperationFailed, label, true);
}

CommandError map_worker_join_failure(std::string_view label, std::string failure) {
  log().error(
      LogLine("command_worker_join_failed").field("operation", label).field("error", failure));
  // A join failure has its own code and is marked retryable.
  return make(CommandErrorCode::TaskJoinFailed, label, true);
}

namespace {
// {"code":…,"details":{…},"retryable":…}
void write_command_error(ipc::json::JsonWriter& writer, const CommandError& error) {
  writer.begin_object();
  writer.member("code", command_error_code_word(error.code));
  writer.key("details");
  writer.begin_object();
  // std::map iterates in key order, so "operation" is written before "reason".
  for (const auto& [key, value] : error.details)
    writer.member(key, value);
  writer.end_object();
  writer.member("retryable", error.retryable);
  writer.end_object();
}
} // namespace

std::string command_error_text(const CommandError& error) {
  return ipc::json::to_text(error, write_command_error);
}

} // namespace quillvane_lib::commands::error
