#pragma once
// Native volume access: the small operations that the file-layout scan and the
// change tokens share.
//
// On this host a volume is a mount: its "device path" is the mount's source
// (such as /dev/sda1) and its root path the mount point. Identity of a file is
// (device, inode); its file reference is the inode number; the final path of an
// open descriptor is read from /proc/self/fd. The file-layout pages are read
// through `LayoutPageSource`, the seam between the page parser and a volume: no
// Linux file system hands out file-layout records, so the host's fast path is
// the parallel walker and the page sources are built by tests.
#include "platform/error.hpp"
#include "platform/linux/directory_reader.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_platform::linux_host::native_io {

struct VolumePaths {
  std::string device_path;
  std::string root_path;

  friend bool operator==(const VolumePaths&, const VolumePaths&) = default;
};

// The volume (mount) that holds an absolute path; none for a relative path or
// when the mount table cannot be read.
std::optional<VolumePaths> resolve_volume_paths(std::string_view path);
// The volume only when the path is itself the mount point.
std::optional<VolumePaths> resolve_volume_root_paths(std::string_view path);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the path itself; a link is not followed.
std::expected<FileIdentity, IoError> read_file_identity(const std::filesystem::path& path);
// The file reference (inode number) of the path itself.
std::expected<std::uint64_t, IoError> read_file_reference(const std::filesystem::path& path);
// Opens the path itself (O_PATH | O_NOFOLLOW) for identity and final-path queries.
std::expected<directory_reader::UniqueFd, IoError> open_path(const std::filesystem::path& path);
// The final path of an open descriptor.
std::expected<std::filesystem::path, IoError> read_final_path(int fd);
// 16 bytes that stay the same while the volume stays mounted: the first half of
// the BLAKE3 digest of the mount's device number, file-system type and source,
// lower-cased.
std::expected<std::array<std::uint8_t, 16>, IoError> read_volume_identity(std::string_view root);
// Whether the volume holding `root` is an NTFS file system.
std::expected<bool, IoError> is_ntfs_volume(std::string_view root);

// The system code that ends a file-layout enumeration (every record read).
inline constexpr std::uint32_t kLayoutEndOfData = 38;

// One open volume as the file-layout parser reads it: each call takes the
// 32-byte query block and fills `output` with one page, answering the byte
// count, or a system error code (`layout_end_of_data` once every record has
// been handed out).
class LayoutPageSource {
public:
  virtual ~LayoutPageSource() = default;
  virtual std::expected<std::uint32_t, std::uint32_t>
  query_file_layout(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) = 0;
};

// What the page-based scan needs of the volume layer.
class VolumeAccess {
public:
  virtual ~VolumeAccess() = default;
  virtual std::optional<VolumePaths> resolve_volume_root_paths(std::string_view root) = 0;
  virtual std::expected<std::unique_ptr<LayoutPageSource>, IoError>
  open_volume_for_read(const std::string& device_path) = 0;
  virtual std::expected<std::uint64_t, IoError> read_file_reference(const std::string& path) = 0;
};

} // namespace quillvane_platform::linux_host::native_io
