#pragma once
// One capture of the whole inventory: the package-source scan on a thread of
// its own, the four uninstall-registry passes (current user 64/32-bit, machine
// 64/32-bit), the packaged-application step, the reconciliation, then the
// system facts: the system volume's file system, capability words, the tools
// on PATH and the Windows version of the prefix.
//
// Failure texts: "windows_application_inventory_cancelled" and
// "windows_application_registry_unavailable" (no pass could open its key).
//
// Threading: the caller's thread plus the package-source thread, which is
// always joined before the call returns.
#include "platform/contracts/inventory_types.hpp"
#include "platform/contracts/types.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillvane_platform::linux_host::inventory {

std::expected<contracts::SystemInventory, std::string> capture_windows_inventory(
    const contracts::CancellationCheck& is_cancelled,
    const std::optional<std::filesystem::path>& runtime_folder = std::nullopt);

// The file-system type of the mount that holds `path` ("/proc/self/mounts").
std::optional<std::string> file_system_of(const std::filesystem::path& path);

} // namespace quillvane_platform::linux_host::inventory
