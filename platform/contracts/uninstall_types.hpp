#pragma once
// What the platform's uninstall side answers the core: the state of a
// registration and the outcome of an uninstaller, with the failures of
// inventory_types.
//
// Threading: plain values.
#include "platform/contracts/inventory_types.hpp"

#include <cstdint>
#include <expected>

namespace quillvane_platform::contracts {

// The native code of a step that yields none.
inline constexpr std::uint32_t kNoNativeCode = 31;

template <typename T> using NativeResult = std::expected<T, NativeUninstallFailure>;

enum class NativeRegistrationState : std::uint8_t { Present, Absent, Other };

enum class NativeUninstallSuccess : std::uint8_t { Completed, RestartRequired };

using NativeUninstallOutcome = NativeResult<NativeUninstallSuccess>;

inline NativeUninstallFailure failure(NativeUninstallFailureKind kind, std::uint32_t code = 0) {
  return {kind, code};
}

} // namespace quillvane_platform::contracts
