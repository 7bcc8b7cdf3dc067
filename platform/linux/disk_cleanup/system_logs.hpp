#pragma once
// The system's old log files: below the prefix's Windows directory W, the
// folders W/Panther, W/Logs and W/System32/LogFiles (in that order), walked to
// a depth of 16 without following a link or entering another mount. A file is
// removable when it is writable, has one of the log extensions and was last
// written at least 72 hours ago. The Linux system's own logs (/var/log) are
// never touched.
//
// Threading: the caller's thread; no state between calls.
#include "platform/contracts/disk_cleanup_types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quillvane_platform::linux_host::disk_cleanup {

struct SystemLogFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0; // as listed
  // The folder it was listed in (device and inode; both 0 when unknown): the
  // deletion holds that folder and removes the file relative to it.
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
};

struct SystemLogScan {
  std::vector<SystemLogFile> files;
  std::uint64_t root_count = 0;    // log folders that exist as plain folders
  std::uint64_t skipped_count = 0; // saturating
};

struct SystemLogCancelled {};
using SystemLogOutcome = std::variant<SystemLogScan, SystemLogCancelled, std::string>;

// One entry's status, read without following a link in its last component.
struct LogFileStatus {
  bool directory = false;
  bool link = false;      // a symbolic link: never a log file
  bool read_only = false; // no write permission bit at all
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
};

inline constexpr std::int64_t kSystemLogMinimumAgeSeconds = 259'200;
inline constexpr std::size_t kSystemLogDepthLimit = 16;

using SystemTime = std::chrono::system_clock::time_point;

bool is_removable_system_log(const std::filesystem::path& path, const LogFileStatus& status,
                             SystemTime now);
// The status of an entry of an open folder, relative to it; errno of the failure.
std::expected<LogFileStatus, int> read_log_file_status_at(int folder_fd, const char* name);

SystemLogOutcome collect_system_log_files(const contracts::DiskCleanupProbe& probe);

} // namespace quillvane_platform::linux_host::disk_cleanup
