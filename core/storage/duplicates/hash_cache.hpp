#pragma once
// The in-memory hash cache: the digests of the last scan that could vouch for
// them, so that the next scan of the same roots with the same minimum size takes
// them over instead of reading those files again. Nothing is written to disk.
//
// An entry stands for a candidate only under the match rule: same root
// position, path, size, write stamp and file identity.
//
// Threading: one process-wide mutex, held only to compare and copy, to swap or
// to test roots. The entries map is immutable once stored and shared by
// reference count, so hash workers read a snapshot without a lock while the
// cache is replaced. A holder that ends abnormally marks the cache broken for
// the rest of the process.
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/cache_validation.hpp"
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillvane_core::storage::duplicates {

inline constexpr std::size_t kHashCacheEntryLimit = 500'000;
inline constexpr std::string_view kHashCacheLockUnavailable =
    "duplicate hash cache lock is unavailable";

struct DuplicateHashCacheEntry {
  // The path's own bytes: the cache lives between scans, and a path object
  // would keep a list of its components besides the text.
  std::string path;
  std::uint64_t root_position = 0;
  std::uint64_t size = 0;
  FileIdentity identity;
  std::optional<WriteStamp> last_write;
  Digest sample_digest{};
  std::optional<Digest> full_digest;
};

using HashCacheEntries = std::unordered_map<std::string, DuplicateHashCacheEntry>;

struct DuplicateHashCacheSnapshot {
  std::vector<RootChangeToken> root_tokens;
  std::shared_ptr<const HashCacheEntries> entries;
};

// The entry may stand for the candidate.
bool hash_cache_entry_matches(const DuplicateHashCacheEntry& entry,
                              const DuplicateCandidate& candidate);

struct SnapshotLookup {
  std::optional<DuplicateHashCacheSnapshot> snapshot;
  std::uint64_t elapsed_ms = 0;
};
std::expected<SnapshotLookup, std::string>
snapshot_duplicate_hash_cache(const std::vector<std::filesystem::path>& roots,
                              std::uint64_t minimum_bytes, std::string_view sample_plan);

struct StoreOutcome {
  std::uint64_t stored = 0;
  std::uint64_t elapsed_ms = 0;
};
std::expected<StoreOutcome, std::string> store_duplicate_hash_cache(
    std::vector<RootChangeToken> tokens, std::uint64_t minimum_bytes, std::string_view sample_plan,
    std::vector<DuplicateHashCacheEntry> entries, const shared::OperationGuard& guard);

// Empties the cache when the deleted path lies inside a cached root or holds one.
void invalidate_duplicate_hash_cache(const std::filesystem::path& path);

// Tests: empty the cache; break its lock as an abnormal holder would.
void reset_duplicate_hash_cache_for_testing();
void poison_duplicate_hash_cache_for_testing();
bool duplicate_hash_cache_present();

} // namespace quillvane_core::storage::duplicates
