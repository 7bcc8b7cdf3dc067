#include "core/cleanup/rules/tree_visit.hpp"

#include "platform/linux/directory_reader.hpp"

#include <cerrno>
#include <vector>

namespace quillvane_core::cleanup::rules {

namespace dr = quillvane_platform::linux_host::directory_reader;
namespace fs = std::filesystem;

namespace {

struct PendingDirectory {
  fs::path path;
  EntryFacts facts;
};

EntryFacts facts_of(const dr::EntryStatus& status, const EntryFacts& parent) {
  EntryFacts facts;
  facts.is_directory = status.kind == dr::EntryKind::directory;
  facts.size = status.size;
  facts.modified_seconds = status.modified_seconds;
  facts.modified_nanoseconds = status.modified_nanoseconds;
  facts.device = status.device;
  facts.inode = status.inode;
  const bool link = status.kind == dr::EntryKind::symlink;
  const bool mount = facts.is_directory && (status.mount_root || status.device != parent.device);
  facts.is_unsafe = link || mount;
  return facts;
}

void list_directory(const PendingDirectory& directory, TreeVisitor& visitor,
                    std::vector<PendingDirectory>& stack) {
  dr::DirectoryReader reader;
  if (!reader.open_expecting(directory.path, directory.facts.device, directory.facts.inode)) {
    visitor.unlistable_directory(directory.path);
    return;
  }
  std::vector<PendingDirectory> children;
  while (true) {
    if (visitor.stop()) return;
    auto next = reader.next();
    if (!next) {
      visitor.listing_error(directory.path);
      break;
    }
    if (!*next) break;
    const dr::RawEntry& raw = **next;
    fs::path path = directory.path / fs::path(std::string(raw.name));
    auto status = reader.stat(raw);
    if (!status) {
      visitor.unreadable_entry(path, status.error().code == ENOENT);
      continue;
    }
    EntryFacts facts = facts_of(*status, directory.facts);
    if (facts.is_unsafe) {
      visitor.unsafe_entry(path, facts);
    } else if (facts.is_directory) {
      children.push_back({std::move(path), facts});
    } else {
      visitor.file(path, facts);
    }
  }
  // Children go on the stack in reverse, so they are taken in listing order.
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    stack.push_back(std::move(*it));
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
  std::vector<PendingDirectory> stack;
  stack.push_back({start, start_facts});
  while (!stack.empty()) {
    if (visitor.stop()) return;
    PendingDirectory directory = std::move(stack.back());
    stack.pop_back();
    if (!visitor.directory(directory.path, directory.facts)) continue;
    list_directory(directory, visitor, stack);
  }
}

} // namespace quillvane_core::cleanup::rules
