/*
 * Binds permanent deletion to the stored analysis and large-file results. Analysis deletion reads
 * its own arguments, so it can build a path log label before queuing the blocking delete, and it
 * logs the core diagnostic on failure. Large-file deletion passes the scan id and the paths
 * straight to the large-file service.
 */
#include "app/commands/permanent_delete.hpp"

#include "app/command_frame.hpp"
#include "app/ipc/analysis_records.hpp"
#include "app/ipc/permanent_delete_records.hpp"
#include "core/storage/analysis/entry_deletion.hpp"
#include "core/storage/large_files/file_deletion.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_lib::commands::permanent_delete {

namespace cf = command_frame;
using quillvane_core::shared::CoreResult;
using quillvane_platform::logging::LogLine;

namespace {
const quillvane_platform::logging::Logger kLog("quillvane_lib::commands::permanent_delete");
}

void delete_analysis_entry_permanently(dispatcher::CommandCall call) {
  auto arguments = cf::read_arguments(
      call, cf::args(cf::arg<std::uint64_t>("scanId"), cf::path_arg("selectedPath")));
  if (!arguments) {
    cf::answer_argument_error(call, arguments.error());
    return;
  }
  auto [scan_id, selected_path] = std::move(*arguments);
  // The label is made here, before the work is queued, from the text as sent.
  std::string label = quillvane_platform::support::path_log_label(selected_path);
  // The operation label is fixed here rather than taken from call.name.
  cf::run_blocking(
      std::move(call), cf::operation_label("delete_analysis_entry_permanently"),
      std::make_tuple(std::move(selected_path), std::move(label), scan_id),
      [](std::string path, std::string label, std::uint64_t scan_id)
          -> CoreResult<quillvane_core::storage::analysis::AnalysisDeleteResult> {
        auto deleted =
            quillvane_core::storage::analysis::permanently_delete_analysis_entry(scan_id, path);
        // Only failures are logged here; the error is still returned so it can be mapped into the
        // command answer.
        if (!deleted) {
          kLog.warn(LogLine("analysis_permanent_delete_failed")
                        .field("path", label)
                        .field("error", deleted.error().diagnostic));
        }
        return deleted;
      },
      &ipc::write_analysis_delete_result);
}

void delete_files_permanently(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::arg<std::uint64_t>("scanId"), cf::path_list_arg("selectedPaths")),
      [](std::uint64_t scan_id, std::vector<std::string> paths) {
        // The paths are passed on as read, with no check in this layer.
        return quillvane_core::storage::large_files::delete_large_files(scan_id, paths);
      },
      &ipc::write_permanent_delete_batch_result);
}

} // namespace quillvane_lib::commands::permanent_delete
