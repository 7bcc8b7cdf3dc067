/*
 * Permanently deletes a single file or folder that was first pinned by an O_PATH descriptor, so
 * that the item deleted is the one that was checked. open_deletion_target (by path) or
 * open_deletion_target_in (by name in a HeldFolder) refuses links, mount roots and special files,
 * and records the item's device and inode. Deletion renames the item into a fresh private staging
 * folder beside it, checks its identity there and removes it with a single unlink or rmdir or a
 * post-order tree walk, then removes the staging folder. On failure the item is moved back without
 * replacing anything, and the error reports what was already removed. The staging-name counter is
 * the only state shared between calls.
 */
#include "core/filesystem/permanent_delete.hpp"

#include "core/filesystem/path_validation.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillvane_core::filesystem {
namespace {

using quillvane_platform::support::saturating_add;

namespace fs = std::filesystem;
namespace dr = quillvane_platform::contracts;
using dr::EntryKind;
using dr::EntryStatus;
using quillvane_platform::io_error_text;
using quillvane_platform::IoError;
using quillvane_platform::IoErrorKind;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::UniqueFd;
using shared::CoreErrorReason;

// A function-local static, built once on first use; C++ makes that first construction thread-safe.
const quillvane_platform::logging::Logger& delete_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_core::filesystem::permanent_delete");
  return kLog;
}

constexpr std::string_view kLinkRefusal =
    "QuillVane cannot permanently delete a link or reparse point";
constexpr std::string_view kSpecialRefusal = "QuillVane cannot permanently delete a special file";
constexpr std::string_view kReplaced = "the item was replaced before permanent deletion";
constexpr std::string_view kCancelled = "directory tree deletion cancelled";
constexpr std::string_view kLinkAppeared =
    "a link or reparse point appeared during directory tree deletion";
// Every staged item sits under this one name inside its own staging folder. It views a literal, so
// data() is null-terminated and can be passed to the *at calls.
constexpr std::string_view kStagedName = "target";
constexpr std::string_view kNotAFolder = "the item to hold is not a folder";
constexpr std::string_view kFolderChanged = "the folder was replaced before permanent deletion";
// The number of staging names tried while mkdirat reports EEXIST before giving up.
constexpr int kStagingTries = 32;

// Together with the process id, gives each staging folder a distinct name; fetch_add keeps names
// distinct across threads of this process.
std::atomic<std::uint64_t> g_staging_counter{1};

// File and EmptyDirectory remove with one unlinkat. Tree walks the folder and reports the caller's
// expected amounts. StoppableTree also honours the stop predicate, refuses any link or mount it
// meets, and reports only what it counted.
enum class DeletionMode { File, EmptyDirectory, Tree, StoppableTree };

// Busy codes are tested before permissions, so EBUSY and ETXTBSY always map to ResourceBusy. Any
// code that is neither busy nor a permission error carries no reason.
std::optional<CoreErrorReason> reason_from_errno(int code) {
  if (code == EBUSY || code == ETXTBSY) return CoreErrorReason::ResourceBusy;
  if (quillvane_platform::io_error_kind_from_errno(code) == IoErrorKind::PermissionDenied) {
    return CoreErrorReason::AccessDeniedOrBusy;
  }
  return std::nullopt;
}

// A refusal carries zero counts, is not partial and has no reason.
PermanentDeleteError refusal(std::string_view message) {
  return PermanentDeleteError{std::string(message), 0, 0, false, std::nullopt};
}

// The message reads "context: error text", and the reason comes from the errno code.
PermanentDeleteError deletion_error_from_io(std::string_view context, int code) {
  return PermanentDeleteError{fmt::format("{}: {}", context, io_error_text(code)), 0, 0, false,
                              reason_from_errno(code)};
}

// A failure inside the removal: its text, and the reason it carries.
struct RemovalError {
  // The message text. It is prefixed or used as-is when the final error is built in delete_staged.
  std::string text;
  std::optional<CoreErrorReason> reason;

  static RemovalError io(int code) { return {io_error_text(code), reason_from_errno(code)}; }
  static RemovalError plain(std::string_view text) { return {std::string(text), std::nullopt}; }
};

// Mount roots are reparse points here: a folder whose device differs from its
// parent's, or that statx marks as the root of a mount.
bool is_mount_point_path(const fs::path& path, const EntryStatus& status) {
  // Only folders can be mount roots. If the parent cannot be stat'ed, the folder is not judged a
  // mount.
  if (status.kind != EntryKind::Directory) return false;
  if (status.mount_root) return true;
  auto parent = dr::stat_path(path.parent_path());
  return parent && parent->device != status.device;
}

// Totals kept by the tree walk; every addition saturates instead of wrapping.
struct Counters {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t directories = 0; // folders removed
};

// Removes the folder `root` (already checked to be the pinned item) and all
// below it, as a post-order walk: entries are removed relative to the open
// folder with unlinkat, so a link is removed as itself, and each folder is
// removed from its reopened parent once everything below it is gone, after
// checking that the name still holds that folder. A folder on another file
// system is never entered: the stoppable walk stops at it, the plain walk
// tries to remove it as an empty folder, which fails while it is mounted.
std::expected<void, RemovalError>
remove_tree(const fs::path& staging, const EntryStatus& staging_status, const EntryStatus& root,
            bool stoppable, const StopPredicate& should_stop, Counters& counters) {
  // Stopping applies only in the stoppable mode with a predicate set. It is asked before every
  // event, Enter included, so a stop leaves the item partly removed and it then goes through the
  // rollback.
  const auto stop = [&] { return stoppable && should_stop && should_stop(); };
  // The walk starts at the staged item and is given both the staging folder's and the item's
  // identities. It emits a Leave event after each folder's contents, with a descriptor of that
  // folder's parent.
  dr::TreeWalk walk(dr::TreeWalkOptions{.root = staging / kStagedName,
                                        .leave_events = true,
                                        .leave_in_parent = true,
                                        .root_parent_identity = staging_status,
                                        .root_identity = root});
  // Folders listed again because something was added while they were emptied.
  std::unordered_map<std::uint64_t, int> relists;
  while (const dr::WalkEvent* event = walk.next()) {
    if (stop()) return std::unexpected(RemovalError::plain(kCancelled));
    switch (event->kind) {
    // A folder is removed at its Leave event, not when it is entered.
    case dr::WalkEventKind::Enter: continue;
    case dr::WalkEventKind::FolderFailed:
    case dr::WalkEventKind::ReadFailed: return std::unexpected(RemovalError::io(event->error.code));
    case dr::WalkEventKind::Entry: {
      const dr::WalkEntryClass kind = event->entry_class;
      if (kind == dr::WalkEntryClass::Unreadable) {
        return std::unexpected(RemovalError::io(event->error.code));
      }
      // Subfolders are left for their own Leave event, once they are empty.
      if (kind == dr::WalkEntryClass::Directory) continue;
      const bool mount = kind == dr::WalkEntryClass::MountPoint;
      // In the plain Tree mode a link is unlinked as itself, never followed. A mount root gets
      // AT_REMOVEDIR, which fails while it is mounted.
      if (stoppable && (kind == dr::WalkEntryClass::Link || mount)) {
        return std::unexpected(RemovalError::plain(kLinkAppeared));
      }
      const std::string name(event->name);
      if (::unlinkat(event->folder_fd, name.c_str(), mount ? AT_REMOVEDIR : 0) != 0) {
        return std::unexpected(RemovalError::io(errno));
      }
      // A mount root is not counted as a removed file.
      if (!mount) {
        counters.bytes = saturating_add(counters.bytes, event->status.size);
        counters.files = saturating_add(counters.files, 1);
      }
      continue;
    }
    case dr::WalkEventKind::Leave: {
      // Everything below this folder is gone: remove the folder from its parent.
      if (event->parent_fd < 0) return std::unexpected(RemovalError::io(event->error.code));
      const std::string name(event->name);
      struct stat info {};
      // The name is read again in the parent just before rmdir, so a folder swapped in under that
      // name is not removed.
      if (::fstatat(event->parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(RemovalError::io(errno));
      }
      if (info.st_dev != event->folder_status->device ||
          info.st_ino != event->folder_status->inode) {
        return std::unexpected(RemovalError{std::string(kReplaced), CoreErrorReason::ItemChanged});
      }
      if (::unlinkat(event->parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        const int code = errno;
        // Something was added meanwhile: list the folder again, a few times at most.
        if (code == ENOTEMPTY && relists[info.st_ino]++ < 3) {
          // Lists the folder again so the new entries are removed before its Leave comes back.
          walk.again();
          continue;
        }
        return std::unexpected(RemovalError::io(code));
      }
      counters.directories = saturating_add(counters.directories, 1);
      continue;
    }
    }
  }
  return {};
}

// Bytes and files below (or of) a staged item, without following links or
// entering other file systems; the first error fails the measurement.
std::expected<Counters, IoError> measure_staged_item(const fs::path& path) {
  // A non-directory counts as one file of its own size.
  auto top = dr::entry_status(path);
  if (!top) return std::unexpected(top.error());
  Counters counters;
  if (top->kind != EntryKind::Directory) {
    counters.bytes = top->size;
    counters.files = 1;
    return counters;
  }
  // Only non-directory entries add to the totals; folders themselves add nothing.
  dr::TreeWalk walk(dr::TreeWalkOptions{.root = path, .root_identity = *top});
  while (const dr::WalkEvent* event = walk.next()) {
    if (event->kind == dr::WalkEventKind::FolderFailed ||
        event->kind == dr::WalkEventKind::ReadFailed) {
      return std::unexpected(event->error);
    }
    if (event->kind != dr::WalkEventKind::Entry) continue;
    if (event->entry_class == dr::WalkEntryClass::Unreadable) return std::unexpected(event->error);
    if (event->entry_class == dr::WalkEntryClass::Directory) continue;
    counters.bytes = saturating_add(counters.bytes, event->status.size);
    counters.files = saturating_add(counters.files, 1);
  }
  return counters;
}

// Moves the staged item back with RENAME_NOREPLACE: whatever appeared at the
// target path meanwhile is kept.
int move_back(int staging_fd, int parent_fd, const std::string& name) {
  // Returns 0 on success and the errno otherwise. The result is an int so the caller can log the
  // code after other calls.
  if (::renameat2(staging_fd, std::string(kStagedName).c_str(), parent_fd, name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return 0;
  }
  return errno;
}

// A private staging folder while it exists.
struct HeldStaging {
  std::string name;
  UniqueFd fd;
  EntryStatus status;
};

// One item's way through a staging folder: the folder it is taken from (held
// by the caller), the staging folder (fresh for this item) and the item's name
// in its folder.
struct Staging {
  fs::path target_path;
  std::string target_name;
  int parent_fd = -1;
  fs::path path; // the staging folder
  HeldStaging& folder;
};

// Removes an empty staging folder; a failure is only logged when asked.
void drop_staging(int parent_fd, HeldStaging& staging, const fs::path& path, bool log_failure) {
  // An empty descriptor means the folder was already dropped or keeps an item that could not be
  // moved back, so it must stay.
  if (!staging.fd) return;
  // The descriptor is closed before the folder is removed.
  staging.fd.reset();
  // With log_failure false, a failed removal is silent and leaves the folder behind.
  if (::unlinkat(parent_fd, staging.name.c_str(), AT_REMOVEDIR) != 0 && log_failure) {
    delete_log().warn(LogLine("permanent_delete_staging_cleanup_failed")
                          .path("staging", path)
                          .error_digest("error_digest", io_error_text(errno)));
  }
}

// After the item left the staging folder empty, the folder goes.
void finish_staging(Staging& staging, bool log_failure) {
  drop_staging(staging.parent_fd, staging.folder, staging.path, log_failure);
}

// Reserves a fresh private staging folder in the parent and opens it.
std::expected<void, PermanentDeleteError> reserve_staging(int parent_fd, HeldStaging& staging) {
  bool reserved = false;
  // Only EEXIST moves on to the next name; any other mkdirat error fails at once.
  for (int attempt = 0; attempt < kStagingTries && !reserved; ++attempt) {
    const std::uint64_t counter = g_staging_counter.fetch_add(1);
    staging.name = fmt::format(".quillvane-delete-{}-{}", ::getpid(), counter);
    // Mode 0700 makes the folder private to the owner.
    if (::mkdirat(parent_fd, staging.name.c_str(), 0700) == 0) {
      reserved = true;
    } else if (errno != EEXIST) {
      return std::unexpected(
          deletion_error_from_io("failed to create a private deletion staging directory", errno));
    }
  }
  if (!reserved)
    return std::unexpected(refusal("failed to reserve a unique deletion staging directory"));
  // O_NOFOLLOW refuses a link placed at the name between mkdirat and openat. stat_fd records the
  // identity that the tree walk later checks as the root's parent.
  staging.fd = UniqueFd(
      ::openat(parent_fd, staging.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto status = staging.fd ? dr::stat_fd(staging.fd.get())
                           : std::expected<EntryStatus, IoError>(std::unexpected(IoError::last()));
  if (!status) {
    // If the open or stat fails, the folder just made is removed, and any failure to remove it is
    // ignored.
    staging.fd.reset();
    (void)::unlinkat(parent_fd, staging.name.c_str(), AT_REMOVEDIR);
    return std::unexpected(deletion_error_from_io(
        "failed to create a private deletion staging directory", status.error().code));
  }
  staging.status = *status;
  return {};
}

// Moves the staged item back and builds the error. The result starts as partial; it is reset only
// when nothing was released or counted and nothing changed. For example, an identity mismatch
// found right after staging passes 0, 0 and false and yields "not deleted and was restored".
PermanentDeleteError report_deletion_rollback(Staging& staging, std::string message,
                                              std::optional<CoreErrorReason> reason,
                                              std::uint64_t released_bytes, std::uint64_t affected,
                                              bool changed) {
  const int error = move_back(staging.folder.fd.get(), staging.parent_fd, staging.target_name);
  PermanentDeleteError result{"", released_bytes, affected, true, reason};
  if (error == 0) {
    drop_staging(staging.parent_fd, staging.folder, staging.path, false);
    if (released_bytes == 0 && affected == 0 && !changed) {
      result.message = "the item was not deleted and was restored: " + message;
      result.partial = false;
    } else {
      result.message =
          "the item was partially deleted; remaining contents were restored: " + message;
    }
    return result;
  }
  const fs::path staged = staging.path / kStagedName;
  delete_log().error(LogLine("permanent_delete_rollback_failed")
                         .path("target", staging.target_path)
                         .path("staging", staged)
                         .error_digest("reason_digest", message)
                         .error_digest("rollback_error_digest", io_error_text(error)));
  // The staging folder keeps the item: it is never used again.
  staging.folder.fd.reset();
  result.message =
      "the item could not be restored automatically after permanent deletion stopped: " + message;
  return result;
}

// Checks, on what now sits at the staged path, that it is the pinned item: read
// without following a link, not a link or special file, the same identity.
bool staged_item_is_target(int staging_fd, const DeletionTarget& target) {
  struct stat info {};
  // Read without following a link, so a link at the staged name is seen as a link and fails the
  // check.
  if (::fstatat(staging_fd, kStagedName.data(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Only regular files and folders can be the pinned item.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return false;
  return static_cast<std::uint64_t>(info.st_dev) == target.device() &&
         static_cast<std::uint64_t>(info.st_ino) == target.inode();
}

// StoppableTree reports its own counts, EmptyDirectory reports zero, and File and Tree report the
// caller's expectations unchanged. For example, a Tree deletion expected at 4096 bytes and 3 items
// returns {4096, 3}, whatever the walk counted.
PermanentDeleteOutcome success_value(DeletionMode mode, const Counters& counters,
                                     std::uint64_t expected_bytes, std::uint64_t expected_items) {
  if (mode == DeletionMode::StoppableTree)
    return PermanentDeleteOutcome{counters.bytes, counters.files};
  if (mode == DeletionMode::EmptyDirectory) return PermanentDeleteOutcome{0, 0};
  return PermanentDeleteOutcome{expected_bytes, expected_items};
}

// Moves the item into the open staging folder, checks it there and removes it
// (steps 3 to 8 of the staged deletion).
PermanentDeleteResult<PermanentDeleteOutcome>
delete_staged(Staging& staging, const DeletionTarget& target, std::uint64_t expected_bytes,
              std::uint64_t expected_items, DeletionMode mode, const StopPredicate& should_stop,
              const PermanentDeleteHooks& hooks) {
  // Both staging calls below act relative to this descriptor, not the staging path.
  const int staging_fd = staging.folder.fd.get();
  const char* staged_name = kStagedName.data();

  // 3. Move the item in.
  if (::renameat(staging.parent_fd, staging.target_name.c_str(), staging_fd, staged_name) != 0) {
    // The item was never moved in, so the staging folder is still empty and is dropped without
    // logging.
    const int code = errno;
    finish_staging(staging, false);
    return std::unexpected(
        deletion_error_from_io("failed to prepare the item for permanent deletion", code));
  }

  // 4. The staged item must be the pinned one.
  if (!staged_item_is_target(staging_fd, target)) {
    // Nothing has been removed yet: zero counts, not changed.
    return std::unexpected(report_deletion_rollback(staging, std::string(kReplaced),
                                                    CoreErrorReason::ItemChanged, 0, 0, false));
  }
  const fs::path staged = staging.path / kStagedName;
  // The hook gets the staged path after the identity check and before any removal.
  if (hooks.before_removal) hooks.before_removal(staged);

  // 5. Remove it. Each mode checks the identity again at the moment it acts.
  Counters counters;
  std::expected<void, RemovalError> removed;
  struct stat info {};
  // A second check of the staged item, made just before the removal itself.
  if (::fstatat(staging_fd, staged_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    removed = std::unexpected(RemovalError::io(errno));
  } else if (info.st_dev != target.device() || info.st_ino != target.inode() ||
             S_ISLNK(info.st_mode)) {
    removed = std::unexpected(RemovalError{std::string(kReplaced), CoreErrorReason::ItemChanged});
  } else if (mode == DeletionMode::File || mode == DeletionMode::EmptyDirectory) {
    const int flags = mode == DeletionMode::EmptyDirectory ? AT_REMOVEDIR : 0;
    if (::unlinkat(staging_fd, staged_name, flags) != 0) {
      removed = std::unexpected(RemovalError::io(errno));
    }
  } else {
    // The root status built from this stat is the identity the walk requires at its root.
    EntryStatus root;
    root.kind = EntryKind::Directory;
    root.device = info.st_dev;
    root.inode = info.st_ino;
    removed = remove_tree(staging.path, staging.folder.status, root,
                          mode == DeletionMode::StoppableTree, should_stop, counters);
  }

  if (removed) {
    // 6. Done: remove the staging folder; a failure is only logged.
    finish_staging(staging, true);
    return success_value(mode, counters, expected_bytes, expected_items);
  }

  // 7. The removal failed. Only an item that is really gone counts as
  // removed; any other failure to look at it moves it back.
  struct stat after {};
  // errno is read only when fstatat failed, because && short-circuits. Only ENOENT counts as gone;
  // any other stat error falls through to the rollback.
  if (::fstatat(staging_fd, staged_name, &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    finish_staging(staging, false);
    return success_value(mode, counters, expected_bytes, expected_items);
  }

  // 8. The partial account, then the move back. What the walk removed is gone
  // whatever the measurement says: a measurement that fails on what is left
  // (a folder it cannot read, a path too long) or a stale expectation must not
  // report a changed tree as untouched.
  std::uint64_t released = counters.bytes;
  std::uint64_t affected = counters.files;
  // StoppableTree has no expectations to measure against, so its counts come from the walk alone.
  if (mode != DeletionMode::StoppableTree) {
    if (auto remaining = measure_staged_item(staged)) {
      // The amounts released are the expected amounts minus what is left, floored at 0, and never
      // below what the walk counted. For example, with 100 bytes and 10 items expected, 30 bytes
      // and 4 files left, and 50 bytes and 5 files counted, the result is 70 bytes and 6 items.
      released =
          std::max(released, expected_bytes > remaining->bytes ? expected_bytes - remaining->bytes
                                                               : std::uint64_t{0});
      affected =
          std::max(affected, expected_items > remaining->files ? expected_items - remaining->files
                                                               : std::uint64_t{0});
    }
  }
  // An identity mismatch keeps its own text; every other failure gets the "failed to permanently
  // delete" prefix.
  const bool replaced =
      removed.error().reason == CoreErrorReason::ItemChanged && removed.error().text == kReplaced;
  std::string message = replaced ? removed.error().text
                                 : "failed to permanently delete the item: " + removed.error().text;
  // Any removed file or folder counts as a change, so the "partially deleted" message is used even
  // when both reported amounts are zero.
  const bool changed = counters.directories > 0 || counters.files > 0;
  return std::unexpected(report_deletion_rollback(
      staging, std::move(message), removed.error().reason, released, affected, changed));
}

PermanentDeleteResult<PermanentDeleteOutcome>
stage_and_delete(DeletionTarget target, std::uint64_t expected_bytes, std::uint64_t expected_items,
                 DeletionMode mode, const StopPredicate& should_stop,
                 const PermanentDeleteHooks& hooks) {
  // 1. The parent folder.
  const fs::path path = quillvane_platform::support::normalize_path(target.path());
  if (quillvane_platform::support::normal_components(path.native()).empty() ||
      !path.has_filename()) {
    return std::unexpected(refusal("the directory has no parent"));
  }
  const fs::path parent = path.parent_path();
  // O_NOFOLLOW refuses a parent whose last component is a link.
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd) {
    return std::unexpected(
        deletion_error_from_io("failed to create a private deletion staging directory", errno));
  }

  // 2. A fresh private staging folder beside the item.
  HeldStaging fresh;
  if (auto reserved = reserve_staging(parent_fd.get(), fresh); !reserved)
    return std::unexpected(std::move(reserved.error()));
  // Staging holds a reference to the local `fresh`, which lives until delete_staged returns.
  Staging staging{path, path.filename().string(), parent_fd.get(), parent / fresh.name, fresh};
  return delete_staged(staging, target, expected_bytes, expected_items, mode, should_stop, hooks);
}

// The same for a target opened in a held folder: staged in a fresh private
// folder beside it, made relative to the held descriptor.
PermanentDeleteResult<PermanentDeleteOutcome>
stage_in_held_folder(HeldFolder& folder, const DeletionTarget& target, std::uint64_t expected_bytes,
                     std::uint64_t expected_items, DeletionMode mode,
                     const PermanentDeleteHooks& hooks) {
  // The item must still sit under its name in this folder with the pinned identity.
  if (!target.opened_in(folder)) {
    return std::unexpected(refusal("the item was not opened in this folder"));
  }
  HeldStaging fresh;
  if (auto reserved = reserve_staging(folder.fd(), fresh); !reserved)
    return std::unexpected(std::move(reserved.error()));
  Staging staging{target.path(), target.path().filename().string(), folder.fd(),
                  folder.path() / fresh.name, fresh};
  // No stop predicate is passed here, so a held-folder deletion cannot be stopped.
  return delete_staged(staging, target, expected_bytes, expected_items, mode, {}, hooks);
}

} // namespace

PermanentDeleteResult<DeletionTarget> open_deletion_target(const fs::path& given) {
  // The metadata pass runs before the open and again after it, so a link put in place around the
  // open is caught.
  if (auto valid = validate_path_metadata(given); !valid)
    return std::unexpected(refusal(valid.error().message));
  // Opened in its normal form: a trailing "/" would make the open follow a
  // link in the last component.
  fs::path path = given;
  if (path.is_relative()) {
    std::error_code ec;
    path = fs::absolute(given, ec);
    if (ec)
      return std::unexpected(
          deletion_error_from_io("failed to open the deletion target", ec.value()));
  }
  path = quillvane_platform::support::normalize_path(path);
  DeletionTarget target;
  // O_PATH with O_NOFOLLOW pins the entry itself, even when it is a link, so the kind check below
  // can see it.
  target.pin_ = UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!target.pin_)
    return std::unexpected(deletion_error_from_io("failed to open the deletion target", errno));
  auto status = dr::stat_fd(target.pin_.get());
  if (!status) {
    return std::unexpected(
        deletion_error_from_io("failed to read deletion target metadata", status.error().code));
  }
  // The root has no components; it is not tested as a mount point.
  const bool has_parent = !quillvane_platform::support::normal_components(path.native()).empty();
  if (status->kind == EntryKind::Symlink || (has_parent && is_mount_point_path(path, *status))) {
    return std::unexpected(refusal(kLinkRefusal));
  }
  if (status->kind != EntryKind::Regular && status->kind != EntryKind::Directory) {
    return std::unexpected(refusal(kSpecialRefusal));
  }
  target.metadata_ =
      DeletionTargetMetadata{status->kind == EntryKind::Directory, status->size,
                             status->modified_seconds, status->modified_nanoseconds, status->links};
  target.metadata_.changed_seconds = status->changed_seconds;
  target.metadata_.changed_nanoseconds = status->changed_nanoseconds;
  target.device_ = status->device;
  target.inode_ = status->inode;
  // The second pass, after the item is pinned.
  if (auto valid = validate_path_metadata(given); !valid)
    return std::unexpected(refusal(valid.error().message));
  target.path_ = std::move(path);
  return target;
}

PermanentDeleteResult<PermanentDeleteOutcome>
delete_target_permanently(DeletionTarget target, std::uint64_t expected_bytes,
                          std::uint64_t expected_item_count, const PermanentDeleteHooks& hooks) {
  // A folder is removed as a tree that cannot be stopped, and anything else as a single file.
  const DeletionMode mode =
      target.metadata().is_directory ? DeletionMode::Tree : DeletionMode::File;
  return stage_and_delete(std::move(target), expected_bytes, expected_item_count, mode, {}, hooks);
}

PermanentDeleteResult<PermanentDeleteOutcome>
delete_directory_tree_permanently(DeletionTarget target, const StopPredicate& should_stop,
                                  const PermanentDeleteHooks& hooks) {
  // Only the stoppable tree mode is refused for a non-folder here; whether the folder is empty is
  // left to the walk.
  if (!target.metadata().is_directory) {
    return std::unexpected(refusal("only a regular directory can be removed as a directory tree"));
  }
  return stage_and_delete(std::move(target), 0, 0, DeletionMode::StoppableTree, should_stop, hooks);
}

PermanentDeleteResult<PermanentDeleteOutcome>
delete_empty_directory_permanently(DeletionTarget target, const PermanentDeleteHooks& hooks) {
  // Emptiness is not checked here; rmdir fails on a folder that is not empty, and the item is then
  // moved back.
  if (!target.metadata().is_directory) {
    return std::unexpected(refusal("only a regular directory can be removed as empty"));
  }
  return stage_and_delete(std::move(target), 0, 0, DeletionMode::EmptyDirectory, {}, hooks);
}

} // namespace quillvane_core::filesystem

namespace quillvane_core::filesystem {
namespace {

bool same_folder(const EntryStatus& status, std::uint64_t device, std::uint64_t inode) {
  // Matches only when the entry is a folder with the same device and inode.
  return status.kind == EntryKind::Directory && status.device == device && status.inode == inode;
}

} // namespace

bool DeletionTarget::opened_in(const HeldFolder& folder) const {
  struct stat info {};
  // Reads the last component of the pinned path in the held folder. A failed stat means the item
  // is not in the folder.
  return ::fstatat(folder.fd(), path_.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == device_ && info.st_ino == inode_;
}

// Each folder's name is checked in its held parent, from the innermost folder upward, and the
// outermost folder is checked by its path. For example, in a chain C in B in A, this checks C in
// B, B in A, then A at its path.
bool HeldFolder::unchanged() const {
  const HeldFolder* folder = this;
  for (; folder->parent_; folder = folder->parent_) {
    struct stat info {};
    if (::fstatat(folder->parent_->fd(), folder->name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_dev != folder->device_ || info.st_ino != folder->inode_) {
      return false;
    }
  }
  auto status = dr::entry_status(folder->path_);
  return status && same_folder(*status, folder->device_, folder->inode_);
}

// The listing is opened relative to the held descriptor and must match the held identity; if it
// cannot be opened, the result is nothing. A read error mid-listing sets broke_off and returns the
// names read so far. broke_off is never set to false here, so callers must initialise it.
std::optional<std::vector<std::string>> HeldFolder::names(bool& broke_off) const {
  dr::DirectoryReader reader;
  const EntryStatus expected{.kind = EntryKind::Directory, .device = device_, .inode = inode_};
  if (!reader.open_checked_at(fd_.get(), ".", &expected)) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    auto entry = reader.next();
    if (!entry) {
      broke_off = true;
      break;
    }
    if (!*entry) break;
    names.emplace_back((*entry)->name);
  }
  return names;
}

PermanentDeleteResult<HeldFolder> hold_folder(const fs::path& path) {
  // O_DIRECTORY and O_NOFOLLOW refuse a file or a link at the path. path_ keeps the text as given,
  // and unchanged() later checks this folder through it.
  HeldFolder folder;
  folder.fd_ = UniqueFd(::open(quillvane_platform::support::normalize_path(path).c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd_)
    return std::unexpected(deletion_error_from_io("failed to hold the folder", errno));
  auto status = dr::stat_fd(folder.fd_.get());
  if (!status)
    return std::unexpected(
        deletion_error_from_io("failed to hold the folder", status.error().code));
  if (status->kind != EntryKind::Directory) return std::unexpected(refusal(kNotAFolder));
  folder.path_ = path;
  folder.device_ = status->device;
  folder.inode_ = status->inode;
  return folder;
}

// Holds a folder pinned as a deletion target inside a held parent. parent_ is a plain pointer, so
// the parent must outlive this folder.
PermanentDeleteResult<HeldFolder> hold_folder(const HeldFolder& parent,
                                              const DeletionTarget& directory) {
  if (!directory.metadata().is_directory) return std::unexpected(refusal(kNotAFolder));
  if (!directory.opened_in(parent))
    return std::unexpected(refusal("the item was not opened in this folder"));
  HeldFolder folder;
  // The new descriptor is a duplicate of the target's pin, so it refers to the same folder that
  // was checked.
  folder.fd_ = UniqueFd(::fcntl(directory.pin_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder.fd_)
    return std::unexpected(deletion_error_from_io("failed to hold the folder", errno));
  folder.path_ = directory.path();
  folder.device_ = directory.device();
  folder.inode_ = directory.inode();
  folder.parent_ = &parent;
  // Used by unchanged() to find this folder again in its parent.
  folder.name_ = directory.path().filename().native();
  return folder;
}

PermanentDeleteResult<DeletionTarget> open_deletion_target_in(const HeldFolder& folder,
                                                              std::string_view name) {
  const std::string text(name);
  // A name with a slash, or "." or "..", could reach outside the held folder, so only one plain
  // entry name is accepted.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
    return std::unexpected(refusal("the entry name is not a name"));
  // The held chain is checked before anything is opened under it.
  if (!folder.unchanged()) return std::unexpected(refusal(kFolderChanged));
  DeletionTarget target;
  target.pin_ = UniqueFd(::openat(folder.fd(), text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!target.pin_)
    return std::unexpected(deletion_error_from_io("failed to open the deletion target", errno));
  auto status = dr::stat_fd(target.pin_.get());
  if (!status) {
    return std::unexpected(
        deletion_error_from_io("failed to read deletion target metadata", status.error().code));
  }
  // A folder counts as a mount when statx marks it as one or when it lies on a device other than
  // the held folder's.
  const bool mount = status->kind == EntryKind::Directory &&
                     (status->mount_root || status->device != folder.device());
  if (status->kind == EntryKind::Symlink || mount) return std::unexpected(refusal(kLinkRefusal));
  if (status->kind != EntryKind::Regular && status->kind != EntryKind::Directory) {
    return std::unexpected(refusal(kSpecialRefusal));
  }
  target.metadata_ =
      DeletionTargetMetadata{status->kind == EntryKind::Directory, status->size,
                             status->modified_seconds, status->modified_nanoseconds, status->links};
  target.device_ = status->device;
  target.inode_ = status->inode;
  // The path is built from the held folder's path and is used for display, logging and the
  // final-name checks.
  target.path_ = folder.path() / text;
  return target;
}

PermanentDeleteResult<PermanentDeleteOutcome>
delete_target_in_folder(HeldFolder& folder, DeletionTarget target, std::uint64_t expected_bytes,
                        std::uint64_t expected_item_count, const PermanentDeleteHooks& hooks) {
  // The same mode choice as delete_target_permanently, applied relative to the held folder.
  const DeletionMode mode =
      target.metadata().is_directory ? DeletionMode::Tree : DeletionMode::File;
  return stage_in_held_folder(folder, target, expected_bytes, expected_item_count, mode, hooks);
}

PermanentDeleteResult<PermanentDeleteOutcome>
delete_empty_directory_in_folder(HeldFolder& folder, DeletionTarget target,
                                 const PermanentDeleteHooks& hooks) {
  if (!target.metadata().is_directory) {
    return std::unexpected(refusal("only a regular directory can be removed as empty"));
  }
  return stage_in_held_folder(folder, target, 0, 0, DeletionMode::EmptyDirectory, hooks);
}

} // namespace quillvane_core::filesystem
