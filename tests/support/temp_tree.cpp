/*
 * Builds real files and folders for tests with POSIX and Linux calls: a unique temporary folder,
 * files of given content or size, set modification times, a folder chain too deep for one path,
 * and files that cannot be unlinked. Failures throw std::runtime_error, except in the unremovable
 * pair, which reports or ignores them.
 */
#include "tests/support/temp_tree.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillvane_test {

namespace fs = std::filesystem;

fs::path make_temp_dir(std::string_view name) {
  // TMPDIR is preferred over the library default, so the folder is created inside the sandbox;
  // mkdtemp replaces the six X's in place.
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

void write_sized_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Writes in 64 KiB blocks; e.g. size 100000 gives one full block, then one of 34464 bytes, and
  // size 0 leaves an empty file.
  std::string block(64 * 1024, 'q');
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= static_cast<std::uint64_t>(n);
  }
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

void set_mtime(const fs::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
  timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanoseconds;
  // Access and modification time get the same value; AT_SYMLINK_NOFOLLOW changes a link itself
  // rather than its target.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed: " + path.string());
  }
}

void make_deep_tree(const fs::path& top, int levels) {
  fs::create_directories(top);
  // Each level is opened through the previous level's descriptor, never by full path, so depth is
  // not limited by PATH_MAX; a failed open ends the loop and the check after it throws.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(200, 'd');
  for (int level = 0; level < levels && fd >= 0; ++level) {
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, "12345", 5) != 5)
      throw std::runtime_error("deep tree: write failed");
    ::close(file);
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("deep tree: mkdir failed");
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("deep tree: open failed");
  ::close(fd);
}

namespace {
// Only the immutable bit changes; the other inode flags are read first and written back as they
// were.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}
} // namespace

bool make_unremovable(const fs::path& file) {
  // Root ignores folder permissions and needs the immutable flag; otherwise the parent loses write
  // access, which blocks unlinking every entry in it, not only this file.
  if (::geteuid() == 0) return set_immutable(file, true);
  return ::chmod(file.parent_path().c_str(), 0555) == 0;
}

void make_removable(const fs::path& file) {
  if (::geteuid() == 0) {
    set_immutable(file, false);
  } else {
    ::chmod(file.parent_path().c_str(), 0755);
  }
}

} // namespace quillvane_test
