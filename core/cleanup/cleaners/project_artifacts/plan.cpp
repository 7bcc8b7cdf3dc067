/*
 * Builds a project-artifact plan in one pass: it chooses roots (configured roots, or roots found
 * by a marker scan of home scopes, or of every fixed volume in deep mode), walks them for
 * projects, adds remembered roots from the project root index in standard mode, extends that
 * index, then collects candidate directories and measures them. Exact roots are tested as projects
 * themselves, while recursive roots are walked to kRecursiveWalkDepth. The index is the only state
 * read and written across calls, and it is saved before the standard cap so it keeps every root
 * found. Cancellation is checked between phases and inside them, and it marks the result limited.
 */
#include "core/cleanup/cleaners/project_artifacts/plan.hpp"

#include "core/cleanup/cleaners/project_artifacts/discovery.hpp"
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"
#include "core/filesystem/path_validation.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <chrono>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using project_artifact_schema::ProjectArtifactRule;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::elapsed_ms;
using quillvane_platform::support::is_same_or_within;
using quillvane_platform::support::paths_equal;
using Clock = std::chrono::steady_clock;
using Rules = std::span<const ProjectArtifactRule>;

// Built once, on first use; a function-local static is initialized only once even when several
// threads call this.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

// An empty callback means the work is never cancelled.
bool cancelled(const CancelCheck& is_cancelled) {
  return is_cancelled && is_cancelled();
}

// Takes the list by value and removes the entries `keep` rejects; the rest stay in their order.
template <class Keep> std::vector<fs::path> filtered(std::vector<fs::path> paths, Keep keep) {
  std::erase_if(paths, [&](const fs::path& path) { return !keep(path); });
  return paths;
}

// The profile's plain subfolders, minus those that keep_standard_scope rejects against the
// temporary and application data directories.
std::vector<fs::path> standard_scopes(const quillvane_platform::contracts::UserDirectories& user) {
  std::vector<fs::path> excluded{user.temporary_directory};
  excluded.insert(excluded.end(), user.application_data_directories.begin(),
                  user.application_data_directories.end());
  return filtered(list_plain_subdirectories(user.profile_directory),
                  [&](const fs::path& path) { return keep_standard_scope(path, excluded); });
}

// Completed gives exact roots from the accepted directories and recursive roots from the fallback
// scopes; Unavailable falls back to walking every scope recursively; any other kind, such as
// Cancelled, adds nothing.
void take_marker_outcome(MarkerScanOutcome outcome, const std::vector<fs::path>& scopes,
                         DiscoveredRoots& roots) {
  if (outcome.kind == MarkerScanOutcome::Kind::Completed) {
    roots.exact_roots.insert(roots.exact_roots.end(), outcome.accepted_directories.begin(),
                             outcome.accepted_directories.end());
    roots.recursive_roots.insert(roots.recursive_roots.end(), outcome.fallback_scopes.begin(),
                                 outcome.fallback_scopes.end());
  } else if (outcome.kind == MarkerScanOutcome::Kind::Unavailable) {
    roots.recursive_roots.insert(roots.recursive_roots.end(), scopes.begin(), scopes.end());
  }
}

// Compares display texts, so two roots that differ only in ASCII letter case count as the same
// volume.
bool paths_equal_ignoring_ascii_case(const fs::path& a, const fs::path& b) {
  return ascii_equal_ignoring_case(quillvane_platform::support::display_path(a),
                                   quillvane_platform::support::display_path(b));
}

// The volume that stands for the system drive: the one whose mount point is the
// system drive's root or, when the root is a folder of a volume (a system drive
// named by SystemDrive), the volume that holds it.
std::optional<std::size_t> system_volume_index(const std::vector<fs::path>& volume_roots,
                                               const fs::path& system_root) {
  // An exact match of a mount point wins before any containment test.
  for (std::size_t i = 0; i < volume_roots.size(); ++i) {
    if (paths_equal_ignoring_ascii_case(volume_roots[i], system_root)) return i;
  }
  // Otherwise the deepest volume that holds the system root: with volumes "/" and "/mnt/a" and a
  // system root of "/mnt/a/sys", "/mnt/a" has three components against one, so it is chosen; with
  // no holder the result is empty.
  std::optional<std::size_t> holder;
  for (std::size_t i = 0; i < volume_roots.size(); ++i) {
    if (!is_same_or_within(system_root, volume_roots[i])) continue;
    if (!holder || component_count(volume_roots[i]) > component_count(volume_roots[*holder])) {
      holder = i;
    }
  }
  return holder;
}

// The marker names, marker suffixes and artifact directory names handed to every marker scan.
struct RootLists {
  std::vector<std::string> names;
  std::vector<std::string> suffixes;
  std::vector<std::string> artifact_names;
};

// The scopes are the home subfolders that keep_deep_home_scope accepts, the filtered top-level
// folders of the system volume, and each other volume whole; each volume is then scanned once,
// with only the scopes that belong to it.
void discover_deep(const fs::path& profile, const std::vector<fs::path>& volume_roots,
                   const RootLists& lists, const CancelCheck& is_cancelled,
                   const PathCallback& on_current_path, const ItemsCallback& on_scanned_items,
                   const PlanEnvironment& environment, DiscoveredRoots& roots) {
  const fs::path system_root = environment.system_drive();
  const std::optional<std::size_t> system_index = system_volume_index(volume_roots, system_root);
  std::vector<fs::path> scopes = filtered(list_plain_subdirectories(profile), keep_deep_home_scope);
  for (std::size_t i = 0; i < volume_roots.size(); ++i) {
    // False when there is no system volume, so every volume is then added whole.
    if (system_index == i) {
      const auto top = filtered(list_plain_subdirectories(system_root), keep_top_level_scope);
      scopes.insert(scopes.end(), top.begin(), top.end());
    } else {
      scopes.push_back(volume_roots[i]);
    }
  }
  for (std::size_t i = 0; i < volume_roots.size(); ++i) {
    // Stops before the next volume; roots taken from volumes already scanned are kept.
    if (cancelled(is_cancelled)) break;
    std::vector<fs::path> own;
    for (const fs::path& scope : scopes) {
      bool belongs = false;
      // The system volume's root can hold other mount points, so a scope belongs to it only when
      // no other volume root holds it; otherwise that scope would be scanned twice.
      if (system_index == i) {
        belongs = std::none_of(volume_roots.begin(), volume_roots.end(), [&](const fs::path& v) {
          return !paths_equal(v, volume_roots[i]) && is_same_or_within(scope, v);
        });
      } else {
        belongs = is_same_or_within(scope, volume_roots[i]);
      }
      if (belongs) own.push_back(scope);
    }
    // A volume that no scope belongs to is not scanned at all.
    if (own.empty()) continue;
    MarkerScanOutcome outcome = scan_root_for_project_markers(
        volume_roots[i], own, lists.names, lists.suffixes, lists.artifact_names, is_cancelled,
        on_current_path, on_scanned_items);
    // A cancelled scan contributes nothing, and no later volume is scanned.
    if (outcome.kind == MarkerScanOutcome::Kind::Cancelled) break;
    take_marker_outcome(std::move(outcome), own, roots);
  }
}

// A root matches when one of the rule's marker names is a plain file that passes metadata
// validation, every path in relative_paths_all exists, and, if relative_paths_any is not empty, at
// least one of those paths exists. A rule with no marker names never matches.
bool remembered_root_matches(const fs::path& root, const ProjectArtifactRule& rule) {
  bool marker = false;
  for (const std::string& name : rule.match.file_names_any) {
    const fs::path joined = root / name;
    if (is_plain_file(joined) && filesystem::validate_path_metadata(joined)) {
      marker = true;
      break;
    }
  }
  if (!marker) return false;
  for (const std::string& relative : rule.match.relative_paths_all) {
    if (!relative_marker_exists(root, relative)) return false;
  }
  if (rule.match.relative_paths_any.empty()) return true;
  return std::any_of(
      rule.match.relative_paths_any.begin(), rule.match.relative_paths_any.end(),
      [&](const std::string& relative) { return relative_marker_exists(root, relative); });
}

// The last-write time without following a link, in milliseconds since the
// epoch; 0 when it cannot be read or lies before the epoch.
std::uint64_t project_root_modified_at_ms(const fs::path& path) {
  // A status that cannot be read and a time that is absent both give 0, so such roots sort last.
  auto status = contracts::entry_status(path);
  if (!status) return 0;
  return status->modified_ms().value_or(0);
}

// Latest first, equal times in path order.
void sort_by_recency(std::vector<fs::path>& roots) {
  // Each time is read once per root, not once per comparison.
  std::vector<std::pair<std::uint64_t, fs::path>> timed;
  timed.reserve(roots.size());
  for (fs::path& root : roots)
    timed.emplace_back(project_root_modified_at_ms(root), std::move(root));
  // Times 5, 9 and 5 for paths b, a and c sort as a, b, c: newest first, and path order breaks the
  // tie.
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return path_less(a.second, b.second);
  });
  // The roots were moved into `timed`, so the list is refilled from it.
  roots.clear();
  for (auto& [time, root] : timed)
    roots.push_back(std::move(root));
}

// Tests the remembered roots that still lie inside a standard scope against every rule. Only a
// failure to read the user directories is an error; an index that cannot be loaded is logged and
// treated as empty.
std::expected<std::vector<DiscoveredProject>, std::string>
remembered_projects(Rules rules, const CancelCheck& is_cancelled,
                    const PathCallback& on_current_path, const PlanEnvironment& environment) {
  auto user = environment.user_directories();
  if (!user) return std::unexpected(user.error().message);
  const std::vector<fs::path> scopes = standard_scopes(*user);
  auto loaded = load_project_root_index(*environment.storage);
  std::vector<fs::path> remembered;
  if (loaded) {
    remembered = std::move(*loaded);
  } else {
    log().warn(
        LogLine("project_root_index_load_failed").error_digest("error_digest", loaded.error()));
  }
  const std::size_t indexed = remembered.size();
  // Drops roots outside the standard scopes and roots under a hidden, version-control, system or
  // artifact-named component.
  std::vector<fs::path> kept =
      retain_discoverable_roots(remembered, scopes, collect_artifact_directory_names(rules));
  sort_by_recency(kept);
  // The newest roots come first, so the cap of 192 keeps the most recently modified ones.
  if (kept.size() > kMaxRememberedRootsTested) kept.resize(kMaxRememberedRootsTested);

  std::vector<DiscoveredProject> pairs;
  std::vector<fs::path> tested;
  for (const fs::path& root : kept) {
    if (cancelled(is_cancelled)) break;
    // Progress is reported before the repeat check, so a repeated root is still shown.
    if (on_current_path) on_current_path(root);
    if (std::any_of(tested.begin(), tested.end(),
                    [&](const fs::path& t) { return paths_equal(t, root); })) {
      continue;
    }
    tested.push_back(root);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // A root can yield several pairs, one for each rule it matches.
      if (remembered_root_matches(root, rules[i])) pairs.push_back({root, i, false});
    }
  }
  // indexed_count is taken before filtering; checked_count counts only distinct roots tested.
  log().info(LogLine("project_artifact_cached_projects_checked")
                 .field("indexed_count", indexed)
                 .field("checked_count", tested.size())
                 .field("match_count", pairs.size()));
  return pairs;
}

// Appends every project root to the loaded index and saves the result. When loading fails, only
// this plan's roots are saved.
void update_root_index(const std::vector<DiscoveredProject>& projects,
                       const PlanEnvironment& environment) {
  auto loaded = load_project_root_index(*environment.storage);
  std::vector<fs::path> roots;
  if (loaded) {
    roots = std::move(*loaded);
  } else {
    log().warn(LogLine("project_root_index_merge_load_failed")
                   .error_digest("error_digest", loaded.error()));
  }
  for (const DiscoveredProject& project : projects)
    roots.push_back(project.root);
  if (auto saved = save_project_root_index(roots, *environment.storage); saved) {
    log().info(LogLine("project_root_index_updated").field("root_count", roots.size()));
  } else {
    log().warn(
        LogLine("project_root_index_save_failed").error_digest("error_digest", saved.error()));
  }
}

// Keeps the pairs of the most recently modified roots.
void cap_standard_projects(std::vector<DiscoveredProject>& projects) {
  // Distinct roots in first-seen order; the check against the last entry spares the full scan when
  // the same root repeats in a row.
  std::vector<fs::path> distinct;
  for (const DiscoveredProject& project : projects) {
    if (distinct.empty() || !paths_equal(distinct.back(), project.root)) {
      if (std::none_of(distinct.begin(), distinct.end(),
                       [&](const fs::path& d) { return paths_equal(d, project.root); })) {
        distinct.push_back(project.root);
      }
    }
  }
  // With 100 distinct roots and a cap of 96, the 4 least recently modified roots are dropped
  // together with all of their pairs.
  if (distinct.size() <= kMaxStandardProjectRoots) return;
  const std::size_t discovered = distinct.size();
  sort_by_recency(distinct);
  distinct.resize(kMaxStandardProjectRoots);
  // The remaining pairs keep their order.
  std::erase_if(projects, [&](const DiscoveredProject& project) {
    return std::none_of(distinct.begin(), distinct.end(),
                        [&](const fs::path& d) { return paths_equal(d, project.root); });
  });
  log().info(LogLine("project_artifact_standard_projects_limited")
                 .field("discovered_root_count", discovered)
                 .field("retained_root_count", distinct.size())
                 .field("retained_match_count", projects.size()));
}

// One entry per rule, in the same order, so plan.rules can be indexed by a candidate's rule_index.
ProjectArtifactPlan empty_plan(Rules rules) {
  ProjectArtifactPlan plan;
  for (const ProjectArtifactRule& rule : rules)
    plan.rules.push_back({rule, {}});
  return plan;
}

} // namespace

// Leaves update_index and walk_limits at their defaults.
PlanEnvironment host_plan_environment() {
  return {contracts::user_directories, contracts::list_volumes, contracts::system_drive,
          &shared::process_storage_paths()};
}

// Rejects names that begin with "." and any scope that is, or holds, an excluded directory: a
// scope of ~/AppData is dropped when ~/AppData/Local is excluded.
bool keep_standard_scope(const fs::path& path, std::span<const fs::path> excluded) {
  if (final_name_text(path).starts_with('.')) return false;
  return std::none_of(excluded.begin(), excluded.end(), [&](const fs::path& directory) {
    return is_same_or_within(directory, path);
  });
}

bool keep_deep_home_scope(const fs::path& path) {
  const std::string name = final_name_text(path);
  // A path with no final name, such as a root, is kept.
  if (name.empty()) return true;
  // Case is ignored, so "library" is dropped as well as "Library".
  return !name.starts_with('.') && !ascii_equal_ignoring_case(name, "Applications") &&
         !ascii_equal_ignoring_case(name, "Library");
}

namespace {
// Failure to read the user directories is an error; failure to list volumes is only logged. With
// no volumes, deep mode scans nothing, since every scan runs per volume.
std::expected<DiscoveredRoots, std::string>
discover_project_roots(bool deep, Rules rules, const CancelCheck& is_cancelled,
                       const PathCallback& on_current_path, const ItemsCallback& on_scanned_items,
                       const PlanEnvironment& environment) {
  auto user = environment.user_directories();
  if (!user) return std::unexpected(user.error().message);
  std::vector<fs::path> volume_roots;
  if (auto volumes = environment.list_volumes(); volumes) {
    for (const contracts::Volume& volume : *volumes) {
      // Removable and network volumes are never scanned.
      if (volume.storageKind != contracts::StorageKind::Removable &&
          volume.storageKind != contracts::StorageKind::Network) {
        volume_roots.emplace_back(volume.mountPoint);
      }
    }
  } else {
    log().warn(LogLine("project_artifact_volume_discovery_failed")
                   .error_digest("error_digest", volumes.error().message));
  }
  const RootLists lists{collect_marker_file_names(rules), collect_marker_suffixes(rules),
                        artifact_directory_name_list(rules)};
  DiscoveredRoots roots;
  if (deep) {
    discover_deep(user->profile_directory, volume_roots, lists, is_cancelled, on_current_path,
                  on_scanned_items, environment, roots);
  } else if (const std::vector<fs::path> scopes = standard_scopes(*user); !scopes.empty()) {
    MarkerScanOutcome outcome = scan_root_for_project_markers(
        user->profile_directory, scopes, lists.names, lists.suffixes, lists.artifact_names,
        is_cancelled, on_current_path, on_scanned_items);
    take_marker_outcome(std::move(outcome), scopes, roots);
  }
  // Exact roots are tested one by one, so nested ones stay; recursive roots inside another
  // recursive root are dropped.
  roots.exact_roots = normalize_project_roots(roots.exact_roots, "automaticExact", false);
  roots.recursive_roots = normalize_project_roots(roots.recursive_roots, "automaticFallback", true);
  const std::size_t total = roots.exact_roots.size() + roots.recursive_roots.size();
  // Exact roots are kept first: with 9,990 exact roots and 30 recursive ones, all exact roots stay
  // and 10 recursive roots remain, the first 10 after sorting by component count.
  if (total > kMaxAutomaticRoots) {
    log().warn(LogLine("project_artifact_automatic_roots_truncated")
                   .field("discovered_count", total)
                   .field("retained_count", kMaxAutomaticRoots));
    const std::size_t exact = std::min(roots.exact_roots.size(), kMaxAutomaticRoots);
    roots.exact_roots.resize(exact);
    roots.recursive_roots.resize(
        std::min(roots.recursive_roots.size(), kMaxAutomaticRoots - exact));
  }
  log().info(LogLine("project_artifact_roots_discovered")
                 .field("mode", deep ? "deep" : "standard")
                 .field("exact_root_count", roots.exact_roots.size())
                 .field("recursive_root_count", roots.recursive_roots.size())
                 .field("volume_count", volume_roots.size()));
  return roots;
}
} // namespace

std::expected<ProjectArtifactPlan, std::string>
build_project_artifact_plan(const std::vector<fs::path>& project_roots, bool deep, Rules rules,
                            const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                            const ItemsCallback& on_scanned_items,
                            const PlanEnvironment& environment) {
  const auto started = Clock::now();
  DiscoveredRoots roots;
  std::string_view mode;
  if (!project_roots.empty()) {
    // Too many configured roots is an error before anything is read; the message's 32 matches
    // kMaxExplicitRoots.
    if (project_roots.size() > kMaxExplicitRoots) {
      return std::unexpected("project artifact scanning supports at most 32 roots");
    }
    // Configured roots are all walked recursively, with nested ones removed.
    roots.recursive_roots = normalize_project_roots(project_roots, "configured", true);
    mode = "explicit";
  } else {
    auto discovered = discover_project_roots(deep, rules, is_cancelled, on_current_path,
                                             on_scanned_items, environment);
    if (!discovered) return std::unexpected(discovered.error());
    roots = std::move(*discovered);
    mode = deep ? "deep" : "standard";
  }
  const std::uint64_t root_discovery_ms = elapsed_ms(started);
  // With no roots the plan is empty and not limited, even when cancellation caused it.
  if (roots.exact_roots.empty() && roots.recursive_roots.empty()) {
    log().info(LogLine("project_artifact_plan_built")
                   .field("root_mode", mode)
                   .field("root_count", 0)
                   .field("project_count", 0)
                   .field("candidate_count", 0)
                   .field("limited", false)
                   .field("elapsed_ms", elapsed_ms(started)));
    ProjectArtifactPlan plan = empty_plan(rules);
    plan.elapsed_ms = elapsed_ms(started);
    return plan;
  }

  const auto discovery_started = Clock::now();
  const bool automatic = mode != "explicit";
  // Depth 0 tests only the roots themselves; recursive roots are walked to depth 64.
  ProjectWalkResult exact =
      walk_projects_by_listing(roots.exact_roots, rules, automatic, automatic, 0, is_cancelled,
                               on_current_path, environment.walk_limits);
  ProjectWalkResult recursive = walk_projects_by_listing(
      roots.recursive_roots, rules, automatic, automatic, kRecursiveWalkDepth, is_cancelled,
      on_current_path, environment.walk_limits);
  std::vector<DiscoveredProject> projects = std::move(exact.projects);
  projects.insert(projects.end(), recursive.projects.begin(), recursive.projects.end());
  // Both walks can find the same project, so the merged list is deduplicated.
  sort_and_deduplicate(projects);
  const bool limited = exact.limited || recursive.limited;
  const std::uint64_t project_discovery_ms = elapsed_ms(discovery_started);

  const auto cached_started = Clock::now();
  // Only standard mode adds remembered roots, and a failure there aborts the whole plan.
  if (mode == "standard") {
    auto remembered = remembered_projects(rules, is_cancelled, on_current_path, environment);
    if (!remembered) return std::unexpected(remembered.error());
    projects.insert(projects.end(), remembered->begin(), remembered->end());
    sort_and_deduplicate(projects);
  }
  const std::uint64_t cached_projects_ms = elapsed_ms(cached_started);

  // The index is extended only after a complete, uncancelled discovery outside a dry run, and
  // before the cap, so it records roots beyond the 96 that are kept.
  if (environment.update_index && !limited && !cancelled(is_cancelled)) {
    update_root_index(projects, environment);
  }
  if (mode == "standard") cap_standard_projects(projects);

  const auto draft_started = Clock::now();
  const std::vector<ArtifactCandidate> candidates =
      collect_artifact_candidates(projects, rules, is_cancelled, on_current_path);
  const std::uint64_t draft_ms = elapsed_ms(draft_started);

  const auto measurement_started = Clock::now();
  // The number of measuring threads is derived from the number of candidates.
  const auto slots = measure_candidates(candidates, sizing_thread_count(candidates.size()),
                                        is_cancelled, on_current_path, on_scanned_items);
  const std::uint64_t measurement_ms = elapsed_ms(measurement_started);

  ProjectArtifactPlan plan = empty_plan(rules);
  std::size_t planned = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ArtifactCandidate& candidate = candidates[i];
    // A slot that holds no value takes this default measurement.
    const ArtifactMeasurement measurement =
        slots[i].value_or(ArtifactMeasurement{std::nullopt, 0, 0, 1});
    const std::string& rule_id = rules[candidate.rule_index].id;
    if (measurement.skipped_count > 0) {
      log().warn(LogLine("project_artifact_measurement_incomplete")
                     .field("rule_id", rule_id)
                     .path("path", candidate.directory)
                     .field("skipped_count", measurement.skipped_count));
    }
    // A candidate with no bytes and no files is left out and not counted as planned.
    if (measurement.bytes == 0 && measurement.file_count == 0) continue;
    plan.rules[candidate.rule_index].artifacts.push_back(
        {measurement.latest_modified_at_ms, candidate.project_root, candidate.directory,
         measurement.bytes, measurement.file_count, measurement.skipped_count > 0});
    ++planned;
  }
  plan.elapsed_ms = elapsed_ms(started);
  log().info(LogLine("project_artifact_plan_built")
                 .field("root_mode", mode)
                 .field("root_count", roots.exact_roots.size() + roots.recursive_roots.size())
                 .field("project_count", projects.size())
                 .field("candidate_count", planned)
                 .field("limited", limited)
                 .field("root_discovery_elapsed_ms", root_discovery_ms)
                 .field("project_discovery_elapsed_ms", project_discovery_ms)
                 .field("cached_projects_elapsed_ms", cached_projects_ms)
                 .field("draft_collection_elapsed_ms", draft_ms)
                 .field("measurement_elapsed_ms", measurement_ms)
                 .field("elapsed_ms", plan.elapsed_ms));
  // Set after logging, so the logged "limited" does not reflect cancellation.
  plan.limited = limited || cancelled(is_cancelled);
  return plan;
}

std::expected<ProjectArtifactPlan, std::string>
plan_project_artifacts_for_execution(const std::vector<fs::path>& project_roots, Rules rules,
                                     bool dry_run, const CancelCheck& is_cancelled,
                                     const PlanEnvironment& environment) {
  // A copy, so the caller's environment keeps its index setting; execution never runs deep and
  // reports no progress.
  PlanEnvironment chosen = environment;
  if (dry_run) chosen.update_index = false;
  return build_project_artifact_plan(project_roots, false, rules, is_cancelled, {}, {}, chosen);
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
