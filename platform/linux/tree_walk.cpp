/*
 * Lists a folder tree one event at a time, without recursion. A stack of frames moves each folder
 * through open, listing, descending and leaving, and all frames share a single FolderListing that
 * holds only the top frame's folder open. Subfolders seen while listing are queued on their frame
 * and entered only after the listing ends. Long paths are opened in hops, and each folder is
 * checked against the identity it had when it was listed. Between calls to next, the caller steers
 * the walk with skip, tag, again and stop, each acting on the event last returned.
 */
#include "platform/linux/tree_walk.hpp"

#include "platform/linux/protected_locations.hpp"

#include <cerrno>
#include <fcntl.h>
#include <utility>
#include <vector>

namespace quillvane_platform::linux_host::tree_walk {

using contracts::EntryKind;
using directory_reader::DirectoryReader;

namespace {
// Opens a folder by path, in hops when the path is long; with an expected
// identity anything else fails with ESTALE. Answers the folder's own status.
std::expected<EntryStatus, IoError> open_in_hops(DirectoryReader& reader, const std::string& path,
                                                 const EntryStatus* expected) {
  // Short paths go in one call relative to the working directory. Here and in the hop case, only
  // the final open is checked against the expected identity.
  if (path.size() < kHop) return reader.open_checked_at(AT_FDCWD, path.c_str(), expected);
  // The first hop ends at the last slash at or before index kHop, so it stays under the limit. A
  // path with no slash among its first kHop+1 characters cannot be split and fails with
  // ENAMETOOLONG.
  const std::size_t cut = path.rfind('/', kHop);
  if (cut == std::string::npos) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  DirectoryReader hop;
  if (auto ok = hop.open(cut == 0 ? std::string("/") : path.substr(0, cut)); !ok) {
    return std::unexpected(ok.error());
  }
  // Example: a 7000-character path with slashes at 2990 and 5985 opens the first 2990 characters,
  // then the run up to 5985 relative to that, then opens and checks the last 1014 characters.
  std::size_t position = cut + 1;
  while (path.size() - position >= kHop) {
    const std::size_t next = path.rfind('/', position + kHop);
    // A run of more than kHop characters with no slash ends the hopping. The rest, though long, is
    // left to the final open to accept or refuse.
    if (next == std::string::npos || next <= position) break;
    DirectoryReader step;
    if (auto ok = step.open_at(hop.fd(), path.substr(position, next - position).c_str()); !ok) {
      return std::unexpected(ok.error());
    }
    hop = std::move(step);
    position = next + 1;
  }
  return reader.open_checked_at(hop.fd(), path.substr(position).c_str(), expected);
}

// Everything other than a regular file, folder or link counts as Special, including the Unknown
// kind.
WalkEntryClass class_of_kind(EntryKind kind) {
  switch (kind) {
  case EntryKind::Regular: return WalkEntryClass::File;
  case EntryKind::Directory: return WalkEntryClass::Directory;
  case EntryKind::Symlink: return WalkEntryClass::Link;
  default: return WalkEntryClass::Special;
  }
}

} // namespace

// Example: ("/", "a") gives "/a", ("/x", "a") gives "/x/a", and an empty parent gives "/a".
std::string child_path(std::string_view parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path.append(parent);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

FolderListing::FolderListing(ListingRules rules) : rules_(std::move(rules)) {}

std::expected<EntryStatus, IoError> FolderListing::open(const std::string& path,
                                                        const EntryStatus* expected) {
  auto self = open_in_hops(reader_, path, expected);
  if (!self) return self;
  self_ = *self;
  // The folder path is kept with one trailing slash and its length remembered. This lets next trim
  // back to it and append each name instead of building a new string per entry.
  entry_path_.assign(path);
  if (entry_path_.empty() || entry_path_.back() != '/') entry_path_.push_back('/');
  folder_length_ = entry_path_.size();
  // The protected-location check depends on the folder's path, so it is rebuilt for each opened
  // folder and left empty when protection is Off.
  protection_.reset();
  if (rules_.protection != contracts::ProtectionLevel::Off) {
    protection_.emplace(path, rules_.reference_root, rules_.protection);
  }
  return self;
}

void FolderListing::close() {
  reader_.close();
}

bool FolderListing::is_protected(std::string_view name) const {
  return protection_ && protection_->is_protected(name);
}

// A reader error ends the listing with that error. An entry whose status cannot be read is instead
// answered as Unreadable, with its error, and listing goes on.
std::expected<std::optional<ListedEntry>, IoError> FolderListing::next() {
  auto raw = reader_.next();
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<ListedEntry>{};
  ListedEntry entry;
  entry.name = (*raw)->name;
  entry_path_.resize(folder_length_);
  entry_path_.append(entry.name);
  const bool checked = rules_.protection != contracts::ProtectionLevel::Off;
  // With protect_every_entry the name alone decides, before any stat. A protected entry of any
  // kind is reported without being examined, and its status stays empty.
  if (checked && rules_.protect_every_entry && is_protected(entry.name)) {
    entry.entry_class = WalkEntryClass::ProtectedLocation;
    return entry;
  }
  // When files are not examined, the kind and inode from the directory entry are used as they are.
  // Folders, and entries the file system left Unknown, still need a stat to be classified.
  if (!rules_.examine_files && (*raw)->kind != EntryKind::Directory &&
      (*raw)->kind != EntryKind::Unknown) {
    entry.status.kind = (*raw)->kind;
    entry.status.inode = (*raw)->inode;
    entry.entry_class = class_of_kind((*raw)->kind);
    return entry;
  }
  auto status = reader_.stat(**raw);
  if (!status) {
    entry.entry_class = WalkEntryClass::Unreadable;
    entry.error = status.error();
    return entry;
  }
  entry.status = *status;
  entry.entry_class = class_of_kind(status->kind);
  // Only folders are tested further. A mount point wins over protection, and since neither is
  // classed Directory, the walk never descends into them.
  if (entry.entry_class == WalkEntryClass::Directory) {
    if (contracts::is_mount_point(*status, self_)) {
      entry.entry_class = WalkEntryClass::MountPoint;
    } else if (checked && !rules_.protect_every_entry && is_protected(entry.name)) {
      entry.entry_class = WalkEntryClass::ProtectedLocation;
    }
  }
  return entry;
}

} // namespace quillvane_platform::linux_host::tree_walk

namespace quillvane_platform::contracts {

using linux_host::tree_walk::FolderListing;
using linux_host::tree_walk::ListingRules;

// Paths that are short, or whose only slash is the leading one, are examined directly. Others open
// the containing folder in hops, without an identity check, and examine the last name relative to
// it.
std::expected<EntryStatus, IoError> entry_status(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  if (text.size() < linux_host::tree_walk::kHop || slash == std::string::npos || slash == 0) {
    return linux_host::directory_reader::stat_path(path);
  }
  // Too long for one call: the folder in hops, then the entry relative to it.
  linux_host::directory_reader::DirectoryReader folder;
  auto opened = linux_host::tree_walk::open_in_hops(folder, text.substr(0, slash), nullptr);
  if (!opened) return std::unexpected(opened.error());
  return linux_host::directory_reader::stat_at(folder.fd(), text.c_str() + slash + 1);
}

namespace {

// A subfolder found while listing, waiting to be entered. Its tag starts as the parent frame's tag
// and may be replaced through TreeWalk::tag.
struct Pending {
  std::string name;
  EntryStatus status;
  std::uint64_t tag = 0;
};

// A frame goes Open, Listing, Descending, Leaving in that order; a failed open jumps straight to
// Leaving.
enum class Phase : std::uint8_t { Open, Listing, Descending, Leaving };

// One folder on the stack: only the frame on top holds an open folder, and only
// while it is being listed.
struct Frame {
  std::string path;
  // The identity recorded when the folder was listed in its parent, passed as the expected
  // identity when the folder is opened. For the root it is filled in from the open.
  EntryStatus status;
  std::size_t depth = 0;
  std::uint64_t tag = 0;
  std::vector<Pending> pending;
  // The index of the next pending subfolder in first-listed order. It stays at zero when the last
  // listed is taken first, since that order pops from the back.
  std::size_t next = 0;
  Phase phase = Phase::Open;
};

} // namespace

struct TreeWalk::State {
  TreeWalkOptions options;
  FolderListing listing;
  std::vector<Frame> stack;
  // The one event answered by next. Each call overwrites it, so anything the caller reads from it
  // lasts only until the next call.
  WalkEvent event;
  // The folder of the last `leave`, kept while its event is read.
  std::string left_path;
  EntryStatus left_status;
  std::size_t left_depth = 0;
  std::uint64_t left_tag = 0;
  bool left = false;
  // The parent of the folder of the last `leave` (leave_in_parent).
  linux_host::directory_reader::DirectoryReader parent;
  bool started = false;
  bool stopped = false;
  bool pending_added = false; // the last event queued a subfolder

  // An empty reference root falls back to the walk's root, so protection is judged relative to
  // where the walk starts.
  explicit State(TreeWalkOptions given)
      : options(std::move(given)),
        listing(ListingRules{options.protection,
                             options.reference_root.empty() ? options.root : options.reference_root,
                             options.protect_every_entry, options.examine_files}) {}

  const WalkEvent* folder_event(WalkEventKind kind, const Frame& frame) {
    event = WalkEvent{};
    event.kind = kind;
    event.folder = frame.path;
    event.depth = frame.depth;
    event.tag = frame.tag;
    event.folder_status = &frame.status;
    return &event;
  }

  // Example: with max_depth 1 the root (depth 0) queues its subfolders, which are listed at depth
  // 1 but queue nothing. Max_depth 0 lists the root alone, and no max_depth means no limit.
  bool may_enter(const Frame& frame) const {
    return !options.max_depth || frame.depth < *options.max_depth;
  }

  const WalkEvent* next() {
    // The flags and the parent folder belong only to the previous event, so they are reset before
    // anything else.
    pending_added = false;
    left = false;
    parent.close();
    if (stopped) return nullptr;
    if (!started) {
      started = true;
      stack.push_back(Frame{options.root.native(), {}, 0, 0, {}, 0, Phase::Open});
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      switch (frame.phase) {
      case Phase::Open: {
        const EntryStatus* expected = &frame.status;
        if (frame.depth == 0) expected = options.root_identity ? &*options.root_identity : nullptr;
        auto self = listing.open(frame.path, expected);
        // A folder that cannot be opened gets FolderFailed and, on the following call, a Leave
        // event if those are enabled. Nothing inside it is listed.
        if (!self) {
          frame.phase = Phase::Leaving;
          folder_event(WalkEventKind::FolderFailed, frame);
          event.error = self.error();
          return &event;
        }
        if (frame.depth == 0) frame.status = *self;
        frame.phase = Phase::Listing;
        folder_event(WalkEventKind::Enter, frame);
        event.folder_fd = listing.fd();
        return &event;
      }
      case Phase::Listing: {
        auto listed = listing.next();
        // At the end of a listing, the loop moves on to the subfolders in the same call. A read
        // error is reported as ReadFailed, and subfolders queued before it are still entered.
        if (!listed || !*listed) {
          listing.close();
          frame.phase = Phase::Descending;
          if (listed) continue;
          folder_event(WalkEventKind::ReadFailed, frame);
          event.error = listed.error();
          return &event;
        }
        folder_event(WalkEventKind::Entry, frame);
        event.name = (*listed)->name;
        event.path = listing.entry_path();
        event.entry_class = (*listed)->entry_class;
        event.status = (*listed)->status;
        event.error = (*listed)->error;
        event.folder_fd = listing.fd();
        // Only entries still classed Directory are queued, so links, mount points and protected
        // locations are never entered. Pending_added lets skip and tag act on this entry.
        if (event.entry_class == WalkEntryClass::Directory && may_enter(frame)) {
          frame.pending.push_back(Pending{std::string(event.name), event.status, frame.tag});
          pending_added = true;
        }
        return &event;
      }
      case Phase::Descending: {
        if (frame.next < frame.pending.size()) {
          Pending child;
          // Taking from the back enters the last-listed subfolder first. The front order moves
          // entries out and leaves their shells in the vector until the frame is popped.
          if (options.last_listed_first) {
            child = std::move(frame.pending.back());
            frame.pending.pop_back();
          } else {
            child = std::move(frame.pending[frame.next++]);
          }
          Frame inner{linux_host::tree_walk::child_path(frame.path, child.name),
                      child.status,
                      frame.depth + 1,
                      child.tag,
                      {},
                      0,
                      Phase::Open};
          stack.push_back(std::move(inner)); // `frame` is not used past this point
          // Continuing lets the child's Open run in this same call, so descending yields the
          // child's Enter event at once.
          continue;
        }
        frame.phase = Phase::Leaving;
        continue;
      }
      case Phase::Leaving: {
        if (!options.leave_events) {
          stack.pop_back();
          continue;
        }
        // The frame is popped before the event is read. Its path and identity are therefore moved
        // into the left_* fields, which the event and again rely on.
        left_path = std::move(frame.path);
        left_status = frame.status;
        left_depth = frame.depth;
        left_tag = frame.tag;
        left = true;
        stack.pop_back();
        event = WalkEvent{};
        event.kind = WalkEventKind::Leave;
        event.folder = left_path;
        event.depth = left_depth;
        event.tag = left_tag;
        event.folder_status = &left_status;
        if (options.leave_in_parent) open_parent();
        return &event;
      }
      }
    }
    stopped = true;
    return nullptr;
  }

  // Opens the parent of the folder just left, checked against the identity it
  // had when listed.
  void open_parent() {
    const std::size_t slash = left_path.rfind('/');
    // A path without a slash, or one ending in a slash such as the root "/", has no last name. The
    // event then carries EINVAL instead of a parent descriptor.
    if (slash == std::string::npos || slash + 1 == left_path.size()) {
      event.error = IoError::from_errno(EINVAL);
      return;
    }
    event.name = std::string_view(left_path).substr(slash + 1);
    std::string path;
    const EntryStatus* expected = nullptr;
    // Example: leaving "/a/b" gives the name "b". While "/a" is on the stack, its path and listed
    // identity are used. When the walk's root itself is left, the parent path is cut from the text
    // and checked only if root_parent_identity is given.
    if (!stack.empty()) {
      path = stack.back().path;
      expected = &stack.back().status;
    } else {
      path = slash == 0 ? std::string("/") : left_path.substr(0, slash);
      if (options.root_parent_identity) expected = &*options.root_parent_identity;
    }
    auto opened = linux_host::tree_walk::open_in_hops(parent, path, expected);
    if (opened) {
      // The parent stays open in `parent` until the next call of next or stop closes it.
      event.parent_fd = parent.fd();
    } else {
      event.error = opened.error();
    }
  }

  // Acts only right after a Leave event. The folder is pushed again with its identity, depth and
  // tag, then opened and listed anew. A second call does nothing, because left is cleared.
  void again() {
    if (!left) return;
    left = false;
    parent.close();
    stack.push_back(Frame{left_path, left_status, left_depth, left_tag, {}, 0, Phase::Open});
  }

  void skip() {
    if (stack.empty()) return;
    Frame& frame = stack.back();
    // After an Entry that queued a subfolder, skip drops that subfolder. After an Enter it
    // abandons the listing and goes to Leaving, so a Leave event still follows. After any other
    // event it does nothing.
    if (event.kind == WalkEventKind::Entry && pending_added) {
      frame.pending.pop_back();
      pending_added = false;
    } else if (event.kind == WalkEventKind::Enter && frame.phase == Phase::Listing) {
      listing.close();
      frame.pending.clear();
      frame.phase = Phase::Leaving;
    }
  }
};

TreeWalk::TreeWalk(TreeWalkOptions options) : state_(std::make_unique<State>(std::move(options))) {}
TreeWalk::~TreeWalk() = default;
TreeWalk::TreeWalk(TreeWalk&&) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&&) noexcept = default;

const WalkEvent* TreeWalk::next() {
  return state_->next();
}

void TreeWalk::skip() {
  state_->skip();
}

void TreeWalk::tag(std::uint64_t value) {
  // Only the subfolder queued by the last Entry event can be tagged. The tag then appears on that
  // folder's events and passes to the subfolders it queues.
  if (state_->pending_added) state_->stack.back().pending.back().tag = value;
}

void TreeWalk::again() {
  state_->again();
}

// After stop, next answers nullptr; the frames stay on the stack but are never visited.
void TreeWalk::stop() {
  state_->listing.close();
  state_->parent.close();
  state_->stopped = true;
}

} // namespace quillvane_platform::contracts
