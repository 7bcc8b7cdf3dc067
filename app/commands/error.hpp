#pragma once
// CommandError: the one failure record a command sends to the front end. It
// carries a code, the operation label (and a reason word) and whether a retry
// makes sense, never the error's text: the text goes to the log once, here.
#include "app/ipc/json.hpp"
#include "core/shared/error.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quillvane_lib::commands::error {

enum class CommandErrorCode : std::uint8_t {
  InvalidInput = 0,
  OperationBusy = 1,
  OperationCancelled = 2,
  OperationFailed = 3,
  PermissionDenied = 4,
  PersistenceFailed = 5,
  TaskJoinFailed = 6,
};

struct CommandError {
  CommandErrorCode code = CommandErrorCode::OperationFailed;
  // Keys in ascending byte order: "operation" always, "reason" when known.
  std::map<std::string, std::string> details;
  bool retryable = false;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

CommandError map_core_error(std::string_view label, quillvane_core::shared::CoreError error);
CommandError map_command_failure(std::string_view label, std::string text);
CommandError map_worker_join_failure(std::string_view label, std::string failure);

std::string command_error_text(const CommandError& error);

} // namespace quillvane_lib::commands::error
