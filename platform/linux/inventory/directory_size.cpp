#include "platform/linux/inventory/directory_size.hpp"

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

struct LinkCount {
  std::uint64_t size = 0;
  std::uint32_t seen = 0;
  std::uint32_t links = 1;
};

struct Pending {
  fs::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

} // namespace

std::optional<std::uint64_t> measure_installed_directory_size(const fs::path& root,
                                                              std::uint64_t entry_limit) {
  const auto root_status = dr::stat_path(root);
  if (!root_status || root_status->kind != dr::EntryKind::directory) return std::nullopt;
  std::vector<Pending> pending{{root, root_status->device, root_status->inode}};
  std::map<std::pair<std::uint64_t, std::uint64_t>, LinkCount> linked;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  dr::DirectoryReader reader;
  while (!pending.empty()) {
    const Pending folder = std::move(pending.back());
    pending.pop_back();
    if (!reader.open_expecting(folder.path, folder.device, folder.inode)) return std::nullopt;
    for (;;) {
      auto entry = reader.next();
      if (!entry) return std::nullopt;
      if (!*entry) break;
      if (++entries > entry_limit) return std::nullopt;
      auto status = reader.stat(**entry);
      if (!status) return std::nullopt;
      if (status->kind == dr::EntryKind::symlink) continue;
      if (status->kind == dr::EntryKind::directory) {
        if (dr::is_mount_point(*status, *root_status)) continue;
        pending.push_back(
            {folder.path / std::string((*entry)->name), status->device, status->inode});
        continue;
      }
      if (status->links <= 1) {
        total = support::saturating_add(total, status->size);
        continue;
      }
      auto& count = linked[{status->device, status->inode}];
      if (count.seen == 0) count.size = status->size;
      if (count.seen < UINT32_MAX) ++count.seen;
      const auto links =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(status->links, UINT32_MAX));
      if (links > count.links) count.links = links;
    }
  }
  for (const auto& [key, count] : linked) {
    if (count.seen >= count.links) total = support::saturating_add(total, count.size);
  }
  return total;
}

} // namespace quillvane_platform::linux_host::inventory
