#pragma once
// The application icon cache: a folder of PNG files named by a digest of the
// icon source's identity (path, size, modification time) and the background it
// was drawn on, so a changed source or background simply misses. At most 512
// files, tidied at most once a minute; entries are written once and never
// rewritten. Every problem is a miss, a skipped write or a log line.
//
// Threading: no lock and no memory state (see icon_cache_folder.hpp).
#include "platform/support/png.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_lib::services::application_icon {

using Bytes = quillvane_platform::support::Bytes;

inline constexpr std::size_t kApplicationIconMaxBytes = 2'097'152;

struct ApplicationIconCacheLookup {
  std::string key;
  std::optional<Bytes> png;
};

class ApplicationIconCache {
public:
  static std::optional<ApplicationIconCache>
  open(const std::optional<std::filesystem::path>& folder);

  // None when the source's size or modification time cannot be read (or the
  // time lies before 1970): the source then has no key.
  static std::optional<ApplicationIconCacheLookup>
  lookup(const std::optional<ApplicationIconCache>& cache, const std::filesystem::path& source,
         std::string_view background);
  static void store(const std::optional<ApplicationIconCache>& cache, const std::string& key,
                    std::span<const std::uint8_t> png);

private:
  explicit ApplicationIconCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

} // namespace quillvane_lib::services::application_icon
