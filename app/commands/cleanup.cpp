/*
 * Both cleanup commands run the engine on the blocking pool with a progress sink built from the
 * app handle, and answer through the cleanup record writers.
 */
#include "app/commands/cleanup.hpp"

#include "app/command_frame.hpp"
#include "app/events.hpp"
#include "app/ipc/cleanup_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "core/cleanup/scan.hpp"
#include "core/cleanup/service.hpp"

namespace quillvane_lib::commands::cleanup {

namespace cf = command_frame;
namespace engine = quillvane_core::cleanup;
using quillvane_core::shared::OperationProgress;

void scan_cleanup_candidates(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::kApp, cf::optional_arg<bool>("deepProjectDiscovery")),
      [](AppHandle app, std::optional<bool> deep) {
        auto sink = events::progress_sink<OperationProgress>(
            std::move(app), std::string(events::kCleanupScanProgress),
            &ipc::write_operation_progress);
        // A missing or null deepProjectDiscovery becomes false, and the scan's first parameter is
        // given a value-initialized {}.
        return engine::run_cleanup_scan({}, deep.value_or(false), std::move(sink));
      },
      &ipc::write_cleanup_scan_result);
}

void execute_cleanup(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::kApp, cf::arg_with("request", &ipc::read_cleanup_request),
               cf::arg<std::string>("deepCleanupOperationId")),
      [](AppHandle app, engine::CleanupRequest request, std::string operation_id) {
        // Progress goes out as CleanupExecutionProgress records, not as the OperationProgress used
        // by the scan.
        auto emitter = events::progress_sink<engine::CleanupExecutionProgress>(
            std::move(app), std::string(events::kCleanupExecutionProgress),
            &ipc::write_cleanup_execution_progress);
        // The deep-cleanup operation id is handed to the engine together with the request; no
        // operation is begun in this command.
        return engine::run_cleanup_execution(std::move(request), std::move(operation_id),
                                             std::move(emitter));
      },
      &ipc::write_cleanup_execution_result);
}

} // namespace quillvane_lib::commands::cleanup
