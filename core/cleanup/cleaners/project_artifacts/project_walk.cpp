/*
 * Decides which directories are projects of which rules by listing them one level at a time.
 * read_project_directory lists one directory into regular file names and plain subdirectories, and
 * project_rule_matches tests that listing and the directory against one rule's markers.
 * walk_projects_by_listing drives both over whole trees with an explicit stack. It prunes
 * version-control and artifact directories, and hidden and system ones when asked, then hands its
 * pairs to sort_and_deduplicate. Cancellation and the directory and pair limits end a walk early
 * with a limited result.
 */
#include "core/cleanup/cleaners/project_artifacts/project_walk.hpp"

#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <ranges>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::support::paths_equal;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

// True when any listed name equals one of the rule's marker names, or ends with one of its
// suffixes, both ignoring ASCII case. Suffixes are lowered once up front and each name at most
// once; with no suffixes no name is lowered. Example: suffix ".CSPROJ" becomes ".csproj" and
// matches "App.csproj" lowered to "app.csproj".
bool has_marker(std::span<const std::string> file_names,
                const project_artifact_schema::ProjectMatchSource& match) {
  std::vector<std::string> suffixes;
  suffixes.reserve(match.file_suffixes_any.size());
  for (const std::string& suffix : match.file_suffixes_any)
    suffixes.push_back(ascii_lower(suffix));
  for (const std::string& name : file_names) {
    for (const std::string& marker : match.file_names_any) {
      if (ascii_equal_ignoring_case(name, marker)) return true;
    }
    if (!suffixes.empty()) {
      const std::string lowered = ascii_lower(name);
      for (const std::string& suffix : suffixes) {
        if (lowered.ends_with(suffix)) return true;
      }
    }
  }
  return false;
}

// A directory waiting on the walk stack, with its depth below its root; roots start at depth 0.
struct Pending {
  fs::path path;
  std::size_t depth = 0;
};

} // namespace

std::expected<ProjectDirectoryListing, quillvane_platform::IoError>
read_project_directory(const fs::path& directory) {
  ProjectDirectoryListing listing;
  // With max_depth 0 the walk reports only this directory's own entries, so one call lists exactly
  // one level.
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = directory, .max_depth = 0});
  while (const contracts::WalkEvent* event = walk.next()) {
    switch (event->kind) {
    case contracts::WalkEventKind::FolderFailed:
    // Any failure fails the whole listing, so a directory is never judged on a partial listing.
    case contracts::WalkEventKind::ReadFailed: return std::unexpected(event->error);
    case contracts::WalkEventKind::Entry:
      switch (event->entry_class) {
      case contracts::WalkEntryClass::Unreadable: return std::unexpected(event->error);
      case contracts::WalkEntryClass::Directory:
        // Subdirectories keep the full path of the event, so the walk can push them without
        // joining.
        listing.subdirectories.emplace_back(std::string(event->path));
        break;
      case contracts::WalkEntryClass::File:
        // Names are converted lossily to text so markers can be compared even when a name is not
        // valid UTF-8.
        listing.file_names.push_back(quillvane_platform::support::lossy_utf8(event->name));
        break;
      default: // links and mount points are not entered; special files are no markers
        break;
      }
      break;
    default: break;
    }
  }
  // Path order here, reversed when pushed in the walk, makes siblings pop in this order.
  std::sort(listing.subdirectories.begin(), listing.subdirectories.end(), path_less);
  return listing;
}

bool relative_marker_exists(const fs::path& directory, std::string_view relative) {
  const fs::path joined = join_relative(directory, relative);
  auto status = contracts::entry_status(joined);
  // A failed status or a link at the joined path counts as absent before the metadata validation
  // runs.
  if (!status || status->kind == contracts::EntryKind::Symlink) return false;
  return filesystem::validate_path_metadata(joined).has_value();
}

bool project_rule_matches(const fs::path& directory, std::span<const std::string> file_names,
                          const project_artifact_schema::ProjectMatchSource& match) {
  // A rule always needs one listed file matching a name or suffix; this in-memory test runs before
  // any relative path is checked on disk.
  if (file_names.empty() || !has_marker(file_names, match)) return false;
  for (const std::string& relative : match.relative_paths_all) {
    if (!relative_marker_exists(directory, relative)) return false;
  }
  // Every path in relative_paths_all must exist; a non-empty relative_paths_any then needs at
  // least one. Example: all = ["src"], any = [] matches as soon as "src" exists.
  if (match.relative_paths_any.empty()) return true;
  return std::any_of(
      match.relative_paths_any.begin(), match.relative_paths_any.end(),
      [&](const std::string& relative) { return relative_marker_exists(directory, relative); });
}

void sort_and_deduplicate(std::vector<DiscoveredProject>& projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const DiscoveredProject& a, const DiscoveredProject& b) {
                     const int roots = a.root.compare(b.root);
                     if (roots != 0) return roots < 0;
                     if (a.rule_index != b.rule_index) return a.rule_index < b.rule_index;
                     // Among equal root and rule, search_descendants true sorts first, so the
                     // unique step below keeps that entry.
                     return a.search_descendants && !b.search_descendants;
                   });
  auto same = [](const DiscoveredProject& a, const DiscoveredProject& b) {
    return a.rule_index == b.rule_index && paths_equal(a.root, b.root);
  };
  // unique keeps the first of each run of adjacent pairs with the same rule and equal roots.
  projects.erase(std::unique(projects.begin(), projects.end(), same), projects.end());
}

ProjectWalkResult
walk_projects_by_listing(const std::vector<fs::path>& roots,
                         std::span<const project_artifact_schema::ProjectArtifactRule> rules,
                         bool skip_hidden, bool skip_system, std::size_t max_depth,
                         const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                         const WalkLimits& limits) {
  // Collected once per walk; directories with these names are never descended into.
  const NameSet artifact_names = collect_artifact_directory_names(rules);
  std::vector<Pending> stack;
  // The stack is last in, first out, so the last root given is walked first.
  for (const fs::path& root : roots)
    stack.push_back({root, 0});
  ProjectWalkResult result;
  std::uint64_t listed = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // Checked before each directory; a cancelled walk returns its pairs at once, without the sort
    // and deduplication at the end.
    if (is_cancelled && is_cancelled()) {
      result.limited = true;
      return result;
    }
    if (on_current_path) on_current_path(current.path);
    ++listed;
    // listed counts this directory, so with directories = 2 the third popped directory stops the
    // walk. Unlike cancellation, break still sorts the pairs found so far.
    if (listed > limits.directories || result.projects.size() >= limits.pairs) {
      result.limited = true;
      break;
    }
    auto listing = read_project_directory(current.path);
    // An unlistable directory is logged at debug level and skipped together with its whole
    // subtree.
    if (!listing) {
      quillvane_platform::logging::LogLine line("project_artifact_directory_skipped");
      line.path("path", current.path);
      line.field("error_kind", quillvane_platform::io_error_kind_name(listing.error().kind));
      log().debug(line);
      continue;
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (project_rule_matches(current.path, listing->file_names, rules[i].match)) {
        // Every matching rule records its own pair, so one directory can be a project of several
        // rules.
        result.projects.push_back({current.path, i, true});
      }
    }
    // Matched directories are still descended into; with max_depth 0 only the roots are listed.
    if (current.depth >= max_depth) continue;
    // Pushing in reverse path order makes the smallest subdirectory pop next, so the walk goes
    // depth-first in path order.
    for (const auto& subdirectory : std::views::reverse(listing->subdirectories)) {
      const std::string name = final_name_text(subdirectory);
      // Version-control and artifact directories are pruned whatever the hidden and system options
      // say.
      if (version_control_names().contains(name) || artifact_names.contains(name)) continue;
      if (skip_hidden && name.starts_with('.')) continue;
      if (skip_system && windows_system_directory_names().contains(name)) continue;
      stack.push_back({subdirectory, current.depth + 1});
    }
  }
  sort_and_deduplicate(result.projects);
  return result;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
