/*
 * Maps each uninstall failure kind to the fixed snake_case word that names it.
 */
#include "platform/contracts/uninstall_types.hpp"

namespace quillvane_platform::contracts {

std::string_view native_uninstall_failure_word(NativeUninstallFailureKind kind) {
  switch (kind) {
  case NativeUninstallFailureKind::unsupported: return "unsupported";
  case NativeUninstallFailureKind::requires_elevation: return "requires_elevation";
  case NativeUninstallFailureKind::user_cancelled: return "user_cancelled";
  case NativeUninstallFailureKind::registration_changed: return "registration_changed";
  case NativeUninstallFailureKind::native_failure: return "native_failure";
  }
  // A value outside the listed enumerators, such as one cast from a stray integer, falls back to
  // "unsupported".
  return "unsupported";
}

} // namespace quillvane_platform::contracts
