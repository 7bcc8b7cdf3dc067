/*
 * Out-of-line parts of the command frame: the operation label used when mapping errors, and the
 * three ways a call is settled. Argument errors are failed as a JSON string text, and command
 * errors as their mapped text.
 */
#include "app/command_frame.hpp"

namespace quillvane_lib::command_frame {

std::string operation_label(std::string_view command) {
  if (command == "open_privacy_settings") return "open_macos_privacy_settings";
  return std::string(command);
}

void answer_text(const CommandCall& call, std::string json) {
  call.responder.succeed(std::move(json));
}

void answer_argument_error(const CommandCall& call, const ArgumentError& error) {
  call.responder.fail(ipc::json::string_text(ipc::json::argument_error_text(call.name, error)));
}

void answer_command_error(const CommandCall& call, const commands::error::CommandError& error) {
  call.responder.fail(commands::error::command_error_text(error));
}

} // namespace quillvane_lib::command_frame
