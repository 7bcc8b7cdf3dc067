/*
 * Permanently deletes one entry of a stored analysis answer, then brings the index cache and the
 * session in line with it. The entry is looked up in the session before the operation begins, and
 * the deletion checks run with the caller's hooks. Only a successful deletion updates the index
 * and the session; a partial failure clears the whole index cache instead.
 */
#include "core/storage/analysis/entry_deletion.hpp"

#include "core/shared/operation.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/index/cache.hpp"
#include "platform/support/logging.hpp"

#include <chrono>

namespace quillvane_core::storage::analysis {
namespace {

using quillvane_platform::logging::LogLine;
using shared::CoreError;

// The log target keeps the name of the delete service of the analysis.
const quillvane_platform::logging::Logger kLog("quillvane_core::storage::analysis::service");

} // namespace

shared::CoreResult<AnalysisDeleteResult>
permanently_delete_analysis_entry(std::uint64_t scan_id, const std::string& path,
                                  const quillvane_core::filesystem::DeletionCheckHooks& hooks) {
  // A stale scan id or an unknown path fails here, before any permanent_delete operation begins.
  auto selection = find_analysis_selection(scan_id, path);
  if (!selection) return std::unexpected(CoreError::operation_failed(selection.error()));
  auto guard = shared::begin_operation(shared::OperationKind::PermanentDelete);
  if (!guard) return std::unexpected(guard.error());
  const auto started = std::chrono::steady_clock::now();

  // The request carries the root, sizes and identity recorded at scan time, not values measured
  // now.
  quillvane_core::filesystem::AnalysisEntryDeletionRequest request{
      selection->root,      selection->path,        selection->bytes,
      selection->fileCount, selection->isDirectory, selection->identity};
  auto deleted = quillvane_core::filesystem::validate_analysis_entry_for_deletion(request, hooks);
  if (!deleted) {
    const auto& failure = deleted.error();
    // After a partial deletion the cached sizes no longer match the disk, so the whole index cache
    // is reset. A failed reset is only logged, and the deletion error is still returned with its
    // reason.
    if (failure.partial && !index::reset_index_cache()) {
      kLog.error(LogLine("analysis_partial_delete_cache_clear_failed")
                     .field("operation_id", guard->id())
                     .field("scan_id", scan_id)
                     .error_digest("error_digest", index::kIndexCacheUnavailable));
    }
    kLog.warn(LogLine("analysis_permanent_delete_failed")
                  .field("operation_id", guard->id())
                  .field("scan_id", scan_id)
                  .field("partial", failure.partial)
                  .field("released_bytes", failure.releasedBytes)
                  .error_digest("error_digest", failure.message));
    return std::unexpected(
        CoreError{shared::CoreErrorCode::OperationFailed, failure.message, failure.reason});
  }

  // The index is reduced by the scan-time bytes and file count of the selection.
  index::apply_deletions_to_index(deleted->canonicalPath, selection->bytes, selection->fileCount,
                                  selection->isDirectory);
  // The item is gone either way: a session that can no longer be updated must
  // not turn the deletion into a reported failure.
  if (auto applied = apply_deletion_to_session(scan_id, selection->path, selection->bytes);
      !applied) {
    kLog.warn(LogLine("analysis_session_update_failed")
                  .field("operation_id", guard->id())
                  .field("scan_id", scan_id)
                  .error_digest("error_digest", applied.error()));
  }
  kLog.info(LogLine("analysis_permanent_delete_finished")
                .field("operation_id", guard->id())
                .field("scan_id", scan_id)
                .path("path", deleted->canonicalPath)
                .field("entry_kind", selection->isDirectory ? "directory" : "file")
                .field("released_bytes", selection->bytes)
                .field("file_count", selection->fileCount)
                .field("elapsed_ms", static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count())));
  shared::mark_operation_completed(*guard);
  // The result echoes the selection's path and scan-time sizes.
  return AnalysisDeleteResult{selection->path, selection->bytes, selection->fileCount};
}

} // namespace quillvane_core::storage::analysis
