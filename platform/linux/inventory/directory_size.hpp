#pragma once
// The bytes an install folder holds, for inventory records whose source states
// no size. All or nothing: the whole tree is walked (at most 500,000 entries)
// or there is no answer. Links and mount points are neither counted nor
// entered; a file with several names counts once, and only when all of its
// names lie inside the folder, so the size is what removing the folder frees.
//
// Threading: any thread; reads the file system only.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillvane_platform::linux_host::inventory {

inline constexpr std::uint64_t kInstalledDirectoryEntryLimit = 500'000;

std::optional<std::uint64_t>
measure_installed_directory_size(const std::filesystem::path& root,
                                 std::uint64_t entry_limit = kInstalledDirectoryEntryLimit);

} // namespace quillvane_platform::linux_host::inventory
