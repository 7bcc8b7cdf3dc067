/*
 * Deletes chosen files of a stored large-file answer permanently. The request is first checked
 * against the session's stored result for the scan id, and each path becomes a deletion candidate
 * that carries the size, time and identity the scan recorded. Then, under a permanent-delete
 * operation guard, each candidate is deleted in turn and the index cache is told of each removal.
 * Afterwards the stored result is trimmed, and one history record and one log line summarise the
 * batch. A failure on one file is recorded and the batch goes on with the next.
 */
#include "core/storage/large_files/file_deletion.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/history/builders.hpp"
#include "core/history/service.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/session.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <chrono>
#include <limits>
#include <unordered_set>

namespace quillvane_core::storage::large_files {
namespace {

using quillvane_platform::support::saturating_add;

using quillvane_core::filesystem::PermanentDeleteCandidate;
using quillvane_platform::logging::LogLine;
using shared::CoreError;

// The log target keeps the name of the delete service of the large-file query.
const quillvane_platform::logging::Logger kLog("quillvane_core::storage::large_files::service");

// Subtraction that stops at zero, so a stored total smaller than what is being removed, such as 10
// - 15, gives 0 instead of wrapping around.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

} // namespace

shared::CoreResult<PermanentDeleteBatchResult>
delete_large_files(std::uint64_t scan_id, const std::vector<std::string>& paths,
                   const quillvane_core::filesystem::DeletionCheckHooks& hooks) {
  if (paths.empty()) {
    return std::unexpected(CoreError::operation_failed("at least one large file must be selected"));
  }
  // A set built from the list is smaller than the list exactly when some path repeats; three paths
  // with one repeat give a set of two.
  if (std::unordered_set<std::string>(paths.begin(), paths.end()).size() != paths.size()) {
    return std::unexpected(CoreError::operation_failed("a large file was selected more than once"));
  }
  std::vector<PermanentDeleteCandidate> candidates;
  std::optional<quillvane_core::filesystem::EntryNaming> unnamed;
  // Candidates are built from the stored entries under the session lock, so the bytes, times and
  // identities checked at deletion are the scan's own, not the caller's. The lookup stops at the
  // first path it cannot name and leaves that naming error in unnamed.
  auto mapped = edit_large_file_result(scan_id, [&](LargeFileScanResult& result) {
    const auto entries = quillvane_core::filesystem::named_entries(result.entries);
    for (const auto& path : paths) {
      const auto found = entries.find(path);
      if (!found) {
        unnamed = found.error();
        return;
      }
      const LargeFileEntry& entry = **found;
      candidates.push_back({entry.nativePath, entry.bytes, entry.modifiedAtMs, entry.modifiedTime,
                            entry.identity, std::nullopt});
    }
  });
  // An unknown scan id or an unavailable session ends the call here, before any operation has
  // begun.
  if (!mapped) return std::unexpected(CoreError::operation_failed(mapped.error()));
  if (unnamed) {
    return std::unexpected(CoreError::operation_failed(
        *unnamed == quillvane_core::filesystem::EntryNaming::Inexact
            ? std::string(quillvane_core::filesystem::kInexactEntryName)
            : std::string("a selected file is not part of the current scan")));
  }

  // The guard is taken only after every path has resolved, so a rejected request never starts a
  // permanent-delete operation.
  auto guard = shared::begin_operation(shared::OperationKind::PermanentDelete);
  if (!guard) return std::unexpected(guard.error());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t started_at_ms = quillvane_core::filesystem::now_ms();
  std::uint64_t expected_bytes = 0;
  std::vector<std::string> selected;
  std::string sample;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    expected_bytes = saturating_add(expected_bytes, candidates[i].expectedBytes);
    selected.push_back(candidates[i].path);
    // Only the first three paths go into the log sample, joined as "a", "b", "c".
    if (i < 3) {
      if (i > 0) sample += ", ";
      sample += "\"" + quillvane_platform::support::path_log_label(candidates[i].path) + "\"";
    }
  }

  PermanentDeleteBatchResult batch;
  for (const auto& candidate : candidates) {
    auto deleted = quillvane_core::filesystem::delete_requested_file_permanently(candidate, hooks);
    if (!deleted) {
      batch.failed.push_back({candidate.path, deleted.error().message});
      continue;
    }
    batch.removedPaths.push_back(candidate.path);
    batch.releasedBytes = saturating_add(batch.releasedBytes, deleted->releasedBytes);
    // The index is told of the canonical path that the deletion reports, with the bytes actually
    // released and a count of one file.
    index::apply_deletions_to_index(deleted->canonicalPath, deleted->releasedBytes, 1, false);
  }

  // The files are gone whatever happens to the stored result: a session that
  // can no longer be updated is logged, and the answer and the history record
  // still tell what was deleted.
  const std::unordered_set<std::string> removed(batch.removedPaths.begin(),
                                                batch.removedPaths.end());
  // Entries are matched on nativePath, the same field the candidates were built from, so exactly
  // the removed files drop out. Truncated is then recomputed from the new counts.
  auto updated = edit_large_file_result(scan_id, [&](LargeFileScanResult& result) {
    std::erase_if(result.entries,
                  [&](const LargeFileEntry& e) { return removed.contains(e.nativePath); });
    result.totalBytes = floored_sub(result.totalBytes, batch.releasedBytes);
    result.totalCount = floored_sub(result.totalCount, batch.removedPaths.size());
    result.returnedCount = result.entries.size();
    result.truncated = result.returnedCount < result.totalCount;
  });
  if (!updated) {
    kLog.warn(LogLine("large_file_session_update_failed")
                  .field("operation_id", guard->id())
                  .field("scan_id", scan_id)
                  .error_digest("error_digest", updated.error()));
  }

  // The history id joins the operation id with the current time in milliseconds.
  const std::string operation_id = "large-file-cleanup-" + std::to_string(guard->id()) + "-" +
                                   std::to_string(quillvane_core::filesystem::now_ms());
  auto record = history::build_file_cleanup_details(
      operation_id, history::FileCleanupKind::LargeFiles, started_at_ms,
      quillvane_core::filesystem::now_ms(), selected, expected_bytes, file_deletion_summary(batch));
  // A failed history save is only logged; the batch answer is still returned.
  if (auto appended = history::append_history_record(std::move(record)); !appended) {
    kLog.warn(LogLine("large_file_history_save_failed")
                  .field("operation_id", guard->id())
                  .error_digest("error_digest", appended.error().diagnostic));
  }
  kLog.info(LogLine("permanent_delete_batch_finished")
                .field("operation_id", guard->id())
                .field("scan_id", scan_id)
                .field("requested_count", candidates.size())
                .field("path_sample", "[" + sample + "]")
                .field("removed_count", batch.removedPaths.size())
                .field("failed_count", batch.failed.size())
                .field("released_bytes", batch.releasedBytes)
                .field("elapsed_ms", static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count())));
  shared::mark_operation_completed(*guard);
  return batch;
}

// Failed entries keep only their paths here; their messages stay in the batch answer.
history::FileDeletionSummary file_deletion_summary(const PermanentDeleteBatchResult& batch) {
  history::FileDeletionSummary summary;
  summary.removedPaths = batch.removedPaths;
  for (const auto& failure : batch.failed)
    summary.failedPaths.push_back(failure.path);
  summary.releasedBytes = batch.releasedBytes;
  return summary;
}

} // namespace quillvane_core::storage::large_files
