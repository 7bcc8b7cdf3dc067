/*
 * Runs a large-file query that sends progress events, then stores the answer so that later open
 * and delete calls can name it by scan id.
 */
#include "app/commands/large_files.hpp"

#include "app/command_frame.hpp"
#include "app/events.hpp"
#include "app/ipc/analysis_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "core/storage/large_files/large_file_query.hpp"
#include "core/storage/large_files/session.hpp"

namespace quillvane_lib::commands::large_files {

namespace cf = command_frame;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreResult;
using quillvane_core::shared::OperationProgress;
using quillvane_core::storage::large_files::LargeFileScanResult;

void find_large_files(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::kApp, cf::optional_path_arg("path"), cf::arg<std::uint64_t>("minimumBytes"),
               cf::arg<bool>("refresh")),
      [](AppHandle app, std::optional<std::string> path, std::uint64_t minimum,
         bool refresh) -> CoreResult<LargeFileScanResult> {
        auto sink = events::progress_sink<OperationProgress>(
            std::move(app), std::string(events::kLargeFilesProgress),
            &ipc::write_operation_progress);
        // An absent path and the refresh flag are handed to the query as read.
        auto found = quillvane_core::storage::query_large_files(std::move(path), minimum, refresh,
                                                                std::move(sink));
        if (!found) return std::unexpected(std::move(found.error()));
        // The store is reached only when the query succeeds.
        auto stored =
            quillvane_core::storage::large_files::store_large_file_result(std::move(*found));
        // A store failure is plain text, so it is wrapped as an operation failure.
        if (!stored) return std::unexpected(CoreError::operation_failed(std::move(stored.error())));
        return std::move(*stored);
      },
      &ipc::write_large_file_scan_result);
}

} // namespace quillvane_lib::commands::large_files
