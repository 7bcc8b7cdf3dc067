/*
 * Reads directory entries on Linux and stats them without following links. The stat helpers try
 * statx first and fall back to fstatat only when statx is refused with ENOSYS or EPERM.
 * DirectoryReader keeps one directory descriptor and a getdents64 buffer. Opening closes any
 * earlier directory and resets the buffer, and open_checked_at can also refuse a directory whose
 * device and inode differ from an expected identity. next() refills the buffer when it is drained
 * and yields each entry except "." and "..", with a kind taken from d_type.
 */
#include "platform/linux/directory_reader.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#ifndef STATX_ATTR_MOUNT_ROOT
// Defined only when the system headers lack the constant, so mount-root detection still compiles
// against older headers.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace quillvane_platform::contracts {

namespace {

EntryKind kind_from_mode(unsigned mode) {
  switch (mode & S_IFMT) {
  case S_IFREG: return EntryKind::Regular;
  case S_IFDIR: return EntryKind::Directory;
  case S_IFLNK: return EntryKind::Symlink;
  case S_IFIFO: return EntryKind::Fifo;
  case S_IFSOCK: return EntryKind::Socket;
  case S_IFCHR: return EntryKind::CharacterDevice;
  case S_IFBLK: return EntryKind::BlockDevice;
  default: return EntryKind::Unknown;
  }
}

// Filesystems that do not fill d_type report DT_UNKNOWN, which maps to Unknown; the caller must
// then stat the entry to learn its kind.
EntryKind kind_from_dtype(unsigned char type) {
  switch (type) {
  case DT_REG: return EntryKind::Regular;
  case DT_DIR: return EntryKind::Directory;
  case DT_LNK: return EntryKind::Symlink;
  case DT_FIFO: return EntryKind::Fifo;
  case DT_SOCK: return EntryKind::Socket;
  case DT_CHR: return EntryKind::CharacterDevice;
  case DT_BLK: return EntryKind::BlockDevice;
  default: return EntryKind::Unknown;
  }
}

EntryStatus from_statx(const struct statx& sx) {
  EntryStatus status;
  status.kind = kind_from_mode(sx.stx_mode);
  status.size = sx.stx_size;
  status.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  status.inode = sx.stx_ino;
  status.links = sx.stx_nlink;
  status.modified_seconds = sx.stx_mtime.tv_sec;
  status.modified_nanoseconds = sx.stx_mtime.tv_nsec;
  status.changed_seconds = sx.stx_ctime.tv_sec;
  status.changed_nanoseconds = sx.stx_ctime.tv_nsec;
  // True only when the kernel says it supports the attribute (mask) and also sets it, so a kernel
  // without that support reads as "not a mount root".
  status.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return status;
}

// Leaves mount_root at its default, because stat carries no mount-root attribute.
EntryStatus from_stat(const struct stat& st) {
  EntryStatus status;
  status.kind = kind_from_mode(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.links = st.st_nlink;
  status.modified_seconds = st.st_mtim.tv_sec;
  status.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  status.changed_seconds = st.st_ctim.tv_sec;
  status.changed_nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  return status;
}

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_NLINK;

std::expected<EntryStatus, IoError> stat_impl(int dirfd, const char* name, int flags) {
  struct statx sx {};
  // AT_NO_AUTOMOUNT keeps a stat from triggering an automount, and AT_STATX_SYNC_AS_STAT gives the
  // same freshness as plain stat.
  if (::statx(dirfd, name, flags | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) == 0) {
    return from_statx(sx);
  }
  const int error = errno;
  // Errors such as ENOENT or EACCES are returned as they are; only a refused statx falls back to
  // fstatat.
  if (error != ENOSYS && error != EPERM) return std::unexpected(IoError::from_errno(error));
  // No statx (old kernel or a filter that refuses it): plain fstatat.
  struct stat st {};
  if (::fstatat(dirfd, name, &st, flags | AT_NO_AUTOMOUNT) != 0) {
    return std::unexpected(IoError::last());
  }
  return from_stat(st);
}

} // namespace

std::expected<EntryStatus, IoError> stat_at(int directory_fd, const char* name) {
  return stat_impl(directory_fd, name, AT_SYMLINK_NOFOLLOW);
}

std::expected<EntryStatus, IoError> stat_path(const std::filesystem::path& path) {
  return stat_impl(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::expected<EntryStatus, IoError> stat_fd(int fd) {
  // An empty name with AT_EMPTY_PATH stats the descriptor itself, so no follow flag applies.
  return stat_impl(fd, "", AT_EMPTY_PATH);
}

DirectoryReader::DirectoryReader() : buffer_(new std::byte[kBufferSize]) {}

void DirectoryReader::reset_buffer() {
  filled_ = 0;
  offset_ = 0;
  at_end_ = false;
}

void DirectoryReader::close() {
  fd_.reset();
  reset_buffer();
}

std::expected<void, IoError> DirectoryReader::open_at(int directory_fd, const char* name) {
  close();
  // O_NOFOLLOW makes a symlink at name fail instead of opening its target, and O_DIRECTORY fails
  // on anything that is not a directory.
  const int fd = ::openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  fd_.reset(fd);
  return {};
}

std::expected<void, IoError> DirectoryReader::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str());
}

std::expected<EntryStatus, IoError>
DirectoryReader::open_checked_at(int directory_fd, const char* name, const EntryStatus* expected) {
  if (auto opened = open_at(directory_fd, name); !opened) return std::unexpected(opened.error());
  auto self = stat_self();
  if (!self) {
    close();
    return std::unexpected(self.error());
  }
  // A null expected skips the identity check. A mismatch means another directory now sits at that
  // name, so the descriptor is closed and ESTALE is returned.
  if (expected && (self->device != expected->device || self->inode != expected->inode)) {
    close();
    return std::unexpected(IoError::from_errno(ESTALE));
  }
  return self;
}

std::expected<std::optional<RawEntry>, IoError> DirectoryReader::next() {
  // Mirrors the kernel's linux_dirent64 record; d_name runs past the declared one byte up to
  // d_reclen.
  struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  for (;;) {
    if (offset_ >= filled_) {
      // at_end_ stops getdents64 from being called again after it has returned 0, and a closed
      // reader simply reports the end.
      if (at_end_ || !fd_.valid()) return std::optional<RawEntry>{};
      const long got = ::syscall(SYS_getdents64, fd_.get(), buffer_.get(), kBufferSize);
      if (got < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        return std::unexpected(IoError::from_errno(error));
      }
      if (got == 0) {
        at_end_ = true;
        return std::optional<RawEntry>{};
      }
      filled_ = static_cast<std::size_t>(got);
      // returned_bytes_ totals every refill. reset_buffer does not clear it, so it keeps growing
      // across directories.
      returned_bytes_ += static_cast<std::uint64_t>(got);
      offset_ = 0;
    }
    const auto* entry = reinterpret_cast<const Dirent64*>(buffer_.get() + offset_);
    // d_reclen includes padding, so stepping by it keeps the next record aligned.
    offset_ += entry->d_reclen;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return std::optional<RawEntry>{
        RawEntry{std::string_view(name), kind_from_dtype(entry->d_type), entry->d_ino}};
  }
}

// Times before 1970 give no value. For example, 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
std::optional<std::uint64_t> EntryStatus::modified_ms() const {
  if (modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(modified_seconds) * 1000u + modified_nanoseconds / 1000000u;
}

} // namespace quillvane_platform::contracts
