/*
 * Plans, prepares and executes batches of native application uninstalls and records them in
 * history. Planning needs a complete catalog with a revision; it inspects and plans each
 * selection, seals the plans and pairs each sealed plan with its inspection by application id.
 * Preparation runs that planning under an Applications operation and turns each pair into a
 * preview. Execution verifies the batch, rescans, preflights every plan before running any, then
 * runs the uninstallers in order, or returns the preflight results for a dry run. It reports
 * progress through a tracker and saves one history record per real run.
 */
#include "core/applications/uninstall/batch.hpp"

#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/preflight.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/history/service.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace quillvane_core::applications::uninstall {

using quillvane_platform::logging::LogLine;

namespace {

// A function-local static, so the logger is built on first use.
const quillvane_platform::logging::Logger& service_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_core::applications::uninstall::service");
  return kLog;
}

// An application counts as cancelled when any one of its actions was cancelled, whatever its
// failed count.
bool has_cancelled_action(const ApplicationUninstallResult& result) {
  return std::ranges::any_of(result.actions, [](const auto& action) {
    return action.status == ApplicationUninstallActionStatus::Cancelled;
  });
}

// A linear search for the first entry with this applicationId. The pointer refers into entries and
// stays valid only while that vector is unchanged.
const ApplicationUninstallCatalogEntry*
find_entry(const std::vector<ApplicationUninstallCatalogEntry>& entries, std::string_view id) {
  const auto found =
      std::ranges::find_if(entries, [&](const auto& entry) { return entry.applicationId == id; });
  return found == entries.end() ? nullptr : &*found;
}

// A Planned with no value, carrying the refusal message.
template <typename T> Planned<T> refused(std::string message) {
  return {std::nullopt, std::move(message)};
}

// Cancelled outranks Failed: a result with a cancelled action and failed items reports Cancelled.
ApplicationUninstallApplicationStatus application_status(const ApplicationUninstallResult& result) {
  if (has_cancelled_action(result)) return ApplicationUninstallApplicationStatus::Cancelled;
  if (result.failedItemCount != 0) return ApplicationUninstallApplicationStatus::Failed;
  return ApplicationUninstallApplicationStatus::Completed;
}
} // namespace

// Appends the application's entry and updates the running counts, all with saturation. The
// completed count is capped at the total: with a total of 2, a third result keeps the count at 2.
void record_application_progress(UninstallExecutionProgressTracker& tracker,
                                 const ApplicationUninstallResult& result) {
  tracker.entries.push_back(
      {result.applicationId, application_status(result), result.releasedBytes});
  tracker.completedApplicationCount =
      std::min(saturating_add(tracker.completedApplicationCount, 1), tracker.totalApplicationCount);
  // An application counts as affected if any item was affected and as failed if any item failed,
  // so one application can be both.
  if (result.affectedItemCount != 0)
    tracker.affectedApplicationCount = saturating_add(tracker.affectedApplicationCount, 1);
  if (result.failedItemCount != 0)
    tracker.failedApplicationCount = saturating_add(tracker.failedApplicationCount, 1);
  tracker.releasedBytes = saturating_add(tracker.releasedBytes, result.releasedBytes);
}

void emit_application_uninstall_execution_progress(
    const UninstallExecutionProgressTracker& tracker, ApplicationUninstallExecutionStage stage,
    std::optional<std::string> current_application_id) {
  // Without a sink no progress value is built.
  if (!tracker.sink) return;
  ApplicationUninstallExecutionProgress progress;
  progress.stage = stage;
  progress.currentApplicationId = std::move(current_application_id);
  // Copies the whole completed list each time, so every event carries every application finished
  // so far.
  progress.completedApplications = tracker.entries;
  progress.completedApplicationCount = tracker.completedApplicationCount;
  progress.totalApplicationCount = tracker.totalApplicationCount;
  progress.affectedApplicationCount = tracker.affectedApplicationCount;
  progress.failedApplicationCount = tracker.failedApplicationCount;
  progress.releasedBytes = tracker.releasedBytes;
  progress.elapsedMs = quillvane_platform::support::elapsed_ms(tracker.started);
  tracker.sink(progress);
}

namespace {
// One application's history details. Without its catalog entry (the
// application vanished before the run) the details come from the plan and
// the result alone.
ApplicationUninstallApplicationDetails
build_uninstall_application_details(const ApplicationUninstallPlan& plan,
                                    const ApplicationUninstallResult& result,
                                    const ApplicationUninstallCatalogEntry* entry) {
  ApplicationUninstallApplicationDetails details;
  details.restartRequired = result.restartRequired;
  details.planId = plan.planId;
  details.applicationId = plan.applicationId;
  // With a catalog entry, the identity comes from the catalog as rescanned for this run.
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
    details.applicationPlatform = ApplicationPlatform::WindowsRegistry;
  }
  // Component ids follow the plan's item order.
  for (const auto& item : plan.items)
    details.componentIds.push_back(item.componentId);
  details.actions = result.actions;
  return details;
}
} // namespace

std::optional<history::OperationRecord>
build_uninstall_history_record(std::uint64_t operation_id, std::uint64_t started_at_ms,
                               std::uint64_t finished_at_ms,
                               const ApplicationUninstallBatchPlan& batch,
                               const std::vector<ApplicationUninstallResult>& results,
                               const std::vector<ApplicationUninstallCatalogEntry>& entries) {
  // Results pair with plans by index, so a count mismatch yields no record instead of misaligned
  // details.
  if (results.size() != batch.plans.size()) return std::nullopt;
  history::OperationRecord record;
  record.schemaVersion = 2;
  // Combines the operation id and the finish time in milliseconds: operation 7 finishing at 1000
  // gives application-uninstall-7-1000.
  record.operationId = "application-uninstall-" + std::to_string(operation_id) + "-" +
                       std::to_string(finished_at_ms);
  record.category = history::OperationCategory::ApplicationUninstall;
  record.startedAtMs = started_at_ms;
  record.finishedAtMs = finished_at_ms;
  // Within this file only real runs reach the builder; execute_uninstall_batch never records a dry
  // run.
  record.dryRun = false;
  // Selected, affected and failed counts here are counts of applications, not of items.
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
    // Once any result's released bytes are an estimate, the whole record's are.
    record.releasedBytesIsEstimate =
        record.releasedBytesIsEstimate || result.releasedBytesIsEstimate;
    details.restartRequired = details.restartRequired || result.restartRequired;
    released = saturating_add(released, result.releasedBytes);
  }
  // Cancellation outranks failure: any cancelled action makes the outcome Cancelled, otherwise any
  // failed item gives CompletedWithWarnings.
  record.outcome = cancelled ? history::OperationOutcome::Cancelled
                   : failed  ? history::OperationOutcome::CompletedWithWarnings
                             : history::OperationOutcome::Completed;
  // An estimated total leaves releasedBytes as the record had it, rather than the summed value.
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
  // When plans and results differ in count, nothing is appended; the function logs both counts and
  // returns false.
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
  // Only a warning: the record is still appended.
  if (identity_missing) {
    service_log().warn(LogLine("application_uninstall_history_identity_missing")
                           .field("operation_id", operation_id));
  }
  // A failed append is logged as a digest of its diagnostic and reported as false; it does not
  // fail the batch.
  auto saved = append(std::move(*record));
  if (!saved) {
    service_log().warn(LogLine("application_uninstall_history_save_failed")
                           .field("operation_id", operation_id)
                           .error_digest("error_digest", saved.error().diagnostic));
    return false;
  }
  return true;
}

Planned<PlannedUninstallBatch>
plan_uninstall_batch(const std::vector<ApplicationUninstallBatchSelection>& selections,
                     const ApplicationUninstallCatalog& catalog, const RegistrationQuery& query) {
  // Both refusals come before any inspection, so an incomplete or revisionless catalog plans
  // nothing.
  if (!catalog.inventoryComplete)
    return refused<PlannedUninstallBatch>("application uninstall catalog is incomplete");
  if (!catalog.catalogRevision)
    return refused<PlannedUninstallBatch>("application uninstall catalog revision is unavailable");
  std::vector<ApplicationUninstallPlan> plans;
  std::map<std::string, ApplicationUninstallInspection> inspections;
  // Selections are handled in order, and the first refusal stops the whole batch; no partial batch
  // is returned.
  for (const auto& selection : selections) {
    // The candidate is matched by exact applicationId.
    const auto entry = std::ranges::find(catalog.candidates, selection.applicationId,
                                         &ApplicationUninstallCatalogEntry::applicationId);
    if (entry == catalog.candidates.end())
      return refused<PlannedUninstallBatch>("application uninstall candidate is unavailable");
    if (!is_ready_state(entry->capability))
      return refused<PlannedUninstallBatch>("application is not ready for uninstall planning");
    // Each inspection takes the catalog's revision and the current steady time.
    auto inspection = inspect_uninstall_candidate(*entry, *catalog.catalogRevision,
                                                  std::chrono::steady_clock::now(), query);
    if (!inspection) return refused<PlannedUninstallBatch>(std::move(inspection.error()));
    auto plan = plan_application_uninstall(*inspection, selection.componentIds);
    if (!plan.value) return refused<PlannedUninstallBatch>(std::move(plan.message));
    // Keyed by applicationId, so a second selection of the same application replaces the earlier
    // inspection.
    inspections.insert_or_assign(plan.value->applicationId, std::move(*inspection));
    plans.push_back(std::move(*plan.value));
  }
  // Inspections are looked up by application id for each sealed plan, so planned.inspections
  // follows the sealed batch's order, whatever order sealing produces.
  auto batch = seal_uninstall_batch(*catalog.catalogRevision, std::move(plans));
  if (!batch.value) return refused<PlannedUninstallBatch>(std::move(batch.message));
  PlannedUninstallBatch planned;
  for (const auto& plan : batch.value->plans) {
    auto found = inspections.find(plan.applicationId);
    // A sealed plan without a matching inspection refuses the batch.
    if (found == inspections.end())
      return refused<PlannedUninstallBatch>("application uninstall inspection is unavailable");
    planned.inspections.push_back(std::move(found->second));
  }
  planned.batch = std::move(*batch.value);
  // Success carries an empty message.
  return {std::move(planned), {}};
}

Planned<ApplicationUninstallBatchPreparation> build_prepared_uninstall_batch(
    std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, std::chrono::steady_clock::time_point start,
    const RegistrationQuery& query) {
  auto planned = plan_uninstall_batch(selections, catalog, query);
  if (!planned.value)
    return refused<ApplicationUninstallBatchPreparation>(std::move(planned.message));
  // inspections[i] belongs to batch.plans[i], as plan_uninstall_batch builds them.
  auto& [batch, inspections] = *planned.value;
  std::vector<ApplicationUninstallResult> previews;
  std::uint64_t component_count = 0;
  for (std::size_t i = 0; i < batch.plans.size(); ++i) {
    // Each preview compares a plan with its inspection, and the previews stay in plan order.
    previews.push_back(compare_plan_with_inspection(batch.plans[i], inspections[i]));
    component_count = saturating_add(component_count, batch.plans[i].items.size());
  }
  ApplicationUninstallBatchPreparation preparation;
  // Summarized with the dry-run flag set, since nothing has been executed.
  preparation.preview = summarize_uninstall_batch(batch, std::move(previews), true);
  service_log().info(LogLine("application_uninstall_batch_prepared")
                         .field("operation_id", operation_id)
                         .field("application_count", batch.plans.size())
                         .field("component_count", component_count)
                         .field("expected_bytes", batch.expectedBytes)
                         .field("failed_count", preparation.preview.failedItemCount)
                         .field("elapsed_ms", quillvane_platform::support::elapsed_ms(start)));
  // The batch is moved only after the log line has read its plans and expected bytes.
  preparation.plan = std::move(batch);
  return {std::move(preparation), {}};
}

namespace {

using CatalogSource = std::function<shared::CoreResult<ApplicationUninstallCatalog>(
    const shared::OperationGuard& guard)>;

shared::CoreResult<ApplicationUninstallBatchPreparation>
prepare_batch(const std::vector<ApplicationUninstallBatchSelection>& selections,
              const CatalogSource& catalog_source, const RegistrationQuery& query) {
  // Selections are validated before any operation begins.
  if (auto message = validate_uninstall_selections(selections))
    return std::unexpected(shared::CoreError::operation_failed(std::move(*message)));
  auto guard = shared::begin_operation(shared::OperationKind::Applications);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto start = std::chrono::steady_clock::now();
  // The catalog comes from the caller's source: either a fixed catalog or a rescan under this
  // guard's id and cancellation token.
  auto catalog = catalog_source(*guard);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto built = build_prepared_uninstall_batch(guard->id(), selections, *catalog, start, query);
  if (!built.value)
    return std::unexpected(shared::CoreError::operation_failed(std::move(built.message)));
  // Marked completed only once the preparation has been built.
  shared::mark_operation_completed(*guard);
  return std::move(*built.value);
}

} // namespace

shared::CoreResult<ApplicationUninstallBatchPreparation> prepare_uninstall_batch_from_catalog(
    const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, const UninstallBatchServices& services) {
  // The lambda ignores the guard and returns a copy of the caller's catalog; the captured
  // reference outlives the synchronous call.
  return prepare_batch(
      selections,
      [&](const shared::OperationGuard&) -> shared::CoreResult<ApplicationUninstallCatalog> {
        return catalog;
      },
      services.query);
}

shared::CoreResult<ApplicationUninstallBatchPreparation>
prepare_uninstall_batch(const std::vector<ApplicationUninstallBatchSelection>& selections,
                        const UninstallBatchServices& services) {
  return prepare_batch(
      selections,
      [&](const shared::OperationGuard& guard) {
        // Rescans under the operation just begun, so cancelling that operation reaches the scan.
        return services.rescan(guard.id(), shared::cancellation_token(guard));
      },
      services.query);
}

UninstallBatchServices platform_uninstall_batch_services() {
  UninstallBatchServices services;
  services.rescan = [](std::uint64_t operation_id, const shared::CancellationToken& token) {
    // Each rescan receives the running operation's id and cancellation token.
    return scan_uninstall_catalog(operation_id, false, std::nullopt, token);
  };
  services.query = platform_registration_query();
  services.executor = [](const NativeUninstallRequest& request) {
    return quillvane_platform::contracts::execute_native_uninstaller(request);
  };
  services.append = [](history::OperationRecord record) {
    return history::append_history_record(std::move(record));
  };
  return services;
}

namespace {

// Counts applications, not actions: each result with any cancelled action counts once.
std::uint64_t cancelled_count(const std::vector<ApplicationUninstallResult>& results) {
  return static_cast<std::uint64_t>(std::ranges::count_if(results, has_cancelled_action));
}

std::uint64_t item_count(const ApplicationUninstallBatchPlan& batch) {
  std::uint64_t count = 0;
  for (const auto& plan : batch.plans)
    count = saturating_add(count, plan.items.size());
  return count;
}

void log_batch_finished(std::uint64_t operation_id, const ApplicationUninstallBatchPlan& batch,
                        const ApplicationUninstallBatchResult& total, bool history_saved,
                        std::chrono::steady_clock::time_point start) {
  service_log().info(LogLine("application_uninstall_batch_finished")
                         .field("operation_id", operation_id)
                         .field("dry_run", total.dryRun)
                         .field("application_count", total.selectedApplicationCount)
                         .field("affected_application_count", total.affectedApplicationCount)
                         .field("failed_application_count", total.failedApplicationCount)
                         .field("cancelled_application_count", cancelled_count(total.results))
                         .field("component_count", item_count(batch))
                         .field("affected_count", total.affectedItemCount)
                         .field("failed_count", total.failedItemCount)
                         .field("expected_bytes", total.expectedBytes)
                         .field("released_bytes", total.releasedBytes)
                         .field("history_saved", history_saved)
                         .field("elapsed_ms", quillvane_platform::support::elapsed_ms(start)));
}

} // namespace

shared::CoreResult<ApplicationUninstallBatchResult>
execute_uninstall_batch(ApplicationUninstallBatchPlan batch, bool dry_run,
                        UninstallExecutionProgressSink sink,
                        const UninstallBatchServices& services) {
  using shared::CoreError;
  using Stage = ApplicationUninstallExecutionStage;
  // The sealed batch is verified before the operation begins, so a batch that fails verification
  // is refused without a rescan.
  if (auto message = verify_uninstall_batch_plan(batch))
    return std::unexpected(CoreError::operation_failed(std::move(*message)));
  auto guard = shared::begin_operation(shared::OperationKind::Applications);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // One token serves the whole run, so the rescan and every uninstaller see the same cancellation.
  const auto token = shared::cancellation_token(*guard);
  // The wall-clock start goes into the history record; the steady start below measures elapsed
  // time.
  const std::uint64_t started_at_ms = system_clock_ms();
  const auto start = std::chrono::steady_clock::now();
  UninstallExecutionProgressTracker tracker;
  tracker.sink = std::move(sink);
  tracker.totalApplicationCount = batch.plans.size();
  tracker.entries.reserve(batch.plans.size());

  // The first event reports Validating, with no current application, before the rescan.
  emit_application_uninstall_execution_progress(tracker, Stage::Validating, std::nullopt);
  auto catalog = services.rescan(guard->id(), token);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // An incomplete rescanned catalog stops the run before any preflight.
  if (!catalog->inventoryComplete)
    return std::unexpected(
        CoreError::operation_failed("application uninstall catalog is incomplete"));
  std::vector<UninstallPreflight> preflights;
  preflights.reserve(batch.plans.size());
  // Every plan is preflighted against the fresh catalog before any uninstaller runs. One failure
  // refuses the whole batch, so no application is touched.
  for (const auto& plan : batch.plans) {
    auto preflight = preflight_uninstall_plan(plan, *catalog, start, services.query);
    if (!preflight)
      return std::unexpected(CoreError::operation_failed(std::move(preflight.error())));
    preflights.push_back(std::move(*preflight));
  }

  std::vector<ApplicationUninstallResult> results;
  results.reserve(batch.plans.size());
  bool history_saved = false;
  // A dry run returns each preflight's result as that application's outcome and reports it under
  // Validating. No uninstaller runs and no history is written.
  if (dry_run) {
    for (auto& preflight : preflights) {
      results.push_back(std::move(preflight.result));
      record_application_progress(tracker, results.back());
      emit_application_uninstall_execution_progress(tracker, Stage::Validating,
                                                    results.back().applicationId);
    }
  } else {
    for (std::size_t i = 0; i < batch.plans.size(); ++i) {
      const auto& plan = batch.plans[i];
      // Progress is emitted before each application, without its entry, and again after it is
      // recorded.
      emit_application_uninstall_execution_progress(tracker, Stage::Uninstalling,
                                                    plan.applicationId);
      // Cancellation is checked before each application. Once cancelled, the remaining plans get
      // cancelled results instead of running, so the results still line up with the plans by
      // index.
      auto result =
          shared::ensure_not_cancelled(*guard)
              ? run_native_uninstall(plan, preflights[i], token, services.executor)
              : cancelled_plan_result(plan, preflights[i].result.applicationName, std::nullopt);
      record_application_progress(tracker, result);
      results.push_back(std::move(result));
      emit_application_uninstall_execution_progress(tracker, Stage::Uninstalling,
                                                    plan.applicationId);
    }
    // History is written once after all applications, with the finish time taken now.
    history_saved = record_uninstall_history(guard->id(), started_at_ms, system_clock_ms(), batch,
                                             results, catalog->candidates, services.append);
    // Every result carries the same historySaved value.
    for (auto& result : results)
      result.historySaved = history_saved;
  }
  // The summary takes the results in plan order, for both dry and real runs.
  auto total = summarize_uninstall_batch(batch, std::move(results), dry_run);
  emit_application_uninstall_execution_progress(tracker, Stage::Finalizing, std::nullopt);
  log_batch_finished(guard->id(), batch, total, history_saved, start);
  shared::mark_operation_completed(*guard);
  return total;
}

} // namespace quillvane_core::applications::uninstall
