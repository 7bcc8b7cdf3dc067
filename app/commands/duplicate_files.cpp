/*
 * Wires the three duplicate-file commands to the duplicate finder. A scan builds two event sinks
 * from the app handle, one for progress and one for early group batches. It runs the scan and then
 * publishes the scanned result with its identities, which later page and delete calls name by scan
 * id. Page reads and deletions pass their scan id and arguments straight to the finder; nothing is
 * kept here between calls.
 */
#include "app/commands/duplicate_files.hpp"

#include "app/command_frame.hpp"
#include "app/events.hpp"
#include "app/ipc/duplicate_records.hpp"
#include "app/ipc/permanent_delete_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "core/storage/duplicates/service.hpp"
#include "core/storage/duplicates/session.hpp"

namespace quillvane_lib::commands::duplicate_files {

namespace cf = command_frame;
namespace duplicates = quillvane_core::storage::duplicates;
using quillvane_core::shared::CoreError;
using quillvane_core::shared::CoreResult;
using quillvane_core::shared::OperationProgress;

namespace {

// Takes two app handles because each sink consumes one by move. A scan error passes through
// unchanged. A publishing failure is plain text, so it is wrapped as an operation failure.
CoreResult<duplicates::DuplicateFileScanResult> run_duplicate_scan(std::vector<std::string> roots,
                                                                   std::uint64_t minimum,
                                                                   AppHandle progress_app,
                                                                   AppHandle group_app) {
  auto progress = events::progress_sink<OperationProgress>(
      std::move(progress_app), std::string(events::kDuplicateFilesProgress),
      &ipc::write_operation_progress);
  auto groups = events::progress_sink<duplicates::DuplicateFileGroupBatch>(
      std::move(group_app), std::string(events::kDuplicateFilesGroups),
      &ipc::write_duplicate_file_group_batch);
  // The previous result is dropped only once this scan holds its operation, so
  // a scan refused as busy leaves the current result usable.
  auto scanned = duplicates::scan_duplicate_files(
      roots, minimum, std::move(progress), std::move(groups), &duplicates::clear_duplicate_session);
  // A refused or failed scan returns before publishing, so nothing is published for it.
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto published = duplicates::publish_duplicate_result(std::move(scanned->result),
                                                        std::move(scanned->identities));
  if (!published) return std::unexpected(CoreError::operation_failed(std::move(published.error())));
  return std::move(*published);
}

} // namespace

void find_duplicate_files(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::kApp, cf::path_list_arg("roots"), cf::arg<std::uint64_t>("minimumBytes")),
      [](AppHandle app, std::vector<std::string> roots, std::uint64_t minimum) {
        // Copied before the move so that the progress sink and the group sink each own a handle.
        AppHandle copy = app;
        return run_duplicate_scan(std::move(roots), minimum, std::move(app), std::move(copy));
      },
      &ipc::write_duplicate_file_scan_result);
}

void get_duplicate_file_groups(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::arg<std::uint64_t>("scanId"), cf::arg<std::uint64_t>("offset"),
               cf::arg<std::uint64_t>("limit")),
      [](std::uint64_t scan_id, std::uint64_t offset, std::uint64_t limit) {
        // The offset and limit are passed on as read, with no bounds check in this layer.
        return duplicates::read_duplicate_group_page(scan_id, offset, limit);
      },
      &ipc::write_duplicate_file_group_page);
}

void delete_duplicate_files_permanently(dispatcher::CommandCall call) {
  cf::run(
      std::move(call),
      cf::args(cf::arg<std::uint64_t>("scanId"),
               cf::arg_with("candidates", &ipc::read_permanent_delete_candidates)),
      [](std::uint64_t scan_id,
         std::vector<quillvane_core::filesystem::PermanentDeleteCandidate> candidates) {
        // The candidates are read by the permanent-delete reader and handed on with their scan id;
        // no check against the stored result happens in this layer.
        return duplicates::delete_duplicate_files(scan_id, std::move(candidates));
      },
      &ipc::write_permanent_delete_batch_result);
}

} // namespace quillvane_lib::commands::duplicate_files
