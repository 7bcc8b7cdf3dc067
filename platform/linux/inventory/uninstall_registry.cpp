/*
 * Turns the uninstall-registry subkeys of one hive and view into InstalledApplication records and
 * merges them into the caller's map. read_uninstall_registry_view opens the Uninstall key, passes
 * each subkey to read_entry, and either inserts the record under its scope and lower-case subkey
 * name or merges it into the record already there. read_entry filters out system components, child
 * entries and updates, then picks an uninstaller and derives scope, identifiers, paths, install
 * time and size. The ambiguous set is shared across calls and holds keys whose entries disagree on
 * the uninstaller; those keys keep no uninstaller in later reads.
 */
#include "platform/linux/inventory/uninstall_registry.hpp"

#include "platform/linux/inventory/chocolatey_identity.hpp"
#include "platform/linux/inventory/directory_size.hpp"
#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/inventory/registered_uninstaller.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;
using contracts::ApplicationSourceIdentity;
using contracts::ApplicationSourceKind;
using contracts::InstalledApplication;
using contracts::NativeUninstallRequest;
using support::ascii_iequals;
using support::ascii_lower;
using support::trim_unicode_white_space;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::inventory");
  return kLog;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal icon index in the signed 32-bit range, with an optional sign.
bool is_icon_index(std::string_view text) {
  // The digit check runs first and rejects spaces or letters that from_chars would stop at.
  // from_chars then rejects values outside 32 bits: "-2147483648" passes and "2147483648" fails. A
  // leading '+' is skipped by hand because from_chars does not accept it.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  std::int32_t number = 0;
  const auto* begin = text.front() == '+' ? text.data() + 1 : text.data();
  const auto parsed = std::from_chars(begin, text.data() + text.size(), number);
  return parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size();
}

std::optional<std::int64_t> creation_time_ms(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // File systems without birth times give the last write instead.
  const auto& time = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_mtime;
  if (time.tv_sec < 0) return std::nullopt;
  // Whole seconds become ms and nanoseconds are truncated: 10 s and 500000000 ns give 10500. A
  // time before 1970 gives none.
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

std::optional<fs::path> to_linux(std::string_view windows_text) {
  return linux_path_from_windows(expand_environment_references(windows_text));
}

// Only the text after the last dot counts, ignoring ASCII case, and a leading dot is no extension:
// "App.EXE" is true, while ".exe" and "app.exe.bak" are false.
bool has_exe_extension(const fs::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_iequals(std::string_view(name).substr(dot + 1), "exe");
}

// After the case-insensitive sort, neighbours equal ignoring case are dropped and the first
// spelling is kept: "Foo", "foo", "Bar" become "Bar", "Foo".
void sort_unique_identifiers(std::vector<std::string>& identifiers) {
  std::stable_sort(
      identifiers.begin(), identifiers.end(),
      [](const std::string& a, const std::string& b) { return support::ascii_iless(a, b); });
  std::vector<std::string> unique;
  for (auto& identifier : identifiers) {
    if (!unique.empty() && ascii_iequals(unique.back(), identifier)) continue;
    unique.push_back(std::move(identifier));
  }
  identifiers = std::move(unique);
}

// Besides exact equality, two registered uninstallers match when key name (ignoring case), scope,
// command kind and identity agree; their size and other fields are not compared.
bool same_request(const NativeUninstallRequest& a, const NativeUninstallRequest& b) {
  if (a == b) return true;
  const auto* ra = std::get_if<contracts::RegisteredUninstaller>(&a);
  const auto* rb = std::get_if<contracts::RegisteredUninstaller>(&b);
  return ra != nullptr && rb != nullptr && ascii_iequals(ra->key_name, rb->key_name) &&
         ra->machine_scope == rb->machine_scope && ra->command_kind == rb->command_kind &&
         ra->identity == rb->identity;
}

// Unions source identities, identifiers (ignoring case) and executables (by paths_equal),
// appending new ones after the record's. Size becomes the larger of the two. Install time, icon
// and location are filled only where the record has none.
void merge_into(InstalledApplication& record, InstalledApplication entry, const std::string& key,
                AmbiguousKeys& ambiguous) {
  for (auto& identity : entry.source_identities)
    add_source_identity(record.source_identities, std::move(identity));
  for (auto& identifier : entry.identifiers) {
    const bool present =
        std::any_of(record.identifiers.begin(), record.identifiers.end(),
                    [&](const std::string& known) { return ascii_iequals(known, identifier); });
    if (!present) record.identifiers.push_back(std::move(identifier));
  }
  for (auto& path : entry.executables) {
    const bool present =
        std::any_of(record.executables.begin(), record.executables.end(),
                    [&](const fs::path& known) { return support::paths_equal(known, path); });
    if (!present) record.executables.push_back(std::move(path));
  }
  if (entry.uninstaller) {
    if (!record.uninstaller) {
      // Once a key is ambiguous, no later entry can give it an uninstaller again.
      if (!ambiguous.contains(key)) record.uninstaller = std::move(entry.uninstaller);
    } else if (!same_request(*record.uninstaller, *entry.uninstaller)) {
      // Two differing uninstallers for one key leave the record with none rather than guessing
      // which one applies.
      ambiguous.insert(key);
      record.uninstaller.reset();
    }
  }
  record.estimated_size_bytes = std::max(record.estimated_size_bytes, entry.estimated_size_bytes);
  if (!record.installed_at_ms) record.installed_at_ms = entry.installed_at_ms;
  if (!record.icon_path) record.icon_path = std::move(entry.icon_path);
  if (!record.install_location) record.install_location = std::move(entry.install_location);
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code error;
  // canonical needs the path to exist, so a missing path or any other error gives none.
  auto result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// The size of a per-user application's own folder inside the profile, when
// neither the registry nor the uninstaller states one.
std::uint64_t measured_user_folder_size(const fs::path& location, const fs::path& icon) {
  // Returns 0 unless both paths resolve, the folder lies strictly inside the profile and is not
  // the profile itself, the icon lies in or at the folder, and the folder is none of the shared
  // data or temporary folders; a measuring error also gives 0.
  const auto folder = resolved_path(location);
  const auto icon_path = resolved_path(icon);
  if (!folder || !icon_path) return 0;
  auto directories = resolve_user_directories();
  if (!directories) return 0;
  const auto profile = resolved_path(directories->profile_directory);
  if (!profile) return 0;
  if (support::paths_equal(*folder, *profile) || !support::is_strictly_within(*folder, *profile))
    return 0;
  if (!support::is_same_or_within(*icon_path, *folder)) return 0;
  std::vector<fs::path> shared{directories->local_app_data_directory,
                               directories->temporary_directory};
  for (const auto& data : directories->application_data_directories)
    shared.push_back(data);
  for (const auto& candidate : shared) {
    // A shared folder that does not resolve is skipped instead of blocking the measurement.
    if (auto resolved = resolved_path(candidate);
        resolved && support::paths_equal(*resolved, *folder))
      return 0;
  }
  return measure_installed_directory_size(*folder).value_or(0);
}

// One subkey to a record; none when the entry is skipped.
std::optional<InstalledApplication> read_entry(const RegistryKey& key,
                                               const std::string& subkey_name, RegistryView view,
                                               bool machine_scope) {
  // Entries are skipped when flagged SystemComponent 1, when they name a parent key, or when
  // ReleaseType matches one of three update words exactly, with case.
  if (read_registry_dword(key, "SystemComponent") == 1u) return std::nullopt;
  if (read_optional_registry_string(key, "ParentKeyName")) return std::nullopt;
  if (auto release = read_optional_registry_string(key, "ReleaseType")) {
    if (*release == "Security Update" || *release == "Update" || *release == "Hotfix")
      return std::nullopt;
  }
  auto name = read_optional_registry_string(key, "DisplayName");
  // QuietDisplayName is tried only when DisplayName is absent, so a DisplayName of only spaces
  // skips the entry even if a quiet name exists.
  if (!name) name = read_optional_registry_string(key, "QuietDisplayName");
  if (!name || trim_unicode_white_space(*name).empty()) return std::nullopt;

  const std::string hive_scope = machine_scope ? "machine" : "current-user";
  InstalledApplication app;
  app.registration_key = subkey_name;
  app.name = *name;
  app.version = read_optional_registry_string(key, "DisplayVersion");
  app.publisher = read_optional_registry_string(key, "Publisher");
  std::uint64_t size = 0;
  // EstimatedSize is in KiB and is widened before multiplying: 2048 gives 2097152 bytes. A missing
  // value stays 0.
  if (auto kib = read_registry_dword(key, "EstimatedSize"))
    size = static_cast<std::uint64_t>(*kib) * 1024;
  std::optional<std::int64_t> installed_at;
  if (auto date = read_optional_registry_string(key, "InstallDate"))
    installed_at = parse_install_date(*date);

  // Windows Installer product, else the registered command.
  std::optional<NativeUninstallRequest> uninstaller;
  std::optional<std::string> product_code;
  // The Windows Installer route needs the flag and a braced GUID subkey name. A failed context
  // query is logged and, like a product that is not registered, falls back to the registered
  // command.
  if (read_registry_dword(key, "WindowsInstaller") == 1u && is_braced_guid(subkey_name)) {
    const std::string code = support::ascii_upper(subkey_name);
    auto context = query_msi_install_context(code);
    if (!context) {
      logger().warn(
          logging::LogLine("windows_msi_context_query_failed")
              .error_digest("error_digest", native_uninstall_failure_word(context.error().kind)));
    } else if (*context != MsiInstallContext::NotRegistered) {
      uninstaller = contracts::MsiUninstaller{code, size, *context == MsiInstallContext::Machine};
      product_code = code;
    }
  }
  if (!uninstaller) {
    if (auto command = read_optional_registry_string(key, "UninstallString")) {
      if (auto identity = registered_uninstaller_identity(*command, subkey_name, machine_scope)) {
        // Only a command whose identity can be derived becomes an uninstaller; the view flag is
        // true for every view but View32.
        uninstaller = contracts::RegisteredUninstaller{
            subkey_name,   identity->identity,           size,
            machine_scope, view != RegistryView::View32, identity->kind};
      }
    }
  }
  // Chocolatey.
  auto chocolatey_name = read_optional_registry_string(key, "ChocolateyPackageName");
  // Without a package name value, the name is derived from the InstallSource path when possible.
  if (!chocolatey_name) {
    if (auto source = read_optional_registry_string(key, "InstallSource")) {
      chocolatey_name = chocolatey_package_from_path(*source);
    }
  }
  if (chocolatey_name) {
    // A Chocolatey request replaces any Windows Installer or registered-command uninstaller found
    // above.
    if (auto request = chocolatey_uninstaller_for_package(*chocolatey_name, size))
      uninstaller = std::move(*request);
  }
  // Scope.
  std::string scope = hive_scope;
  if (uninstaller) {
    if (const auto* msi = std::get_if<contracts::MsiUninstaller>(&*uninstaller)) {
      scope = msi->per_machine ? "machine" : "current-user";
    } else if (std::holds_alternative<contracts::ChocolateyUninstaller>(*uninstaller)) {
      scope = "machine";
    }
  }
  // Identifiers.
  app.identifiers = {subkey_name, app.name, "windows-registry/" + scope + "/" + subkey_name};
  if (app.publisher) app.identifiers.push_back(*app.publisher + "/" + app.name);
  // Duplicates equal ignoring case collapse here, for instance when the display name equals the
  // subkey name.
  sort_unique_identifiers(app.identifiers);
  // Location, icon, executables.
  if (auto location = read_optional_registry_string(key, "InstallLocation")) {
    if (auto text = install_location_text(*location)) app.install_location = to_linux(*text);
  }
  if (auto icon = read_optional_registry_string(key, "DisplayIcon")) {
    if (auto text = display_icon_text(*icon)) app.icon_path = to_linux(*text);
  }
  // Icon fallbacks in order: DisplayIcon, the Windows Installer product icon, then the install
  // folder itself.
  if (!app.icon_path && product_code) app.icon_path = msi_product_icon(*product_code);
  if (!app.icon_path) app.icon_path = app.install_location;
  // Only an icon path ending in an exe extension is treated as the application's executable.
  if (app.icon_path && has_exe_extension(*app.icon_path)) app.executables.push_back(*app.icon_path);
  // Without a usable InstallDate, the folder's creation time stands in, taken from the install
  // location or else from the first executable's folder.
  if (!installed_at) {
    if (app.install_location)
      installed_at = creation_time_ms(*app.install_location);
    else if (!app.executables.empty())
      installed_at = creation_time_ms(app.executables.front().parent_path());
  }
  app.installed_at_ms = installed_at;
  // A per-user application's own folder is measured when nothing states a size.
  auto* registered =
      uninstaller ? std::get_if<contracts::RegisteredUninstaller>(&*uninstaller) : nullptr;
  // Only a per-user registered-command uninstaller with no stated size is measured. The measured
  // size goes into both the request and the record, so the two agree.
  if (size == 0 && registered != nullptr && !registered->machine_scope && app.install_location &&
      app.icon_path) {
    size = measured_user_folder_size(*app.install_location, *app.icon_path);
    registered->estimated_size_bytes = size;
  }
  app.estimated_size_bytes = size;
  // Keys, ids and identities.
  const std::string record_key = scope + ":" + ascii_lower(subkey_name);
  app.id = "windows-registry:" + record_key;
  // Unlike the record key, this identity keeps the subkey name's original case.
  app.source_identities = {{ApplicationSourceKind::WindowsRegistry, scope + ":" + subkey_name}};
  if (product_code)
    add_source_identity(app.source_identities, {ApplicationSourceKind::WindowsMsi, *product_code});
  if (auto winget = read_optional_registry_string(key, "WinGetPackageIdentifier")) {
    add_source_identity(app.source_identities, {ApplicationSourceKind::Winget, *winget});
  }
  if (auto scoop = read_optional_registry_string(key, "ScoopPackageName")) {
    // The Scoop identity uses the hive scope, not the scope derived from the uninstaller.
    add_source_identity(app.source_identities,
                        {ApplicationSourceKind::Scoop, hive_scope + ":" + *scoop});
  }
  if (chocolatey_name)
    add_source_identity(app.source_identities,
                        {ApplicationSourceKind::Chocolatey, *chocolatey_name});
  constexpr std::string_view kSteamPrefix = "Steam App ";
  // The prefix must be followed by digits only: "Steam App 570" gives "570", while "Steam App 57a"
  // gives nothing.
  if (subkey_name.size() > kSteamPrefix.size() && subkey_name.starts_with(kSteamPrefix)) {
    const auto digits = std::string_view(subkey_name).substr(kSteamPrefix.size());
    if (std::all_of(digits.begin(), digits.end(), is_digit)) {
      add_source_identity(app.source_identities,
                          {ApplicationSourceKind::Steam, std::string(digits)});
    }
  }
  app.uninstaller = std::move(uninstaller);
  return app;
}

} // namespace

void add_source_identity(std::vector<ApplicationSourceIdentity>& identities,
                         ApplicationSourceIdentity identity) {
  // The whole list is re-sorted after each append; on a duplicate the spelling already stored is
  // kept.
  const bool present = std::any_of(identities.begin(), identities.end(),
                                   [&](const ApplicationSourceIdentity& known) {
                                     return known.source == identity.source &&
                                            ascii_iequals(known.identifier, identity.identifier);
                                   });
  if (present) return;
  identities.push_back(std::move(identity));
  std::stable_sort(identities.begin(), identities.end(),
                   [](const ApplicationSourceIdentity& a, const ApplicationSourceIdentity& b) {
                     if (a.source != b.source) return a.source < b.source;
                     return support::ascii_iless(a.identifier, b.identifier);
                   });
}

std::optional<std::int64_t> parse_install_date(std::string_view input) {
  const auto text = trim_unicode_white_space(input);
  if (text.size() != 8 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // Parse results are not checked because all eight characters were already found to be digits.
  std::from_chars(text.data(), text.data() + 4, year);
  std::from_chars(text.data() + 4, text.data() + 6, month);
  std::from_chars(text.data() + 6, text.data() + 8, day);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  // date.ok rejects month 13 or a day past the month's end; the day count is then multiplied by
  // 86400000 ms.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  if (days < 0) return std::nullopt;
  return static_cast<std::int64_t>(days) * 86'400'000;
}

std::optional<std::string> display_icon_text(std::string_view value) {
  auto text = trim_unicode_white_space(value);
  std::string_view result;
  // A quoted value keeps only the text inside the first pair of quotes, dropping anything after
  // it; an unclosed quote gives none.
  if (text.starts_with("\"")) {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    result = trim_unicode_white_space(text.substr(1, close - 1));
  } else {
    result = text;
    const auto comma = text.rfind(',');
    if (comma != std::string_view::npos) {
      // A trailing comma part is dropped only when it is a valid icon index: "app.exe,-101"
      // becomes "app.exe", while "a,b" is kept whole.
      if (is_icon_index(trim_unicode_white_space(text.substr(comma + 1))))
        result = text.substr(0, comma);
    }
    result = trim_unicode_white_space(result);
  }
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

std::optional<std::string> install_location_text(std::string_view value) {
  auto text = trim_unicode_white_space(value);
  if (text.starts_with("\"")) {
    // A quoted value must also end with a quote; a lone quote character is too short and gives
    // none.
    if (text.size() < 2 || !text.ends_with("\"")) return std::nullopt;
    text = trim_unicode_white_space(text.substr(1, text.size() - 2));
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

ViewReadResult read_uninstall_registry_view(RegistryHive hive, RegistryView view,
                                            bool machine_scope, ApplicationMap& applications,
                                            AmbiguousKeys& ambiguous) {
  auto root = open_registry_key(hive, kUninstallKeyPath, view);
  // An unopened key gives opened false and complete false and leaves the map untouched.
  if (!root) return {};
  ViewReadResult result{true, true};
  auto listing = root->subkeys();
  // A partial listing or a subkey that cannot be opened marks the read incomplete, but the
  // remaining subkeys are still read.
  if (!listing.complete) result.complete = false;
  for (const auto& name : listing.names) {
    auto subkey = root->open_subkey(name);
    if (!subkey) {
      result.complete = false;
      continue;
    }
    auto entry = read_entry(*subkey, name, view, machine_scope);
    if (!entry) continue;
    const std::string record_key = entry->id.substr(std::string_view("windows-registry:").size());
    // An entry whose key is already ambiguous loses its uninstaller before insertion or merging,
    // so it cannot restore one.
    if (!ambiguous.empty() && ambiguous.contains(record_key)) entry->uninstaller.reset();
    auto existing = applications.find(record_key);
    if (existing == applications.end()) {
      applications.emplace(record_key, std::move(*entry));
    } else {
      merge_into(existing->second, std::move(*entry), record_key, ambiguous);
    }
  }
  return result;
}

} // namespace quillvane_platform::linux_host::inventory
