#pragma once
// What the platform's uninstall side answers the core: the state of a
// registration, the outcome of an uninstaller and its failures. The words are
// those that log lines carry after platform_error=.
//
// Threading: plain values.
#include <cstdint>
#include <expected>
#include <string_view>

namespace quillvane_platform::contracts {

enum class NativeUninstallFailureKind : std::uint8_t {
  unsupported = 0,
  requires_elevation = 1,
  user_cancelled = 2,
  registration_changed = 3,
  native_failure = 4,
};

// The native code of a step that yields none.
inline constexpr std::uint32_t no_native_code = 31;

struct NativeUninstallFailure {
  NativeUninstallFailureKind kind = NativeUninstallFailureKind::unsupported;
  std::uint32_t native_code = 0; // meaningful for native_failure only
  friend bool operator==(const NativeUninstallFailure&, const NativeUninstallFailure&) = default;
};

std::string_view native_uninstall_failure_word(NativeUninstallFailureKind kind);

template <typename T> using NativeResult = std::expected<T, NativeUninstallFailure>;

enum class NativeRegistrationState : std::uint8_t { present, absent, other };

enum class NativeUninstallSuccess : std::uint8_t { completed, restart_required };

using NativeUninstallOutcome = NativeResult<NativeUninstallSuccess>;

inline NativeUninstallFailure failure(NativeUninstallFailureKind kind, std::uint32_t code = 0) {
  return {kind, code};
}

} // namespace quillvane_platform::contracts
