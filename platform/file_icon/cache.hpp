#pragma once
// The file icon cache: one PNG per icon key (and the association and item
// facts that change the icon), kept for seven days, at most 512 files, each a
// well-formed PNG of at most 1 MiB. Bad or stale entries are deleted as soon as
// a lookup meets them. Nothing here makes a request fail.
//
// Threading: no lock and no memory state (see icon_cache_folder.hpp).
#include "platform/file_icon/file_icons.hpp"
#include "platform/support/png.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quillvane_platform::file_icon {

inline constexpr std::size_t kFileIconMaxBytes = 1'048'576;

struct FileIconCacheLookup {
  std::string key;
  std::optional<support::Bytes> png;
};

class FileIconCache {
public:
  // None when no folder is given or it cannot be created.
  static std::optional<FileIconCache> open(const std::optional<std::filesystem::path>& folder);

  // The cache key, with the cached PNG on a hit. Works without a cache too.
  static FileIconCacheLookup lookup(const std::optional<FileIconCache>& cache,
                                    const FileIconIdentity& identity,
                                    std::span<const std::uint8_t> association);
  static void store(const std::optional<FileIconCache>& cache, const std::string& key,
                    std::span<const std::uint8_t> png);

  const std::filesystem::path& folder() const { return folder_; }

private:
  explicit FileIconCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

} // namespace quillvane_platform::file_icon
