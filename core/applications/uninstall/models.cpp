/*
 * Sorts readiness states and component kinds into yes-or-no groups, and folds one result per
 * application into a single batch total with saturating sums, so no total wraps past 2^64 - 1.
 */
#include "core/applications/uninstall/models.hpp"

namespace quillvane_core::applications::uninstall {

// Only Ready and RequiresElevation pass; ApplicationRunning, ProtectedApplication and ViewOnly do
// not.
bool is_ready_state(ApplicationUninstallReadiness readiness) {
  return readiness == ApplicationUninstallReadiness::Ready ||
         readiness == ApplicationUninstallReadiness::RequiresElevation;
}

// Only ApplicationBinary and NativeInstaller are primary; every data kind, from Cache to WebData,
// is not.
bool is_primary_component(ApplicationComponentKind kind) {
  return kind == ApplicationComponentKind::ApplicationBinary ||
         kind == ApplicationComponentKind::NativeInstaller;
}

ApplicationUninstallBatchResult
summarize_uninstall_batch(const ApplicationUninstallBatchPlan& batch,
                          std::vector<ApplicationUninstallResult> results, bool dry_run) {
  ApplicationUninstallBatchResult total;
  total.batchId = batch.batchId;
  total.expectedBytes = batch.expectedBytes;
  total.dryRun = dry_run;
  for (const auto& result : results) {
    total.previewedBytes = saturating_add(total.previewedBytes, result.previewedBytes);
    total.releasedBytes = saturating_add(total.releasedBytes, result.releasedBytes);
    total.previewedItemCount = saturating_add(total.previewedItemCount, result.previewedItemCount);
    total.affectedItemCount = saturating_add(total.affectedItemCount, result.affectedItemCount);
    total.failedItemCount = saturating_add(total.failedItemCount, result.failedItemCount);
    // An application counts once per category that has at least one item, so a result with 2
    // affected and 1 failed items adds 1 to both affectedApplicationCount and
    // failedApplicationCount.
    total.previewedApplicationCount += result.previewedItemCount > 0 ? 1 : 0;
    total.affectedApplicationCount += result.affectedItemCount > 0 ? 1 : 0;
    total.failedApplicationCount += result.failedItemCount > 0 ? 1 : 0;
    total.releasedBytesIsEstimate = total.releasedBytesIsEstimate || result.releasedBytesIsEstimate;
    total.restartRequired = total.restartRequired || result.restartRequired;
  }
  // Read before the move on the next line.
  total.selectedApplicationCount = results.size();
  total.results = std::move(results);
  return total;
}

} // namespace quillvane_core::applications::uninstall
