#pragma once
// Permanent deletion: the only way the program itself removes files and
// folders. Nothing goes to a trash and no copy is kept.
//
// A deletion has two stages. `open_deletion_target` validates the path, opens
// the item itself without following a link (O_PATH | O_NOFOLLOW), refuses links,
// mount points and special files, and pins the item's identity (st_dev, st_ino)
// with the descriptor kept open. One of the three deletions then moves the item
// into a private staging folder ".quillvane-delete-<pid>-<n>" beside it, checks
// that the staged item is still the pinned one, removes it there and removes the
// staging folder. Removal is our own openat/unlinkat walk over an explicit stack
// that never follows a link and never enters another file system. When anything
// fails after the move, the staged item is moved back with
// renameat2(RENAME_NOREPLACE), so it never replaces something that appeared at
// its path meanwhile, and the error says whether the item is intact, partly
// removed, or could not be moved back.
//
// Threading: every call runs on the caller's thread and takes no lock. The
// staging counter is the only shared state (one atomic). The stop predicate is
// called on the deleting thread.
#include "core/shared/error.hpp"
#include "platform/contracts/directory_reader.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillvane_core::filesystem {

struct PermanentDeleteError {
  std::string message;
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  // True when the item on disk is no longer as it was.
  bool partial = false;
  std::optional<shared::CoreErrorReason> reason;

  friend bool operator==(const PermanentDeleteError&, const PermanentDeleteError&) = default;
};

// Bytes and items removed.
struct PermanentDeleteOutcome {
  std::uint64_t releasedBytes = 0;
  std::uint64_t affectedItemCount = 0;
  friend bool operator==(const PermanentDeleteOutcome&, const PermanentDeleteOutcome&) = default;
};

template <class T> using PermanentDeleteResult = std::expected<T, PermanentDeleteError>;

// What was read through the pinned descriptor when the target was opened.
struct DeletionTargetMetadata {
  bool is_directory = false;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0; // since 1970-01-01 UTC; negative before
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t link_count = 0;
  std::int64_t changed_seconds = 0; // status change time
  std::uint32_t changed_nanoseconds = 0;
};

// An item opened for deletion. Made only by `open_deletion_target`; consumed
// by one of the deletions.
class DeletionTarget {
public:
  DeletionTarget(DeletionTarget&&) noexcept = default;
  DeletionTarget& operator=(DeletionTarget&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  const DeletionTargetMetadata& metadata() const { return metadata_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

private:
  friend PermanentDeleteResult<DeletionTarget> open_deletion_target(const std::filesystem::path&);
  DeletionTarget() = default;

  std::filesystem::path path_; // absolute, as given otherwise
  DeletionTargetMetadata metadata_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  quillvane_platform::support::UniqueFd pin_;
};

// Test seams: called with the staged item's path once its identity has been
// checked, just before it is removed.
struct PermanentDeleteHooks {
  std::function<void(const std::filesystem::path& staged)> before_removal;
};

// Answers true when the deletion must stop now.
using StopPredicate = std::function<bool()>;

PermanentDeleteResult<DeletionTarget> open_deletion_target(const std::filesystem::path& path);

// A folder is removed with everything below it, anything else as one file. On
// success the caller's expected values come back unchanged.
PermanentDeleteResult<PermanentDeleteOutcome>
delete_target_permanently(DeletionTarget target, std::uint64_t expected_bytes,
                          std::uint64_t expected_item_count,
                          const PermanentDeleteHooks& hooks = {});

// A folder removed by a walk that asks `should_stop` before each step and
// counts the bytes and files it removed.
PermanentDeleteResult<PermanentDeleteOutcome>
delete_directory_tree_permanently(DeletionTarget target, const StopPredicate& should_stop,
                                  const PermanentDeleteHooks& hooks = {});

// A folder that must be empty; answers 0 and 0.
PermanentDeleteResult<PermanentDeleteOutcome>
delete_empty_directory_permanently(DeletionTarget target, const PermanentDeleteHooks& hooks = {});

} // namespace quillvane_core::filesystem
