#pragma once
// The project-artifact cleaner as the cleanup engine sees it: the preview lines
// of a scan, the rule ids it owns, and the execution of selected rules.
//
// Execution trusts nothing of the preview: it builds a new plan (never deep),
// requires every selected source to be among the plan's artifact directories,
// leaves out incomplete measurements, and, directory by directory, opens the
// directory without following links, lists its project again and re-tests the
// rule, re-runs the candidate checks, measures again and deletes permanently
// with the fresh numbers as the expectation.
//
// Threading: the preview runs on the engine's preview thread, the execution on
// the execution's thread; deletion is strictly one directory at a time.
#include "core/cleanup/cleaners/project_artifacts/plan.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

CleanupRuleSummary summarize_planned_rule(const PlannedProjectRule& entry, bool plan_limited,
                                          std::uint64_t scan_elapsed_ms);
std::vector<CleanupRuleSource> collect_rule_sources(const PlannedProjectRule& entry);
CleanupRuleSummary
project_artifact_placeholder_summary(const project_artifact_schema::ProjectArtifactRule& rule);

std::vector<CleanupRuleSummary>
preview_project_artifacts(const std::vector<std::filesystem::path>& project_roots, bool deep,
                          const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                          const ItemsCallback& on_scanned_items,
                          const PlanEnvironment& environment = host_plan_environment());

bool is_project_artifact_rule(std::string_view rule_id);

// Project roots that arrive with a request choose what is searched and deleted:
// each must be absolute, an existing directory that is not a link, neither a
// protected location nor an ancestor of one, and known to the project root
// index (remembered itself, or holding a remembered project).
std::expected<void, std::string> validate_requested_project_roots(
    const std::vector<std::string>& roots,
    const shared::StoragePathsCell& storage = shared::process_storage_paths());

CleanupActionResult delete_project_artifacts(const PlannedProjectRule& entry,
                                             const ResolvedSourceSelection* selection, bool dry_run,
                                             const shared::CancellationToken& token);

std::vector<CleanupActionResult> execute_project_artifacts(
    const std::vector<std::string>& rule_ids, const std::vector<std::string>& project_roots,
    const SourceSelectionMap& selections, bool dry_run, const shared::CancellationToken& token,
    CleanupExecutionTracker& tracker, const PlanEnvironment& environment = host_plan_environment());

// The engine's special-cleaner group of this cleaner.
SpecialCleanerGroup project_artifacts_group();

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
