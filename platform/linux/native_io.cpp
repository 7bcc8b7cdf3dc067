/*
 * Answers volume and file-identity questions on Linux from the mount table, stat results and
 * /proc/self/fd. A path's volume is the entry that volumes::mount_of picks from a freshly read
 * mount table, and both the volume paths and the volume identity come from that entry. Nothing is
 * cached, so each call reads the mount table again.
 */
#include "platform/linux/native_io.hpp"

#include "platform/linux/volumes.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quillvane_platform::linux_host::native_io {

namespace {

// Only absolute paths are looked up. An empty or relative path, or a mount table that cannot be
// read, gives no mount rather than an error.
std::optional<volumes::MountEntry> mount_holding(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto mounts = volumes::read_mount_table();
  if (!mounts) return std::nullopt;
  return volumes::mount_of(*mounts, std::string(path));
}

VolumePaths paths_of(const volumes::MountEntry& mount) {
  return VolumePaths{mount.source, mount.mount_point};
}

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

} // namespace

std::optional<VolumePaths> resolve_volume_paths(std::string_view path) {
  auto mount = mount_holding(path);
  if (!mount) return std::nullopt;
  return paths_of(*mount);
}

// Uses the same lookup as resolve_volume_paths, then rejects any path that support::paths_equal
// does not match to the mount point. A path below the mount point answers none.
std::optional<VolumePaths> resolve_volume_root_paths(std::string_view path) {
  auto mount = mount_holding(path);
  if (!mount || !support::paths_equal(std::string(path), mount->mount_point)) return std::nullopt;
  return paths_of(*mount);
}

std::expected<FileIdentity, IoError> read_file_identity(const std::filesystem::path& path) {
  auto status = directory_reader::stat_path(path);
  if (!status) return std::unexpected(status.error());
  return FileIdentity{status->device, status->inode};
}

std::expected<std::uint64_t, IoError> read_file_reference(const std::filesystem::path& path) {
  auto identity = read_file_identity(path);
  if (!identity) return std::unexpected(identity.error());
  return identity->inode;
}

std::expected<directory_reader::UniqueFd, IoError> open_path(const std::filesystem::path& path) {
  // O_PATH gives a descriptor that is good only for queries such as the final-path read.
  // O_NOFOLLOW makes a final symbolic link name itself rather than its target, and O_CLOEXEC keeps
  // the descriptor out of launched programs.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return directory_reader::UniqueFd(fd);
}

std::expected<std::filesystem::path, IoError> read_final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer may be cut short. The buffer then doubles (256, 512, and so on) and the read
    // repeats; a full 1 MiB buffer fails with ENAMETOOLONG.
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(IoError::last());
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      break;
    }
    if (buffer.size() >= 1 << 20) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    buffer.resize(buffer.size() * 2);
  }
  // A deleted file reads back as "<path> (deleted)": not a path that exists.
  if (buffer.empty() || buffer.front() != '/' || buffer.ends_with(" (deleted)")) {
    return std::unexpected(IoError::from_errno(ENOENT));
  }
  return std::filesystem::path(buffer);
}

std::expected<std::array<std::uint8_t, 16>, IoError> read_volume_identity(std::string_view root) {
  struct stat st {};
  const std::string root_text(root);
  if (::stat(root_text.c_str(), &st) != 0) return std::unexpected(IoError::last());
  auto mount = mount_holding(root_text);
  if (!mount) return std::unexpected(IoError::from_errno(ENOENT));
  // Example: a root whose stat device is 8:1, mounted from /dev/sda1 as ext4, hashes
  // "8:1:ext4:/dev/sda1". Lower-casing makes sources that differ only in ASCII case give the same
  // identity.
  const std::string text =
      ascii_lower(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + ":" +
                  mount->fs_type + ":" + mount->source);
  const auto digest = support::blake3(text);
  std::array<std::uint8_t, 16> identity{};
  std::copy_n(digest.begin(), identity.size(), identity.begin());
  return identity;
}

std::expected<bool, IoError> is_ntfs_volume(std::string_view root) {
  struct stat st {};
  const std::string root_text(root);
  if (::stat(root_text.c_str(), &st) != 0) return std::unexpected(IoError::last());
  auto mount = mount_holding(root_text);
  if (!mount) return std::unexpected(IoError::from_errno(ENOENT));
  const auto type = ascii_lower(mount->fs_type);
  return type == "ntfs" || type == "ntfs3";
}

} // namespace quillvane_platform::linux_host::native_io
