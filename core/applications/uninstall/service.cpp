/*
 * Turns inventory records into uninstall catalog entries. Each entry gets an id from a keyed
 * BLAKE3 digest of the record's identity, its execution kind, mode and readiness from which
 * uninstaller alternative it carries, any running processes that override that readiness, a
 * displayable path and an orphaned-registration flag. Component summaries add the single
 * native-installer component and the sizes afterwards, and sorting orders the entries by
 * case-folded name. Disk access is limited to stat calls.
 */
#include "core/applications/uninstall/service.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace quillvane_core::applications::uninstall {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;

namespace {

constexpr std::string_view kOwnIdentifier = "app.quillvane.desktop";

// The domain text is hashed before the parts, so the same parts under a different domain give a
// different id; the parts are fed one after another with no separator, and only the first 24
// hexadecimal characters are kept.
std::string short_digest(std::string_view domain, std::initializer_list<std::string_view> parts) {
  support::Blake3Hasher hasher;
  hasher.update(domain);
  for (const auto part : parts)
    hasher.update(part);
  return support::digest_hex(hasher.finalize()).substr(0, 24);
}

// Readable means stat succeeds; the file's kind and permissions are not checked.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Execution {
  ApplicationInstallerKind kind;
  UninstallExecutionMode mode;
  ApplicationUninstallReadiness readiness;
};

// One table from uninstaller alternative to installer kind, execution mode and readiness;
// per-machine MSI products need elevation, per-user ones are ready.
Execution execution_of(const NativeUninstallRequest& request) {
  using Mode = UninstallExecutionMode;
  using Ready = ApplicationUninstallReadiness;
  using Kind = ApplicationInstallerKind;
  return std::visit(
      [](const auto& value) -> Execution {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, contracts::MsiUninstaller>) {
          return {Kind::WindowsMsi, Mode::Silent,
                  value.per_machine ? Ready::RequiresElevation : Ready::Ready};
        } else if constexpr (std::is_same_v<T, contracts::AppxUninstaller>) {
          // Packaged apps, Scoop apps and PowerShell scripts need the system's
          // script shell, which this host does not have: view only.
          return {Kind::WindowsAppx, Mode::Silent, Ready::ViewOnly};
        } else if constexpr (std::is_same_v<T, contracts::ScoopUninstaller>) {
          return {Kind::WindowsScoop, Mode::Silent, Ready::ViewOnly};
        } else if constexpr (std::is_same_v<T, contracts::ChocolateyUninstaller>) {
          // The final branch covers the registered-command alternative: winget products run
          // through an external client, other commands run interactively, and user PowerShell
          // scripts are view-only.
          return {Kind::WindowsChocolatey, Mode::ExternalClient, Ready::RequiresElevation};
        } else {
          using Command = contracts::RegisteredCommandKind;
          const bool winget = value.command_kind == Command::WingetProduct;
          const bool script = value.command_kind == Command::UserPowershellScript;
          return {Kind::WindowsRegistered, winget ? Mode::ExternalClient : Mode::Interactive,
                  script ? Ready::ViewOnly : Ready::Ready};
        }
      },
      request);
}

// Packaged apps never get a path; otherwise the install location is preferred when stat succeeds,
// then the first executable for which it does, in record order.
std::optional<std::string> application_path(const InstalledApplication& application) {
  if (application.uninstaller &&
      std::holds_alternative<contracts::AppxUninstaller>(*application.uninstaller)) {
    return std::nullopt;
  }
  if (application.install_location && metadata_readable(*application.install_location)) {
    return support::display_path(*application.install_location);
  }
  for (const auto& executable : application.executables) {
    if (metadata_readable(executable)) return support::display_path(executable);
  }
  return std::nullopt;
}

// Orphaned only when there is no uninstaller, an install location and at least one executable are
// recorded, and neither the location nor any executable can be stat'ed; a record with no
// executables is never orphaned.
bool orphaned(const InstalledApplication& application) {
  if (application.uninstaller || !application.install_location || application.executables.empty() ||
      metadata_readable(*application.install_location)) {
    return false;
  }
  return std::ranges::none_of(application.executables, metadata_readable);
}

// Negative timestamps are clamped to 0 rather than wrapping to huge unsigned values.
std::optional<std::uint64_t> clock_value(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
}

// "application-" + 24 hexadecimal characters of the record's identity digest.
std::string uninstall_application_id(std::string_view identity_text) {
  return "application-" + short_digest("quillvane-application-uninstall-v2", {identity_text});
}
} // namespace

// Depends on both the application id and the uninstaller key, so identical keys under two
// applications give distinct component ids.
std::string native_component_id(std::string_view application_id, std::string_view key_text) {
  return "component-" +
         short_digest("quillvane-windows-native-component-id-v2", {application_id, key_text});
}

std::string uninstaller_key_text(const NativeUninstallRequest& request) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, contracts::MsiUninstaller>)
          return value.product_code;
        else if constexpr (std::is_same_v<T, contracts::AppxUninstaller>)
          return value.package_full_name;
        else if constexpr (std::is_same_v<T, contracts::ScoopUninstaller>)
          return value.app_name;
        else if constexpr (std::is_same_v<T, contracts::ChocolateyUninstaller>)
          return value.package_id;
        else
          return value.key_name;
      },
      request);
}

std::uint64_t uninstaller_size_estimate(const NativeUninstallRequest& request) {
  return std::visit([](const auto& value) { return value.estimated_size_bytes; }, request);
}

// Relies on the enum's values following the variant's alternative order, since the kind is the
// alternative's index cast directly.
ApplicationInstallerKind installer_kind_of(const NativeUninstallRequest& request) {
  return static_cast<ApplicationInstallerKind>(request.index());
}

namespace {
bool is_own_application_identifier(std::string_view identifier) {
  return support::ascii_iequals(identifier, kOwnIdentifier);
}
} // namespace

// Matches this program by registration key or any identifier equal to its own identifier, or by
// the exact name "quillvane", each compared without ASCII case.
bool is_own_application(const InstalledApplication& application) {
  return is_own_application_identifier(application.registration_key) ||
         std::ranges::any_of(application.identifiers,
                             [](const auto& id) { return is_own_application_identifier(id); }) ||
         support::ascii_iequals(application.name, "quillvane");
}

ApplicationUninstallCatalogEntry
build_uninstall_candidate(const InstalledApplication& application,
                          const catalog::ProcessSnapshot& snapshot) {
  ApplicationUninstallCatalogEntry entry;
  entry.applicationId = uninstall_application_id(application.id);
  entry.primaryIdentifier = application.registration_key;
  entry.sourceIdentities = application.source_identities;
  entry.name = application.name;
  entry.version = application.version;
  entry.publisher = application.publisher;
  entry.estimatedBytes = application.estimated_size_bytes;
  entry.lastUsedAtMs = clock_value(application.last_used_at_ms);
  entry.installedAtMs = clock_value(application.installed_at_ms);
  entry.platform = ApplicationPlatform::WindowsRegistry;
  // Running processes are matched by the record's name, registration key and executables; any
  // match makes the entry ApplicationRunning regardless of its uninstaller's readiness.
  entry.runningProcesses = catalog::sorted_identity_keys(
      snapshot, {application.name, application.registration_key}, application.executables);
  entry.applicationPath = application_path(application);
  if (application.icon_path) entry.iconPath = support::display_path(*application.icon_path);
  entry.request = application.uninstaller;
  // A record without an uninstaller keeps the entry's default kind, mode and capability.
  if (application.uninstaller) {
    const auto execution = execution_of(*application.uninstaller);
    entry.installerKind = execution.kind;
    entry.executionMode = execution.mode;
    entry.capability = entry.runningProcesses.empty()
                           ? execution.readiness
                           : ApplicationUninstallReadiness::ApplicationRunning;
  }
  entry.recordState = orphaned(application) ? ApplicationRecordState::OrphanedRegistration
                                            : ApplicationRecordState::Installed;
  return entry;
}

std::vector<ApplicationUninstallCatalogEntry>
collect_uninstall_candidates(const std::vector<InstalledApplication>& applications,
                             const catalog::ProcessSnapshot& snapshot) {
  std::vector<ApplicationUninstallCatalogEntry> entries;
  for (const auto& application : applications) {
    if (!is_own_application(application))
      entries.push_back(build_uninstall_candidate(application, snapshot));
  }
  return entries;
}

void summarize_uninstall_components(ApplicationUninstallCatalogEntry& entry) {
  std::optional<ApplicationUninstallComponent> component;
  // At most one component exists, and only when the entry has an uninstaller; it is required,
  // selected by default, and counts one file.
  if (entry.request) {
    component = ApplicationUninstallComponent{
        native_component_id(entry.applicationId, uninstaller_key_text(*entry.request)),
        ApplicationComponentKind::NativeInstaller,
        ApplicationComponentRisk::Required,
        std::nullopt,
        uninstaller_size_estimate(*entry.request),
        1,
        true};
  }
  // A ready entry with nothing to run cannot be uninstalled, so it is demoted to view-only.
  if (is_ready_state(entry.capability) && !component) {
    entry.capability = ApplicationUninstallReadiness::ViewOnly;
  }
  // A zero size estimate falls back to the inventory estimate: with an estimate of 0 and
  // estimatedBytes of 1000, totalBytes becomes 1000 while defaultSelectedBytes is 0, since the
  // selected component itself has 0 bytes.
  entry.totalBytes = component && component->bytes > 0 ? component->bytes : entry.estimatedBytes;
  entry.defaultSelectedBytes = component && component->defaultSelected ? component->bytes : 0;
  entry.components.clear();
  if (component) entry.components.push_back(std::move(*component));
}

void sort_uninstall_candidates(std::vector<ApplicationUninstallCatalogEntry>& entries) {
  // Names are lowercased on every comparison; equal names fall back to the id, and the stable sort
  // keeps the earlier entry when both name and id are equal.
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
    const auto left = support::ascii_lower(a.name);
    const auto right = support::ascii_lower(b.name);
    if (left != right) return left < right;
    return a.applicationId < b.applicationId;
  });
}

} // namespace quillvane_core::applications::uninstall
