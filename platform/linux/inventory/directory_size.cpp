/*
 * Sums the file sizes below an install folder in one walk, and fails as a whole on any unreadable
 * entry or folder or once the entry limit is passed. Files with a single link are added at once.
 * Files with several links are gathered by device and inode and added after the walk, but only if
 * the walk met as many of their names as their highest link count.
 */
#include "platform/linux/inventory/directory_size.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/linux/directory_reader.hpp"
#include "platform/support/saturating.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;
namespace dr = directory_reader;

namespace {

// For a file with several links: its size, how many of its names the walk met, and the highest
// link count reported for it.
struct LinkCount {
  std::uint64_t size = 0;
  std::uint32_t seen = 0;
  std::uint32_t links = 1;
};

} // namespace

std::optional<std::uint64_t> measure_installed_directory_size(const fs::path& root,
                                                              std::uint64_t entry_limit) {
  const auto root_status = dr::stat_path(root);
  if (!root_status || root_status->kind != dr::EntryKind::Directory) return std::nullopt;
  std::map<std::pair<std::uint64_t, std::uint64_t>, LinkCount> linked;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  contracts::TreeWalk walk(contracts::TreeWalkOptions{.root = root, .root_identity = *root_status});
  while (const contracts::WalkEvent* event = walk.next()) {
    if (event->kind == contracts::WalkEventKind::FolderFailed ||
        event->kind == contracts::WalkEventKind::ReadFailed) {
      return std::nullopt;
    }
    if (event->kind != contracts::WalkEventKind::Entry) continue;
    // The check follows the increment, so with a limit of 500,000 the walk fails at entry 500,001.
    if (++entries > entry_limit) return std::nullopt;
    const auto& status = event->status;
    switch (event->entry_class) {
    case contracts::WalkEntryClass::Unreadable: return std::nullopt;
    case contracts::WalkEntryClass::Link:
    case contracts::WalkEntryClass::MountPoint:
    case contracts::WalkEntryClass::Directory: continue; // folders are entered
    default: break;
    }
    if (status.links <= 1) {
      total = support::saturating_add(total, status.size);
      continue;
    }
    auto& count = linked[{status.device, status.inode}];
    if (count.seen == 0) count.size = status.size;
    if (count.seen < UINT32_MAX) ++count.seen;
    const auto links =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(status.links, UINT32_MAX));
    if (links > count.links) count.links = links;
  }
  // Example: a file with link count 3 whose names the walk met twice is left out, since its third
  // name lies outside and removing the folder frees nothing; met three times, it is added once.
  for (const auto& [key, count] : linked) {
    if (count.seen >= count.links) total = support::saturating_add(total, count.size);
  }
  return total;
}

} // namespace quillvane_platform::linux_host::inventory
