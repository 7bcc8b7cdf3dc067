/*
 * Supplies the name and path tests shared by project-artifact discovery: case-insensitive name
 * sets, the marker and artifact names gathered from the rules, entry checks built on
 * contracts::entry_status, and the normalization of project roots. NameSet stores ASCII-lowercased
 * names, so every lookup ignores ASCII case. is_discoverable_project_path and keep_top_level_scope
 * reject paths that pass through hidden, version-control, system or artifact folders.
 * normalize_project_roots turns roots into a canonical, deduplicated list sorted shallowest first,
 * optionally dropping roots nested in others. The static sets are built on first use.
 */
#include "core/cleanup/cleaners/project_artifacts/names.hpp"

#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using project_artifact_schema::DescendantDirectory;
using project_artifact_schema::RelativeDirectory;
using quillvane_platform::support::is_same_or_within;
using quillvane_platform::support::paths_equal;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

constexpr std::array<std::string_view, 3> kVersionControl = {".git", ".hg", ".svn"};
constexpr std::array<std::string_view, 7> kWindowsSystem = {
    "$Recycle.Bin", "Program Files", "Program Files (x86)",
    "ProgramData",  "Recovery",      "System Volume Information",
    "Windows"};
constexpr std::array<std::string_view, 32> kTopLevelSystem = {
    // The folders of the Windows and macOS system drives.
    "$Recycle.Bin", "Applications", "Library", "Program Files", "Program Files (x86)",
    "ProgramData", "Recovery", "System", "System Volume Information", "Users", "Windows", "bin",
    "cores", "dev", "private", "sbin", "usr",
    // Their Linux counterparts: home holds the users' folders (the user's own are
    // scopes of their own), the rest belongs to the system or is virtual.
    "home", "proc", "sys", "run", "boot", "etc", "var", "tmp", "lib", "lib32", "lib64", "libx32",
    "snap", "srv", "opt"};

// Writes one warning for a skipped root with its source and reason; the metadata and canonicalize
// cases in normalize_project_roots build their own lines because they add error fields.
void log_root_skipped(std::string_view source, const fs::path& root, std::string_view reason) {
  quillvane_platform::logging::LogLine line("project_artifact_root_skipped");
  line.field("source", source).path("path", root);
  line.field("reason", reason);
  log().warn(line);
}

} // namespace

NameSet::NameSet(std::span<const std::string_view> names) {
  for (const std::string_view name : names)
    insert(name);
}

void NameSet::insert(std::string_view name) {
  // Names are stored lowered, so "Node_Modules" and "node_modules" share one entry and contains
  // finds either spelling.
  lowered_.insert(ascii_lower(name));
}

bool NameSet::contains(std::string_view name) const {
  return lowered_.contains(ascii_lower(name));
}

const NameSet& version_control_names() {
  // A function-local static, so the set is built once on first call and its initialization is
  // thread-safe under C++11 rules.
  static const NameSet kNames(kVersionControl);
  return kNames;
}

const NameSet& windows_system_directory_names() {
  static const NameSet kNames(kWindowsSystem);
  return kNames;
}

namespace {
// The top-level folders of the system drive that never become scopes: the
// Windows and macOS ones, and their Linux counterparts ("home" stands where
// "Users" stands: the user's own folders are scopes of their own).
const NameSet& top_level_system_folder_names() {
  static const NameSet kNames(kTopLevelSystem);
  return kNames;
}
} // namespace

// Takes the last normal component as lossy UTF-8; a path with no normal components gives an empty
// string, which callers treat as having no name.
std::string final_name_text(const fs::path& path) {
  const std::vector<std::string_view> parts =
      quillvane_platform::support::normal_components(path.native());
  if (parts.empty()) return {};
  return quillvane_platform::support::lossy_utf8(parts.back());
}

namespace {
// Exact byte ordering and equality, so "Cargo.toml" and "cargo.toml" both stay.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}
} // namespace

std::vector<std::string> collect_marker_file_names(std::span<const ProjectArtifactRule> rules) {
  std::vector<std::string> names;
  for (const ProjectArtifactRule& rule : rules)
    names.insert(names.end(), rule.match.file_names_any.begin(), rule.match.file_names_any.end());
  return sorted_unique(std::move(names));
}

std::vector<std::string> collect_marker_suffixes(std::span<const ProjectArtifactRule> rules) {
  std::vector<std::string> suffixes;
  for (const ProjectArtifactRule& rule : rules) {
    suffixes.insert(suffixes.end(), rule.match.file_suffixes_any.begin(),
                    rule.match.file_suffixes_any.end());
  }
  return sorted_unique(std::move(suffixes));
}

// For relative-directory artifacts only the first segment counts: "/target/debug" and
// "\\target\\debug" both give "target", and a path made only of separators adds nothing.
// Descendant-directory artifacts add their whole name.
std::vector<std::string> artifact_directory_name_list(std::span<const ProjectArtifactRule> rules) {
  std::vector<std::string> names;
  for (const ProjectArtifactRule& rule : rules) {
    for (const auto& artifact : rule.artifacts) {
      if (const auto* relative = std::get_if<RelativeDirectory>(&artifact)) {
        const std::string& path = relative->path;
        std::size_t start = 0;
        while (start < path.size() && (path[start] == '/' || path[start] == '\\'))
          ++start;
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string first =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!first.empty()) names.push_back(first);
      } else {
        names.push_back(std::get<DescendantDirectory>(artifact).name);
      }
    }
  }
  return sorted_unique(std::move(names));
}

NameSet collect_artifact_directory_names(std::span<const ProjectArtifactRule> rules) {
  NameSet set;
  for (const std::string& name : artifact_directory_name_list(rules))
    set.insert(name);
  return set;
}

// Accepted only when entry_status reports a directory not marked as a mount root and on the same
// device as its parent. If the parent's status cannot be read, the directory is still accepted.
bool is_plain_local_directory(const fs::path& path) {
  auto status = contracts::entry_status(path);
  if (!status || status->kind != contracts::EntryKind::Directory || status->mount_root)
    return false;
  // A mount point that statx does not mark shows a device of its own.
  if (paths_equal(path, path.parent_path())) return true;
  // A bare name such as "foo" has an empty parent path, so the current directory stands in for it.
  auto parent =
      contracts::entry_status(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return !parent || parent->device == status->device;
}

namespace {
// A directory that is not a link; it may be the root of a mounted volume.
bool is_directory_not_link(const fs::path& path) {
  auto status = contracts::entry_status(path);
  return status && status->kind == contracts::EntryKind::Directory;
}
} // namespace

bool is_plain_file(const fs::path& path) {
  auto status = contracts::entry_status(path);
  return status && status->kind == contracts::EntryKind::Regular;
}

// Splits on both separators and skips empty pieces: "a//b\\c/" under base gives base/a/b/c, and an
// empty relative text returns base unchanged.
fs::path join_relative(const fs::path& base, std::string_view relative) {
  fs::path joined = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = relative.find_first_of("/\\", start);
    const std::string_view piece = relative.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) joined /= std::string(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joined;
}

// Returns the first matching scope in the given order; the pointer refers into the caller's span
// and is valid only while that storage lives.
const fs::path* containing_scope(const fs::path& path, std::span<const fs::path> scopes) {
  for (const fs::path& scope : scopes) {
    if (is_same_or_within(path, scope)) return &scope;
  }
  return nullptr;
}

// Only components below the scope are tested: for scope /home/u, /home/u/.cache/x is rejected, but
// for scope /home/u/.config, /home/u/.config/app passes because the scope's own components are
// skipped. A path outside every scope is rejected.
bool is_discoverable_project_path(const fs::path& path, std::span<const fs::path> scopes,
                                  const NameSet& artifact_names) {
  const fs::path* scope = containing_scope(path, scopes);
  if (scope == nullptr) return false;
  const auto all = quillvane_platform::support::normal_components(path.native());
  const std::size_t skip = quillvane_platform::support::normal_components(scope->native()).size();
  for (std::size_t i = skip; i < all.size(); ++i) {
    const std::string name = quillvane_platform::support::lossy_utf8(all[i]);
    // The artifact test runs before the empty-name skip, so an artifact-named component anywhere
    // below the scope rejects the path.
    if (artifact_names.contains(name)) return false;
    if (name.empty()) continue;
    if (name.starts_with('.') || version_control_names().contains(name) ||
        windows_system_directory_names().contains(name)) {
      return false;
    }
  }
  return true;
}

// Lists only direct children (max_depth 0). Any folder failure returns an empty list rather than a
// partial one, and the result is sorted with path_less so callers see a stable order.
std::vector<fs::path> list_plain_subdirectories(const fs::path& path) {
  std::vector<fs::path> found;
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = path, .max_depth = 0});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed) return {};
    if (event->kind == contracts::WalkEventKind::Entry &&
        event->entry_class == contracts::WalkEntryClass::Directory) {
      found.emplace_back(std::string(event->path));
    }
  }
  std::sort(found.begin(), found.end(), path_less);
  return found;
}

// A path with no final name is kept. Hidden names and top-level system folder names, compared
// case-insensitively, are dropped, and anything else is kept unless the platform reports a virtual
// or network mount point.
bool keep_top_level_scope(const fs::path& path) {
  const std::string name = final_name_text(path);
  if (name.empty()) return true;
  if (name.starts_with('.') || top_level_system_folder_names().contains(name)) return false;
  return !contracts::is_virtual_or_network_mount_point(path);
}

// Both tests must pass; the input order is preserved.
std::vector<fs::path> retain_discoverable_roots(const std::vector<fs::path>& roots,
                                                std::span<const fs::path> scopes,
                                                const NameSet& artifact_names) {
  std::vector<fs::path> kept;
  for (const fs::path& root : roots) {
    if (is_discoverable_project_path(root, scopes, artifact_names) &&
        is_plain_local_directory(root)) {
      kept.push_back(root);
    }
  }
  return kept;
}

bool path_less(const fs::path& a, const fs::path& b) {
  return a.compare(b) < 0;
}

std::size_t component_count(const fs::path& path) {
  return quillvane_platform::support::normal_components(path.native()).size();
}

// Roots whose status cannot be read are skipped, with a warning only when the source is
// "configured". Non-directories are skipped, the rest are canonicalized, and canonical duplicates
// are dropped by paths_equal.
std::vector<fs::path> normalize_project_roots(const std::vector<fs::path>& roots,
                                              std::string_view source, bool remove_nested) {
  std::vector<fs::path> accepted;
  for (const fs::path& root : roots) {
    auto status = contracts::entry_status(root);
    if (!status) {
      if (source == "configured") {
        quillvane_platform::logging::LogLine line("project_artifact_root_skipped");
        line.field("source", source).path("path", root);
        line.field("reason", "metadata");
        line.field("error_kind", quillvane_platform::io_error_kind_name(status.error().kind));
        log().warn(line);
      }
      continue;
    }
    // A root may be the root of a mounted volume; a mount that shows only a
    // folder of another file system is refused by the validation below.
    if (!is_directory_not_link(root)) {
      log_root_skipped(source, root, "notDirectoryOrLink");
      continue;
    }
    auto canonical = filesystem::validate_existing_path(root);
    if (!canonical) {
      quillvane_platform::logging::LogLine line("project_artifact_root_skipped");
      line.field("source", source).path("path", root);
      line.field("reason", "canonicalize");
      line.error_digest("error_digest", canonical.error().message);
      log().warn(line);
      continue;
    }
    const bool repeated = std::any_of(accepted.begin(), accepted.end(), [&](const fs::path& p) {
      return paths_equal(p, *canonical);
    });
    if (!repeated) accepted.push_back(std::move(*canonical));
  }
  // Shallowest first, then by path: /a/b/c, /a, /a/b become /a, /a/b, /a/b/c. This order puts
  // every ancestor into result before its descendants are tested.
  std::sort(accepted.begin(), accepted.end(), [](const fs::path& a, const fs::path& b) {
    const std::size_t ca = component_count(a);
    const std::size_t cb = component_count(b);
    return ca != cb ? ca < cb : path_less(a, b);
  });
  std::vector<fs::path> result;
  for (fs::path& path : accepted) {
    // With remove_nested, /a/b and /a/b/c are dropped because each lies within the kept /a.
    // Without it, only a path equal to the last kept one is dropped; the earlier deduplication
    // leaves few such cases.
    const bool drop =
        remove_nested
            ? std::any_of(result.begin(), result.end(),
                          [&](const fs::path& kept) { return is_same_or_within(path, kept); })
            : (!result.empty() && paths_equal(result.back(), path));
    if (!drop) result.push_back(std::move(path));
  }
  return result;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
