/*
 * Maps an icon source and background to a PNG file in the cache folder. lookup derives the key
 * from a BLAKE3 hash of a version tag, the source path, its size, modification time and the
 * background, and reads the entry only when a cache was opened. store writes a drawn PNG under
 * that key through the shared folder support. Both take an optional cache, so callers pass
 * whatever open returned, and a missing cache still yields a key.
 */
#include "app/services/application_icon/cache.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/icon_cache_folder.hpp"
#include "platform/support/logging.hpp"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace quillvane_lib::services::application_icon {

namespace support = quillvane_platform::support;

namespace {

const quillvane_platform::logging::Logger kLog("quillvane_lib::services::application_icon::cache");

const support::IconCacheFolderPolicy& policy() {
  static const support::IconCacheFolderPolicy kValue{&kLog, "application_icon_cache", 512,
                                                     std::nullopt, 0};
  return kValue;
}

// Eight bytes is the length of the PNG signature, so shorter input cannot hold it.
bool acceptable_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && bytes.size() <= kApplicationIconMaxBytes &&
         support::has_png_signature(bytes);
}

// lstat refuses symbolic links and oversized files before any byte is read.
std::optional<Bytes> read_entry(const std::filesystem::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kApplicationIconMaxBytes) {
    return std::nullopt;
  }
  std::ifstream in(entry, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !acceptable_png(bytes)) return std::nullopt;
  return bytes;
}

} // namespace

std::optional<ApplicationIconCache>
ApplicationIconCache::open(const std::optional<std::filesystem::path>& folder) {
  auto opened = support::open_icon_cache_folder(folder, policy());
  if (!opened) return std::nullopt;
  return ApplicationIconCache(std::move(*opened));
}

std::optional<ApplicationIconCacheLookup>
ApplicationIconCache::lookup(const std::optional<ApplicationIconCache>& cache,
                             const std::filesystem::path& source, std::string_view background) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  const auto time = support::epoch_time(st.st_mtim);
  if (!time) return std::nullopt;
  support::Blake3Hasher hasher;
  // The tag comes first, so changing it misses every existing entry.
  hasher.update("quillvane-application-icon-v5");
  hasher.update(source.native());
  // Size and time are fixed-width little-endian, so the fields cannot run into the path or
  // background text.
  hasher.update_u64_le(static_cast<std::uint64_t>(st.st_size));
  hasher.update_u64_le(time->seconds);
  hasher.update_u32_le(time->nanoseconds);
  hasher.update(background);
  ApplicationIconCacheLookup result{support::digest_hex(hasher.finalize()), std::nullopt};
  // An unusable entry is left for maintenance; a lookup never deletes.
  if (cache) result.png = read_entry(support::icon_cache_entry_path(cache->folder_, result.key));
  return result;
}

// Invalid or oversized bytes are never written.
void ApplicationIconCache::store(const std::optional<ApplicationIconCache>& cache,
                                 const std::string& key, std::span<const std::uint8_t> png) {
  if (!cache || !acceptable_png(png)) return;
  support::store_icon_cache_entry(cache->folder_, key, png, policy());
}

} // namespace quillvane_lib::services::application_icon
