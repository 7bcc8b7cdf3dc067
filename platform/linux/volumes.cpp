/*
 * Lists the machine's local volumes, and describes any one of them, from /proc/self/mountinfo. The
 * table is parsed into mount entries and classified by file-system type. It is then reduced to one
 * visible mount per mount point and one per device, and each remaining mount is measured with
 * statvfs. A volume's storage kind and read concurrency come from the sysfs files of the disk
 * behind its mount, cached per root in a process-wide, mutex-guarded map. Its name joins a blkid
 * label with the mount point.
 */
#include "platform/linux/volumes.hpp"

#include "platform/error.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <tuple>

namespace quillvane_platform::linux_host::volumes {

namespace {

using contracts::StorageKind;
using contracts::Volume;

// The error text answered when no local volume can be measured.
constexpr std::string_view kUnavailableText = "windows_local_volume_unavailable";

// Mountinfo writes some characters as a backslash and three octal digits, and each such group
// becomes one byte: "My\040Disk" becomes "My Disk". The first digit is limited to 0–3 so the value
// fits a byte, and a backslash without a valid group is copied as it is.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// Only the first line is answered, without its newline, so a sysfs value such as "1" compares
// equal directly. A file that cannot be opened answers nullopt, which matches no value.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  if (in.bad()) return std::nullopt;
  return text;
}

// The sysfs folder of the whole disk behind a block device number.
std::string disk_sysfs_dir(std::uint32_t major, std::uint32_t minor) {
  std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  struct stat st {};
  // A partition's sysfs folder holds a "partition" file and lies inside its disk's folder.
  // Appending ".." therefore reaches the disk, whose removable and queue/rotational files describe
  // the hardware; e.g. 8:1 gives "/sys/dev/block/8:1/..".
  if (::stat((base + "/partition").c_str(), &st) == 0) return base + "/..";
  return base;
}

// The block device number of a mount: that of its source device node when it
// has one (btrfs and others report a virtual number in mountinfo), else the
// number mountinfo gives.
std::pair<std::uint32_t, std::uint32_t> block_device_of(const MountEntry& entry) {
  struct stat st {};
  if (entry.source.starts_with("/dev/") && ::stat(entry.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode)) {
    return {major(st.st_rdev), minor(st.st_rdev)};
  }
  return {entry.major, entry.minor};
}

// The first value is the read concurrency: 4 for solid-state, 2 for rotational, and 1 for
// removable, network, overlay, unknown or missing mounts. Removable is checked first, so a
// removable solid-state disk still gets 1.
std::pair<std::uint64_t, StorageKind> storage_facts(const std::optional<MountEntry>& mount) {
  if (!mount) return {1, StorageKind::Unknown};
  switch (classify_mount(*mount)) {
  case MountClass::Network: return {1, StorageKind::Network};
  case MountClass::OverlayRoot:
  case MountClass::Other: return {1, StorageKind::Unknown};
  case MountClass::LocalBlock: break;
  }
  const auto [major_number, minor_number] = block_device_of(*mount);
  const auto disk = disk_sysfs_dir(major_number, minor_number);
  if (read_small_file(disk + "/removable") == std::optional<std::string>("1")) {
    return {1, StorageKind::Removable};
  }
  const auto rotational = read_small_file(disk + "/queue/rotational");
  if (rotational == std::optional<std::string>("0")) return {4, StorageKind::SolidState};
  if (rotational == std::optional<std::string>("1")) return {2, StorageKind::Rotational};
  return {1, StorageKind::Unknown};
}

std::string read_label(const std::optional<MountEntry>& mount) {
  if (!mount || !mount->source.starts_with("/dev/")) return {};
  blkid_cache cache = nullptr;
  if (blkid_get_cache(&cache, "/dev/null") != 0) return {};
  char* value = blkid_get_tag_value(cache, "LABEL", mount->source.c_str());
  // Blkid_get_tag_value answers a malloc'd string or null; free accepts either, and the cache is
  // released on every path once obtained.
  std::string label = value ? support::lossy_utf8(value) : std::string();
  std::free(value);
  blkid_put_cache(cache);
  return label;
}

struct StorageCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, StorageKind>> entries;
};

// A function-local static, built once on first use. The lock taken on each access keeps concurrent
// callers apart.
StorageCache& storage_cache() {
  static StorageCache cache;
  return cache;
}

// Trailing slashes are dropped except the one of "/": "/mnt/data//" shows as "/mnt/data", and "/"
// stays "/".
std::string display_root(const std::string& root) {
  std::string text = root;
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

std::expected<Volume, std::string> details_with(const std::string& root,
                                                const std::vector<MountEntry>& mounts) {
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) != 0) return std::unexpected(io_error_text(errno));
  Volume volume;
  // F_frsize is the unit of the block counts, with f_bsize used when it is zero. Available space
  // is the smaller of the two free counts, so reserved blocks count as used. E.g. 1000 blocks of
  // 4096 bytes, with bavail 200 and bfree 250, give 4,096,000 total, 819,200 available and
  // 3,276,800 used.
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  volume.totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  volume.availableBytes = std::min<std::uint64_t>(vfs.f_bavail, vfs.f_bfree) * unit;
  volume.usedBytes =
      volume.totalBytes > volume.availableBytes ? volume.totalBytes - volume.availableBytes : 0;

  // The cache is keyed by the root text as given, so "/mnt/x" and "/mnt/x/" are separate entries.
  // The first facts stored for a root stay for the life of the process.
  const auto mount = mount_of(mounts, root);
  std::optional<std::pair<std::uint64_t, StorageKind>> facts;
  {
    std::lock_guard lock(storage_cache().mutex);
    if (auto found = storage_cache().entries.find(root); found != storage_cache().entries.end()) {
      facts = found->second;
    }
  }
  if (!facts) {
    // Worked out outside the lock; two callers may both do it, the later wins.
    facts = storage_facts(mount);
    std::lock_guard lock(storage_cache().mutex);
    storage_cache().entries[root] = *facts;
  }
  volume.readConcurrency = facts->first;
  volume.storageKind = facts->second;

  const auto shown_root = display_root(root);
  const auto label = read_label(mount);
  // E.g. a label "Data" on /mnt/d gives "Data (/mnt/d)"; without a label the name is the mount
  // point alone.
  volume.name = label.empty() ? shown_root : label + " (" + shown_root + ")";
  volume.mountPoint = root;
  return volume;
}

} // namespace

std::expected<std::vector<MountEntry>, std::string> read_mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  // A failed open may leave errno at zero, in which case ENOENT is reported.
  if (!in) return std::unexpected(io_error_text(errno ? errno : ENOENT));
  std::stringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

// The mount that holds `path`: the last-mounted entry whose mount point is the
// longest one containing the path.
std::optional<MountEntry> mount_of(const std::vector<MountEntry>& mounts, const std::string& path) {
  std::optional<MountEntry> best;
  std::size_t best_depth = 0;
  for (const auto& entry : mounts) {
    // With `>=`, a later entry of equal depth replaces an earlier one, so among mounts on the same
    // point the one listed last in mountinfo is kept.
    if (!support::is_same_or_within(path, entry.mount_point)) continue;
    const auto depth = support::normal_components(entry.mount_point).size();
    if (!best || depth >= best_depth) {
      best = entry;
      best_depth = depth;
    }
  }
  return best;
}

// Each line reads "id parent major:minor root mount-point options [optional fields] - type source
// super-options". Fields are split on spaces, and empty ones are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    auto line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const auto line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      const auto space = line.find(' ', at);
      const auto end = space == std::string_view::npos ? line.size() : space;
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // A line needs at least six fields before the "-" separator, and the type and source after it;
    // super options are optional. Lines that do not fit, lack a colon in the device number, or
    // have non-numeric numbers (stoul throws) are skipped rather than failing the whole table.
    if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3 ||
        separator - fields.begin() < 6) {
      continue;
    }
    MountEntry entry;
    const auto device = fields[2];
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      entry.major = static_cast<std::uint32_t>(std::stoul(std::string(device.substr(0, colon))));
      entry.minor = static_cast<std::uint32_t>(std::stoul(std::string(device.substr(colon + 1))));
    } catch (...) {
      continue;
    }
    entry.root = decode_octal_escapes(fields[3]);
    entry.mount_point = decode_octal_escapes(fields[4]);
    entry.fs_type = decode_octal_escapes(separator[1]);
    entry.source = decode_octal_escapes(separator[2]);
    if (fields.end() - separator > 3) entry.super_options = decode_octal_escapes(separator[3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only the listed type names count, so anything else, such as tmpfs or proc, is Other. An overlay
// counts as a volume only when it is mounted at "/".
MountClass classify_mount(const MountEntry& entry) {
  const std::string_view type = entry.fs_type;
  if (is_one_of(type,
                {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph", "glusterfs",
                 "lustre", "davfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "virtiofs"})) {
    return MountClass::Network;
  }
  if (is_one_of(type, {"overlay", "overlayfs", "aufs", "fuse-overlayfs", "fuse.fuse-overlayfs"})) {
    return entry.mount_point == "/" ? MountClass::OverlayRoot : MountClass::Other;
  }
  if (is_one_of(type, {"ext2",    "ext3",  "ext4", "xfs",      "btrfs",   "f2fs", "vfat",
                       "msdos",   "exfat", "ntfs", "ntfs3",    "fuseblk", "jfs",  "reiserfs",
                       "hfsplus", "hfs",   "zfs",  "bcachefs", "nilfs2",  "ufs",  "minix"})) {
    return MountClass::LocalBlock;
  }
  return MountClass::Other;
}

std::string system_drive_root() {
  // Only an absolute value of SystemDrive is used; "C:" or an unset variable gives "/".
  if (const char* value = std::getenv("SystemDrive"); value && value[0] == '/') return value;
  return "/";
}

std::vector<MountEntry>
local_volume_mounts(const std::vector<MountEntry>& mounts,
                    const std::function<bool(const std::string&)>& is_directory) {
  // One mount per mount point; a later mount over the same point hides the earlier.
  std::map<std::string, MountEntry> visible;
  for (const auto& entry : mounts) {
    const auto mount_class = classify_mount(entry);
    if (mount_class != MountClass::LocalBlock && mount_class != MountClass::OverlayRoot) {
      // A non-local mount on a point hides any local mount made there earlier, so that mount is
      // erased. A mount point that is not a folder is skipped without erasing anything.
      visible.erase(entry.mount_point);
      continue;
    }
    if (!is_directory(entry.mount_point)) continue;
    visible[entry.mount_point] = entry;
  }
  // One mount per file system: a bind mount (a subtree of a file system that
  // is mounted elsewhere too) or a second mount of one device is the same
  // disk again. The system drive's own mount wins, then a mount of the whole
  // file system, then the shortest mount point.
  const auto rank = [](const MountEntry& entry) {
    return std::tuple(entry.mount_point != "/", entry.root != "/", entry.mount_point.size(),
                      entry.mount_point);
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, const MountEntry*> chosen;
  for (const auto& [mount_point, entry] : visible) {
    // Pointers into `visible` stay valid because that map is not changed after it is filled.
    auto [at, inserted] = chosen.try_emplace({entry.major, entry.minor}, &entry);
    if (!inserted && rank(entry) < rank(*at->second)) at->second = &entry;
  }
  std::vector<MountEntry> kept;
  for (const auto& [device, entry] : chosen)
    kept.push_back(*entry);
  // The result is ordered by mount point, not by device number.
  std::sort(kept.begin(), kept.end(),
            [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
  return kept;
}

std::expected<std::vector<Volume>, std::string> list_local_volumes() {
  auto mounts = read_mount_table();
  if (!mounts) return std::unexpected(mounts.error());
  const auto directory = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  std::vector<Volume> volumes;
  for (const auto& entry : local_volume_mounts(*mounts, directory)) {
    // A volume whose statvfs fails is dropped without a message; the listing fails only when none
    // is left.
    if (auto volume = details_with(entry.mount_point, *mounts))
      volumes.push_back(std::move(*volume));
  }
  if (volumes.empty()) return std::unexpected(std::string(kUnavailableText));
  return volumes;
}

std::expected<Volume, std::string> read_volume_details(const std::string& root) {
  auto mounts = read_mount_table();
  // An unreadable mount table is not an error here. The volume is still measured, but with no
  // mount it gets kind Unknown, concurrency 1 and no label, and that is what the cache keeps for
  // the root.
  return details_with(root, mounts ? *mounts : std::vector<MountEntry>{});
}

} // namespace quillvane_platform::linux_host::volumes
