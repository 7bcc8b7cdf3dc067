#include "core/filesystem/path_validation.hpp"

#include "platform/contracts/platform.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace quillvane_core::filesystem {
namespace {

using quillvane_platform::support::UniqueFd;

namespace fs = std::filesystem;
using quillvane_platform::IoError;
using quillvane_platform::platform_io_error;
using quillvane_platform::PlatformError;
using quillvane_platform::PlatformErrorKind;
using quillvane_platform::PlatformResult;

constexpr std::string_view kLinkRefusal = "path contains a link or reparse point";

PlatformError refused(std::string_view message) {
  return PlatformError{std::string(message), PlatformErrorKind::Refused};
}

// True when the mount at `mount_point` (normalized, absolute) redirects. The
// last entry for a mount point is the one on top; a mount point missing from
// the table cannot be judged and is refused.
bool is_redirecting_mount(const std::string& mount_point) {
  const auto mounts = quillvane_platform::contracts::read_mount_table();
  if (!mounts) return true;
  const quillvane_platform::contracts::MountEntry* top = nullptr;
  for (const auto& entry : *mounts) {
    if (entry.mount_point == mount_point) top = &entry;
  }
  return top == nullptr || mount_redirects(*top);
}

// Resolves ".." lexically; valid here because every component before it has
// been checked not to be a link.
std::string lexical_normal(const fs::path& absolute) {
  std::vector<std::string_view> parts;
  const std::string& text = absolute.native();
  for (const auto part : quillvane_platform::support::normal_components(text)) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? std::string("/") : out;
}

PlatformResult<fs::path> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error)
    return std::unexpected(
        platform_io_error("locate current directory", IoError::from_errno(error.value())));
  return current / path;
}

// The final path of the item, links followed: the name the kernel gives to an
// O_PATH descriptor of it.
PlatformResult<fs::path> resolve(const fs::path& path, std::string_view context) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform_io_error(context, IoError::last()));
  UniqueFd owned(fd);
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(platform_io_error(context, IoError::last()));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  if (buffer.empty() || buffer.front() != '/') {
    // Not a reachable path (an item outside this process's root, for example).
    return std::unexpected(platform_io_error(context, IoError::from_errno(ENOENT)));
  }
  return fs::path(std::move(buffer));
}

} // namespace

bool mount_redirects(const quillvane_platform::contracts::MountEntry& entry) {
  if (entry.root == "/") return false;
  // A btrfs subvolume mounted by itself shows the subvolume's path as its root
  // and names it in "subvol="; it is a volume, not a bind of a folder.
  if (entry.fs_type == "btrfs") {
    std::string_view options = entry.super_options;
    while (!options.empty()) {
      const std::size_t comma = options.find(',');
      const std::string_view option = options.substr(0, comma);
      if (option.starts_with("subvol=") && option.substr(7) == entry.root) return false;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return true;
}

PlatformResult<void> validate_path_metadata(const fs::path& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  const std::string& text = absolute->native();

  // Ancestors from the root down: "/", "/a", "/a/b", ...
  std::vector<std::string> ancestors{"/"};
  std::string current;
  for (const auto part : quillvane_platform::support::normal_components(text)) {
    current.push_back('/');
    current.append(part);
    ancestors.push_back(current);
  }

  dev_t parent_device = 0;
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    struct statx info {};
    if (::statx(AT_FDCWD, ancestors[i].c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO, &info) != 0) {
      return std::unexpected(platform_io_error("validate path metadata", IoError::last()));
    }
    if (S_ISLNK(info.stx_mode)) return std::unexpected(refused(kLinkRefusal));
    const dev_t device = makedev(info.stx_dev_major, info.stx_dev_minor);
    if (i > 0) {
      const bool marked = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
      const bool mount_root =
          marked ? (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 : device != parent_device;
      // A mount of a whole file system is a volume root and may be passed
      // through; a mount of a subtree redirects like a junction.
      if (mount_root && is_redirecting_mount(lexical_normal(ancestors[i]))) {
        return std::unexpected(refused(kLinkRefusal));
      }
    }
    parent_device = device;
  }
  return {};
}

PlatformResult<fs::path> validate_existing_path(const fs::path& path) {
  if (auto checked = validate_path_metadata(path); !checked) {
    return std::unexpected(checked.error());
  }
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  auto first = resolve(*absolute, "access path");
  if (!first) return first;
  if (auto checked = validate_path_metadata(*absolute); !checked) {
    return std::unexpected(checked.error());
  }
  auto second = resolve(*absolute, "revalidate path");
  if (!second) return second;
  if (!quillvane_platform::support::paths_equal(*first, *second)) {
    return std::unexpected(refused("path changed during validation"));
  }
  return first;
}

} // namespace quillvane_core::filesystem
