#include "core/applications/uninstall/batch.hpp"

#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <string>

namespace quillvane_core::applications::uninstall {

using quillvane_platform::logging::LogLine;

namespace {

const quillvane_platform::logging::Logger& service_log() {
  static const quillvane_platform::logging::Logger log(
      "quillvane_core::applications::uninstall::service");
  return log;
}

bool has_cancelled_action(const ApplicationUninstallResult& result) {
  return std::ranges::any_of(result.actions, [](const auto& action) {
    return action.status == ApplicationUninstallActionStatus::cancelled;
  });
}

const ApplicationUninstallCatalogEntry*
find_entry(const std::vector<ApplicationUninstallCatalogEntry>& entries, std::string_view id) {
  const auto found =
      std::ranges::find_if(entries, [&](const auto& entry) { return entry.applicationId == id; });
  return found == entries.end() ? nullptr : &*found;
}

} // namespace

ApplicationUninstallApplicationStatus application_status(const ApplicationUninstallResult& result) {
  if (has_cancelled_action(result)) return ApplicationUninstallApplicationStatus::cancelled;
  if (result.failedItemCount != 0) return ApplicationUninstallApplicationStatus::failed;
  return ApplicationUninstallApplicationStatus::completed;
}

void record_application_progress(UninstallExecutionProgressTracker& tracker,
                                 const ApplicationUninstallResult& result) {
  tracker.entries.push_back(
      {result.applicationId, application_status(result), result.releasedBytes});
  tracker.completedApplicationCount =
      std::min(saturating_add(tracker.completedApplicationCount, 1), tracker.totalApplicationCount);
  if (result.affectedItemCount != 0)
    tracker.affectedApplicationCount = saturating_add(tracker.affectedApplicationCount, 1);
  if (result.failedItemCount != 0)
    tracker.failedApplicationCount = saturating_add(tracker.failedApplicationCount, 1);
  tracker.releasedBytes = saturating_add(tracker.releasedBytes, result.releasedBytes);
}

void emit_application_uninstall_execution_progress(
    const UninstallExecutionProgressTracker& tracker, ApplicationUninstallExecutionStage stage,
    std::optional<std::string> current_application_id) {
  if (!tracker.sink) return;
  ApplicationUninstallExecutionProgress progress;
  progress.stage = stage;
  progress.currentApplicationId = std::move(current_application_id);
  progress.completedApplications = tracker.entries;
  progress.completedApplicationCount = tracker.completedApplicationCount;
  progress.totalApplicationCount = tracker.totalApplicationCount;
  progress.affectedApplicationCount = tracker.affectedApplicationCount;
  progress.failedApplicationCount = tracker.failedApplicationCount;
  progress.releasedBytes = tracker.releasedBytes;
  progress.elapsedMs = quillvane_platform::support::elapsed_ms(tracker.started);
  tracker.sink(progress);
}

ApplicationUninstallApplicationDetails
build_uninstall_application_details(const ApplicationUninstallPlan& plan,
                                    const ApplicationUninstallResult& result,
                                    const ApplicationUninstallCatalogEntry* entry) {
  ApplicationUninstallApplicationDetails details;
  details.restartRequired = result.restartRequired;
  details.planId = plan.planId;
  details.applicationId = plan.applicationId;
  if (entry != nullptr) {
    details.applicationName = entry->name;
    details.applicationIdentifier = entry->primaryIdentifier;
    details.applicationVersion = entry->version;
    details.applicationPublisher = entry->publisher;
    details.applicationPlatform = entry->platform;
    details.installerKind = entry->installerKind;
  } else {
    // Gone from the catalog: the name the run knew, else the plan's id; the
    // installer is unknown. Every entry of this platform's catalog is a
    // registry one.
    details.applicationName = result.applicationName.value_or(plan.applicationId);
    details.applicationIdentifier = plan.applicationId;
    details.applicationPlatform = ApplicationPlatform::windowsRegistry;
  }
  for (const auto& item : plan.items)
    details.componentIds.push_back(item.componentId);
  details.actions = result.actions;
  return details;
}

std::optional<history::OperationRecord>
build_uninstall_history_record(std::uint64_t operation_id, std::uint64_t started_at_ms,
                               std::uint64_t finished_at_ms,
                               const ApplicationUninstallBatchPlan& batch,
                               const std::vector<ApplicationUninstallResult>& results,
                               const std::vector<ApplicationUninstallCatalogEntry>& entries) {
  if (results.size() != batch.plans.size()) return std::nullopt;
  history::OperationRecord record;
  record.schemaVersion = 2;
  record.operationId = "application-uninstall-" + std::to_string(operation_id) + "-" +
                       std::to_string(finished_at_ms);
  record.category = history::OperationCategory::ApplicationUninstall;
  record.startedAtMs = started_at_ms;
  record.finishedAtMs = finished_at_ms;
  record.dryRun = false;
  record.selectedItemCount = batch.plans.size();
  record.expectedBytes = batch.expectedBytes;

  ApplicationUninstallOperationDetails details;
  details.batchId = batch.batchId;
  bool cancelled = false;
  bool failed = false;
  std::uint64_t released = 0;
  for (std::size_t i = 0; i < batch.plans.size(); ++i) {
    const auto& plan = batch.plans[i];
    const auto& result = results[i];
    details.applications.push_back(
        build_uninstall_application_details(plan, result, find_entry(entries, plan.applicationId)));
    cancelled = cancelled || has_cancelled_action(result);
    failed = failed || result.failedItemCount != 0;
    if (result.affectedItemCount != 0) ++record.affectedItemCount;
    if (result.failedItemCount != 0) ++record.failedItemCount;
    record.releasedBytesIsEstimate =
        record.releasedBytesIsEstimate || result.releasedBytesIsEstimate;
    details.restartRequired = details.restartRequired || result.restartRequired;
    released = saturating_add(released, result.releasedBytes);
  }
  record.outcome = cancelled ? history::OperationOutcome::Cancelled
                   : failed  ? history::OperationOutcome::CompletedWithWarnings
                             : history::OperationOutcome::Completed;
  if (!record.releasedBytesIsEstimate) record.releasedBytes = released;
  record.details = history::OperationDetails::application_uninstall(std::move(details));
  return record;
}

bool record_uninstall_history(std::uint64_t operation_id, std::uint64_t started_at_ms,
                              std::uint64_t finished_at_ms,
                              const ApplicationUninstallBatchPlan& batch,
                              const std::vector<ApplicationUninstallResult>& results,
                              const std::vector<ApplicationUninstallCatalogEntry>& entries,
                              const UninstallHistoryAppend& append) {
  auto record = build_uninstall_history_record(operation_id, started_at_ms, finished_at_ms, batch,
                                               results, entries);
  if (!record) {
    service_log().warn(LogLine("application_uninstall_history_result_count_mismatch")
                           .field("operation_id", operation_id)
                           .field("plan_count", batch.plans.size())
                           .field("result_count", results.size()));
    return false;
  }
  // An application gone from the rescanned catalog keeps the batch recorded;
  // its details come from its plan and result.
  const bool identity_missing = std::ranges::any_of(batch.plans, [&](const auto& plan) {
    return find_entry(entries, plan.applicationId) == nullptr;
  });
  if (identity_missing) {
    service_log().warn(LogLine("application_uninstall_history_identity_missing")
                           .field("operation_id", operation_id));
  }
  auto saved = append(std::move(*record));
  if (!saved) {
    service_log().warn(LogLine("application_uninstall_history_save_failed")
                           .field("operation_id", operation_id)
                           .error_digest("error_digest", saved.error().diagnostic));
    return false;
  }
  return true;
}

} // namespace quillvane_core::applications::uninstall
