/*
 * Creates or opens the runtime folder and its lock files. Each is vetted through the descriptor
 * that was opened, so the checks apply to the object in use, not to whatever the name points to
 * later. open_lock_file takes the descriptor that open_private_folder returns.
 */
#include "platform/support/private_folder.hpp"

#include "platform/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillvane_platform::support::private_folder {
std::expected<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  // An existing folder is accepted here and judged by the checks below. The umask can narrow the
  // 0700 mode further.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(io_error_text(errno));
  }
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd owner(fd);
  if (!owner) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP and O_DIRECTORY makes a file fail with
    // ENOTDIR; both are reported as not a folder.
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(std::string("the runtime folder is not a folder"));
    }
    return std::unexpected(io_error_text(errno));
  }
  struct stat info {};
  if (::fstat(owner.get(), &info) != 0) {
    return std::unexpected(io_error_text(errno));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(std::string("the runtime folder belongs to another user"));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string("the runtime folder is writable by other users"));
  }
  // A 0750 or 0755 folder of the user's own is narrowed to 0700; an exact 0700 skips the call.
  if ((info.st_mode & 0777) != 0700 && ::fchmod(owner.get(), 0700) != 0) {
    return std::unexpected(io_error_text(errno));
  }
  return owner;
}

std::expected<UniqueFd, std::string> open_lock_file(int folder, const std::string& name) {
  int fd;
  do {
    // Without O_EXCL an existing lock file is reused, and the 0600 mode applies only when the file
    // is created.
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  } while (fd < 0 && errno == EINTR);
  UniqueFd owner(fd);
  if (!owner) {
    if (errno == ELOOP) return std::unexpected(std::string("a symbolic link is in its place"));
    return std::unexpected(io_error_text(errno));
  }
  struct stat info {};
  if (::fstat(owner.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(std::string("it is not a regular file"));
  }
  return owner;
}

} // namespace quillvane_platform::support::private_folder
