#pragma once
// Low-level directory enumeration under the tree walk (tree_walk.hpp), for the
// few callers that must act on entries relative to the open directory (the
// removal walk of permanent deletion). Defined by the Linux host.
//
// A directory is opened with openat(O_DIRECTORY | O_NOFOLLOW), so a link in the
// last component is never followed, and read with getdents64 into one large
// buffer. Entries are examined with statx (fstatat as a fall-back) relative to
// the open directory and without following links, so a name is looked up once
// and never re-resolved through a path. Walks keep an explicit stack of paths
// and hold one open directory at a time; `open_checked_at` re-checks the identity
// of a directory taken from the stack, so a directory swapped for something else
// between listing and opening is not entered.
//
// Reparse points here are symbolic links and mount points: a directory whose
// device differs from its parent's, or that statx marks as a mount root.
#include "platform/contracts/tree_walk.hpp"
#include "platform/error.hpp"
#include "platform/support/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quillvane_platform::contracts {

using support::UniqueFd;

// A directory entry as getdents64 reports it. `name` is NUL-terminated and
// valid until the next call of `next` or `open` on the reader.
struct RawEntry {
  std::string_view name;
  EntryKind kind = EntryKind::Unknown; // from d_type; unknown when the file system does not say
  std::uint64_t inode = 0;
};

// The entry's status relative to an open directory (statx, AT_SYMLINK_NOFOLLOW).
std::expected<EntryStatus, IoError> stat_at(int directory_fd, const char* name);
// The status of a path itself; a link in the last component is not followed.
std::expected<EntryStatus, IoError> stat_path(const std::filesystem::path& path);
// The status of an open descriptor.
std::expected<EntryStatus, IoError> stat_fd(int fd);

class DirectoryReader {
public:
  static constexpr std::size_t kBufferSize = 128 * 1024;

  DirectoryReader();
  DirectoryReader(DirectoryReader&&) noexcept = default;
  DirectoryReader& operator=(DirectoryReader&&) noexcept = default;

  // Opens a directory (the last component is not followed); closes the
  // previous one first.
  std::expected<void, IoError> open(const std::filesystem::path& path);
  // Opens an entry of an open directory.
  std::expected<void, IoError> open_at(int directory_fd, const char* name);
  // Opens an entry of an open directory and answers its status; with an
  // expected identity anything else fails with ESTALE and nothing stays open.
  std::expected<EntryStatus, IoError> open_checked_at(int directory_fd, const char* name,
                                                      const EntryStatus* expected);
  void close();

  bool is_open() const { return fd_.valid(); }
  // Bytes that getdents64 has returned over the reader's life.
  std::uint64_t returned_bytes() const { return returned_bytes_; }
  int fd() const { return fd_.get(); }

  // The next entry other than "." and "..", none at the end.
  std::expected<std::optional<RawEntry>, IoError> next();
  // The status of an entry of this directory.
  std::expected<EntryStatus, IoError> stat(const RawEntry& entry) const {
    return stat_at(fd_.get(), entry.name.data());
  }
  // The status of the open directory itself.
  std::expected<EntryStatus, IoError> stat_self() const { return stat_fd(fd_.get()); }

private:
  void reset_buffer();

  UniqueFd fd_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
  bool at_end_ = false;
  std::uint64_t returned_bytes_ = 0;
};

} // namespace quillvane_platform::contracts
