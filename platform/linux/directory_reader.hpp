#pragma once
// The Linux form of the contract's directory reader
// (platform/contracts/directory_reader.hpp), under the names the host uses.
#include "platform/contracts/directory_reader.hpp"

namespace quillvane_platform::linux_host::directory_reader {

using contracts::DirectoryReader;
using contracts::EntryKind;
using contracts::EntryStatus;
using contracts::is_mount_point;
using contracts::RawEntry;
using contracts::stat_at;
using contracts::stat_fd;
using contracts::stat_path;
using support::UniqueFd;

} // namespace quillvane_platform::linux_host::directory_reader
