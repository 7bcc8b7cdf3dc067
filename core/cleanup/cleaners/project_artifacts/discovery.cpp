/*
 * Runs the platform's fast marker walk over each scope of a root and collects the directories
 * holding marker files that may be project roots. scan_root_for_project_markers builds one skip
 * list and a case-insensitive artifact name set, then calls contracts::find_project_markers once
 * per scope. Each reported marker goes through accept_marker_file, which appends the marker's
 * parent to the outcome when it passes the path tests. Scopes whose walk is unavailable or fails
 * become fallback scopes. A cancel ends the scan with empty lists, and if every scope fell back
 * the whole result is Unavailable.
 */
#include "core/cleanup/cleaners/project_artifacts/discovery.hpp"

#include "platform/contracts/platform.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::elapsed_ms;
using quillvane_platform::support::saturating_add;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::project_artifacts");
  return kLogger;
}

// Markers whose parent lies more than this many normal components below its scope are dropped:
// with a scope of 3 components, a parent of 68 components gives 65 and is dropped, while one of 67
// gives 64 and is kept.
constexpr std::size_t kMaxComponentsBelowScope = 64;

// The skip list handed to the walk: the rules' artifact names plus version-control and Windows
// system folder names. Sorting then std::unique removes exact duplicates, so an artifact rule
// naming ".git" leaves one entry; the comparison is case-sensitive, unlike NameSet.
std::vector<std::string> skip_list(const std::vector<std::string>& artifact_names) {
  std::vector<std::string> names = artifact_names;
  for (const std::string_view name : {".git", ".hg", ".svn"})
    names.emplace_back(name);
  for (const std::string_view name :
       {"$Recycle.Bin", "Program Files", "Program Files (x86)", "ProgramData", "Recovery",
        "System Volume Information", "Windows"}) {
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The walk's `on_marker`: keeps the marker's directory when it may be a project
// root. It never refuses a marker, so no marker can stop the walk.
void accept_marker_file(const fs::path& marker, const std::vector<fs::path>& scopes,
                        const NameSet& artifact_names, const PathCallback& on_current_path,
                        std::vector<fs::path>& accepted) {
  // Progress is reported before any test, so every marker the walk finds is shown, whether
  // accepted or not.
  if (on_current_path) on_current_path(marker);
  if (!is_plain_file(marker)) return;
  const fs::path parent = marker.parent_path();
  // The parent must be a directory that entry_status does not mark as a mount root and that sits
  // on the same device as its own parent.
  if (parent.empty() || !is_plain_local_directory(parent)) return;
  const fs::path* scope = containing_scope(parent, scopes);
  if (scope == nullptr) return;
  // containing_scope guarantees the parent is at or below the scope, so this size_t subtraction
  // cannot wrap.
  if (component_count(parent) - component_count(*scope) > kMaxComponentsBelowScope) return;
  if (!is_discoverable_project_path(parent, scopes, artifact_names)) return;
  // Several markers in one directory each push the same parent, so repeats are expected here and
  // left for later steps.
  accepted.push_back(parent);
}

} // namespace

MarkerScanOutcome scan_root_for_project_markers(
    const fs::path& root, const std::vector<fs::path>& scopes,
    const std::vector<std::string>& marker_names, const std::vector<std::string>& marker_suffixes,
    const std::vector<std::string>& artifact_names, const CancelCheck& is_cancelled,
    const PathCallback& on_current_path, const ItemsCallback& on_scanned_items) {
  const std::vector<std::string> skipped = skip_list(artifact_names);
  NameSet artifact_set;
  for (const std::string& name : artifact_names)
    artifact_set.insert(name);

  MarkerScanOutcome outcome;
  std::set<std::string> strategies;
  std::uint64_t candidates = 0;
  std::size_t fallbacks = 0;
  // An empty is_cancelled callback means the scan is never cancelled.
  const contracts::CancellationCheck cancelled = [&] { return is_cancelled && is_cancelled(); };
  for (const fs::path& scope : scopes) {
    // Checked before each scope, so directories already accepted from earlier scopes are discarded
    // on cancel.
    if (cancelled()) return {MarkerScanOutcome::Kind::Cancelled, {}, {}};
    const auto started = std::chrono::steady_clock::now();
    const contracts::ProjectMarkerScanRequest request{scope, marker_names, marker_suffixes, skipped,
                                                      kMarkerWalkDepth};
    const auto answer = contracts::find_project_markers(
        request, cancelled,
        [&](const contracts::ProjectMarkerDirectoryProgress& progress) {
          if (on_current_path) on_current_path(progress.directory);
        },
        [&](fs::path marker) -> std::expected<void, std::string> {
          accept_marker_file(marker, scopes, artifact_set, on_current_path,
                             outcome.accepted_directories);
          return {};
        });
    if (const auto* summary = std::get_if<contracts::ProjectMarkerScanSummary>(&answer)) {
      // Candidate counts are summed with saturation, so a huge total stops at the type's maximum
      // instead of wrapping.
      candidates = saturating_add(candidates, summary->candidate_count);
      strategies.insert(summary->strategy);
      if (on_scanned_items) on_scanned_items(scope, summary->file_count, 0);
      log().info(LogLine("project_marker_fast_scan_root_completed")
                     .path("scope", scope)
                     .field("strategy", summary->strategy)
                     .field("candidate_count", summary->candidate_count)
                     .field("file_count", summary->file_count)
                     .field("directory_count", summary->directory_count)
                     .field("elapsed_ms", elapsed_ms(started)));
    } else if (std::holds_alternative<contracts::ProjectMarkerScanUnavailable>(answer)) {
      // Counted so the final check can tell whether every scope fell back.
      ++fallbacks;
      outcome.fallback_scopes.push_back(scope);
      log().info(LogLine("project_marker_fast_scan_root_unavailable")
                     .path("scope", scope)
                     .field("elapsed_ms", elapsed_ms(started)));
    } else {
      const auto& error = std::get<contracts::ProjectMarkerScanError>(answer);
      // A cancelled walk ends the whole scan as cancelled; any other error is logged with a digest
      // of its text and the scope falls back like an unavailable one.
      if (error.kind == contracts::ProjectMarkerScanErrorKind::Cancelled) {
        return {MarkerScanOutcome::Kind::Cancelled, {}, {}};
      }
      ++fallbacks;
      outcome.fallback_scopes.push_back(scope);
      log().warn(LogLine("project_marker_fast_scan_root_failed")
                     .path("scope", scope)
                     .field("elapsed_ms", elapsed_ms(started))
                     .error_digest("error_digest", error.text));
    }
  }
  // Unavailable only when no scope completed: with 3 scopes, 2 unavailable and 1 completed, the
  // result is Completed with 2 fallback scopes. With no scopes at all, both sides are empty and
  // zero, so the result is Unavailable.
  if (strategies.empty() && fallbacks == scopes.size()) {
    log().info(LogLine("project_marker_fast_scan_unavailable")
                   .path("scope", root)
                   .field("fallback_root_count", fallbacks));
    return {MarkerScanOutcome::Kind::Unavailable, {}, {}};
  }
  log().info(LogLine("project_marker_fast_scan_completed")
                 .field("strategy_count", strategies.size())
                 .path("scope", root)
                 .field("candidate_count", candidates)
                 .field("accepted_or_fallback_root_count", outcome.accepted_directories.size())
                 .field("fallback_root_count", fallbacks));
  return outcome;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
