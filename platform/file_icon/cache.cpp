/*
 * Keeps drawn file icons as PNG files on disk, one per BLAKE3-derived key, inside a folder managed
 * by the shared icon cache folder helpers under this file's policy. lookup always computes the
 * key, even with no cache, so the caller can draw on a miss and pass the same key to store. On a
 * lookup, entries that are stale, oversized, directories, symlinks or not well-formed PNGs are
 * removed, and the call reports a miss. store writes only well-formed PNGs, and all failures stay
 * silent.
 */
#include "platform/file_icon/cache.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/icon_cache_folder.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace quillvane_platform::file_icon {

namespace {

const logging::Logger kLog("quillvane_platform::file_icon::cache");

// 604,800 seconds, seven days. It serves both as the folder policy's age and as the age limit in
// unusable.
constexpr std::chrono::seconds kMaxAge{604'800};

// Built once on first use, which is thread-safe as a function-local static. The same policy object
// goes to both opening and storing.
const support::IconCacheFolderPolicy& policy() {
  static const support::IconCacheFolderPolicy kValue{&kLog, "file_icon_cache", 512, kMaxAge,
                                                     kFileIconMaxBytes};
  return kValue;
}

// Whole seconds plus the nanosecond part, so mtimes and the clock can be subtracted exactly.
std::chrono::nanoseconds since_epoch(const struct timespec& time) {
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// The caller passes an lstat result, so a symlink is seen as itself and rejected rather than
// followed.
bool unusable(const struct stat& st) {
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return true;
  // Larger than 1 MiB.
  if (static_cast<std::uint64_t>(st.st_size) > kFileIconMaxBytes) return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = since_epoch(now) - since_epoch(st.st_mtim);
  // A future mtime gives a negative age and counts as unusable, as does anything past seven days.
  // If clock_gettime fails, now stays zero, so every entry with a positive mtime looks
  // future-dated.
  return age < std::chrono::nanoseconds::zero() || age > kMaxAge;
}

// Returns nullopt if the file cannot be opened or the read hits a stream error. Reaching end of
// file sets failbit, which is expected, so only bad() is checked.
std::optional<support::Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  support::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The cache key of an identity (64 lowercase hexadecimal digits).
std::string file_icon_cache_key(const FileIconIdentity& identity,
                                std::span<const std::uint8_t> association) {
  // The fixed label comes first so these digests differ from other hashes of the same bytes. For
  // path identities, the item's size and mtime are mixed in, so editing the item changes the key
  // and its old entry simply ages out. If stat fails, or epoch_time gives none, those parts are
  // left out.
  support::Blake3Hasher hasher;
  hasher.update("quillvane-native-file-icon-v1");
  hasher.update(identity.key);
  hasher.update(association);
  if (identity.path) {
    struct stat st {};
    if (::stat(identity.path->c_str(), &st) == 0) {
      hasher.update_u64_le(static_cast<std::uint64_t>(st.st_size));
      if (auto time = support::epoch_time(st.st_mtim)) {
        hasher.update_u64_le(time->seconds);
        hasher.update_u32_le(time->nanoseconds);
      }
    }
  }
  return support::digest_hex(hasher.finalize());
}

} // namespace

// Returns nullopt when the helper cannot open or create the folder; callers then run with no
// cache.
std::optional<FileIconCache>
FileIconCache::open(const std::optional<std::filesystem::path>& folder) {
  auto opened = support::open_icon_cache_folder(folder, policy());
  if (!opened) return std::nullopt;
  return FileIconCache(std::move(*opened));
}

FileIconCacheLookup FileIconCache::lookup(const std::optional<FileIconCache>& cache,
                                          const FileIconIdentity& identity,
                                          std::span<const std::uint8_t> association) {
  // The key is filled in before the cache check, so a caller without a cache still gets a key it
  // can pass to store.
  FileIconCacheLookup result{file_icon_cache_key(identity, association), std::nullopt};
  if (!cache) return result;
  const auto entry = support::icon_cache_entry_path(cache->folder_, result.key);
  struct stat st {};
  // A missing entry is a plain miss.
  if (::lstat(entry.c_str(), &st) != 0) return result;
  if (unusable(st)) {
    // Never a recursive removal: a folder under an entry's name is only
    // removed when it is empty.
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(entry.c_str());
    } else {
      ::unlink(entry.c_str());
    }
    return result;
  }
  // An unreadable entry is a miss but is left in place.
  auto bytes = read_file(entry);
  if (!bytes) return result;
  // An entry that is not a well-formed PNG, or is over the size limit, is deleted so the next draw
  // can replace it.
  if (!support::is_well_formed_png(*bytes, kFileIconMaxBytes)) {
    ::unlink(entry.c_str());
    return result;
  }
  result.png = std::move(*bytes);
  return result;
}

void FileIconCache::store(const std::optional<FileIconCache>& cache, const std::string& key,
                          std::span<const std::uint8_t> png) {
  // The key is not checked here; the caller must pass the one returned by lookup.
  if (!cache || !support::is_well_formed_png(png, kFileIconMaxBytes)) return;
  support::store_icon_cache_entry(cache->folder_, key, png, policy());
}

} // namespace quillvane_platform::file_icon
