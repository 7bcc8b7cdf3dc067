/*
 * Checks, per installer kind, that an uninstall request still matches what the prefix's registry
 * or a package manager's folders hold now, answering Present, Absent, Other or a failure. For a
 * registered uninstaller it reads the Uninstall subkey's UninstallString and recomputes the
 * command's kind and identity digest to compare with the request. For Scoop and Chocolatey it
 * first checks the package name and that the requested root is one this host finds itself, then
 * compares marker digests of the package's files. For MSI it maps the product state the inventory
 * code reports, and in every kind a mismatch answers RegistrationChanged rather than Absent.
 */
#include "platform/linux/native_uninstall/registration.hpp"

#include "platform/command/controlled.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/package_locations.hpp"
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/uninstall_registry.hpp"
#include "platform/linux/native_uninstall/registered_command.hpp"
#include "platform/support/case_folding.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillvane_platform::linux_host::native_uninstall {

namespace fs = std::filesystem;
using contracts::failure;
using contracts::NativeUninstallFailureKind;
using inventory::RegistryHive;
using inventory::RegistryView;

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorRegistryCorrupt = 1009;

// Every mismatch in this file ends here, so a caller sees one failure kind whether the value is
// missing, unparsable or different.
std::unexpected<contracts::NativeUninstallFailure> changed() {
  return std::unexpected(failure(NativeUninstallFailureKind::RegistrationChanged));
}

// Maps an errno from the registry layer to the code the header promises: EIO becomes 1009 and
// every other code becomes 5; ENOENT never reaches here because both callers handle it first.
std::unexpected<contracts::NativeUninstallFailure> registry_failure(int code) {
  return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure,
                                 code == EIO ? kErrorRegistryCorrupt : kErrorAccessDenied));
}

// The error_code overload answers false for a missing or unreadable path instead of throwing, so
// the caller reports Absent.
bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool names_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

} // namespace

NativeResult<std::optional<std::string>>
read_registered_uninstall_string(std::string_view key_name, bool machine_scope, bool view_64_bit) {
  // Machine scope reads the LocalMachine hive and user scope CurrentUser; the view flag picks
  // which of the 32-bit and 64-bit Uninstall trees is read.
  const auto hive = machine_scope ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
  const auto view = view_64_bit ? RegistryView::View64 : RegistryView::View32;
  const auto uninstall = inventory::open_registry_key(hive, inventory::kUninstallKeyPath, view);
  if (!uninstall) {
    // A missing Uninstall key means nothing is registered, which is an empty answer, not a
    // failure.
    if (uninstall.error().code == ENOENT) return std::optional<std::string>{};
    return registry_failure(uninstall.error().code);
  }
  // A key name that would reach another key is not a subkey name.
  if (key_name.empty() || key_name.find('\\') != std::string_view::npos) return changed();
  // The name is checked only after the Uninstall key opened, so with no Uninstall key even an
  // empty or back-slashed name answers empty.
  const auto key = uninstall->open_subkey(key_name);
  if (!key) {
    if (key.error().code == ENOENT) return std::optional<std::string>{};
    return registry_failure(key.error().code);
  }
  // An existing key whose value is missing or not text reads as a changed registration, not as an
  // uninstalled one.
  auto text = inventory::read_optional_registry_string(*key, "UninstallString");
  if (!text) return changed();
  return std::optional<std::string>{std::move(*text)};
}

NativeResult<NativeRegistrationState>
query_registered_registration_state(const contracts::RegisteredUninstaller& request) {
  // Errors pass through unchanged; an empty optional means the key is gone, which is the only way
  // this check reports Absent.
  const auto text = read_registered_uninstall_string(request.key_name, request.machine_scope,
                                                     request.registry_64_bit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return NativeRegistrationState::Absent;
  // The digest is recomputed from today's text with the same key name and scope; text that no
  // longer parses as one of the three accepted forms answers changed.
  const auto identity =
      registered_uninstaller_identity(**text, request.key_name, request.machine_scope);
  if (!identity) return changed();
  // Kind and digest must both equal what the inventory captured.
  if (identity->kind != request.command_kind || identity->identity != request.identity) {
    return changed();
  }
  return NativeRegistrationState::Present;
}

namespace {
// 1 to 128 bytes of ASCII letters, digits, '-', '.', '_', and not the package
// manager's own name (ASCII case ignored).
bool is_acceptable_package_name(std::string_view name, std::string_view manager_name) {
  // Example: "7-Zip_x64" passes; a 129-byte name or one holding a space, slash or back slash
  // fails.
  if (name.empty() || name.size() > 128) return false;
  const bool plain = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
  return plain && !support::ascii_iequals(name, manager_name);
}

// The final path (or the path unchanged when it cannot be resolved), trailing
// separators removed, slashes as back slashes, ASCII lower case.
std::string normalize_install_root(const fs::path& path) {
  std::error_code error;
  const auto resolved = fs::canonical(path, error);
  auto text = (error ? path : resolved).string();
  while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
    text.pop_back();
  std::ranges::replace(text, '/', '\\');
  return support::ascii_lower(text);
}

bool same_install_root(const fs::path& a, const fs::path& b) {
  return normalize_install_root(a) == normalize_install_root(b);
}

// <root>/apps/scoop/current/bin/scoop.ps1
fs::path scoop_script_path(const fs::path& root) {
  return root / "apps" / "scoop" / "current" / "bin" / "scoop.ps1";
}
} // namespace

NativeResult<NativeRegistrationState>
query_scoop_registration_state(const contracts::ScoopUninstaller& request) {
  // Scoop's own name, in any ASCII case, is refused as an app name.
  if (!is_acceptable_package_name(request.app_name, "scoop")) return changed();
  const auto roots = inventory::scoop_roots();
  // The request's root counts only when a root discovered now, with the same scope, normalizes to
  // the same text.
  const bool confirmed = std::ranges::any_of(roots, [&](const contracts::ScoopRoot& root) {
    return root.machine_scope == request.machine_scope &&
           same_install_root(root.path, request.scoop_root);
  });
  if (!confirmed) return changed();
  const auto current = request.scoop_root / "apps" / request.app_name / "current";
  // No current folder for the app means it is uninstalled, the one Absent answer here.
  if (!names_directory(current)) return NativeRegistrationState::Absent;
  // The app's install.json and manifest.json and Scoop's own script are digested separately; an
  // unreadable marker or a change in either answers changed.
  const auto app_marker =
      inventory::package_marker_digest({current / "install.json", current / "manifest.json"});
  if (!app_marker) return changed();
  const auto script_marker =
      inventory::package_marker_digest({scoop_script_path(request.scoop_root)});
  if (!script_marker) return changed();
  if (*app_marker != request.app_marker || *script_marker != request.scoop_script_marker) {
    return changed();
  }
  return NativeRegistrationState::Present;
}

NativeResult<NativeRegistrationState>
query_chocolatey_registration_state(const contracts::ChocolateyUninstaller& request) {
  if (!is_acceptable_package_name(request.package_id, "chocolatey")) return changed();
  const auto root = inventory::chocolatey_root();
  // Only the single Chocolatey root this host finds is accepted, compared after normalization.
  if (!root || !same_install_root(*root, request.chocolatey_root)) return changed();
  // The recorded executable must still verify; the path it verifies to is what the three location
  // tests below compare.
  const auto verified = command::verify_executable_identity(request.executable);
  if (!verified) return changed();
  // The program belongs to the root, or is the one this host finds on PATH
  // (package managers run here as tools on PATH).
  const auto& base = request.chocolatey_root;
  const auto on_path = inventory::find_chocolatey_executable();
  // Example: with root /opt/choco, a verified /opt/choco/bin/choco or /opt/choco/choco passes, as
  // does a path normalizing to the choco found on PATH; any other path answers changed.
  if (!same_install_root(*verified, base / "bin" / "choco") &&
      !same_install_root(*verified, base / "choco") &&
      !(on_path && same_install_root(*verified, *on_path))) {
    return changed();
  }
  const auto nuspec = base / "lib" / request.package_id / (request.package_id + ".nuspec");
  // The package's .nuspec under lib marks it installed; with no such regular file it is Absent.
  if (!names_file(nuspec)) return NativeRegistrationState::Absent;
  const auto marker = inventory::package_marker_digest({nuspec});
  if (!marker || *marker != request.marker) return changed();
  return NativeRegistrationState::Present;
}

NativeResult<NativeRegistrationState>
query_msi_registration_state(const contracts::MsiUninstaller& request) {
  // Errors from the MSI product query pass through unchanged.
  const auto state = inventory::query_msi_product_state(request.product_code, request.per_machine);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
  case contracts::MsiProductState::Present: return NativeRegistrationState::Present;
  case contracts::MsiProductState::Absent: return NativeRegistrationState::Absent;
  // Unknown is reported as Other, the only answer here that is neither present nor absent.
  case contracts::MsiProductState::Unknown: return NativeRegistrationState::Other;
  }
  // Reached only for a state outside the three listed, which is also reported as Other.
  return NativeRegistrationState::Other;
}

} // namespace quillvane_platform::linux_host::native_uninstall
