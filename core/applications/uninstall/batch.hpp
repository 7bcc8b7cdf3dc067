#pragma once
// An uninstall batch, from the user's selection to its run.
//
// Preparation: the selection is checked, each chosen application inspected
// against the catalog the user saw (or a fresh one), its plan sealed, the
// batch sealed, and each plan compared with its inspection for the preview.
//
// Execution: the plan is verified, the catalog read again, every plan checked
// against it, and then either the preview is answered (dry run) or each
// application's own uninstaller runs, one after another. Progress goes out
// before and after every application; a real run leaves one history record.
//
// Threading: both run on the caller's thread under an operation of kind
// applications; each uninstaller runs on a worker of its own (native_wait).
// The progress sink is called only from the run's thread, in order.
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall/native_wait.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/windows.hpp"
#include "core/applications/uninstall_catalog.hpp"
#include "core/history/models.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::applications::uninstall {

using UninstallExecutionProgressSink =
    std::function<void(const ApplicationUninstallExecutionProgress&)>;

// The run's progress state; it only grows.
struct UninstallExecutionProgressTracker {
  UninstallExecutionProgressSink sink;
  std::vector<ApplicationUninstallProgressEntry> entries;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t completedApplicationCount = 0;
  std::uint64_t totalApplicationCount = 0;
  std::uint64_t affectedApplicationCount = 0;
  std::uint64_t failedApplicationCount = 0;
  std::uint64_t releasedBytes = 0;
};

void record_application_progress(UninstallExecutionProgressTracker& tracker,
                                 const ApplicationUninstallResult& result);
void emit_application_uninstall_execution_progress(
    const UninstallExecutionProgressTracker& tracker, ApplicationUninstallExecutionStage stage,
    std::optional<std::string> current_application_id);

// None when the results do not match the plans one to one.
std::optional<history::OperationRecord>
build_uninstall_history_record(std::uint64_t operation_id, std::uint64_t started_at_ms,
                               std::uint64_t finished_at_ms,
                               const ApplicationUninstallBatchPlan& batch,
                               const std::vector<ApplicationUninstallResult>& results,
                               const std::vector<ApplicationUninstallCatalogEntry>& entries);

// Where the record goes; the process-wide history in the program.
using UninstallHistoryAppend = std::function<shared::CoreResult<void>(history::OperationRecord)>;

// Whether the batch's record was saved; every failure is a warning.
bool record_uninstall_history(std::uint64_t operation_id, std::uint64_t started_at_ms,
                              std::uint64_t finished_at_ms,
                              const ApplicationUninstallBatchPlan& batch,
                              const std::vector<ApplicationUninstallResult>& results,
                              const std::vector<ApplicationUninstallCatalogEntry>& entries,
                              const UninstallHistoryAppend& append);

// What preparation and execution reach beyond the plans: the platform's in
// the program.
struct UninstallBatchServices {
  // A catalog scan without progress and without component summaries.
  std::function<shared::CoreResult<ApplicationUninstallCatalog>(
      std::uint64_t operation_id, const shared::CancellationToken& token)>
      rescan;
  RegistrationQuery query;
  NativeUninstallExecutor executor;
  UninstallHistoryAppend append;
};
UninstallBatchServices platform_uninstall_batch_services();

// The batch and the inspections taken while planning, in the batch's plan order.
struct PlannedUninstallBatch {
  ApplicationUninstallBatchPlan batch;
  std::vector<ApplicationUninstallInspection> inspections;
};

Planned<PlannedUninstallBatch>
plan_uninstall_batch(const std::vector<ApplicationUninstallBatchSelection>& selections,
                     const ApplicationUninstallCatalog& catalog, const RegistrationQuery& query);
Planned<ApplicationUninstallBatchPreparation> build_prepared_uninstall_batch(
    std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, std::chrono::steady_clock::time_point start,
    const RegistrationQuery& query);

// Against the catalog the user saw (a copy of the command layer's cache).
shared::CoreResult<ApplicationUninstallBatchPreparation> prepare_uninstall_batch_from_catalog(
    const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog,
    const UninstallBatchServices& services = platform_uninstall_batch_services());
// Against a catalog scanned afresh under the preparation's own operation.
shared::CoreResult<ApplicationUninstallBatchPreparation> prepare_uninstall_batch(
    const std::vector<ApplicationUninstallBatchSelection>& selections,
    const UninstallBatchServices& services = platform_uninstall_batch_services());

shared::CoreResult<ApplicationUninstallBatchResult> execute_uninstall_batch(
    ApplicationUninstallBatchPlan batch, bool dry_run, UninstallExecutionProgressSink sink,
    const UninstallBatchServices& services = platform_uninstall_batch_services());

} // namespace quillvane_core::applications::uninstall
