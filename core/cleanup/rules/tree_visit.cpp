/*
 * Drives a TreeVisitor over a start path using the platform's TreeWalk event stream. An unsafe or
 * non-directory start goes straight to the visitor without any walk. A directory start becomes the
 * walk's root, pinned by its device and inode. Each walk event then becomes at most one visitor
 * call. The visitor's stop() is checked before every event, and directory() decides whether a
 * directory's contents are walked.
 */
#include "core/cleanup/rules/tree_visit.hpp"

#include "platform/contracts/tree_walk.hpp"

#include <cerrno>
#include <vector>

namespace quillvane_core::cleanup::rules {

namespace contracts = quillvane_platform::contracts;
namespace fs = std::filesystem;

namespace {

// The entry class, not the status kind, decides is_unsafe, so a link, mount point or special file
// is unsafe whatever kind its status reports.
EntryFacts facts_of(const contracts::EntryStatus& status, contracts::WalkEntryClass entry_class) {
  EntryFacts facts;
  facts.is_directory = status.kind == contracts::EntryKind::Directory;
  facts.size = status.size;
  facts.modified_seconds = status.modified_seconds;
  facts.modified_nanoseconds = status.modified_nanoseconds;
  facts.device = status.device;
  facts.inode = status.inode;
  facts.is_unsafe = entry_class == contracts::WalkEntryClass::Link ||
                    entry_class == contracts::WalkEntryClass::MountPoint ||
                    entry_class == contracts::WalkEntryClass::Special;
  return facts;
}

} // namespace

void visit_tree(const fs::path& start, const EntryFacts& start_facts, TreeVisitor& visitor) {
  if (visitor.stop()) return;
  if (start_facts.is_unsafe) {
    visitor.unsafe_entry(start, start_facts);
    return;
  }
  if (!start_facts.is_directory) {
    visitor.file(start, start_facts);
    return;
  }
  // The root identity is built from start_facts alone and carries only the device and inode; every
  // other status field keeps its default.
  contracts::EntryStatus identity;
  identity.device = start_facts.device;
  identity.inode = start_facts.inode;
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = start, .root_identity = identity});
  // A directory is offered to the visitor before it is listed: as it is
  // entered, or as it fails to open.
  const auto offered = [&](const contracts::WalkEvent& event) {
    // The root event uses the caller's path and facts rather than the event's, so the visitor sees
    // the start exactly as it was passed in.
    if (event.is_root()) return visitor.directory(start, start_facts);
    return visitor.directory(fs::path(event.folder),
                             facts_of(*event.folder_status, contracts::WalkEntryClass::Directory));
  };
  while (const contracts::WalkEvent* event = walk.next()) {
    if (visitor.stop()) return;
    switch (event->kind) {
    case contracts::WalkEventKind::Enter:
      // Enter is where a directory is offered; one the visitor declines is handed to walk.skip()
      // instead of being listed.
      if (!offered(*event)) walk.skip();
      break;
    case contracts::WalkEventKind::FolderFailed:
      // A directory that fails to open is still offered first. It is reported unlistable only if
      // the visitor wanted to enter it; a declined one is silent.
      if (offered(*event)) visitor.unlistable_directory(fs::path(event->folder));
      break;
    case contracts::WalkEventKind::ReadFailed:
      visitor.listing_error(fs::path(event->folder));
      break;
    case contracts::WalkEventKind::Leave: break;
    case contracts::WalkEventKind::Entry: {
      const fs::path path(event->path);
      switch (event->entry_class) {
      case contracts::WalkEntryClass::Directory: break; // offered when entered
      case contracts::WalkEntryClass::Unreadable:
        // Only ENOENT counts as vanished; any other read error is reported with vanished false.
        visitor.unreadable_entry(path, event->error.code == ENOENT);
        break;
      case contracts::WalkEntryClass::Link:
      case contracts::WalkEntryClass::MountPoint:
      // A FIFO, socket or device is no file to count or delete.
      case contracts::WalkEntryClass::Special:
        visitor.unsafe_entry(path, facts_of(event->status, event->entry_class));
        break;
      // Every other entry class, including regular files, goes to file() with is_unsafe false.
      default: visitor.file(path, facts_of(event->status, event->entry_class)); break;
      }
      break;
    }
    }
  }
}

} // namespace quillvane_core::cleanup::rules
