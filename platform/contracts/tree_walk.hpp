#pragma once
// The one tree walk of the program: every walk, sum, scan and listing of a
// folder tree goes through it, so the rules that keep the program out of places
// it must not touch live here and nowhere else.
//
// - A symbolic link is never followed: it is reported as a link.
// - A folder on another mount (a device other than its parent's, or one that
//   the system marks as a mount root) is reported and never entered; the root
//   itself may be one.
// - FIFOs, sockets, device nodes and entries of unknown type are "special":
//   not files to size, hash or delete.
// - With a protection level, an entry in a protected location (for the
//   reference root) is reported as protected before anything reads it, and a
//   protected folder is never entered.
//
// The walk keeps an explicit stack of (path, device, inode, depth) and holds one
// open folder at a time, so no depth exhausts the thread's stack or the
// process's descriptors; a path too long for one system call is opened in
// hops. A folder taken from the stack is reopened by path and checked against
// the identity it was listed with: a folder swapped for something else in
// between is reported as failed (ESTALE), never entered. A folder is listed in
// full before the walk descends into its subfolders, in the order they were
// listed; `leave` comes once everything below a folder has been visited.
//
// Threading: one walk belongs to one thread. Events are views into the walk and
// stay valid until the next call of `next`.
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillvane_platform::contracts {

enum class EntryKind : std::uint8_t {
  Unknown,
  Regular,
  Directory,
  Symlink,
  Fifo,
  Socket,
  CharacterDevice,
  BlockDevice,
};

// What the file system says of one entry, without following a link.
struct EntryStatus {
  EntryKind kind = EntryKind::Unknown;
  std::uint64_t size = 0; // logical size in bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0; // status change time
  std::uint32_t changed_nanoseconds = 0;
  bool mount_root = false; // the system says this is the root of a mount

  // Milliseconds since 1970-01-01 UTC; none for a time before 1970.
  std::optional<std::uint64_t> modified_ms() const;
};

// True when `child` (a directory) is the root of another mount than `parent`.
inline bool is_mount_point(const EntryStatus& child, const EntryStatus& parent) {
  return child.mount_root || child.device != parent.device;
}

// The status of a path itself; a link in the last component is not followed.
std::expected<EntryStatus, IoError> entry_status(const std::filesystem::path& path);

// What the walk makes of one entry of a listed folder.
enum class WalkEntryClass : std::uint8_t {
  File,              // a regular file
  Directory,         // a folder of the same mount: entered unless skipped
  Link,              // a symbolic link: never followed
  Special,           // FIFO, socket, device node or unknown type
  MountPoint,        // a folder on another mount: never entered
  ProtectedLocation, // never examined: `status` is not read
  Unreadable,        // its status cannot be read: `error`
};

struct TreeWalkOptions {
  std::filesystem::path root;
  // Protected locations are classified for this root (the walk's root when
  // empty) at this level; Off checks nothing.
  ProtectionLevel protection = ProtectionLevel::Off;
  std::filesystem::path reference_root;
  // Files and links too, not only folders, are put through the check.
  bool protect_every_entry = true;
  // Folders deeper than this are reported but not entered (0 lists the root
  // alone).
  std::optional<std::size_t> max_depth;
  // Report `leave` for every folder (post order).
  bool leave_events = false;
  // With leave events: each `leave` comes with the folder's parent open
  // (`parent_fd`), reopened by path and checked against the identity it was
  // listed with (the root's parent against `root_parent_identity` when set), so
  // the caller can act on the folder by its name relative to the parent.
  bool leave_in_parent = false;
  std::optional<EntryStatus> root_parent_identity;
  // Entries that the listing already types as something other than a folder
  // are classed by that type alone, their status unread (`status` holds only
  // the kind): for walks that look at names and never at sizes. Folders and
  // untyped entries are always examined.
  bool examine_files = true;
  // Subfolders are entered last-listed first instead of in listing order.
  bool last_listed_first = false;
  // When set, the root must still be this folder (device and inode), as it was
  // seen before the walk; anything else fails with ESTALE.
  std::optional<EntryStatus> root_identity;
};

enum class WalkEventKind : std::uint8_t {
  Enter,        // a folder is open; its entries follow
  Entry,        // one entry of the open folder
  FolderFailed, // a folder cannot be opened or read (`error`); no entries follow
  ReadFailed,   // the listing broke off (`error`); the entries so far stand
  Leave,        // (leave_events) the folder and everything below it are done
};

struct WalkEvent {
  WalkEventKind kind = WalkEventKind::Enter;
  // The folder concerned: the one being listed for `entry` and `read_failed`.
  std::string_view folder;
  std::size_t depth = 0; // of that folder; the root is 0
  std::uint64_t tag = 0; // of that folder (see `TreeWalk::tag`)
  // The folder's own status (as listed in its parent, the root's read first);
  // set for every kind.
  const EntryStatus* folder_status = nullptr;
  // `entry` only.
  std::string_view name;
  std::string_view path; // folder + "/" + name
  WalkEntryClass entry_class = WalkEntryClass::File;
  EntryStatus status; // unless protected or unreadable
  // `folder_failed`, `read_failed`, an unreadable entry, and a `leave` whose
  // parent could not be reopened.
  IoError error;
  // `enter` and `entry`: the open folder, for acting on an entry by its name
  // (valid until the next call of `next`).
  int folder_fd = -1;
  // `leave` with `leave_in_parent`: the open parent, -1 when it could not be
  // reopened (`error`); `name` is then the folder's own name.
  int parent_fd = -1;

  bool is_root() const { return depth == 0; }
};

class TreeWalk {
public:
  explicit TreeWalk(TreeWalkOptions options);
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  // The next event; null once the walk has ended.
  const WalkEvent* next();
  // After an `entry` of a directory: do not enter it. After `enter`: pass over
  // the rest of this folder and everything below it (its `leave` still comes).
  void skip();
  // After an `entry` of a directory: the tag its folder's events will carry
  // (by default its parent's tag).
  void tag(std::uint64_t value);
  // After a `leave`: list that folder again, as if newly found (its `enter`,
  // entries and `leave` follow), for a caller that found it changed meanwhile.
  void again();
  // Ends the walk: the next call of `next` answers null.
  void stop();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace quillvane_platform::contracts
