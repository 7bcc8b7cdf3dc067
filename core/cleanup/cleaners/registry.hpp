#pragma once
// The special cleaners: cleanup targets that need code of their own instead of
// a declarative rule (tool caches, model stores, project artifacts, the
// targets the system manages). The engine knows them only through this table.
//
// How a cleaner joins: add one `SpecialCleanerGroup` to the list built in
// registry.cpp (`special_cleaner_groups`), in the position of its group. A
// group names its rule ids (`owns`), gives one placeholder summary per rule
// (what a scan shows when the preview could not run), previews its rules during
// a scan on the preview thread, and executes them. A group marked `batch` (the
// project artifacts) is previewed like the others but listed last, and is
// executed once for all of its selected ids after every other cleaner, keeping
// the tracker itself; every other group is executed one id at a time and the
// dispatch keeps the tracker. Only cleaners that exist on this host are listed:
// an id that no group owns is not a special cleaner, and an execution naming
// it is refused as an unknown rule. A cleaner never reports success without
// having done its work: a dry run previews, a missing tool fails with
// requiredToolUnavailable.
//
// Threading: the table is built once and only read. `preview` runs on the
// preview thread and must test `is_cancelled` while it works; `execute` runs on
// the execution's thread and tests the guard's token itself.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners {

using CancellationProbe = std::function<bool()>;
using PathProgress = std::function<void(const std::filesystem::path&)>;
using MeasuredProgress =
    std::function<void(const std::filesystem::path&, std::uint64_t items, std::uint64_t bytes)>;

struct CleanerPreviewContext {
  const InstalledInventory& inventory;
  const std::vector<std::string>& project_roots;
  bool deep_project_discovery = false;
  CancellationProbe is_cancelled;
  PathProgress path_progress;
  MeasuredProgress measured_progress;
};

struct CleanerExecutionContext {
  const InstalledInventory& inventory;
  const std::vector<std::string>& project_roots;
  const SourceSelectionMap& selections;
  const shared::OperationGuard& guard;
  bool dry_run = false;
  CleanupExecutionTracker& tracker;
};

struct SpecialCleanerGroup {
  std::string_view group;                             // the word of its preview log line
  std::function<bool(std::string_view rule_id)> owns; // exact, case-sensitive
  std::function<std::vector<CleanupRuleSummary>()> descriptors;
  // Optional: drops what the group's last preview kept for its executions,
  // when a scan lists the placeholders instead of previewing.
  std::function<void()> forget_previews;
  std::function<std::vector<CleanupRuleSummary>(const CleanerPreviewContext&)> preview;
  // The action kind a rule of the group reports when it is not started.
  std::function<CleanupActionKind(std::string_view rule_id)> action_kind;
  // False: a source selection for one of its rules is refused without running it.
  bool takes_source_selection = false;
  bool batch = false;
  std::function<CleanupActionResult(std::string_view rule_id,
                                    const ResolvedSourceSelection* selection,
                                    const CleanerExecutionContext&)>
      execute;
  std::function<std::vector<CleanupActionResult>(const std::vector<std::string>& rule_ids,
                                                 const CleanerExecutionContext&)>
      execute_batch;
};

const std::vector<SpecialCleanerGroup>& special_cleaner_groups();

bool is_special_cleaner_rule(std::string_view rule_id);
// Ids of non-batch groups first, then those of batch groups, each part in input order.
std::vector<std::string> order_special_rule_ids(const std::vector<std::string>& rule_ids);
std::uint64_t special_cleaner_count();
// The descriptors of a scan whose preview gave no results: every group first
// forgets its last preview, so no older preview can be executed.
std::vector<CleanupRuleSummary> fallback_cleaner_descriptors();
std::vector<CleanupRuleSummary> preview_cleaner_groups(const CleanerPreviewContext& context);

// A result made by the dispatch itself.
CleanupActionResult cleaner_unavailable_result(std::string rule_id, CleanupActionKind kind);

// Runs the selected special ids and answers one result per id, in request order.
std::vector<CleanupActionResult>
execute_special_cleaners(const std::vector<std::string>& special_ids,
                         const CleanerExecutionContext& context);
std::vector<CleanupActionResult>
execute_special_cleaners(const std::vector<std::string>& special_ids,
                         const CleanerExecutionContext& context,
                         const std::vector<SpecialCleanerGroup>& groups);
std::vector<CleanupRuleSummary>
preview_cleaner_groups(const CleanerPreviewContext& context,
                       const std::vector<SpecialCleanerGroup>& groups);

} // namespace quillvane_core::cleanup::cleaners
