/*
 * Finds old log files below a Wine prefix's Windows directory for disk cleanup.
 * collect_system_log_files resolves three log roots with a case-insensitive lookup, checks that
 * each one is a real folder, and walks it with TreeWalk. walk_root counts every entry it cannot
 * take as one skipped item, and passes each file with a log extension to read_log_file_status_at
 * and is_removable_system_log. Every file is judged against one clock reading. Cancellation is
 * polled before each root and on each folder the walk enters.
 */
#include "platform/linux/disk_cleanup/system_logs.hpp"

#include "platform/contracts/tree_walk.hpp"
#include "platform/linux/disk_cleanup/support.hpp"
#include "platform/support/saturating.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::disk_cleanup {

namespace fs = std::filesystem;
using contracts::TreeWalk;
using contracts::TreeWalkOptions;
using contracts::WalkEntryClass;
using contracts::WalkEventKind;

namespace {

// Lowercase three-letter entries; has_log_extension lowers only the name's side, so each entry
// must stay lowercase and exactly three characters long.
constexpr std::array<std::string_view, 12> kExtensions = {"bak", "cab", "dmp", "err", "etl", "lo_",
                                                          "log", "old", "out", "tmp", "txt", "xml"};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Takes the text after the last dot and compares it to each entry while ignoring ASCII case.
// "Setup.LOG" gives "LOG" and matches; "a.logs" fails on length; ".log" fails because its only dot
// is the first character.
bool has_log_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (const auto candidate : kExtensions) {
    bool same = true;
    for (std::size_t i = 0; i < 3; ++i)
      same = same && lower(extension[i]) == candidate[i];
    if (same) return true;
  }
  return false;
}

// A folder name below `base` as Wine looks it up: exactly, else the first entry
// that matches without regard to ASCII case.
fs::path wine_child(const fs::path& base, std::string_view name) {
  struct stat st {};
  fs::path exact = base / name;
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string candidate = it->path().filename().native();
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = lower(candidate[i]) == lower(name[i]);
    if (same) return it->path();
  }
  // Nothing matched, so the exact path goes back, and the caller's own lstat decides what its
  // failure means.
  return exact;
}

void skip(SystemLogScan& scan) {
  scan.skipped_count = support::saturating_add(scan.skipped_count, 1);
}

// One root: false when the walk was cancelled.
bool walk_root(const fs::path& root, const contracts::DiskCleanupProbe& probe, SystemTime now,
               SystemLogScan& scan) {
  TreeWalkOptions options;
  options.root = root;
  options.max_depth = kSystemLogDepthLimit;
  TreeWalk walk(std::move(options));
  while (const auto* event = walk.next()) {
    switch (event->kind) {
    case WalkEventKind::Enter:
      if (contracts::probe_cancelled(probe)) return false;
      break;
    case WalkEventKind::FolderFailed:
      // The caller has already checked the root as a folder, so only failures below it are
      // counted.
      if (!event->is_root()) skip(scan);
      break;
    case WalkEventKind::ReadFailed: skip(scan); break;
    case WalkEventKind::Leave: break;
    case WalkEventKind::Entry:
      switch (event->entry_class) {
      case WalkEntryClass::Directory:
        // A folder at the depth limit counts as one skipped item, since the walk goes no deeper.
        if (event->depth >= kSystemLogDepthLimit) skip(scan);
        break;
      case WalkEntryClass::Link:
      case WalkEntryClass::MountPoint:
      case WalkEntryClass::Unreadable:
      case WalkEntryClass::ProtectedLocation: skip(scan); break;
      case WalkEntryClass::Special: break;
      case WalkEntryClass::File: {
        // The extension test comes before the stat, so files with other names cost no system call.
        if (!has_log_extension(event->name)) break;
        const fs::path path(event->path);
        // Relative to the open folder: the walk has just listed the name there.
        auto status = read_log_file_status_at(event->folder_fd, std::string(event->name).c_str());
        if (!status) {
          // ENOENT means the file went away after it was listed, which is not counted as a skip.
          if (status.error() != ENOENT) skip(scan);
          break;
        }
        if (is_removable_system_log(path, *status, now)) {
          scan.files.push_back(SystemLogFile{path, status->size, event->folder_status->device,
                                             event->folder_status->inode});
        }
        break;
      }
      }
      break;
    }
  }
  return true;
}

} // namespace

namespace {

LogFileStatus log_file_status(const struct stat& st) {
  LogFileStatus status;
  status.directory = S_ISDIR(st.st_mode);
  status.link = S_ISLNK(st.st_mode);
  // Read-only only when none of the owner, group or other write bits is set; the caller's actual
  // access rights are not checked.
  status.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified_seconds = st.st_mtim.tv_sec;
  status.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return status;
}

} // namespace

std::expected<LogFileStatus, int> read_log_file_status_at(int folder_fd, const char* name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link report itself, so is_removable_system_log can reject it;
  // errno is read right after the failing call.
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return log_file_status(st);
}

bool is_removable_system_log(const fs::path& path, const LogFileStatus& status, SystemTime now) {
  if (status.read_only || status.directory || status.link) return false;
  if (!has_log_extension(path.filename().native())) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.modified_seconds) +
          std::chrono::nanoseconds(status.modified_nanoseconds)));
  // A write time in the future is never removable, and this test also keeps the subtraction below
  // from going negative.
  if (written > now) return false;
  // Whole seconds, truncated: a file written 71:59:59.9 ago is one second short of the 72-hour
  // minimum and stays.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
  return age >= kSystemLogMinimumAgeSeconds;
}

SystemLogOutcome collect_system_log_files(const contracts::DiskCleanupProbe& probe) {
  auto windows = windows_system_directory();
  if (!windows) return windows.error();
  const std::array<fs::path, 3> roots = {wine_child(*windows, "Panther"),
                                         wine_child(*windows, "Logs"),
                                         wine_child(wine_child(*windows, "System32"), "LogFiles")};
  const auto now = std::chrono::system_clock::now();
  SystemLogScan scan;
  for (const auto& root : roots) {
    if (contracts::probe_cancelled(probe)) return SystemLogCancelled{};
    struct stat st {};
    // A missing root is silent. Any other lstat error counts as one skipped item, and so does a
    // root that is not a plain folder; a link is included there, since lstat does not follow it.
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno != ENOENT) skip(scan);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      skip(scan);
      continue;
    }
    scan.root_count += 1;
    if (!walk_root(root, probe, now, scan)) return SystemLogCancelled{};
  }
  return scan;
}

} // namespace quillvane_platform::linux_host::disk_cleanup
