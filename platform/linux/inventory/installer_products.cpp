/*
 * Answers whether and how the Windows Installer registered a product by probing the prefix's
 * registry in the 64-bit view under the product's packed code. find_registration gathers flags
 * from the UserData, Classes, unmanaged-user and Managed keys. query_msi_install_context turns
 * those flags into one context and fails when a product is seen both per machine and per user.
 * query_msi_product_state then compares that context with the one the caller expects and uses the
 * InstallProperties flag to tell Present from Unknown. Any refusal other than not-found on a top
 * key aborts the query with a native failure that carries the errno.
 */
#include "platform/linux/inventory/installer_products.hpp"

#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/support/case_folding.hpp"

#include <cerrno>
#include <system_error>

namespace quillvane_platform::linux_host::inventory {

namespace {

constexpr std::string_view kInstallerKey = R"(Software\Microsoft\Windows\CurrentVersion\Installer)";
constexpr std::string_view kSystemSid = "S-1-5-18";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each flag is set by any single hit, so machine and per_user can both end up true, which
// query_msi_install_context turns into a failure.
struct Registration {
  bool machine = false;
  bool per_user = false;
  bool installed = false; // an InstallProperties key exists
};

// True when the key exists; a refusal other than "not found" is a failure.
std::expected<std::optional<RegistryKey>, NativeUninstallFailure> probe(RegistryHive hive,
                                                                        const std::string& path) {
  auto key = open_registry_key(hive, path, RegistryView::View64);
  if (key) return std::optional<RegistryKey>(std::move(*key));
  // A missing key is a normal answer, an empty optional; any other errno aborts the whole
  // registration search.
  if (key.error().code == ENOENT) return std::optional<RegistryKey>{};
  return std::unexpected(NativeUninstallFailure{NativeUninstallFailureKind::NativeFailure,
                                                static_cast<std::uint32_t>(key.error().code)});
}

std::expected<Registration, NativeUninstallFailure>
find_registration(std::string_view product_code) {
  const std::string packed = packed_product_code(product_code);
  Registration found;
  const std::string user_data = std::string(kInstallerKey) + "\\UserData";
  auto user_data_key = probe(RegistryHive::LocalMachine, user_data);
  if (!user_data_key) return std::unexpected(user_data_key.error());
  if (*user_data_key) {
    for (const auto& sid : (*user_data_key)->subkeys().names) {
      auto product = (*user_data_key)->open_subkey(sid + "\\Products\\" + packed);
      // A SID whose product subkey won't open is skipped, unlike the probes of the top keys, which
      // abort.
      if (!product) continue;
      // The local system account's SID marks a per-machine install; every other SID under UserData
      // counts as a user's.
      if (support::ascii_iequals(sid, kSystemSid))
        found.machine = true;
      else
        found.per_user = true;
      if (product->open_subkey("InstallProperties")) found.installed = true;
    }
  }
  auto classes =
      probe(RegistryHive::LocalMachine, R"(Software\Classes\Installer\Products\)" + packed);
  if (!classes) return std::unexpected(classes.error());
  if (*classes) found.machine = true;
  auto unmanaged =
      probe(RegistryHive::CurrentUser, R"(Software\Microsoft\Installer\Products\)" + packed);
  if (!unmanaged) return std::unexpected(unmanaged.error());
  if (*unmanaged) found.per_user = true;
  auto managed = probe(RegistryHive::LocalMachine, std::string(kInstallerKey) + "\\Managed");
  if (!managed) return std::unexpected(managed.error());
  if (*managed) {
    for (const auto& sid : (*managed)->subkeys().names) {
      if ((*managed)->open_subkey(sid + R"(\Installer\Products\)" + packed)) found.per_user = true;
    }
  }
  return found;
}

} // namespace

std::string_view native_uninstall_failure_word(NativeUninstallFailureKind kind) {
  switch (kind) {
  case NativeUninstallFailureKind::Unsupported: return "unsupported";
  case NativeUninstallFailureKind::RequiresElevation: return "requires_elevation";
  case NativeUninstallFailureKind::UserCancelled: return "user_cancelled";
  case NativeUninstallFailureKind::RegistrationChanged: return "registration_changed";
  case NativeUninstallFailureKind::NativeFailure: return "native_failure";
  }
  // Reached only for a value outside the named kinds, which then reads as a native failure.
  return "native_failure";
}

bool is_braced_guid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // Positions 9, 14, 19 and 24 are the dashes of the 8-4-4-4-12 layout; every other inner position
  // must be a hex digit.
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string packed_product_code(std::string_view code) {
  // Text that is not a braced GUID is only upper-cased, so the lookups use it as it stands.
  if (!is_braced_guid(code)) return support::ascii_upper(code);
  const std::string upper = support::ascii_upper(code);
  std::string digits;
  for (const char c : upper) {
    if (is_hex(c)) digits.push_back(c);
  }
  std::string packed;
  auto reversed = [&](std::size_t at, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
      packed.push_back(digits[at + length - 1 - i]);
  };
  // Reverses each of the first three groups whole and each digit pair of the last 16, so
  // {12345678-ABCD-EF01-2345-6789ABCDEF01} packs to 87654321DCBA10FE32547698BADCFE10.
  reversed(0, 8);
  reversed(8, 4);
  reversed(12, 4);
  for (std::size_t at = 16; at < 32; at += 2)
    reversed(at, 2);
  return packed;
}

std::expected<MsiInstallContext, NativeUninstallFailure>
query_msi_install_context(std::string_view product_code) {
  auto found = find_registration(product_code);
  if (!found) return std::unexpected(found.error());
  if (found->machine && found->per_user) {
    return std::unexpected(
        NativeUninstallFailure{NativeUninstallFailureKind::RegistrationChanged, 2});
  }
  if (found->machine) return MsiInstallContext::Machine;
  if (found->per_user) return MsiInstallContext::PerUser;
  return MsiInstallContext::NotRegistered;
}

std::expected<MsiProductState, NativeUninstallFailure>
query_msi_product_state(std::string_view product_code, bool per_machine) {
  auto context = query_msi_install_context(product_code);
  if (!context) return std::unexpected(context.error());
  if (*context == MsiInstallContext::NotRegistered) return MsiProductState::Absent;
  // A product registered in the other context than per_machine asks for is reported as changed,
  // not as absent.
  if ((*context == MsiInstallContext::Machine) != per_machine) {
    return std::unexpected(
        NativeUninstallFailure{NativeUninstallFailureKind::RegistrationChanged, 0});
  }
  auto found = find_registration(product_code);
  if (!found) return std::unexpected(found.error());
  // Without an InstallProperties key the product is only advertised, which gives Unknown rather
  // than Present.
  return found->installed ? MsiProductState::Present : MsiProductState::Unknown;
}

std::optional<std::filesystem::path> msi_product_icon(std::string_view product_code) {
  const std::string packed = packed_product_code(product_code);
  // The machine entry is tried before the current user's; the first one that names an existing
  // file that is not a folder wins.
  const std::pair<RegistryHive, std::string> places[] = {
      {RegistryHive::LocalMachine, R"(Software\Classes\Installer\Products\)" + packed},
      {RegistryHive::CurrentUser, R"(Software\Microsoft\Installer\Products\)" + packed},
  };
  for (const auto& [hive, path] : places) {
    auto key = open_registry_key(hive, path, RegistryView::View64);
    if (!key) continue;
    auto icon = read_optional_registry_string(*key, "ProductIcon");
    if (!icon || icon->empty()) continue;
    auto linux_path = linux_path_from_windows(*icon);
    // The error_code overloads keep exists and is_directory from throwing; an error just moves on
    // to the next place.
    std::error_code error;
    if (linux_path && std::filesystem::exists(*linux_path, error) &&
        !std::filesystem::is_directory(*linux_path, error)) {
      return linux_path;
    }
  }
  return std::nullopt;
}

} // namespace quillvane_platform::linux_host::inventory
