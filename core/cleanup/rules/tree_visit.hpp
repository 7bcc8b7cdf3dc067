#pragma once
// The one depth-first loop under every cleanup walk (the matched walk and the
// scan's root sizing): it lists each directory once through the host's
// directory reader, reads each entry's facts relative to the open directory
// without following links, marks links, mount points and special files
// (FIFOs, sockets, devices) unsafe, and hands
// every entry to a visitor. Directories wait on an explicit stack, so the depth
// of a tree never touches the thread's stack, and a directory is re-opened
// only if it is still the one that was listed.
//
// Threading: runs on the caller's thread; the visitor is called there.
#include "core/cleanup/rules/matcher.hpp"

#include <filesystem>

namespace quillvane_core::cleanup::rules {

class TreeVisitor {
public:
  virtual ~TreeVisitor() = default;
  // Asked before each directory and each entry; true stops the walk.
  virtual bool stop() { return false; }
  // A link, a mount point, a special file or another entry that is never
  // entered or counted.
  virtual void unsafe_entry(const std::filesystem::path& path, const EntryFacts& facts) = 0;
  // True enters the directory.
  virtual bool directory(const std::filesystem::path& path, const EntryFacts& facts) = 0;
  virtual void file(const std::filesystem::path& path, const EntryFacts& facts) = 0;
  // The directory could not be opened for listing.
  virtual void unlistable_directory(const std::filesystem::path& path) = 0;
  // One listing error while reading the directory.
  virtual void listing_error(const std::filesystem::path& directory) = 0;
  // An entry whose own facts could not be read; `vanished` when it is gone.
  virtual void unreadable_entry(const std::filesystem::path& path, bool vanished) = 0;
};

// Visits `start` (with its facts, already read) and everything below it.
void visit_tree(const std::filesystem::path& start, const EntryFacts& start_facts,
                TreeVisitor& visitor);

} // namespace quillvane_core::cleanup::rules
