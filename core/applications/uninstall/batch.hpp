#pragma once
// The run of a confirmed uninstall batch: the plan is verified, the catalog
// read again, every plan checked against it, and then either the preview is
// answered (dry run) or each application's own uninstaller runs, one after
// another. Progress goes out before and after every application; a real run
// leaves one history record.
//
// Threading: the run executes on the caller's thread; each uninstaller runs on
// a worker of its own (native_wait). The progress sink is called only from
// the run's thread, in order.
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall/native_wait.hpp"
#include "core/history/models.hpp"
#include "core/shared/error.hpp"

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

ApplicationUninstallApplicationStatus application_status(const ApplicationUninstallResult& result);
void record_application_progress(UninstallExecutionProgressTracker& tracker,
                                 const ApplicationUninstallResult& result);
void emit_application_uninstall_execution_progress(
    const UninstallExecutionProgressTracker& tracker, ApplicationUninstallExecutionStage stage,
    std::optional<std::string> current_application_id);

// One application's history details. Without its catalog entry (the
// application vanished before the run) the details come from the plan and
// the result alone.
ApplicationUninstallApplicationDetails
build_uninstall_application_details(const ApplicationUninstallPlan& plan,
                                    const ApplicationUninstallResult& result,
                                    const ApplicationUninstallCatalogEntry* entry);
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

} // namespace quillvane_core::applications::uninstall
