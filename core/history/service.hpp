#pragma once
// The history service: the only reader and writer of "history.json".
//
// Every call reads the file afresh under two locks held for the whole
// read-modify-write: one process-wide mutex, then an open-file-description
// lock (F_OFD_SETLKW) over "history.lock" in the runtime directory, so that
// another process's writes are always seen and never interleaved. Every change
// rewrites the whole document atomically: "history.json.tmp" is written and
// fsynced, renamed over "history.json", and the folder is fsynced; a path that
// is not a regular file is never replaced. A stored document that cannot be
// parsed, breaks the record rules or exceeds kHistoryDocumentByteCap is moved
// to the first free name of "history.invalid.json", "history.invalid.1.json",
// … (an earlier quarantined copy is never replaced) and the call goes on with
// an empty history; a document that cannot be read from the disk fails the
// call and stays where it is. A save or clear whose only failure is the fsync
// of the folder after the change succeeds with a warning line: the change is
// in place. "history.lock" lives in the private runtime folder and is never
// reached through a link.
//
// Threading: any thread; calls are ordered by the two locks. The mutex is
// marked poisoned when an exception escapes while it is held, and every later
// call of the process fails. The service never takes the operation lock.
#include "core/history/models.hpp"
#include "core/shared/error.hpp"
#include "core/shared/storage_paths.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace quillvane_core::history {

inline constexpr std::string_view kHistoryFileName = "history.json";
inline constexpr std::string_view kHistoryTempFileName = "history.json.tmp";
inline constexpr std::string_view kHistoryInvalidFileName = "history.invalid.json";
inline constexpr std::string_view kHistoryLockFileName = "history.lock";
inline constexpr std::uint32_t kHistoryDocumentVersion = 3;
inline constexpr std::uint32_t kOperationRecordVersion = 2;
inline constexpr std::size_t kHistoryRecordCap = 100;
// The largest "history.json" that is read; a larger one is set aside unread.
// 100 records at their detail caps stay far below it.
inline constexpr std::uint64_t kHistoryDocumentByteCap = 64ull * 1024 * 1024;
// Quarantined documents are numbered up to this many; beyond, a bad
// document stays in place and the call fails.
inline constexpr unsigned kHistoryQuarantineLimit = 1000;

// Test seams of the atomic write: called with the temporary file written and
// flushed, just before it is renamed over the document.
struct HistoryWriteHooks {
  std::function<void()> before_replace;
};

class OperationHistory {
public:
  // Over the process-wide storage paths.
  OperationHistory();
  explicit OperationHistory(const shared::StoragePathsCell& paths, HistoryWriteHooks hooks = {});

  // The stored records, newest first.
  shared::CoreResult<std::vector<OperationRecord>> list_history_records() const;
  // Inserts the record first and keeps the newest 100.
  shared::CoreResult<void> append_history_record(OperationRecord record) const;
  // Inserts a deep-cleanup step, or merges it into the stored record of the
  // same operation id (the newer step's parts replace the stored ones whole).
  shared::CoreResult<void> record_deep_cleanup_step(OperationRecord record) const;
  // Removes "history.json"; succeeds when there is none.
  shared::CoreResult<void> clear_history_document() const;

private:
  const shared::StoragePathsCell& paths_;
  HistoryWriteHooks hooks_;
};

// The same operations over the process-wide storage paths.
shared::CoreResult<std::vector<OperationRecord>> list_history_records();
shared::CoreResult<void> append_history_record(OperationRecord record);
shared::CoreResult<void> record_deep_cleanup_step(OperationRecord record);
shared::CoreResult<void> clear_history_document();

} // namespace quillvane_core::history
