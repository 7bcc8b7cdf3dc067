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
// A folder whose entries go one by one (the cleanup's matching contents, a
// trash) is held instead of being validated again for every entry:
// `hold_folder` opens it once (O_PATH | O_DIRECTORY | O_NOFOLLOW) and pins its
// identity, `unchanged` re-checks it with one fstat, and its entries are
// opened, checked and staged relative to the held descriptor, so no path
// through it is resolved again. A folder held inside a held folder is
// unchanged only while its name there still holds it, and so on up to the
// outermost, whose path must still lead to it: a folder moved away or
// replaced while its entries go stops the deletion. Each entry is still moved into a private
// staging folder of its own, fresh for that entry, checked there to be the
// pinned item and removed there.
//
// Threading: every call runs on the caller's thread and takes no lock. The
// staging counter is the only shared state (one atomic). The stop predicate is
// called on the deleting thread. A held folder belongs to one thread.
#include "core/shared/error.hpp"
#include "platform/contracts/directory_reader.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Test seams: called with the staged item's path once its identity has been
// checked, just before it is removed.
struct PermanentDeleteHooks {
  std::function<void(const std::filesystem::path& staged)> before_removal;
};

class HeldFolder;

class DeletionTarget {
public:
  DeletionTarget(DeletionTarget&&) noexcept = default;
  DeletionTarget& operator=(DeletionTarget&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  const DeletionTargetMetadata& metadata() const { return metadata_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  // Its name in this held folder still holds it (one stat relative to the
  // folder): the item was opened there and is still there.
  bool opened_in(const HeldFolder& folder) const;

private:
  friend PermanentDeleteResult<DeletionTarget> open_deletion_target(const std::filesystem::path&);
  friend PermanentDeleteResult<DeletionTarget> open_deletion_target_in(const HeldFolder&,
                                                                       std::string_view);
  friend PermanentDeleteResult<HeldFolder> hold_folder(const HeldFolder&, const DeletionTarget&);
  DeletionTarget() = default;

  std::filesystem::path path_; // absolute, as given otherwise
  DeletionTargetMetadata metadata_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  quillvane_platform::support::UniqueFd pin_;
};

// A folder held open for deleting its entries (see above). Made only by
// `hold_folder`; one held inside it refers to it, so it is not moved while
// that one lives.
class HeldFolder {
public:
  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&& other) noexcept = default;
  ~HeldFolder() = default;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  int fd() const { return fd_.get(); }

  // Still the folder that was held, at its place: its name in the folder it
  // was held in (and so on up) still holds it, and the outermost's path still
  // leads to it. One stat per level, relative to the held descriptors.
  bool unchanged() const;
  // The names it holds, listed through the held descriptor; none when it cannot
  // be opened for listing (or is no longer the held folder). `broke_off` is
  // set when the listing stopped early; the names so far stand.
  std::optional<std::vector<std::string>> names(bool& broke_off) const;

private:
  friend PermanentDeleteResult<HeldFolder> hold_folder(const std::filesystem::path&);
  friend PermanentDeleteResult<HeldFolder> hold_folder(const HeldFolder&, const DeletionTarget&);
  friend PermanentDeleteResult<PermanentDeleteOutcome>
  delete_target_in_folder(HeldFolder&, DeletionTarget, std::uint64_t, std::uint64_t,
                          const PermanentDeleteHooks&);
  friend PermanentDeleteResult<PermanentDeleteOutcome>
  delete_empty_directory_in_folder(HeldFolder&, DeletionTarget, const PermanentDeleteHooks&);
  HeldFolder() = default;

  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  quillvane_platform::support::UniqueFd fd_;
  // Held inside this folder under this name; it outlives this one and is not
  // moved meanwhile.
  const HeldFolder* parent_ = nullptr;
  std::string name_;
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

// Holds a folder by path: opened without following a link in its last
// component, and it must be a folder. The caller validates the path as its
// rules ask (a cleanup root may be a mount point) and compares the identity.
PermanentDeleteResult<HeldFolder> hold_folder(const std::filesystem::path& path);
// Holds a folder opened for deletion in `parent`, for deleting what it holds
// first.
PermanentDeleteResult<HeldFolder> hold_folder(const HeldFolder& parent,
                                              const DeletionTarget& directory);

// Opens an entry of a held folder for deletion, relative to the held
// descriptor, with the checks of `open_deletion_target`: a link, a mount point
// and a special file are refused, and the held folder must be unchanged.
PermanentDeleteResult<DeletionTarget> open_deletion_target_in(const HeldFolder& folder,
                                                              std::string_view name);

// `delete_target_permanently` and `delete_empty_directory_permanently` for a
// target opened in `folder`, staged in the folder's staging folder.
PermanentDeleteResult<PermanentDeleteOutcome>
delete_target_in_folder(HeldFolder& folder, DeletionTarget target, std::uint64_t expected_bytes,
                        std::uint64_t expected_item_count, const PermanentDeleteHooks& hooks = {});
PermanentDeleteResult<PermanentDeleteOutcome>
delete_empty_directory_in_folder(HeldFolder& folder, DeletionTarget target,
                                 const PermanentDeleteHooks& hooks = {});

} // namespace quillvane_core::filesystem
