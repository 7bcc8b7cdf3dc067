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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::inventory {

enum class NativeUninstallFailureKind : std::uint8_t {
  unsupported = 0,
  requires_elevation = 1,
  user_cancelled = 2,
  registration_changed = 3,
  native_failure = 4,
};

std::string_view native_uninstall_failure_word(NativeUninstallFailureKind kind);

struct NativeUninstallFailure {
  NativeUninstallFailureKind kind = NativeUninstallFailureKind::native_failure;
  std::uint32_t native_code = 0;
};

enum class MsiInstallContext : std::uint8_t { machine, perUser, notRegistered };
enum class MsiProductState : std::uint8_t { present, absent, unknown };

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
