/*
 * Gathers package-source facts from four places in a fixed order: Scoop folders, Steam manifests,
 * the output of choco list and a winget export file. Each scan appends to one shared
 * PackageSourceInventory and clears its complete flag when a read, run or parse fails or when it
 * stops early. Each scan caps its entries at kPackageSourceEntryBudget, and most of them poll the
 * cancellation check between entries. package_source_revision separately hashes the paths, sizes,
 * modification times and listings of the watched folders, so two results can be compared to see
 * whether anything moved without running the scans.
 */
#include "platform/linux/inventory/package_sources.hpp"

#include "platform/command/controlled.hpp"
#include "platform/linux/inventory/chocolatey_identity.hpp"
#include "platform/linux/inventory/package_documents.hpp"
#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/package_locations.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillvane_platform::linux_host::inventory {

namespace {
// Declared ahead because scan_steam uses it before its definition further down.
bool is_safe_path_component(std::string_view name);
} // namespace

namespace fs = std::filesystem;
using contracts::ApplicationSourceKind;
using contracts::PackageSourceFact;
using contracts::PackageSourceInventory;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::package_sources");
  return kLog;
}

struct Status {
  bool exists = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
};

// stat follows links; on failure every field stays at its default, so a missing path reads as
// neither existing nor a directory.
Status status_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  Status status{true, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), std::nullopt};
  // A time before the epoch leaves modified_ns empty rather than negative.
  if (st.st_mtim.tv_sec >= 0) {
    status.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return status;
}

std::optional<std::uint64_t> modified_ms(const fs::path& path) {
  const auto status = status_following(path);
  if (!status.exists || !status.modified_ns) return std::nullopt;
  // Integer division truncates: 1,500,999,999 ns gives 1500 ms.
  return static_cast<std::uint64_t>(*status.modified_ns / 1'000'000);
}

// One folder's entries in listing order; none when it cannot be opened.
struct Listing {
  std::vector<std::string> names;
  bool read_error = false;
};

std::optional<Listing> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  Listing listing;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart; names read before an error are kept.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.read_error = true;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  ::closedir(dir);
  return listing;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One leading '+' is accepted and a second sign is rejected: "+42" gives 42, while "++42", "-1",
  // "4x" and a value above UINT64_MAX give none.
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> json_string_member(const std::optional<nlohmann::json>& document,
                                              const char* name) {
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find(name);
  if (found == document->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A '\r' is dropped only before a '\n', and a trailing empty piece is not kept: "a\r\n\nb"
    // gives "a", "" and "b".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (end != std::string_view::npos || !line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

bool cancelled(const contracts::CancellationCheck& is_cancelled) {
  // An empty check means no cancellation.
  return is_cancelled && is_cancelled();
}

// ------------------------------------------------------------ Scoop

void scan_scoop(PackageSourceInventory& result, const contracts::CancellationCheck& is_cancelled) {
  // The budget is shared by both roots and is spent on every listed entry, including entries
  // skipped below.
  std::uint64_t budget = kPackageSourceEntryBudget;
  bool found = false;
  for (const auto& root : scoop_roots()) {
    if (budget == 0 || cancelled(is_cancelled)) {
      result.complete = false;
      break;
    }
    const fs::path apps = root.path / "apps";
    // A root without an apps folder is simply absent and does not make the result incomplete; only
    // a folder that exists but cannot be listed does.
    if (!status_following(apps).directory) continue;
    found = true;
    auto listing = list_folder(apps);
    if (!listing) {
      result.complete = false;
      continue;
    }
    if (listing->read_error) result.complete = false;
    std::optional<std::string> script_marker;
    // Only user roots compute the script marker, once per root, because every uninstaller built in
    // that root needs it.
    if (!root.machine_scope) {
      script_marker = package_marker_digest({apps / "scoop" / "current" / "bin" / "scoop.ps1"});
    }
    for (const auto& entry : listing->names) {
      if (budget == 0 || cancelled(is_cancelled)) {
        result.complete = false;
        break;
      }
      --budget;
      const std::string app_name(support::trim_unicode_white_space(support::lossy_utf8(entry)));
      if (app_name.empty()) continue;
      const fs::path app_folder = apps / entry;
      if (!status_following(app_folder).directory) continue;
      const fs::path current = app_folder / "current";
      const auto install = read_json_document(current / "install.json");
      const auto manifest = read_json_document(current / "manifest.json");
      auto version = json_string_member(install, "version");
      if (!version) version = json_string_member(manifest, "version");
      // Third fallback: the name of the folder that current resolves to, so a link to "1.4.2"
      // gives version "1.4.2", unless that folder is itself named "current".
      if (!version) {
        std::error_code error;
        const auto resolved = fs::canonical(current, error);
        if (!error) {
          const std::string name(
              support::trim_unicode_white_space(support::lossy_utf8(resolved.filename().string())));
          if (!name.empty() && !support::ascii_iequals(name, "current")) version = name;
        }
      }
      std::optional<contracts::NativeUninstallRequest> uninstaller;
      // Only user-scope apps other than the manager's own "scoop" entry get an uninstaller, and
      // only when both marker digests exist.
      if (!root.machine_scope && app_name != "scoop") {
        auto app_marker =
            package_marker_digest({current / "install.json", current / "manifest.json"});
        if (app_marker && script_marker) {
          uninstaller = contracts::ScoopUninstaller{app_name,    root.path,      false,
                                                    *app_marker, *script_marker, 0};
        }
      }
      PackageSourceFact fact;
      fact.source = ApplicationSourceKind::Scoop;
      // The scope prefix keeps one app name apart in the two roots, e.g. "machine:git" and
      // "current-user:git".
      fact.package_id =
          std::string(root.machine_scope ? "machine" : "current-user") + ":" + app_name;
      fact.display_name = app_name;
      fact.version = std::move(version);
      if (status_following(current).directory) fact.install_location = current;
      fact.modified_at_ms = modified_ms(current);
      fact.uninstaller = std::move(uninstaller);
      fact.surface_when_unmatched = true;
      result.facts.push_back(std::move(fact));
    }
  }
  // Reported even when the scan stopped early, as long as some root had an apps folder.
  if (found) result.detected_sources.emplace_back("scoop");
}

// ------------------------------------------------------------ Steam

void scan_steam(PackageSourceInventory& result, const contracts::CancellationCheck& is_cancelled) {
  const auto root = steam_root();
  if (!root) return;
  // Detection is reported as soon as a root is found, before any library is read.
  result.detected_sources.emplace_back("steam");
  const auto libraries = steam_library_folders(*root);
  if (!libraries.complete) result.complete = false;
  std::uint64_t budget = kPackageSourceEntryBudget;
  for (const auto& library : libraries.paths) {
    // Budget or cancellation at this level ends the whole scan; at entry level the inner break
    // leads back here, where the same condition then returns.
    if (budget == 0 || cancelled(is_cancelled)) {
      result.complete = false;
      return;
    }
    const fs::path steamapps = library / "steamapps";
    auto listing = list_folder(steamapps);
    if (!listing) {
      result.complete = false;
      continue;
    }
    if (listing->read_error) result.complete = false;
    for (const auto& entry : listing->names) {
      if (budget == 0 || cancelled(is_cancelled)) {
        result.complete = false;
        break;
      }
      --budget;
      const std::string name = support::lossy_utf8(entry);
      // Only appmanifest_*.acf files are read; each must fit in kPackageDocumentCap and be valid
      // UTF-8, otherwise the result is marked incomplete.
      if (name.size() < 12 || !name.starts_with("appmanifest_") || !name.ends_with(".acf"))
        continue;
      const auto bytes = read_file_capped(steamapps / entry, kPackageDocumentCap);
      if (!bytes || !support::is_valid_utf8(*bytes)) {
        result.complete = false;
        continue;
      }
      const auto appid = find_vdf_value(*bytes, "appid");
      const auto title = find_vdf_value(*bytes, "name");
      const auto installdir = find_vdf_value(*bytes, "installdir");
      // installdir must pass is_safe_path_component because it is joined under steamapps/common
      // below.
      const bool valid =
          appid && title && installdir &&
          std::all_of(appid->begin(), appid->end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          is_safe_path_component(*installdir);
      if (!valid) {
        result.complete = false;
        continue;
      }
      PackageSourceFact fact;
      fact.source = ApplicationSourceKind::Steam;
      fact.package_id = *appid;
      fact.display_name = *title;
      // An unparseable size becomes 0 rather than dropping the fact.
      if (auto size = find_vdf_value(*bytes, "SizeOnDisk"))
        fact.size_bytes = parse_unsigned(*size).value_or(0);
      if (auto updated = find_vdf_value(*bytes, "LastUpdated")) {
        if (auto seconds = parse_unsigned(*updated)) {
          // Seconds become milliseconds with saturation: any value above UINT64_MAX / 1000 maps to
          // UINT64_MAX instead of wrapping.
          fact.modified_at_ms = *seconds > UINT64_MAX / 1000 ? UINT64_MAX : *seconds * 1000;
        }
      }
      // The location is not checked for existence here.
      fact.install_location = steamapps / "common" / *installdir;
      fact.surface_when_unmatched = true;
      result.facts.push_back(std::move(fact));
    }
  }
}

// ------------------------------------------------------------ Chocolatey

void scan_chocolatey(PackageSourceInventory& result,
                     const contracts::CancellationCheck& is_cancelled) {
  const auto choco = find_chocolatey_executable();
  if (!choco) return;
  result.detected_sources.emplace_back("chocolatey");
  auto identity = command::read_file_identity(*choco);
  if (!identity) {
    result.complete = false;
    return;
  }
  command::ControlledCommand request;
  request.command_id = "windows-chocolatey-inventory";
  request.executable = *identity;
  request.arguments = {"list", "--limit-output", "--no-color"};
  request.environment_policy = command::EnvironmentPolicy::Inherit;
  request.stdout_cap = 2'097'152;
  request.stderr_cap = 65'536;
  request.timeout = std::chrono::seconds(20);
  request.is_cancelled = is_cancelled;
  auto output = command::run_controlled_command(request);
  // A failed run or a nonzero exit yields no Chocolatey facts, only an incomplete result.
  if (!output || output->exit_code != 0) {
    result.complete = false;
    return;
  }
  const auto root = chocolatey_root();
  const std::string text = support::lossy_utf8(output->stdout_data);
  std::vector<PackageSourceFact> kept;
  for (const auto line : lines_of(text)) {
    if (cancelled(is_cancelled)) {
      result.complete = false;
      break;
    }
    // Each line is name|version; the text after the first bar is the version, and text without a
    // bar is ignored.
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string name(support::trim_unicode_white_space(line.substr(0, bar)));
    const std::string version(support::trim_unicode_white_space(line.substr(bar + 1)));
    if (name.empty() || version.empty()) continue;
    // The manager's own package and names ending in ".extension" are left out, both compared
    // ignoring ASCII case.
    if (support::ascii_iequals(name, "chocolatey") || support::ascii_iends_with(name, ".extension"))
      continue;
    // The budget counts kept facts only, so skipped entries do not use it up.
    if (kept.size() >= kPackageSourceEntryBudget) {
      result.complete = false;
      break;
    }
    PackageSourceFact fact;
    fact.source = ApplicationSourceKind::Chocolatey;
    fact.package_id = name;
    fact.display_name = name;
    fact.version = version;
    // Without a root the fact is still kept, but with no install location, time or uninstaller.
    if (root) {
      if (!is_valid_chocolatey_package_id(name)) {
        // A printed name that cannot be a folder of the root never becomes one.
        result.complete = false;
        continue;
      }
      const fs::path folder = *root / "lib" / name;
      if (status_following(folder).directory) {
        fact.install_location = folder;
        fact.modified_at_ms = modified_ms(folder);
      }
      if (auto request_built = build_chocolatey_uninstaller(name, *root, *identity, 0)) {
        fact.uninstaller = std::move(*request_built);
      }
    }
    kept.push_back(std::move(fact));
  }
  // Dependencies are gathered in a second pass because a package may be named as a dependency by
  // one listed after it.
  std::set<std::string> dependencies;
  if (root) {
    for (const auto& fact : kept) {
      const auto nuspec = read_file_capped(
          *root / "lib" / fact.package_id / (fact.package_id + ".nuspec"), kPackageDocumentCap);
      if (!nuspec || !support::is_valid_utf8(*nuspec)) continue;
      for (auto& id : parse_nuspec_dependencies(*nuspec))
        dependencies.insert(std::move(id));
    }
  }
  // Only packages with an uninstaller that no kept package lists as a dependency may surface when
  // unmatched; the set is looked up with the ASCII lower-cased id.
  for (auto& fact : kept) {
    fact.surface_when_unmatched = fact.uninstaller.has_value() &&
                                  !dependencies.contains(support::ascii_lower(fact.package_id));
    result.facts.push_back(std::move(fact));
  }
}

// ------------------------------------------------------------ winget

// A private folder for the export: mode 0700, in the runtime folder.
std::optional<fs::path> make_private_folder(const std::optional<fs::path>& runtime_folder) {
  fs::path base;
  // Base choice in order: an absolute runtime folder passed in, an absolute XDG_RUNTIME_DIR plus
  // an app subfolder, an absolute TMPDIR, then /tmp.
  if (runtime_folder && runtime_folder->is_absolute()) {
    base = *runtime_folder;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
             runtime != nullptr && *runtime == '/') {
    base = fs::path(runtime) / "app.quillvane.desktop";
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') {
    base = tmp;
  } else {
    base = "/tmp";
  }
  std::error_code error;
  // Errors here are left to mkdtemp, which fails and returns none when the base folder is missing.
  fs::create_directories(base, error);
  std::string pattern = (base / "quillvane-winget-XXXXXX").string();
  // mkdtemp fills in the XXXXXX and creates the folder with mode 0700, so the returned path is a
  // new folder of its own.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

void scan_winget(PackageSourceInventory& result, const contracts::CancellationCheck& is_cancelled,
                 const std::optional<fs::path>& runtime_folder) {
  const auto winget = resolve_winget_executable();
  if (!winget) return;
  result.detected_sources.emplace_back("winget");
  auto identity = command::read_file_identity(*winget);
  if (!identity) {
    result.complete = false;
    return;
  }
  const auto folder = make_private_folder(runtime_folder);
  if (!folder) {
    result.complete = false;
    return;
  }
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The process id and wall-clock nanoseconds, clamped at 0 before the epoch, give the file a
  // distinct name inside the fresh folder.
  const fs::path export_path =
      *folder / ("quillvane-winget-export-" + std::to_string(::getpid()) + "-" +
                 std::to_string(nanoseconds < 0 ? 0 : nanoseconds) + ".json");
  command::ControlledCommand request;
  request.command_id = "windows-winget-inventory";
  request.executable = *identity;
  request.arguments = {"export",
                       "--output",
                       support::lossy_utf8(export_path.string()),
                       "--include-versions",
                       "--accept-source-agreements",
                       "--disable-interactivity"};
  request.environment_policy = command::EnvironmentPolicy::Inherit;
  request.stdout_cap = 262'144;
  request.stderr_cap = 262'144;
  request.timeout = std::chrono::seconds(20);
  request.is_cancelled = is_cancelled;
  const auto output = command::run_controlled_command(request);
  std::optional<WingetExport> document;
  // The export is read only after a zero exit and must fit in kWingetExportCap.
  if (output && output->exit_code == 0) {
    if (auto bytes = read_file_capped(export_path, kWingetExportCap))
      document = parse_winget_export(*bytes);
  }
  std::error_code error;
  // The folder and export are removed before the result is checked, so they are gone on both the
  // success and the failure path.
  fs::remove_all(*folder, error);
  if (!document) {
    result.complete = false;
    return;
  }
  std::uint64_t examined = 0;
  for (const auto& source : document->sources) {
    for (const auto& package : source) {
      // The budget counts every package examined across all sources, including ones with an empty
      // identifier, which also mark the result incomplete.
      if (examined >= kPackageSourceEntryBudget) {
        result.complete = false;
        return;
      }
      ++examined;
      const std::string identifier(support::trim_unicode_white_space(package.identifier));
      if (identifier.empty()) {
        result.complete = false;
        continue;
      }
      PackageSourceFact fact;
      fact.source = ApplicationSourceKind::Winget;
      fact.package_id = identifier;
      fact.display_name = identifier;
      // A blank version is left empty; a non-blank one is kept untrimmed.
      if (package.version && !support::trim_unicode_white_space(*package.version).empty()) {
        fact.version = package.version;
      }
      // Winget facts carry no location or uninstaller, so in reconciliation they can match only by
      // identity, name tokens or name and version.
      result.facts.push_back(std::move(fact));
    }
  }
}

// ------------------------------------------------------------ revision

struct EntryRecord {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified_low = 0; // 128-bit nanoseconds as two halves
  std::uint64_t modified_high = 0;
  // The high half sorts before the low half, so tuple order equals the numeric order of the
  // 128-bit time.
  auto key() const { return std::tie(name, size, modified_high, modified_low); }
};

void feed_u128(support::Blake3Hasher& hasher, std::uint64_t low, std::uint64_t high) {
  // Low half first, each little-endian, so the two calls together feed the 128-bit value in
  // little-endian order.
  hasher.update_u64_le(low);
  hasher.update_u64_le(high);
}

// True for a name that may stand as one path component (see above).
bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // Rejects drive forms such as "C:" or "C:games".
  if (name.size() >= 2 && name[1] == ':') return false; // a drive form
  return true;
}
} // namespace

PackageSourceInventory scan_package_sources(const contracts::CancellationCheck& is_cancelled,
                                            const std::optional<fs::path>& runtime_folder) {
  // Scoop runs first with no cancellation check before it; Steam, Chocolatey and winget each run
  // only if the check still passes.
  const auto start = std::chrono::steady_clock::now();
  PackageSourceInventory result;
  auto step_start = start;
  scan_scoop(result, is_cancelled);
  const auto scoop_ms = support::elapsed_ms(step_start);
  std::uint64_t steps_ms[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    step_start = std::chrono::steady_clock::now();
    if (cancelled(is_cancelled)) {
      result.complete = false;
      // An early return skips the summary log below.
      return result;
    }
    if (i == 0) scan_steam(result, is_cancelled);
    if (i == 1) scan_chocolatey(result, is_cancelled);
    if (i == 2) scan_winget(result, is_cancelled, runtime_folder);
    steps_ms[i] = support::elapsed_ms(step_start);
  }
  logger().info(logging::LogLine("windows_package_source_inventory_ready")
                    .field("fact_count", result.facts.size())
                    .field("detected_source_count", result.detected_sources.size())
                    .field("complete", result.complete)
                    .field("scoop_elapsed_ms", scoop_ms)
                    .field("steam_elapsed_ms", steps_ms[0])
                    .field("chocolatey_elapsed_ms", steps_ms[1])
                    .field("winget_elapsed_ms", steps_ms[2])
                    .field("elapsed_ms", support::elapsed_ms(start)));
  return result;
}

std::string package_source_revision() {
  // Watched: each Scoop apps folder, Steam's libraryfolders.vdf and each library's steamapps, and
  // the Chocolatey lib folder; winget has no folder here.
  std::vector<fs::path> watched = scoop_apps_directories(scoop_roots());
  if (const auto steam = steam_root()) {
    watched.push_back(*steam / "steamapps" / "libraryfolders.vdf");
    for (const auto& library : steam_library_folders(*steam).paths)
      watched.push_back(library / "steamapps");
  }
  if (const auto chocolatey = chocolatey_root()) watched.push_back(*chocolatey / "lib");
  std::stable_sort(watched.begin(), watched.end(), package_path_less);
  // Sorting first lets std::unique drop every duplicate, since it removes only adjacent ones under
  // package_path_equal.
  watched.erase(std::unique(watched.begin(), watched.end(), package_path_equal), watched.end());

  support::Blake3Hasher hasher;
  hasher.update(std::string_view("quillvane-windows-package-source-revision-v1"));
  for (const auto& path : watched) {
    // Each path's lower-cased text is hashed first, so adding or removing a watched path alters
    // the digest even when its state is the same.
    hasher.update(support::ascii_lower(support::lossy_utf8(path.string())));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing path contributes a marker instead of stat data, so a folder appearing or
      // vanishing alters the digest.
      hasher.update(std::string_view("missing"));
      continue;
    }
    hasher.update_u64_le(static_cast<std::uint64_t>(st.st_size));
    if (st.st_mtim.tv_sec >= 0) {
      // 128-bit arithmetic keeps seconds times 1e9 from overflowing: tv_sec 2 and tv_nsec 5 give
      // 2,000,000,005, with that value as the low half and 0 as the high half.
      const unsigned __int128 ns =
          static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
          static_cast<unsigned>(st.st_mtim.tv_nsec);
      feed_u128(hasher, static_cast<std::uint64_t>(ns), static_cast<std::uint64_t>(ns >> 64));
    }
    // Only directories have their entries hashed; a file such as libraryfolders.vdf contributes
    // only its size and time.
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      hasher.update(std::string_view("unreadable"));
      continue;
    }
    std::vector<EntryRecord> records;
    std::uint64_t items = 0;
    // Entries beyond kPackageSourceEntryBudget are not read, and "." and ".." do not count toward
    // it.
    while (items < kPackageSourceEntryBudget) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      ++items;
      EntryRecord record{support::ascii_lower(support::lossy_utf8(name)), 0, 0, 0};
      struct stat item {};
      // AT_SYMLINK_NOFOLLOW describes a link itself, not its target; if the call fails the entry
      // keeps size and time zero and only its name counts.
      if (::fstatat(::dirfd(dir), entry->d_name, &item, AT_SYMLINK_NOFOLLOW) == 0) {
        record.size = static_cast<std::uint64_t>(item.st_size);
        if (item.st_mtim.tv_sec >= 0) {
          const unsigned __int128 ns =
              static_cast<unsigned __int128>(item.st_mtim.tv_sec) * 1'000'000'000u +
              static_cast<unsigned>(item.st_mtim.tv_nsec);
          record.modified_low = static_cast<std::uint64_t>(ns);
          record.modified_high = static_cast<std::uint64_t>(ns >> 64);
        }
      }
      records.push_back(std::move(record));
    }
    ::closedir(dir);
    // Sorting makes the digest independent of the order readdir returns the entries in.
    std::stable_sort(records.begin(), records.end(),
                     [](const EntryRecord& a, const EntryRecord& b) { return a.key() < b.key(); });
    for (const auto& record : records) {
      hasher.update(record.name);
      hasher.update_u64_le(record.size);
      feed_u128(hasher, record.modified_low, record.modified_high);
    }
  }
  return support::digest_hex(hasher.finalize());
}

} // namespace quillvane_platform::linux_host::inventory
