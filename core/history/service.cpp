/*
 * Keeps the operation history as one JSON document in the data folder, guarded by a process-wide
 * mutex and an open-file-description write lock on a lock file in the runtime folder. Each public
 * call builds a HistoryFiles over the storage paths and hooks and runs its body inside
 * with_history_locks: load the document, change the list in memory, then save it atomically
 * through one fixed temporary name. A missing document reads as empty; an unparseable, oversized
 * or invalid one is moved to a quarantine name and also reads as empty. New or merged records go
 * to the front and the list is cut to the cap, so the list runs newest first. An exception inside
 * the locked frame poisons the mutex, and every later call in the process then fails.
 */
#include "core/history/service.hpp"

#include "core/history/builders.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/private_folder.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace quillvane_core::history {

namespace {
// Declared ahead because check_new_record, defined before it, calls it.
shared::CoreResult<void> validate_operation_record(const OperationRecord& record);

using quillvane_platform::support::saturating_add;

namespace fs = std::filesystem;
namespace atomic_file = quillvane_platform::support::atomic_file;
namespace private_folder = quillvane_platform::support::private_folder;
using quillvane_platform::io_error_text;
using quillvane_platform::logging::Level;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::UniqueFd;
using shared::CoreError;
using shared::CoreResult;

// Built on first use, so no logger is constructed unless a history call logs.
const quillvane_platform::logging::Logger& service_log() {
  static const quillvane_platform::logging::Logger kLog("quillvane_core::history::service");
  return kLog;
}

// The process-wide history mutex and its poisoned mark.
struct HistoryMutex {
  // Held for the whole of each load, change and save, so two threads never interleave their steps
  // on the document.
  std::mutex mutex;
  // Set when an exception escapes a locked history body and never cleared, so later calls refuse
  // to touch the files.
  std::atomic<bool> poisoned{false};
};

// Never destroyed, so a history call still running while the process exits
// cannot reach a destroyed mutex.
HistoryMutex& history_mutex() {
  static auto* const kInstance = new HistoryMutex;
  return *kInstance;
}

// Puts the system error's text after the context, as in "failed to clear cleanup history: "
// followed by the text for errno.
CoreError persistence(std::string_view context, int error_code) {
  return CoreError::persistence(fmt::format("{}{}", context, io_error_text(error_code)));
}

std::string not_regular_text(std::string_view name) {
  return fmt::format("\"{}\" is not a regular file", name);
}

// The reason of a failed save or replacement, naming `name` when a file in
// the way is not a regular file.
std::string failure_reason(const atomic_file::Failure& failure, std::string_view name) {
  // A file in the way that is not regular is reported by name; every other failure is reported by
  // its error code's text.
  return failure.not_regular ? not_regular_text(name) : io_error_text(failure.error);
}

// Number 0 gives the plain quarantine name; every other number is inserted before ".json", so 2
// gives "history.invalid.2.json".
std::string quarantine_file_name(unsigned number) {
  if (number == 0) return std::string(kHistoryInvalidFileName);
  return fmt::format("history.invalid.{}.json", number);
}

// rename() that fails with EEXIST instead of replacing an existing target;
// 0 or errno. File systems without RENAME_NOREPLACE get link() and unlink(),
// which refuse an existing target the same way.
int rename_without_replacing(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // EINVAL or ENOSYS means the flag or the call is not supported here, so only those fall back;
  // every other errno, EEXIST included, is returned unchanged.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link() refuses an existing target with EEXIST, which the quarantine loop treats as a taken
  // name.
  if (::link(source.c_str(), target.c_str()) != 0) return errno;
  if (::unlink(source.c_str()) != 0) return errno;
  return 0;
}

void warn_folder_sync_failed(int error) {
  const auto& log = service_log();
  // The line is built only when warnings are logged.
  if (log.enabled(Level::Warn)) {
    log.warn(LogLine("history_folder_sync_failed").field("error", io_error_text(error)));
  }
}

class HistoryFiles {
public:
  // Keeps references only; the cell and the hooks must outlive this object, which each
  // OperationHistory call builds as a local.
  HistoryFiles(const shared::StoragePathsCell& cell, const HistoryWriteHooks& hooks)
      : cell_(cell), hooks_(hooks) {}

  // The lock on "history.lock"; closing the descriptor ends it.
  CoreResult<UniqueFd> acquire_history_file_lock() const {
    // The paths are read on every call, so an error stored in the cell is passed on as it is.
    auto paths = cell_.get();
    if (!paths) return std::unexpected(paths.error());
    auto folder = private_folder::open_private_folder(paths->runtime);
    if (!folder) {
      return std::unexpected(CoreError::persistence(
          "failed to create the application runtime directory: " + folder.error()));
    }
    auto opened = private_folder::open_lock_file(folder->get(), std::string(kHistoryLockFileName));
    if (!opened) {
      return std::unexpected(
          CoreError::persistence("failed to open the history lock: " + opened.error()));
    }
    UniqueFd fd = std::move(*opened);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file and beyond
    int result;
    do {
      // F_OFD_SETLKW waits until the lock is granted. The lock belongs to this open file
      // description, so it also excludes other descriptors in this process and ends when the
      // descriptor closes. A wait cut short by a signal is retried.
      result = ::fcntl(fd.get(), F_OFD_SETLKW, &lock);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
      return std::unexpected(persistence("failed to acquire the history lock: ", errno));
    // The lock lasts while the caller keeps the returned descriptor alive.
    return fd;
  }

  CoreResult<fs::path> history_document_path() const {
    auto paths = cell_.get();
    if (!paths) return std::unexpected(paths.error());
    std::error_code ec;
    // Creating the folder succeeds when it already exists; it has to exist before a save or a
    // quarantine rename can place a file in it.
    fs::create_directories(paths->data, ec);
    if (ec)
      return std::unexpected(
          persistence("failed to create the application data directory: ", ec.value()));
    return paths->data / kHistoryFileName;
  }

  CoreResult<std::vector<OperationRecord>> load_history_document() const {
    auto path = history_document_path();
    if (!path) return std::unexpected(path.error());

    // Only a missing file means there is no history. Any other failure leaves
    // the file alone and fails the call, so an unreadable history is never
    // replaced by a new document.
    const auto& log = service_log();
    // Reads at most kHistoryDocumentByteCap bytes; anything larger comes back as TooLarge and is
    // never loaded into memory.
    auto bytes = atomic_file::read_document(*path, kHistoryDocumentByteCap);
    if (!bytes) {
      switch (bytes.error().kind) {
      // No document yet: the history is empty, and the file is created only by the next save.
      case atomic_file::ReadError::Missing: return std::vector<OperationRecord>{};
      case atomic_file::ReadError::NotRegular:
        return std::unexpected(CoreError::persistence("failed to read cleanup history: " +
                                                      not_regular_text(kHistoryFileName)));
      // A document far beyond what 100 capped records can hold (or a sparse
      // file claiming terabytes) is set aside unread: reading it could only
      // exhaust memory and poison the history for the rest of the process.
      case atomic_file::ReadError::TooLarge: return quarantine_oversized(log, *path);
      // Leaves the switch for the generic read failure below, which carries the system error.
      case atomic_file::ReadError::Io: break;
      }
      return std::unexpected(persistence("failed to read cleanup history: ", bytes.error().error));
    }

    // A failed parse quarantines the file and yields an empty list, so an append that follows
    // starts a fresh document holding only its new record.
    auto document = parse_history_document(*bytes);
    if (!document) {
      if (log.enabled(Level::Warn)) {
        log.warn(LogLine("history_quarantine")
                     .field("reason", "invalid_format")
                     .error_digest("error_digest", document.error()));
      }
      return quarantine_history_file(*path);
    }
    std::optional<CoreError> error;
    // The document version is checked before any record. Records are then checked in order, and
    // the first invalid one quarantines the whole document, valid records included.
    if (document->schemaVersion != kHistoryDocumentVersion) {
      error = CoreError::persistence(
          fmt::format("unsupported cleanup history schema version: {}", document->schemaVersion));
    } else {
      for (const auto& record : document->records) {
        if (auto valid = validate_operation_record(record); !valid) {
          error = valid.error();
          break;
        }
      }
    }
    if (!error) return std::move(document->records);
    if (log.enabled(Level::Warn)) {
      log.warn(LogLine("history_quarantine")
                   .field("reason", "unsupported_schema")
                   .error_digest("error_digest", error->diagnostic));
    }
    return quarantine_history_file(*path);
  }

  CoreResult<std::vector<OperationRecord>>
  quarantine_oversized(const quillvane_platform::logging::Logger& log, const fs::path& path) const {
    if (log.enabled(Level::Warn)) {
      log.warn(LogLine("history_quarantine")
                   .field("reason", "invalid_format")
                   .error_digest("error_digest", "cleanup history exceeds the size limit"));
    }
    return quarantine_history_file(path);
  }

  // Moves the document to the first free quarantine name: "history.invalid.json",
  // then "history.invalid.1.json", "history.invalid.2.json", … An earlier
  // quarantined document is never replaced, so its records stay recoverable.
  CoreResult<std::vector<OperationRecord>> quarantine_history_file(const fs::path& path) const {
    const fs::path folder = path.parent_path();
    // Tries names 0 through kHistoryQuarantineLimit inclusive, which is one more name than the
    // limit.
    for (unsigned number = 0; number <= kHistoryQuarantineLimit; ++number) {
      const fs::path target = folder / quarantine_file_name(number);
      const int error = rename_without_replacing(path, target);
      // That name already holds an earlier quarantined document, so the next number is tried.
      if (error == EEXIST) continue;
      if (error != 0) {
        return std::unexpected(CoreError::persistence(
            "failed to quarantine unsupported cleanup history: " + io_error_text(error)));
      }
      // Flushes the folder so the rename survives a crash; if the flush fails, the rename has
      // still happened, so it only logs a warning.
      if (const int synced = atomic_file::sync_folder(folder); synced != 0) {
        warn_folder_sync_failed(synced);
      }
      return std::vector<OperationRecord>{};
    }
    return std::unexpected(CoreError::persistence(
        "failed to quarantine unsupported cleanup history: every quarantine name is taken"));
  }

  CoreResult<void> save_history_document(std::vector<OperationRecord> records) const {
    // Serialises before resolving the path, so a serialisation failure never creates the data
    // folder.
    auto bytes =
        serialize_history_document(HistoryDocument{kHistoryDocumentVersion, std::move(records)});
    if (!bytes) {
      return std::unexpected(
          CoreError::persistence("failed to serialize cleanup history: " + bytes.error()));
    }
    auto path = history_document_path();
    if (!path) return std::unexpected(path.error());
    return write_history_atomically(*path, *bytes);
  }

  CoreResult<void> write_history_atomically(const fs::path& path, std::string_view bytes) const {
    // Saves are serialised by the history lock, so the temporary file keeps
    // its one fixed name.
    atomic_file::Options options;
    options.temp_name = std::string(kHistoryTempFileName);
    // The caller's hook runs just before the temporary file replaces the document.
    options.before_replace = hooks_.before_replace;
    auto written = atomic_file::write_file_atomically(path, bytes, options);
    if (written) return {};
    const atomic_file::Failure& failure = written.error();
    switch (failure.stage) {
    case atomic_file::Stage::Create:
      return std::unexpected(
          CoreError::persistence("failed to create cleanup history temporary file: " +
                                 failure_reason(failure, kHistoryTempFileName)));
    case atomic_file::Stage::Write:
    case atomic_file::Stage::Flush:
      return std::unexpected(
          persistence("failed to write cleanup history temporary file: ", failure.error));
    // A failed replacement falls through to the message below, which names the document rather
    // than the temporary file.
    case atomic_file::Stage::Replace: break;
    case atomic_file::Stage::SyncFolder:
      // The document is in place and readable; only its survival of a
      // crash right now is uncertain. That is no failed save.
      warn_folder_sync_failed(failure.error);
      return {};
    }
    return std::unexpected(CoreError::persistence("failed to save cleanup history: " +
                                                  failure_reason(failure, kHistoryFileName)));
  }

  CoreResult<void> clear() const {
    auto path = history_document_path();
    if (!path) return std::unexpected(path.error());
    struct stat info {};
    // lstat inspects a symbolic link itself rather than its target. A missing document means the
    // history is already clear.
    if (::lstat(path->c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(persistence("failed to clear cleanup history: ", errno));
    }
    // A document that vanishes between the lstat and the unlink still counts as cleared.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(persistence("failed to clear cleanup history: ", errno));
    }
    // The document is gone; a failed flush of its folder is no failed clear.
    if (const int error = atomic_file::sync_folder(path->parent_path()); error != 0) {
      warn_folder_sync_failed(error);
    }
    return {};
  }

private:
  // Neither reference is owned; both point into the OperationHistory that built this object.
  const shared::StoragePathsCell& cell_;
  const HistoryWriteHooks& hooks_;
};

// The common frame: the mutex (failing when poisoned), then the file lock,
// then the body; both released on every path, the file lock first.
template <class Body>
auto with_history_locks(const HistoryFiles& files, Body&& body) -> decltype(body()) {
  HistoryMutex& m = history_mutex();
  // The mutex is taken before the file lock, and every history call takes them in this same order.
  std::unique_lock guard(m.mutex);
  if (m.poisoned.load()) {
    return std::unexpected(CoreError::persistence("cleanup history lock is poisoned"));
  }
  try {
    // lock lives only inside the try block, so the file lock is released before the mutex, even
    // when body throws.
    auto lock = files.acquire_history_file_lock();
    if (!lock) return std::unexpected(lock.error());
    return body();
  } catch (const std::exception& ex) {
    // An exception from the lock or the body leaves the in-memory state of the operation unknown,
    // so the mutex is marked and each later call stops at the poison check.
    m.poisoned.store(true);
    return std::unexpected(
        CoreError::persistence(fmt::format("cleanup history operation failed: {}", ex.what())));
  } catch (...) {
    m.poisoned.store(true);
    return std::unexpected(CoreError::persistence("cleanup history operation failed"));
  }
}

CoreResult<void> check_new_record(const OperationRecord& record) {
  // Checked here with its own message, so a bad new record reads differently from a bad stored one
  // that validate_operation_record reports.
  if (record.schemaVersion != kOperationRecordVersion) {
    return std::unexpected(
        CoreError::persistence("new history records must use the current operation schema"));
  }
  return validate_operation_record(record);
}

void keep_newest(std::vector<OperationRecord>& records) {
  // Records are inserted at the front, so this keeps the newest. With kHistoryRecordCap + 1
  // records, only the last (oldest) one is dropped.
  if (records.size() > kHistoryRecordCap) records.resize(kHistoryRecordCap);
}

// The checks that every new and every stored record must pass.
CoreResult<void> validate_operation_record(const OperationRecord& record) {
  if (record.schemaVersion != kOperationRecordVersion) {
    return std::unexpected(
        CoreError::persistence("cleanup history contains an unsupported operation record"));
  }
  // The details' alternative index must equal the stored category, so, for example, a
  // duplicate-cleanup payload under largeFileCleanup fails.
  if (record.details.type() != record.category) {
    return std::unexpected(
        CoreError::persistence("cleanup history contains inconsistent operation metadata"));
  }
  // An estimated release must leave releasedBytes empty.
  if (record.releasedBytesIsEstimate && record.releasedBytes.has_value()) {
    return std::unexpected(
        CoreError::persistence("estimated history records must not claim measured released bytes"));
  }
  if (const auto* files = record.details.file_cleanup_details()) {
    if (files->items.size() > kFileDetailItemCap) {
      return std::unexpected(
          CoreError::persistence("file cleanup history exceeds the detail item limit"));
    }
    // Listed items plus omitted items must equal selectedItemCount, so 3 items with 2 omitted need
    // selectedItemCount 5. The saturating add stops a huge omitted count from wrapping around to a
    // small sum.
    if (saturating_add(files->items.size(), files->omittedItemCount) != record.selectedItemCount) {
      return std::unexpected(
          CoreError::persistence("file cleanup history item counts are inconsistent"));
    }
  }
  if (const auto* uninstall = record.details.application_uninstall_details()) {
    const auto& apps = uninstall->applications;
    // The views point into apps, which stays alive and unchanged for the whole check.
    std::unordered_set<std::string_view> ids;
    bool distinct = true;
    for (const auto& app : apps)
      distinct = ids.insert(app.applicationId).second && distinct;
    // A batch must be non-empty, hold exactly selectedItemCount applications and repeat no
    // applicationId.
    if (apps.empty() || apps.size() != record.selectedItemCount || !distinct) {
      return std::unexpected(
          CoreError::persistence("application uninstall history batch is inconsistent"));
    }
  }
  return {};
}

// Merges two steps of one deep cleanup (stored first); totals are recomputed.
CoreResult<OperationRecord> merge_deep_cleanup_records(const OperationRecord& stored,
                                                       OperationRecord step) {
  const auto* old_details = stored.details.deep_cleanup_details();
  const auto* new_details = step.details.deep_cleanup_details();
  if (old_details == nullptr || new_details == nullptr) {
    return std::unexpected(
        CoreError::persistence("deep-cleanup history merge received incompatible details"));
  }
  if (stored.dryRun != step.dryRun) {
    return std::unexpected(
        CoreError::persistence("deep-cleanup history steps disagree on dry-run mode"));
  }
  DeepCleanupOperationDetails merged;
  // Each half comes from the newer step when that step has it; otherwise the stored record's half
  // is kept.
  merged.cleanup = new_details->cleanup ? new_details->cleanup : old_details->cleanup;
  merged.applicationLeftovers = new_details->applicationLeftovers
                                    ? new_details->applicationLeftovers
                                    : old_details->applicationLeftovers;
  // The span covers both steps, so a stored run of 100–200 ms and a step of 150–300 ms give
  // 100–300 ms. build_deep_cleanup_record derives the totals from the merged details.
  return build_deep_cleanup_record(
      std::move(step.operationId), std::min(stored.startedAtMs, step.startedAtMs),
      std::max(stored.finishedAtMs, step.finishedAtMs), step.dryRun, std::move(merged));
}
} // namespace

// Uses the process-wide storage paths and default write hooks.
OperationHistory::OperationHistory() : OperationHistory(shared::process_storage_paths()) {}

OperationHistory::OperationHistory(const shared::StoragePathsCell& paths, HistoryWriteHooks hooks)
    : paths_(paths), hooks_(std::move(hooks)) {}

CoreResult<std::vector<OperationRecord>> OperationHistory::list_history_records() const {
  const HistoryFiles files(paths_, hooks_);
  // Listing can quarantine an invalid document, so even a read may move a file.
  return with_history_locks(files, [&] { return files.load_history_document(); });
}

CoreResult<void> OperationHistory::append_history_record(OperationRecord record) const {
  // An invalid record is refused before any lock or file is touched.
  if (auto valid = check_new_record(record); !valid) return valid;
  const HistoryFiles files(paths_, hooks_);
  return with_history_locks(files, [&]() -> CoreResult<void> {
    auto records = files.load_history_document();
    if (!records) return std::unexpected(records.error());
    // Newest first; keep_newest then drops any record beyond the cap from the end.
    records->insert(records->begin(), std::move(record));
    keep_newest(*records);
    return files.save_history_document(std::move(*records));
  });
}

CoreResult<void> OperationHistory::record_deep_cleanup_step(OperationRecord record) const {
  if (auto valid = check_new_record(record); !valid) return valid;
  // Only deep cleanups have merge rules; any other category is refused before the document is
  // read.
  if (record.category != OperationCategory::DeepCleanup) {
    return std::unexpected(CoreError::persistence("only deep-cleanup records can be merged"));
  }
  const HistoryFiles files(paths_, hooks_);
  return with_history_locks(files, [&]() -> CoreResult<void> {
    auto records = files.load_history_document();
    if (!records) return std::unexpected(records.error());
    // The first record with the same operation id is the earlier step of this cleanup.
    auto found = std::find_if(records->begin(), records->end(), [&](const OperationRecord& r) {
      return r.operationId == record.operationId;
    });
    if (found != records->end()) {
      auto merged = merge_deep_cleanup_records(*found, std::move(record));
      if (!merged) return std::unexpected(merged.error());
      // The merged record has already been built from *found, so erasing the stored record first
      // is safe. The merged record then goes to the front, so a step of a record at index 5 moves
      // it to index 0.
      records->erase(found);
      records->insert(records->begin(), std::move(*merged));
    } else {
      // No earlier step is stored, so this step starts a new record.
      records->insert(records->begin(), std::move(record));
    }
    keep_newest(*records);
    return files.save_history_document(std::move(*records));
  });
}

CoreResult<void> OperationHistory::clear_history_document() const {
  const HistoryFiles files(paths_, hooks_);
  return with_history_locks(files, [&] { return files.clear(); });
}

// Each free function builds a default OperationHistory for that one call only.
CoreResult<std::vector<OperationRecord>> list_history_records() {
  return OperationHistory().list_history_records();
}
CoreResult<void> append_history_record(OperationRecord record) {
  return OperationHistory().append_history_record(std::move(record));
}
CoreResult<void> record_deep_cleanup_step(OperationRecord record) {
  return OperationHistory().record_deep_cleanup_step(std::move(record));
}
CoreResult<void> clear_history_document() {
  return OperationHistory().clear_history_document();
}

} // namespace quillvane_core::history
