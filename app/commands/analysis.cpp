/*
 * analyze_path reads an optional path and a refresh flag. On the blocking pool it scans the root
 * with progress events and stores the scan, then answers the stored result as the disk analysis.
 */
#include "app/commands/analysis.hpp"

#include "app/command_frame.hpp"
#include "app/events.hpp"
#include "app/ipc/analysis_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "core/storage/analysis/analysis_scan.hpp"
#include "core/storage/analysis/session.hpp"

namespace quillvane_lib::commands::analysis {

namespace cf = command_frame;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreResult;
using quillvane_core::shared::OperationProgress;
using quillvane_core::storage::analysis::AnalysisScanResult;

void analyze_path(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(cf::kApp, cf::optional_path_arg("path"), cf::arg<bool>("refresh")),
      [](AppHandle app, std::optional<std::string> path,
         bool refresh) -> CoreResult<AnalysisScanResult> {
        // The sink is built inside the body, so progress is emitted under kAnalysisProgress from
        // the blocking job itself.
        auto sink = events::progress_sink<OperationProgress>(
            std::move(app), std::string(events::kAnalysisProgress), &ipc::write_operation_progress);
        auto scanned =
            quillvane_core::storage::scan_analysis_root(std::move(path), refresh, std::move(sink));
        if (!scanned) return std::unexpected(std::move(scanned.error()));
        auto stored = quillvane_core::storage::analysis::store_analysis_result(std::move(*scanned));
        // Storing fails with plain text, which is wrapped as an operation failure so that the body
        // stays a CoreResult.
        if (!stored) return std::unexpected(CoreError::operation_failed(std::move(stored.error())));
        return std::move(*stored);
      },
      &ipc::write_disk_analysis);
}

} // namespace quillvane_lib::commands::analysis
