#pragma once
// The package marker: a digest over a few small files that a package manager
// writes for each install, so that the uninstaller can tell later that a
// package is still the very install the inventory saw. BLAKE3 over the domain
// text "quillvane-windows-package-marker-v1", then for each file its name (as
// passed), its length (u64 little-endian) and its bytes. Files above 1 MiB, or
// any file that cannot be read, give no marker.
//
// Threading: any thread; reads files only.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

inline constexpr std::uint64_t kPackageMarkerFileLimit = 1'048'576;

std::optional<std::string> package_marker_digest(const std::vector<std::filesystem::path>& files);

// The whole file when it holds at most `cap` bytes (checked before and while
// reading), else none.
std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

} // namespace quillvane_platform::linux_host::inventory
