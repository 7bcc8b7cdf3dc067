/*
 * Builds history records whose counts, byte totals and outcome come from the details given. The
 * deep-cleanup builder walks the cleanup section and the leftovers section, either of which may be
 * absent, and sums them with saturating_add. The file-cleanup builder matches each selected path
 * against the summary's removed paths, puts the failed items first and caps the list it keeps.
 * Both builders set schema version 2 and move the details into the record only after every total
 * has been read from them.
 */
#include "core/history/builders.hpp"

#include "platform/support/saturating.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quillvane_core::history {
namespace {

using quillvane_platform::support::saturating_add;

} // namespace

OperationRecord build_deep_cleanup_record(std::string operation_id, std::uint64_t started_at_ms,
                                          std::uint64_t finished_at_ms, bool dry_run,
                                          DeepCleanupOperationDetails details) {
  // Every total starts at zero, so a section that is absent adds nothing to it.
  std::uint64_t selected = 0;
  std::uint64_t expected = 0;
  std::uint64_t released_cleanup = 0;
  std::uint64_t released_leftovers = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  bool cancelled = false;

  if (const auto& cleanup = details.cleanup) {
    // The selected count is the number of rule ids in the cleanup plus the number of candidate ids
    // in the leftovers, not the number of actions.
    selected = saturating_add(selected, cleanup->selectedRuleIds.size());
    expected = saturating_add(expected, cleanup->expectedBytes);
    for (const auto& action : cleanup->actions) {
      released_cleanup = saturating_add(released_cleanup, action.releasedBytes);
      affected = saturating_add(affected, action.affectedItemCount);
      failed = saturating_add(failed, action.failedItemCount);
      cancelled = cancelled || action.reasonCode == CleanupReasonCode::Cancelled;
    }
  }
  if (const auto& leftovers = details.applicationLeftovers) {
    selected = saturating_add(selected, leftovers->candidateIds.size());
    expected = saturating_add(expected, leftovers->expectedBytes);
    for (const auto& action : leftovers->actions) {
      released_leftovers = saturating_add(released_leftovers, action.releasedBytes);
      // A leftover action counts as one item. A Completed action adds to affected and a Failed one
      // adds to failed; any other status adds to neither.
      if (action.status == ApplicationLeftoverActionStatus::Completed)
        affected = saturating_add(affected, 1);
      if (action.status == ApplicationLeftoverActionStatus::Failed)
        failed = saturating_add(failed, 1);
      cancelled = cancelled || action.status == ApplicationLeftoverActionStatus::Cancelled;
    }
  }

  // Example: cleanup actions releasing 100 and 50 bytes plus leftover actions releasing 10
  // (Completed) and 0 (Failed) give 160 released bytes and one more failure than the cleanup's own
  // count, so the outcome is CompletedWithWarnings.
  OperationRecord record;
  record.schemaVersion = 2;
  record.operationId = std::move(operation_id);
  record.category = OperationCategory::DeepCleanup;
  record.startedAtMs = started_at_ms;
  record.finishedAtMs = finished_at_ms;
  record.dryRun = dry_run;
  record.selectedItemCount = selected;
  record.affectedItemCount = affected;
  record.expectedBytes = expected;
  record.releasedBytes = saturating_add(released_cleanup, released_leftovers);
  record.releasedBytesIsEstimate = false;
  record.failedItemCount = failed;
  // Cancellation outranks failures: a run that was cancelled and also had failures is recorded as
  // Cancelled.
  record.outcome = cancelled    ? OperationOutcome::Cancelled
                   : failed > 0 ? OperationOutcome::CompletedWithWarnings
                                : OperationOutcome::Completed;
  // The details are moved only here, because the loops above read them through references.
  record.details = OperationDetails::deep_cleanup(std::move(details));
  return record;
}

OperationRecord build_file_cleanup_details(std::string operation_id, FileCleanupKind kind,
                                           std::uint64_t started_at_ms,
                                           std::uint64_t finished_at_ms,
                                           std::vector<std::string> selected_paths,
                                           std::uint64_t expected_bytes,
                                           FileDeletionSummary summary) {
  // The set views the strings in summary.removedPaths, which stay alive until the function
  // returns; moving strings out of selected_paths below leaves the set intact.
  const std::unordered_set<std::string_view> removed(summary.removedPaths.begin(),
                                                     summary.removedPaths.end());
  // The count is taken before the loop moves the paths out of selected_paths.
  const std::uint64_t selected_count = selected_paths.size();

  std::vector<FileCleanupHistoryItem> items;
  items.reserve(selected_paths.size());
  std::uint64_t not_removed = 0;
  for (auto& path : selected_paths) {
    // Only an exact string match counts as deleted. failedPaths is never consulted: any selected
    // path missing from the removed list is Failed.
    const bool deleted = removed.contains(path);
    if (!deleted) ++not_removed;
    items.push_back({std::move(path), deleted ? FileCleanupHistoryStatus::Deleted
                                              : FileCleanupHistoryStatus::Failed});
  }
  // Failed items go first and each group keeps its selection order, so the cap below drops deleted
  // items before any failure. Example: 250 selected with 10 failed keeps those 10 plus the first
  // 190 deleted, so 50 are omitted.
  std::stable_partition(items.begin(), items.end(), [](const FileCleanupHistoryItem& item) {
    return item.status == FileCleanupHistoryStatus::Failed;
  });
  if (items.size() > kFileDetailItemCap) items.resize(kFileDetailItemCap);

  FileCleanupOperationDetails details;
  // This cannot underflow, because items never holds more entries than were selected.
  details.omittedItemCount = selected_count - items.size();
  details.items = std::move(items);

  // Any kind other than Duplicates is recorded as a large-file cleanup.
  const OperationCategory category = kind == FileCleanupKind::Duplicates
                                         ? OperationCategory::DuplicateFileCleanup
                                         : OperationCategory::LargeFileCleanup;
  // Every selected file that was not removed counts as failed, also one that
  // the summary forgot to list, so the counts agree with the items.
  const std::uint64_t failed = not_removed;

  OperationRecord record;
  record.schemaVersion = 2;
  record.operationId = std::move(operation_id);
  record.category = category;
  record.startedAtMs = started_at_ms;
  record.finishedAtMs = finished_at_ms;
  record.outcome =
      failed > 0 ? OperationOutcome::CompletedWithWarnings : OperationOutcome::Completed;
  record.dryRun = false;
  record.selectedItemCount = selected_count;
  // The affected count comes from the summary's removed list, while the items and the failed count
  // come from the selected paths.
  record.affectedItemCount = summary.removedPaths.size();
  record.expectedBytes = expected_bytes;
  record.releasedBytes = summary.releasedBytes;
  record.releasedBytesIsEstimate = false;
  record.failedItemCount = failed;
  record.details = OperationDetails::file_cleanup(category, std::move(details));
  return record;
}

} // namespace quillvane_core::history
