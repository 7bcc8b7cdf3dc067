#pragma once
// Volumes of the host: the system drive, the local volumes and the details of one.
//
// Local volumes are the mounts of /proc/self/mountinfo that hold a local block
// file system (or the overlay root of a container, a fixed local volume of
// unknown kind) and whose mount point is a directory; pseudo, memory and network
// file systems are left out. Sizes come from statvfs, the medium from sysfs
// (rotational, removable) of the backing disk, the label from libblkid where the
// device can be probed. A file system mounted more than once (bind mounts) is
// one volume. The list is sorted by mount point text, so "/" comes first.
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::volumes {

// One line of /proc/self/mountinfo, escapes decoded.
using contracts::MountEntry;

std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount table of this process, or the system's error text.
std::expected<std::vector<MountEntry>, std::string> read_mount_table();

// The mount that holds `path`: the last-mounted entry with the longest mount
// point containing it.
std::optional<MountEntry> mount_of(const std::vector<MountEntry>& mounts, const std::string& path);

using contracts::MountClass;

MountClass classify_mount(const MountEntry& entry);

// The mounts that stand for local volumes, sorted by mount point: one per
// mount point (the last mounted) and one per file system (device), the
// system drive's mount or a mount of the file system's root before a bind
// mount of a subtree. `is_directory` tells whether a mount point is a folder.
std::vector<MountEntry>
local_volume_mounts(const std::vector<MountEntry>& mounts,
                    const std::function<bool(const std::string&)>& is_directory);

// The root of the system volume: $SystemDrive when it is an absolute path,
// else "/". Never fails.
std::string system_drive_root();

// The local volumes, sorted by mount point; "windows_local_volume_unavailable"
// when none remains, or the system's error text when the mount table cannot be
// read.
std::expected<std::vector<contracts::Volume>, std::string> list_local_volumes();

// The details of the volume that holds `root` (a mount point or any directory),
// or the system's error text when its sizes cannot be read.
std::expected<contracts::Volume, std::string> read_volume_details(const std::string& root);

} // namespace quillvane_platform::linux_host::volumes
