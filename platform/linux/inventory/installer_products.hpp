#pragma once
// Windows Installer product queries over the prefix's registry. The Installer
// records a product under its packed code (the GUID's digits reordered):
//
//   per machine   HKLM
//   Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Products\<packed>
//                 HKLM Software\Classes\Installer\Products\<packed>
//   per user      HKCU Software\Microsoft\Installer\Products\<packed> (unmanaged)
//                 HKLM ...\Installer\Managed\<SID>\Installer\Products\<packed>           (managed)
//                 HKLM ...\Installer\UserData\<user SID>\Products\<packed>
//
// A product is installed (rather than only advertised) when its UserData entry
// has an InstallProperties key.
//
// Threading: any thread; stateless.
#include "platform/contracts/inventory_types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

using contracts::MsiProductState;
using contracts::NativeUninstallFailure;
using contracts::NativeUninstallFailureKind;

std::string_view native_uninstall_failure_word(NativeUninstallFailureKind kind);

enum class MsiInstallContext : std::uint8_t { Machine, PerUser, NotRegistered };

// True for a braced GUID of 38 characters ("{" 8-4-4-4-12 "}").
bool is_braced_guid(std::string_view text);
// The Installer's packed form of a braced GUID (32 upper-case hex digits).
std::string packed_product_code(std::string_view product_code);

std::expected<MsiInstallContext, NativeUninstallFailure>
query_msi_install_context(std::string_view product_code);
std::expected<MsiProductState, NativeUninstallFailure>
query_msi_product_state(std::string_view product_code, bool per_machine);

// The product's "ProductIcon" as a Linux path when it names an existing file
// that is not a folder.
std::optional<std::filesystem::path> msi_product_icon(std::string_view product_code);

} // namespace quillvane_platform::linux_host::inventory
