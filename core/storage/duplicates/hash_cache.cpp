/*
 * Keeps one process-wide record of the last stored scan's digests behind a single mutex. Store
 * builds the new map and state outside the lock and swaps them in. Snapshot hands out the root
 * tokens and a shared pointer to the map only when roots, minimum size and sample plan all agree.
 * Invalidate drops the whole state when a deleted path touches a cached root. While the poisoned
 * flag is set, store and snapshot fail with the lock-unavailable text and invalidate logs and
 * leaves the state alone; only the testing reset clears the flag.
 */
#include "core/storage/duplicates/hash_cache.hpp"

#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"

#include <chrono>
#include <mutex>

namespace quillvane_core::storage::duplicates {
namespace {

using quillvane_platform::logging::LogLine;
namespace support = quillvane_platform::support;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::hash_cache");
  return kLogger;
}

struct CacheState {
  std::vector<std::filesystem::path> roots;
  std::string sample_plan;
  std::uint64_t minimum_bytes = 0;
  std::vector<RootChangeToken> root_tokens;
  std::shared_ptr<const HashCacheEntries> entries;
};

// The state stays empty until the first store, and again after an oversized store, an invalidation
// or the testing reset.
struct Cache {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<CacheState> state;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

} // namespace

bool hash_cache_entry_matches(const DuplicateHashCacheEntry& entry,
                              const DuplicateCandidate& candidate) {
  // The path by its bytes: a comparison of components would split it.
  return entry.root_position == candidate.root_position && entry.path == candidate.path.native() &&
         entry.size == candidate.size && entry.last_write == candidate.last_write &&
         candidate.identity && *candidate.identity == entry.identity;
}

// Roots must match in count and pair by pair in order, so the same roots listed in another order
// miss. A miss is not an error: the lookup comes back with no snapshot and only its timing.
std::expected<SnapshotLookup, std::string>
snapshot_duplicate_hash_cache(const std::vector<std::filesystem::path>& roots,
                              std::uint64_t minimum_bytes, std::string_view sample_plan) {
  const auto start = std::chrono::steady_clock::now();
  SnapshotLookup lookup;
  {
    auto& instance = cache();
    std::lock_guard lock(instance.mutex);
    if (instance.poisoned) return std::unexpected(std::string(kHashCacheLockUnavailable));
    const auto& state = instance.state;
    bool matches = state && state->roots.size() == roots.size();
    for (std::size_t i = 0; matches && i < roots.size(); ++i)
      matches = support::paths_equal(roots[i], state->roots[i]);
    matches = matches && state->minimum_bytes == minimum_bytes && state->sample_plan == sample_plan;
    // The tokens are copied while the lock is held; the map itself is not copied.
    if (matches) lookup.snapshot = DuplicateHashCacheSnapshot{state->root_tokens, state->entries};
  }
  lookup.elapsed_ms = elapsed_ms(start);
  return lookup;
}

std::expected<StoreOutcome, std::string> store_duplicate_hash_cache(
    std::vector<RootChangeToken> tokens, std::uint64_t minimum_bytes, std::string_view sample_plan,
    std::vector<DuplicateHashCacheEntry> entries, const shared::OperationGuard& guard) {
  const auto start = std::chrono::steady_clock::now();
  // Checked here and again just before the swap, so a cancelled scan never replaces the cache,
  // even when cancellation comes while the map is being built.
  if (guard.token().is_cancelled())
    return std::unexpected(std::string(shared::kOperationCancelled));
  auto& instance = cache();
  // An oversized scan empties the cache instead of leaving the previous scan's state, so the next
  // snapshot misses; the outcome reports 0 stored.
  if (entries.size() > kHashCacheEntryLimit) {
    {
      std::lock_guard lock(instance.mutex);
      if (instance.poisoned) return std::unexpected(std::string(kHashCacheLockUnavailable));
      instance.state.reset();
    }
    log().info(LogLine("duplicate_hash_cache_skipped")
                   .field("entry_count", entries.size())
                   .field("limit", kHashCacheEntryLimit));
    return StoreOutcome{0, elapsed_ms(start)};
  }
  auto map = std::make_shared<HashCacheEntries>();
  map->reserve(entries.size());
  // Entries are keyed by path text, and a later entry with the same path replaces the earlier one.
  // So stored can be below entries.size(): three entries, two of them sharing a path, store 2.
  for (auto& entry : entries) {
    std::string key = entry.path;
    map->insert_or_assign(std::move(key), std::move(entry));
  }
  std::optional<CacheState> fresh(CacheState{});
  // The cached roots come from the tokens in token order, which is the order snapshot compares
  // them in.
  for (const auto& token : tokens)
    fresh->roots.push_back(token.root);
  fresh->sample_plan = std::string(sample_plan);
  fresh->minimum_bytes = minimum_bytes;
  fresh->root_tokens = std::move(tokens);
  const std::uint64_t stored = map->size();
  fresh->entries = std::move(map);
  if (guard.token().is_cancelled())
    return std::unexpected(std::string(shared::kOperationCancelled));
  {
    std::lock_guard lock(instance.mutex);
    if (instance.poisoned) return std::unexpected(std::string(kHashCacheLockUnavailable));
    instance.state.swap(fresh);
  }
  // The old state (now in `fresh`) is dropped here, outside the lock.
  return StoreOutcome{stored, elapsed_ms(start)};
}

void invalidate_duplicate_hash_cache(const std::filesystem::path& path) {
  // Declared before the lock so that it is destroyed after the lock is released: the swapped-out
  // state, and the map it may free, are torn down outside the mutex.
  std::optional<CacheState> dropped;
  auto& instance = cache();
  std::lock_guard lock(instance.mutex);
  if (instance.poisoned) {
    log().warn(
        LogLine("duplicate_hash_cache_invalidation_failed").field("reason", "poisoned_lock"));
    return;
  }
  if (!instance.state) return;
  for (const auto& root : instance.state->roots) {
    // Both directions count. Deleting something inside a root, or a folder that holds a root,
    // drops the whole cache, not just the affected entries.
    if (support::is_same_or_within(path, root) || support::is_same_or_within(root, path)) {
      dropped.swap(instance.state);
      return;
    }
  }
}

void reset_duplicate_hash_cache_for_testing() {
  auto& instance = cache();
  std::lock_guard lock(instance.mutex);
  instance.poisoned = false;
  instance.state.reset();
}

void poison_duplicate_hash_cache_for_testing() {
  auto& instance = cache();
  std::lock_guard lock(instance.mutex);
  instance.poisoned = true;
}

bool duplicate_hash_cache_present() {
  auto& instance = cache();
  std::lock_guard lock(instance.mutex);
  return instance.state.has_value();
}

} // namespace quillvane_core::storage::duplicates
