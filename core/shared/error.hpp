#pragma once
// The error of every fallible core operation. The command layer turns it into
// the CommandError that the front end sees.
#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quillvane_core::shared {

enum class CoreErrorCode : std::uint8_t {
  InvalidInput = 0,
  OperationBusy = 1,
  OperationCancelled = 2,
  OperationFailed = 3,
  PermissionDenied = 4,
  Persistence = 5,
  Platform = 6,
};

enum class CoreErrorReason : std::uint8_t {
  ResourceBusy = 0,
  AccessDeniedOrBusy = 1,
  ItemChanged = 2,
  // A protected location or a folder that holds one: refused every time.
  ProtectedItem = 3,
};

std::string_view core_error_code_word(CoreErrorCode code);

// The text of every cancelled operation, whichever layer found the token set.
inline constexpr std::string_view kOperationCancelled = "operation cancelled";

struct CoreError {
  CoreErrorCode code = CoreErrorCode::OperationFailed;
  std::string diagnostic;
  std::optional<CoreErrorReason> reason;

  static CoreError invalid_input(std::string diagnostic) {
    return {CoreErrorCode::InvalidInput, std::move(diagnostic), std::nullopt};
  }
  static CoreError operation_failed(std::string diagnostic) {
    return {CoreErrorCode::OperationFailed, std::move(diagnostic), std::nullopt};
  }
  static CoreError cancelled() {
    return {CoreErrorCode::OperationCancelled, std::string(kOperationCancelled), std::nullopt};
  }
  static CoreError persistence(std::string diagnostic) {
    return {CoreErrorCode::Persistence, std::move(diagnostic), std::nullopt};
  }

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// Debug form: CoreError { code: OperationBusy, diagnostic: "...", reason: None }
std::string core_error_debug(const CoreError& error);
std::ostream& operator<<(std::ostream& out, const CoreError& error);

template <class T> using CoreResult = std::expected<T, CoreError>;

} // namespace quillvane_core::shared
