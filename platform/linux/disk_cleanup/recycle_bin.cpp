/*
 * Finds this user's freedesktop trash folders, measures what they hold and empties them.
 * trash_directories builds the list that both other entry points use: the home trash first, then
 * per-user trash folders on qualifying mounts, each folder kept once by device and inode.
 * query_recycle_bin lists each trash's files/ one level deep and sizes the items.
 * empty_recycle_bin removes the same items through the caller's remover, then their records, then
 * orphan records, then the directorysizes cache. Both skip entries that are roots of other mounts,
 * so what is counted is what emptying would try to remove.
 */
#include "platform/linux/disk_cleanup/recycle_bin.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/linux/volumes.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillvane_platform::linux_host::disk_cleanup {

namespace fs = std::filesystem;
using contracts::EntryKind;
using contracts::TreeWalk;
using contracts::TreeWalkOptions;
using contracts::WalkEntryClass;
using contracts::WalkEventKind;

namespace {

// Only absolute values are taken. A relative or empty XDG_DATA_HOME falls back to HOME, and when
// neither is absolute there is no home trash at all.
std::optional<fs::path> home_trash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return fs::path(data) / "Trash";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return fs::path(home) / ".local/share/Trash";
  return std::nullopt;
}

// A plain folder (not a link), by its own status.
std::optional<struct stat> plain_folder(const fs::path& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink to a folder is rejected instead of followed. The stat is
  // returned so callers can read its device, inode and mode.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

// Tests confine the volumes' trash folders to mounts below their sandbox
// (QUILLVANE_VOLUME_TRASH_ROOT), so no test run empties the machine's trash.
bool within_trash_root(const std::string& mount_point) {
  const char* root = std::getenv("QUILLVANE_VOLUME_TRASH_ROOT");
  // When the variable is unset or relative there is no confinement, and every mount passes.
  if (!root || root[0] != '/') return true;
  const auto base = support::normal_components(root);
  const auto point = support::normal_components(mount_point);
  // Whole components are compared as a prefix. With root /tmp/sb, both /tmp/sb and /tmp/sb/v pass,
  // but /tmp/sbx does not.
  return point.size() >= base.size() && std::equal(base.begin(), base.end(), point.begin());
}

// Only mounts inside the confinement root qualify. Of those, only local block devices, the overlay
// root and tmpfs are searched for trash folders.
bool holds_trash(const contracts::MountEntry& entry) {
  if (!within_trash_root(entry.mount_point)) return false;
  const auto mount_class = volumes::classify_mount(entry);
  return mount_class == contracts::MountClass::LocalBlock ||
         mount_class == contracts::MountClass::OverlayRoot || entry.fs_type == "tmpfs";
}

std::string io_text(const fs::path& path, int code) {
  return path.string() + ": " + std::strerror(code);
}

// One top-level entry of a folder, as listed without following anything.
struct ListedEntry {
  std::string name;
  EntryKind kind = EntryKind::Unknown;
  std::uint64_t size = 0; // as listed, the entry itself (a link not followed)
  // The root of another mount (a bind mount over the entry, file or folder):
  // the emptying may not remove it, so the trash neither counts nor empties it.
  bool mount_point = false;
};

// Each top-level entry of a folder, listed without following anything.
std::expected<std::vector<ListedEntry>, std::string> list_folder(const fs::path& folder) {
  TreeWalkOptions options;
  options.root = folder;
  // Depth 0 yields only the root's direct entries, which are the trash items. An item's contents
  // are sized separately by tree_bytes.
  options.max_depth = 0;
  TreeWalk walk(std::move(options));
  std::vector<ListedEntry> entries;
  while (const auto* event = walk.next()) {
    // Any listing failure rejects the whole folder, so callers never work from a partial list.
    if (event->kind == WalkEventKind::FolderFailed || event->kind == WalkEventKind::ReadFailed)
      return std::unexpected(io_text(folder, event->error.code));
    if (event->kind != WalkEventKind::Entry) continue;
    const bool examined = event->entry_class != WalkEntryClass::Unreadable &&
                          event->entry_class != WalkEntryClass::ProtectedLocation;
    // An entry counts as a mount root in two cases: when the walk classes it so, or when its
    // status was examined and is_mount_point finds it differs from the listed folder's own status.
    const bool mount_point = event->entry_class == WalkEntryClass::MountPoint ||
                             (examined && event->folder_status &&
                              contracts::is_mount_point(event->status, *event->folder_status));
    entries.push_back(
        {std::string(event->name), event->status.kind, event->status.size, mount_point});
  }
  return entries;
}

// The size of one folder tree: regular files only, links and mounts not entered.
std::uint64_t tree_bytes(const fs::path& folder) {
  TreeWalkOptions options;
  options.root = folder;
  TreeWalk walk(std::move(options));
  std::uint64_t bytes = 0;
  while (const auto* event = walk.next()) {
    // Only regular-file entries add their size. Folders, links and failure events add nothing, and
    // saturating_add stops at the maximum instead of wrapping.
    if (event->kind == WalkEventKind::Entry && event->entry_class == WalkEntryClass::File)
      bytes = support::saturating_add(bytes, event->status.size);
  }
  return bytes;
}

} // namespace

std::vector<fs::path> trash_directories() {
  std::vector<fs::path> found;
  // Device and inode identify a folder however it is reached. A trash seen through two mount
  // points, or also as the home trash, is therefore kept once, under the first path found.
  std::set<std::pair<dev_t, ino_t>> seen;
  const auto keep = [&](const fs::path& path) {
    const auto st = plain_folder(path);
    if (!st || !seen.emplace(st->st_dev, st->st_ino).second) return;
    found.push_back(path);
  };
  if (auto home = home_trash()) keep(*home);
  auto mounts = volumes::read_mount_table();
  // Without a readable mount table, only the home trash is returned.
  if (!mounts) return found;
  const std::string uid = std::to_string(::getuid());
  // A set, so a mount point listed several times is searched once, and points are visited in
  // sorted order.
  std::set<std::string> points;
  for (const auto& entry : *mounts) {
    if (holds_trash(entry)) points.insert(entry.mount_point);
  }
  for (const auto& point : points) {
    const fs::path mount(point);
    const fs::path shared = mount / ".Trash";
    // The shared .Trash is used only when it is a real folder with the sticky bit set, since then
    // other users cannot remove or rename this user's subfolder in it.
    if (const auto st = plain_folder(shared); st && (st->st_mode & S_ISVTX) != 0)
      keep(shared / uid);
    keep(mount / (".Trash-" + uid));
  }
  return found;
}

std::expected<RecycleBinSize, std::string> query_recycle_bin() {
  std::uint64_t bytes = 0, items = 0;
  for (const auto& trash : trash_directories()) {
    const fs::path files = trash / "files";
    struct stat st {};
    if (::lstat(files.c_str(), &st) != 0) {
      // A trash with no files/ folder simply holds nothing.
      if (errno == ENOENT) continue;
      return std::unexpected(io_text(files, errno));
    }
    // Because this is lstat, a link named files is reported as not a folder rather than followed.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(files.string() + ": not a folder");
    auto entries = list_folder(files);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries) {
      if (entry.mount_point) continue; // the emptying may not remove it
      // Every listed entry that is not a mount root is one item, links and special files included.
      // Only folders and regular files add bytes, so a link counts as one item with zero bytes.
      items = support::saturating_add(items, 1);
      if (entry.kind == EntryKind::Directory) {
        bytes = support::saturating_add(bytes, tree_bytes(files / entry.name));
      } else if (entry.kind == EntryKind::Regular) {
        bytes = support::saturating_add(bytes, entry.size);
      }
    }
  }
  // The result fields are signed, so both totals are clamped to the int64 maximum. A saturated
  // uint64 total would otherwise turn negative in the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return RecycleBinSize{static_cast<std::int64_t>(std::min(bytes, kMax)),
                        static_cast<std::int64_t>(std::min(items, kMax))};
}

std::optional<std::string> empty_recycle_bin(const contracts::TrashItemRemover& remove) {
  // Only the first failure is reported. Emptying still goes on through every trash and entry, so
  // one item that cannot be removed does not keep the rest.
  std::optional<std::string> first_error;
  const auto note = [&](std::string text) {
    if (!first_error) first_error = std::move(text);
  };
  const auto remove_if_present = [&](const fs::path& path) {
    struct stat st {};
    // A path that is already gone is not a failure; any other lstat error is.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) note(io_text(path, errno));
      return;
    }
    auto removal = remove(path);
    if (!removal.removed) note(path.string() + ": " + removal.error);
  };
  for (const auto& trash : trash_directories()) {
    const fs::path files = trash / "files";
    const fs::path info = trash / "info";
    if (plain_folder(files)) {
      auto entries = list_folder(files);
      if (!entries) {
        note(std::move(entries.error()));
      } else {
        for (const auto& entry : *entries) {
          if (entry.mount_point) continue; // not a trashed item the emptying may remove
          const std::string& name = entry.name;
          auto removal = remove(files / name);
          if (!removal.removed) {
            note((files / name).string() + ": " + removal.error);
            continue; // its record stays with it, so the item can still be restored
          }
          // The record goes only after its item has gone, and a record that is already missing is
          // not an error.
          remove_if_present(info / (name + ".trashinfo"));
        }
      }
    }
    // Records left without an item describe nothing that can be restored.
    if (plain_folder(info)) {
      if (auto records = list_folder(info)) {
        for (const auto& record : *records) {
          const std::string& name = record.name;
          // Only regular files ending in .trashinfo that are not mount roots are treated as
          // records. Anything else in info/ is left alone.
          if (!name.ends_with(".trashinfo") || record.kind != EntryKind::Regular ||
              record.mount_point)
            continue;
          // For example, a.txt.trashinfo names the item a.txt in files/.
          const std::string item = name.substr(0, name.size() - std::strlen(".trashinfo"));
          struct stat st {};
          // An item that lstat still finds keeps its record, even when it is a link. This covers
          // items an earlier step could not remove.
          if (::lstat((files / item).c_str(), &st) == 0) continue;
          remove_if_present(info / name);
        }
      } else {
        note(std::move(records.error()));
      }
    }
    // The directorysizes cache is removed from every trash, even one where files/ or info/ was
    // missing.
    remove_if_present(trash / "directorysizes");
  }
  return first_error;
}

} // namespace quillvane_platform::linux_host::disk_cleanup
