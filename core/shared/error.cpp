/*
 * Turns error codes and reasons into their enumerator names and builds the one-line debug text of
 * a CoreError, which the stream operator writes out.
 */
#include "core/shared/error.hpp"

#include <fmt/format.h>

namespace quillvane_core::shared {

std::string_view core_error_code_word(CoreErrorCode code) {
  switch (code) {
  case CoreErrorCode::InvalidInput: return "InvalidInput";
  case CoreErrorCode::OperationBusy: return "OperationBusy";
  case CoreErrorCode::OperationCancelled: return "OperationCancelled";
  case CoreErrorCode::OperationFailed: return "OperationFailed";
  case CoreErrorCode::PermissionDenied: return "PermissionDenied";
  case CoreErrorCode::Persistence: return "Persistence";
  case CoreErrorCode::Platform: return "Platform";
  }
  // A value outside the listed enumerators, such as one cast from an integer, reads as the default
  // code of CoreError.
  return "OperationFailed";
}

namespace {
std::string_view core_error_reason_word(CoreErrorReason reason) {
  switch (reason) {
  case CoreErrorReason::ResourceBusy: return "ResourceBusy";
  case CoreErrorReason::AccessDeniedOrBusy: return "AccessDeniedOrBusy";
  case CoreErrorReason::ItemChanged: return "ItemChanged";
  case CoreErrorReason::ProtectedItem: return "ProtectedItem";
  }
  return "ResourceBusy";
}
} // namespace

std::string core_error_debug(const CoreError& error) {
  // A reason of ItemChanged gives "Some(ItemChanged)"; no reason gives "None".
  const std::string reason =
      error.reason ? fmt::format("Some({})", core_error_reason_word(*error.reason)) : "None";
  // The doubled braces print literal braces, and the diagnostic is inserted as is between the
  // quotes.
  return fmt::format("CoreError {{ code: {}, diagnostic: \"{}\", reason: {} }}",
                     core_error_code_word(error.code), error.diagnostic, reason);
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  return out << core_error_debug(error);
}

} // namespace quillvane_core::shared
