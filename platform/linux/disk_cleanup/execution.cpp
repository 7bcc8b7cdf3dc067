/*
 * Runs one cleanup target and reports what was expected, released, affected and failed. After
 * clearing the scan cache, it dispatches either to emptying the trash, to deleting listed log
 * files, or to running a registered volume-cache handler. Each path measures before the removal,
 * removes, and measures again, and the status comes from the measurements and counts. Log deletion
 * holds one folder descriptor at a time and re-checks each file relative to it before unlinking.
 */
#include "platform/linux/disk_cleanup/execution.hpp"

#include "platform/linux/disk_cleanup/handlers.hpp"
#include "platform/linux/disk_cleanup/recycle_bin.hpp"
#include "platform/linux/disk_cleanup/scan.hpp"
#include "platform/linux/disk_cleanup/support.hpp"
#include "platform/linux/disk_cleanup/system_logs.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::linux_host::disk_cleanup {

using contracts::WindowsDiskCleanupExecution;
using contracts::WindowsDiskCleanupKind;
using contracts::WindowsDiskCleanupStatus;
using logging::Level;
using logging::LogLine;
using support::saturating_add;
namespace fs = std::filesystem;

namespace {

// Saturates at zero. For example, minus(5, 8) is 0, so a trash that grew during the purge reports
// nothing released instead of a wrapped value.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

WindowsDiskCleanupExecution outcome(WindowsDiskCleanupKind kind, WindowsDiskCleanupStatus status,
                                    std::uint64_t expected = 0, std::uint64_t released = 0,
                                    std::uint64_t affected = 0, std::uint64_t failed = 0) {
  return WindowsDiskCleanupExecution{expected, released, affected, failed, kind, status};
}

void log_finished(std::string_view event, const WindowsDiskCleanupExecution& result) {
  if (!log().enabled(Level::Info)) return;
  log().info(LogLine(event)
                 .field("status", contracts::disk_cleanup_status_word(result.status))
                 .field("expected_bytes", result.expected_bytes)
                 .field("released_bytes", result.released_bytes)
                 .field("affected_item_count", result.affected_item_count)
                 .field("failed_item_count", result.failed_item_count));
}

void warn_digest(std::string_view event, std::string_view text) {
  if (log().enabled(Level::Warn)) log().warn(LogLine(event).error_digest("error_digest", text));
}

// A failed preflight reports Failed with one failed item. Cancellation is checked only before the
// purge, and a cancelled run reports the preflight size as expected. An already empty trash
// completes with zeros and is never purged.
WindowsDiskCleanupExecution empty_trash(const contracts::DiskCleanupProbe& probe,
                                        const contracts::TrashItemRemover& remove) {
  constexpr auto kKind = WindowsDiskCleanupKind::RecycleBin;
  auto before = query_recycle_bin();
  if (!before) {
    warn_digest("windows_recycle_bin_preflight_failed", before.error());
    return outcome(kKind, WindowsDiskCleanupStatus::Failed, 0, 0, 0, 1);
  }
  const auto size = static_cast<std::uint64_t>(before->bytes);
  const auto items = static_cast<std::uint64_t>(before->items);
  if (contracts::probe_cancelled(probe))
    return outcome(kKind, WindowsDiskCleanupStatus::Cancelled, size);
  if (size == 0 && items == 0) return outcome(kKind, WindowsDiskCleanupStatus::Completed);
  const auto purge_error = empty_recycle_bin(remove);
  // The trash is measured again even when the purge failed, because a purge can release part of
  // the trash before it fails.
  auto after = query_recycle_bin();
  if (!after) {
    if (log().enabled(Level::Warn)) {
      log().warn(LogLine("windows_recycle_bin_verification_failed")
                     .field("purge_succeeded", !purge_error.has_value())
                     .error_digest("error_digest", after.error()));
    }
    return outcome(kKind, WindowsDiskCleanupStatus::VerificationFailed, size, 0, 0, 1);
  }
  const auto size_after = static_cast<std::uint64_t>(after->bytes);
  const auto items_after = static_cast<std::uint64_t>(after->items);
  auto result = outcome(kKind, WindowsDiskCleanupStatus::Completed, size, minus(size, size_after),
                        minus(items, items_after), 0);
  // Worked case: 100 bytes and 4 items before, 40 bytes and 1 item after. That gives released 60,
  // affected 3, failed max(1, 1) = 1, and status Partial. If no bytes went and no items went, the
  // status is Failed.
  if (purge_error || size_after != 0 || items_after != 0) {
    // At least one failure is counted, so a purge error with an empty trash afterwards still shows
    // as failed.
    result.failed_item_count = std::max<std::uint64_t>(items_after, 1);
    if (size > size_after) {
      result.status = WindowsDiskCleanupStatus::Partial;
    } else {
      result.status = items <= items_after ? WindowsDiskCleanupStatus::Failed
                                           : WindowsDiskCleanupStatus::Partial;
    }
  }
  if (purge_error) warn_digest("windows_recycle_bin_empty_failed", *purge_error);
  log_finished("windows_recycle_bin_cleanup_finished", result);
  return result;
}

enum class LogDeletion { Deleted, Vanished, Failed };

// The folder of the log files being deleted, held open while its files go
// (they were collected folder by folder): opened once without following a
// link, checked against the identity the collection listed it with, and
// re-checked with one fstat for each further file.
struct HeldLogFolder {
  fs::path path;
  support::UniqueFd fd;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

bool same_folder(int fd, std::uint64_t device, std::uint64_t inode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// Holds the file's folder; Vanished or Failed when it cannot.
std::optional<LogDeletion> hold_log_folder(HeldLogFolder& held, const SystemLogFile& file) {
  const fs::path folder = file.path.parent_path();
  // Both fields zero means the collection recorded no folder identity, so only the path is
  // matched.
  const bool known = file.folder_device != 0 || file.folder_inode != 0;
  // The held descriptor is reused for files of the same folder, but one fstat per file confirms
  // that the folder it points at still has the held identity.
  if (held.fd && held.path == folder &&
      (!known || (held.device == file.folder_device && held.inode == file.folder_inode))) {
    if (same_folder(held.fd.get(), held.device, held.inode)) return std::nullopt;
    // The descriptor is dropped so the next file reopens its folder instead of trusting this one.
    held.fd.reset();
    return LogDeletion::Failed;
  }
  held.fd.reset();
  // O_PATH gives a handle used only as the base for *at calls, and O_NOFOLLOW refuses a folder
  // path that ends in a symlink.
  support::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that is gone counts as Vanished, which is neither deleted nor failed.
  if (!fd) return errno == ENOENT ? LogDeletion::Vanished : LogDeletion::Failed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LogDeletion::Failed;
  if (known && !same_folder(fd.get(), file.folder_device, file.folder_inode))
    return LogDeletion::Failed;
  // The identity stored here is the one the later same_folder re-checks compare against.
  held = HeldLogFolder{folder, std::move(fd), static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
  return std::nullopt;
}

// Removes one listed log file after checking it afresh, relative to its held
// folder: still a removable log file (not a link, old enough, writable) of the
// size it was listed with.
LogDeletion delete_log_file(HeldLogFolder& held, const SystemLogFile& file) {
  if (auto refused = hold_log_folder(held, file)) return *refused;
  // Status and unlink both go through the held descriptor with the bare name, so they act on the
  // file inside the verified folder and not on whatever the full path resolves to now.
  const std::string name = file.path.filename().native();
  auto status = read_log_file_status_at(held.fd.get(), name.c_str());
  if (!status) return status.error() == ENOENT ? LogDeletion::Vanished : LogDeletion::Failed;
  if (status->link) return LogDeletion::Failed;
  if (!is_removable_system_log(file.path, *status, std::chrono::system_clock::now()))
    return LogDeletion::Failed;
  // A file whose size changed since it was listed is left in place and counted as failed.
  if (status->size != file.bytes) return LogDeletion::Failed;
  if (::unlinkat(held.fd.get(), name.c_str(), 0) != 0)
    return errno == ENOENT ? LogDeletion::Vanished : LogDeletion::Failed;
  return LogDeletion::Deleted;
}

WindowsDiskCleanupExecution delete_system_logs(const contracts::DiskCleanupProbe& probe) {
  constexpr auto kKind = WindowsDiskCleanupKind::SystemLogs;
  auto collected = collect_system_log_files(probe);
  if (const auto* error = std::get_if<std::string>(&collected)) {
    warn_digest("windows_system_log_preflight_failed", *error);
    return outcome(kKind, WindowsDiskCleanupStatus::Failed, 0, 0, 0, 1);
  }
  if (std::holds_alternative<SystemLogCancelled>(collected))
    return outcome(kKind, WindowsDiskCleanupStatus::Cancelled);
  const auto& files = std::get<SystemLogScan>(collected).files;
  std::uint64_t expected = 0, deleted = 0, failed = 0;
  // The expected total covers every listed file and is summed before any deletion.
  for (const auto& file : files)
    expected = saturating_add(expected, file.bytes);
  bool interrupted = false;
  HeldLogFolder held;
  for (const auto& file : files) {
    // Checked before each file. Files after the cancel point stay untouched and the status becomes
    // Cancelled.
    if (contracts::probe_cancelled(probe)) {
      interrupted = true;
      break;
    }
    switch (delete_log_file(held, file)) {
    case LogDeletion::Deleted: deleted = saturating_add(deleted, 1); break;
    case LogDeletion::Failed: failed = saturating_add(failed, 1); break;
    case LogDeletion::Vanished: break;
    }
  }
  std::uint64_t released = 0;
  // The rescan uses a probe that never cancels, so verification always runs to the end. Released
  // is expected minus what is still listed; for example, 300 expected and 50 left gives 250.
  auto verified = collect_system_log_files(contracts::never_cancelled_probe());
  if (const auto* scan = std::get_if<SystemLogScan>(&verified)) {
    std::uint64_t left = 0;
    for (const auto& file : scan->files)
      left = saturating_add(left, file.bytes);
    released = minus(expected, left);
  } else {
    // A failed rescan adds one failure and leaves released at 0.
    failed = saturating_add(failed, 1);
  }
  // Cancellation wins over every count. Vanished files raise neither count, so a run where every
  // file vanished reports Completed.
  const auto status = interrupted    ? WindowsDiskCleanupStatus::Cancelled
                      : failed == 0  ? WindowsDiskCleanupStatus::Completed
                      : deleted == 0 ? WindowsDiskCleanupStatus::Failed
                                     : WindowsDiskCleanupStatus::Partial;
  auto result = outcome(kKind, status, expected, released, deleted, failed);
  log_finished("windows_system_log_cleanup_finished", result);
  return result;
}

struct HandlerSums {
  std::uint64_t expected = 0, released = 0, affected = 0, failed = 0;
};

enum class HandlerRun { Next, Cancelled };

// A handler that reports zero bytes is skipped without a purge. The expected bytes are added
// before the purge result is checked, so a failed purge still shows what was expected.
HandlerRun purge_handler(DiskCleanupHandler& handler, WindowsDiskCleanupKind kind,
                         HandlerSums& sums) {
  const auto fail = [&](std::string_view stage, std::string_view text) {
    log_disk_cleanup_handler_failure(kind, stage, text);
    sums.failed = saturating_add(sums.failed, 1);
  };
  auto before = measure_disk_cleanup_handler(handler);
  if (std::holds_alternative<HandlerAborted>(before)) return HandlerRun::Cancelled;
  if (const auto* error = std::get_if<std::string>(&before)) {
    fail("preflight", *error);
    return HandlerRun::Next;
  }
  const auto bytes = std::get<HandlerMeasured>(before).bytes;
  if (bytes == 0) return HandlerRun::Next;
  const HResult purged = handler.cache->purge(bytes, handler.callback);
  sums.expected = saturating_add(sums.expected, bytes);
  // An abort ends the whole run; the caller reports Cancelled with the sums gathered so far.
  if (purged == kAbort) return HandlerRun::Cancelled;
  if (purged != kOk) {
    fail("purge", "cleanup handler execution failed: " + hresult_text(purged));
    return HandlerRun::Next;
  }
  auto after = measure_disk_cleanup_handler(handler);
  if (std::holds_alternative<HandlerAborted>(after)) return HandlerRun::Cancelled;
  if (const auto* error = std::get_if<std::string>(&after)) {
    fail("verify", *error);
    return HandlerRun::Next;
  }
  const auto left = std::get<HandlerMeasured>(after).bytes;
  // For example, 500 bytes before and 120 after gives released 380 and affected 1. No drop at all
  // counts one failure with the reason no_release.
  if (left < bytes) {
    sums.released = saturating_add(sums.released, bytes - left);
    sums.affected = saturating_add(sums.affected, 1);
  } else {
    if (log().enabled(Level::Warn)) {
      log().warn(LogLine("windows_disk_cleanup_verification_failed")
                     .field("kind", contracts::disk_cleanup_kind_word(kind))
                     .field("reason", "no_release"));
    }
    sums.failed = saturating_add(sums.failed, 1);
  }
  return HandlerRun::Next;
}

WindowsDiskCleanupExecution run_handlers(WindowsDiskCleanupKind kind,
                                         const contracts::DiskCleanupProbe& probe) {
  auto caches = open_volume_caches_key();
  // A registry or volume that cannot be read fails the target with one failed item and runs no
  // handler.
  if (!caches) return outcome(kind, WindowsDiskCleanupStatus::Failed, 0, 0, 0, 1);
  auto volume = disk_cleanup_volume();
  if (!volume) return outcome(kind, WindowsDiskCleanupStatus::Failed, 0, 0, 0, 1);
  HandlerSums sums;
  const auto cancelled = [&] {
    return outcome(kind, WindowsDiskCleanupStatus::Cancelled, sums.expected, sums.released,
                   sums.affected, sums.failed);
  };
  // A prefix without the volume-cache key has no handler installed.
  if (*caches) {
    // This function is called only for the four handler kinds, and each of them has a subkey name,
    // so the optional holds a value here.
    const auto name = *handler_subkey_name(kind);
    if (contracts::probe_cancelled(probe)) return cancelled();
    // A missing subkey means the handler is not installed; nothing runs and the result is
    // Completed with zeros.
    if (auto key = (*caches)->open_subkey(name)) {
      auto handler = create_disk_cleanup_handler(*key, name, *volume, probe);
      if (!handler) {
        log_disk_cleanup_handler_failure(kind, "initialize", handler.error());
        sums.failed = saturating_add(sums.failed, 1);
      } else {
        const auto run = purge_handler(*handler, kind, sums);
        // The handler is released before the cancellation is returned, so it is deactivated on
        // every path out.
        release_disk_cleanup_handler(*handler);
        if (run == HandlerRun::Cancelled) return cancelled();
      }
    }
  }
  invalidate_disk_cleanup_scan_cache();
  const auto status = sums.failed == 0     ? WindowsDiskCleanupStatus::Completed
                      : sums.affected == 0 ? WindowsDiskCleanupStatus::Failed
                                           : WindowsDiskCleanupStatus::Partial;
  return outcome(kind, status, sums.expected, sums.released, sums.affected, sums.failed);
}

} // namespace

WindowsDiskCleanupExecution
execute_windows_disk_cleanup(WindowsDiskCleanupKind kind, const contracts::DiskCleanupProbe& probe,
                             const contracts::TrashItemRemover& remove_trash_item) {
  // The cache is cleared before any target runs, so no later scan reuses measurements taken before
  // this cleanup.
  invalidate_disk_cleanup_scan_cache();
  switch (kind) {
  case WindowsDiskCleanupKind::RecycleBin: return empty_trash(probe, remove_trash_item);
  case WindowsDiskCleanupKind::SystemLogs: return delete_system_logs(probe);
  case WindowsDiskCleanupKind::InternetCache:
  case WindowsDiskCleanupKind::DeliveryOptimization:
  case WindowsDiskCleanupKind::DefenderCache:
  case WindowsDiskCleanupKind::UpdateCleanup: return run_handlers(kind, probe);
  }
  // Reached only for a value outside the enumerators, which is reported as one failure.
  return outcome(kind, WindowsDiskCleanupStatus::Failed, 0, 0, 0, 1);
}

} // namespace quillvane_platform::linux_host::disk_cleanup
