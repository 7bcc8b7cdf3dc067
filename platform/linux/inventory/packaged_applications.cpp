/*
 * Turns the JSON a script shell prints about installed packages into entries of the application
 * map, and wraps the command that would print it. collect_packaged_applications_with runs the
 * shell with the script, then checks the exit code, then UTF-8 validity, then the record reader.
 * At the first failure it logs one warning and returns the default outcome.
 * apply_packaged_application_records resolves each record's folder, size, executable, icon and
 * time. It then merges the record into an application that already names its family or full name,
 * or adds a new one.
 */
#include "platform/linux/inventory/packaged_applications.hpp"

#include "platform/linux/inventory/directory_size.hpp"
#include "platform/linux/inventory/package_documents.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;
using contracts::ApplicationSourceKind;
using contracts::InstalledApplication;

namespace {

// A function-local static, so it is built once on first call; log_failure uses it for every
// warning in this file.
const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::inventory");
  return kLog;
}

// The folder joined with a relative text whose components are plain names
// (or "."); none for an absolute text, a drive or share form, or "..".
std::optional<fs::path> inside(const fs::path& folder, std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  fs::path path = folder;
  std::size_t start = 0;
  // The loop runs one step past the end so the last component is handled too. Both '/' and '\\'
  // split the text, so "Assets\\Logo.png" under folder F gives F/Assets/Logo.png. "a/../b" is
  // refused at the "..", even though it would end inside the folder.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '/' && text[i] != '\\') continue;
    const auto part = text.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    path /= std::string(part);
  }
  return path;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::int64_t> creation_ms(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // Birth time is used when the file system reports it in the mask; otherwise modification time is
  // used.
  const auto& time = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_mtime;
  if (time.tv_sec < 0) return std::nullopt;
  // The nanoseconds are rounded down to milliseconds: 2 s and 500,000,000 ns give 2500.
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// The strict decoder's message for the first ill-formed sequence, none for
// valid UTF-8: "invalid utf-8 sequence of N bytes from index I" or, for a
// sequence cut off by the end, "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // These bounds apply to the first continuation byte only. They reject overlong forms after
      // E0 and F0, UTF-16 surrogates after ED, and values above U+10FFFF after F4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // This branch catches stray continuation bytes 0x80..0xBF, the overlong leads C0 and C1, and
      // F5..FF.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (at + k >= bytes.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(at);
      const auto next = static_cast<unsigned char>(bytes[at + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) {
        // N counts the bytes accepted before the bad one, so E2 28 is reported as "of 1 bytes".
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(at);
      }
    }
    at += need + 1;
  }
  return std::nullopt;
}

void log_failure(const std::string& text) {
  logger().warn(
      logging::LogLine("windows_packaged_application_inventory_failed").field("error", text));
}

} // namespace

// The script writes UTF-8 without a byte order mark. It takes each family's first Start menu name
// and skips framework, resource, non-removable and partially staged packages. It falls back to the
// package's own name or publisher when the value is missing or an "ms-resource:" reference. It
// uses only the first Application's executable and logo. The @() wrapper makes even a single
// record print as an array.
const std::string& packaged_application_script() {
  static const std::string kScript = R"(
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ProgressPreference = 'SilentlyContinue'
$names = @{}
foreach ($entry in @(Get-StartApps -ErrorAction SilentlyContinue)) {
  $family = ([string]$entry.AppID).Split('!')[0]
  if ($family -and -not $names.ContainsKey($family)) { $names[$family] = [string]$entry.Name }
}
$records = @()
foreach ($package in @(Get-AppxPackage -ErrorAction SilentlyContinue)) {
  if ($package.IsFramework -or $package.IsResourcePackage -or $package.NonRemovable -or $package.IsPartiallyStaged) { continue }
  $manifest = Get-AppxPackageManifest -Package $package.PackageFullName -ErrorAction SilentlyContinue
  $name = $names[[string]$package.PackageFamilyName]
  if (-not $name -or ([string]$name).StartsWith('ms-resource:')) { $name = [string]$package.Name }
  $publisher = [string]$manifest.Package.Properties.PublisherDisplayName
  if (-not $publisher -or $publisher.StartsWith('ms-resource:')) { $publisher = [string]$package.Publisher }
  $application = @($manifest.Package.Applications.Application)[0]
  $executable = ''
  $icon = ''
  if ($application) {
    $executable = [string]$application.Executable
    $icon = [string]$application.VisualElements.Square44x44Logo
    if (-not $icon) { $icon = [string]$application.VisualElements.Square150x150Logo }
  }
  $records += [pscustomobject]@{
    packageFamilyName = [string]$package.PackageFamilyName
    packageFullName = [string]$package.PackageFullName
    name = [string]$name
    version = [string]$package.Version
    publisher = $publisher
    installLocation = [string]$package.InstallLocation
    executable = $executable
    icon = $icon
  }
}
ConvertTo-Json -InputObject @($records) -Compress
)";
  return kScript;
}

std::expected<std::vector<PackagedApplicationRecord>, std::string>
read_packaged_application_records(std::string_view output) {
  const auto text = support::trim_unicode_white_space(output);
  if (text.empty())
    return std::unexpected(std::string("unexpected end of input at line 1 column 1"));
  auto document = parse_json_strict(text);
  if (!document) {
    // Where the reader stopped, as a line and column of the output.
    std::size_t stop = text.size();
    // A second, lenient parse runs only to locate where reading stopped. The exception's byte is
    // treated as one-based, hence the minus one. If that parse succeeds or throws anything else,
    // the position stays at the end of the text.
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
      stop = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    } catch (...) {
    }
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < stop; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected("invalid packaged application output at line " + std::to_string(line) +
                           " column " + std::to_string(column));
  }
  if (!document->is_array())
    return std::unexpected(std::string("expected an array of packaged applications"));
  // This order serves two purposes: positions for array records and keys for object records. It
  // must match the member order used when building the record below.
  static const std::vector<std::string_view> kNames{
      "packageFamilyName", "packageFullName", "name",       "version",
      "publisher",         "installLocation", "executable", "icon"};
  std::vector<PackagedApplicationRecord> records;
  // One bad record fails the whole read, and an empty array gives no records. Object records may
  // carry extra keys, which are ignored; array records must hold exactly eight strings.
  for (const auto& element : *document) {
    std::vector<std::string> values(kNames.size());
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const nlohmann::json* member = nullptr;
      if (element.is_array()) {
        if (element.size() != kNames.size())
          return std::unexpected(std::string("invalid length of a record"));
        member = &element[i];
      } else if (element.is_object()) {
        const auto found = element.find(std::string(kNames[i]));
        if (found != element.end()) member = &*found;
      } else {
        return std::unexpected(std::string("a record must be an object"));
      }
      if (member == nullptr)
        return std::unexpected("missing field `" + std::string(kNames[i]) + "`");
      if (!member->is_string())
        return std::unexpected("invalid type of field `" + std::string(kNames[i]) + "`");
      values[i] = member->get<std::string>();
    }
    records.push_back(
        {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]});
  }
  return records;
}

void apply_packaged_application_records(ApplicationMap& applications,
                                        const std::vector<PackagedApplicationRecord>& records) {
  for (const auto& record : records) {
    // Such records are dropped without a log line, but they still count in the outcome's count.
    if (record.package_family_name.empty() || record.name.empty() ||
        record.install_location.empty())
      continue;
    // A Windows location whose drive maps to a Linux path is translated; otherwise the text is
    // used as a path unchanged.
    const fs::path folder = linux_path_from_windows(record.install_location)
                                .value_or(fs::path(record.install_location));
    const std::uint64_t size = measure_installed_directory_size(folder).value_or(0);
    std::optional<fs::path> executable;
    if (!record.executable.empty()) {
      // An executable must lie inside the package folder, like the icon.
      if (auto path = inside(folder, record.executable); path && is_plain_file(*path))
        executable = *path;
    }
    const auto icon_text = support::trim_unicode_white_space(record.icon);
    fs::path icon = folder;
    // An icon text that is empty, absolute or leaves the folder falls back to the folder itself.
    if (auto path = inside(folder, icon_text); path && !icon_text.empty()) icon = *path;
    const auto installed_at = creation_ms(folder);
    const contracts::AppxUninstaller uninstaller{record.package_family_name,
                                                 record.package_full_name, size};

    // The match is the first application, in the map's iteration order, with an identifier equal
    // to the family or full name, ignoring ASCII case. A later record with the same family
    // therefore merges into the application an earlier record added.
    InstalledApplication* match = nullptr;
    for (auto& [key, app] : applications) {
      for (const auto& identifier : app.identifiers) {
        if (support::ascii_iequals(identifier, record.package_family_name) ||
            support::ascii_iequals(identifier, record.package_full_name)) {
          match = &app;
          break;
        }
      }
      if (match != nullptr) break;
    }
    // A merge keeps the match's key, id, name, version and publisher. It overwrites size, icon,
    // location and uninstaller. Installed time is replaced only when known, and missing
    // identifiers and the executable are appended.
    if (match != nullptr) {
      add_source_identity(match->source_identities,
                          {ApplicationSourceKind::WindowsAppx, record.package_family_name});
      for (const auto* name : {&record.package_family_name, &record.package_full_name}) {
        const bool known = std::any_of(match->identifiers.begin(), match->identifiers.end(),
                                       [&](const std::string& identifier) {
                                         return support::ascii_iequals(identifier, *name);
                                       });
        if (!known) match->identifiers.push_back(*name);
      }
      match->estimated_size_bytes = size;
      if (installed_at) match->installed_at_ms = installed_at;
      match->icon_path = icon;
      match->install_location = folder;
      if (executable) match->executables.push_back(*executable);
      match->uninstaller = uninstaller;
      continue;
    }
    // Key and id use the lowercased family, so "Foo.Bar_x1" gets the key "appx:foo.bar_x1";
    // insert_or_assign replaces any entry already under that key.
    const std::string family = support::ascii_lower(record.package_family_name);
    InstalledApplication app;
    app.uninstaller = uninstaller;
    app.installed_at_ms = installed_at;
    app.icon_path = icon;
    app.install_location = folder;
    app.id = "windows-appx:" + family;
    app.registration_key = record.package_family_name;
    app.identifiers = {record.package_family_name, record.package_full_name, record.name};
    app.source_identities = {{ApplicationSourceKind::WindowsAppx, record.package_family_name}};
    app.name = record.name;
    if (executable) app.executables.push_back(*executable);
    if (!record.version.empty()) app.version = record.version;
    if (!record.publisher.empty()) app.publisher = record.publisher;
    app.estimated_size_bytes = size;
    applications.insert_or_assign("appx:" + family, std::move(app));
  }
}

PackagedApplicationOutcome
collect_packaged_applications_with(ApplicationMap& applications,
                                   const contracts::CancellationCheck& is_cancelled,
                                   const command::ExecutableIdentity& shell) {
  // The script goes in as a single -Command argument. Output is capped at 16 MiB on stdout and 256
  // KiB on stderr, with a 30 second limit and the caller's cancellation check.
  command::ControlledCommand request;
  request.command_id = "windows-appx-inventory";
  request.executable = shell;
  request.arguments = {"-NoProfile", "-NonInteractive", "-Command", packaged_application_script()};
  request.environment_policy = command::EnvironmentPolicy::Inherit;
  request.stdout_cap = 16'777'216;
  request.stderr_cap = 262'144;
  request.timeout = std::chrono::seconds(30);
  request.is_cancelled = is_cancelled;
  auto output = command::run_controlled_command(request);
  // Each failure below returns the default outcome: count 0, complete false, and the map
  // unchanged.
  if (!output) {
    log_failure("windows_powershell_failed reason=" +
                std::string(command::controlled_command_error_word(output.error())));
    return {};
  }
  if (output->exit_code != 0) {
    log_failure("windows_powershell_failed exit_code=Some(" + std::to_string(output->exit_code) +
                ")");
    return {};
  }
  // Checking UTF-8 before parsing lets the log name the first bad byte sequence rather than a JSON
  // position.
  if (auto invalid = utf8_error(output->stdout_data)) {
    log_failure("windows_powershell_output_invalid error=" + *invalid);
    return {};
  }
  auto records = read_packaged_application_records(output->stdout_data);
  if (!records) {
    log_failure("windows_packaged_application_parse_failed error=" + records.error());
    return {};
  }
  apply_packaged_application_records(applications, *records);
  // The count includes records that apply skipped for missing fields.
  return {records->size(), true};
}

PackagedApplicationOutcome collect_packaged_applications(ApplicationMap&,
                                                         const contracts::CancellationCheck&) {
  // The prefix's powershell.exe is Wine's stub, not a shell: it is never
  // started, natively or through Wine, whatever lies at its path.
  log_failure("windows_powershell_capture_failed reason=unavailable");
  return {};
}

} // namespace quillvane_platform::linux_host::inventory
