#pragma once
// The folder mechanics shared by the two icon caches: a folder of PNG files
// named "<key>.png", tidied at most once a minute under the marker
// ".maintenance-v1", written through ".<key>-<pid>-<ns>.tmp" and a rename. The
// caches differ only in their keys, limits and what a lookup accepts; those
// stay with each cache.
//
// Threading: no lock and no shared memory state; concurrent callers meet only
// in the folder, where every entry appears whole through a rename.
#include "platform/support/logging.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillvane_platform::support {

struct IconCacheFolderPolicy {
  const logging::Logger* log = nullptr;
  // "application_icon_cache" or "file_icon_cache": the stem of every log event.
  std::string_view event_prefix;
  std::size_t max_entries = 512;
  // When set, maintenance deletes at once every entry older than this, dated in
  // the future, or larger than `max_entry_bytes`.
  std::optional<std::chrono::seconds> max_age;
  std::uint64_t max_entry_bytes = 0;
};

// Creates the folder (and its parents) and runs the maintenance when it is due.
// None when no folder was given or it cannot be created (logged at warn).
std::optional<std::filesystem::path>
open_icon_cache_folder(const std::optional<std::filesystem::path>& folder,
                       const IconCacheFolderPolicy& policy);

// "<folder>/<key>.png".
std::filesystem::path icon_cache_entry_path(const std::filesystem::path& folder,
                                            std::string_view key);

// Writes the bytes under the key unless an entry of that name exists already
// (of any kind); a failed write or rename removes the temporary file and logs
// "<prefix>_write_failed" at debug.
void store_icon_cache_entry(const std::filesystem::path& folder, std::string_view key,
                            std::span<const std::uint8_t> bytes,
                            const IconCacheFolderPolicy& policy);

// Whole seconds and nanoseconds since the epoch of a file time; none before it.
struct EpochTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
std::optional<EpochTime> epoch_time(const struct timespec& time);

} // namespace quillvane_platform::support
