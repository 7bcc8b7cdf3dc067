/*
 * Holds a process-wide in-memory index of scanned folders: directory records, large-file records,
 * the scanned roots with the kind of scan that made each, their change tokens and their
 * least-recently-used order, all in one CacheState behind a mutex. Every public call goes through
 * with_cache, so each runs as one locked step, and a poisoned cache refuses them all.
 * store_scan_in_index adds or merges a scan and evicts old roots. validate_index_for_path uses a
 * change-token check to keep or forget a covering root. apply_deletions_to_index keeps ancestor
 * totals in step with deletions, and the read calls rebuild results from stored records.
 */
#include "core/storage/index/cache.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/error.hpp"
#include "core/storage/traversal/walk.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

namespace quillvane_core::storage::index {
namespace {

using quillvane_platform::support::saturating_add;

namespace fs = std::filesystem;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::display_path;
using quillvane_platform::support::lossy_utf8;

const quillvane_platform::logging::Logger kLog("quillvane_core::storage::index::cache");

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Subtraction floored at zero: floored_sub(5, 8) is 0, so totals never wrap below zero.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// A hash map by key with an ordered view of the same keys, so that the keys of a
// subtree form one contiguous range: every key under R sorts between R and R
// followed by the character after '/'.
template <class T> class KeyedStore {
public:
  // Lookups build a std::string because map_ is keyed by std::string; order_ serves only the
  // ranged walks.
  T* find(std::string_view key) {
    const auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }
  const T* find(std::string_view key) const {
    const auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : &it->second;
  }
  // Only a newly inserted key goes into order_; replacing a value keeps the same map node, so its
  // view in order_ stays valid.
  void assign(std::string key, T value) {
    const auto [it, inserted] = map_.insert_or_assign(std::move(key), std::move(value));
    if (inserted) order_.insert(std::string_view(it->first));
  }
  // The view leaves order_ before the map node it points into is destroyed.
  void erase(std::string_view key) {
    const auto it = map_.find(std::string(key));
    if (it == map_.end()) return;
    order_.erase(std::string_view(it->first));
    map_.erase(it);
  }
  // Calls fn(key, value) for every key under `root`, in key order.
  template <class Fn> void for_each_under(std::string_view root, Fn&& fn) {
    // The root's own record comes first, then the ordered range starting at root plus '/'. For
    // root /a that range holds /a/b and /a/b/c but not /ab, whose character after /a is not '/'.
    if (T* own = find(root)) fn(root, *own);
    const std::string low = subtree_prefix(root);
    for (auto it = order_.lower_bound(low); it != order_.end() && it->starts_with(low); ++it) {
      fn(*it, map_.find(std::string(*it))->second);
    }
  }
  void erase_under(std::string_view root) {
    const std::string own(root);
    erase(own);
    const std::string low = subtree_prefix(own);
    auto it = order_.lower_bound(low);
    while (it != order_.end() && it->starts_with(low)) {
      // The node is found through the view and the set element erased before the node, because
      // erasing the node first would free the string the view points into.
      const auto node = map_.find(std::string(*it));
      it = order_.erase(it);
      map_.erase(node);
    }
  }
  std::size_t size() const { return map_.size(); }
  void clear() {
    order_.clear();
    map_.clear();
  }

private:
  // The root / already ends in the separator, so it is used as is; every other root gets one
  // appended.
  static std::string subtree_prefix(std::string_view root) {
    return root == "/" ? std::string("/") : std::string(root) + "/";
  }

  std::unordered_map<std::string, T> map_;
  // Views into map_'s keys; unordered_map elements keep their address across rehashing, so these
  // stay valid until their key is erased.
  std::set<std::string_view> order_;
};

struct CacheState {
  std::deque<std::string> recency; // least recently used first
  DirectoryTree directories;
  KeyedStore<LargeFileIndexRecord> largeFiles;
  // Each cached root key with the kind of scan that stored it; a root may lie inside another root.
  std::unordered_map<std::string, OperationKind> roots;
  // The change token saved with each root, possibly empty; a root without a token never passes
  // validation.
  std::unordered_map<std::string, std::optional<FilesystemChangeToken>> tokens;
  // Set by with_cache when work throws. clear() does not reset it, and reset_index_cache runs
  // through with_cache, so a poisoned cache stays poisoned.
  bool poisoned = false;

  void clear() {
    recency.clear();
    directories.clear();
    largeFiles.clear();
    roots.clear();
    tokens.clear();
  }
};

struct IndexCache {
  std::mutex mutex;
  CacheState state;
};

IndexCache& cache() {
  static IndexCache instance;
  return instance;
}

// Runs `work` (answering std::expected<T, std::string>) on the locked state. A
// poisoned cache answers the unavailable text; an exception escaping the work
// poisons it.
template <class Fn> auto with_cache(Fn&& work) -> decltype(work(std::declval<CacheState&>())) {
  using Result = decltype(work(std::declval<CacheState&>()));
  IndexCache& instance = cache();
  std::lock_guard lock(instance.mutex);
  if (instance.state.poisoned) return Result(std::unexpect, kIndexCacheUnavailable);
  try {
    return work(instance.state);
  } catch (...) {
    instance.state.poisoned = true;
    return Result(std::unexpect, kIndexCacheUnavailable);
  }
}

// The deepest cached root at or above `key`, walking the parent chain.
std::optional<std::string> deepest_root_above(const CacheState& state, std::string_view key) {
  std::optional<std::string_view> cursor = key;
  while (cursor) {
    // With roots /a and /a/b, the key /a/b/c yields /a/b, the first root met going up.
    if (state.roots.contains(std::string(*cursor))) return std::string(*cursor);
    cursor = parent_key(*cursor);
  }
  return std::nullopt;
}

// The outermost cached root strictly above `key`, if any.
std::optional<std::string> outer_root_strictly_above(const CacheState& state,
                                                     std::string_view key) {
  std::optional<std::string> found;
  for (auto cursor = parent_key(key); cursor; cursor = parent_key(*cursor)) {
    // found is overwritten at every root met going up, so the outermost is kept: key /a/b/c with
    // roots /a and /a/b gives /a. The key itself is never tested.
    if (state.roots.contains(std::string(*cursor))) found = std::string(*cursor);
  }
  return found;
}

// Calls fn(record) for every cached directory record strictly above `key`.
template <class Fn>
void for_each_ancestor_record(CacheState& state, std::string_view key, Fn&& fn) {
  state.directories.update_ancestors(key, std::forward<Fn>(fn));
}

// Moves the key to the most recent end; the erase is a linear pass over the deque.
void mark_root_most_recent(CacheState& state, const std::string& key) {
  std::erase(state.recency, key);
  state.recency.push_back(key);
}

void drop_root_entries_under(CacheState& state, std::string_view key) {
  std::erase_if(state.recency, [&](const std::string& root) { return key_is_under(root, key); });
  std::erase_if(state.roots, [&](const auto& entry) { return key_is_under(entry.first, key); });
  std::erase_if(state.tokens, [&](const auto& entry) { return key_is_under(entry.first, key); });
}

// Drops the subtree's directory and large-file records together with the root, recency and token
// entries under it.
void remove_subtree(CacheState& state, std::string_view key) {
  state.directories.erase_under(key);
  state.largeFiles.erase_under(key);
  drop_root_entries_under(state, key);
}

// Removes a cached root. A root that lies inside another cached root shares its
// records with that outer tree, so only the root itself is dropped and the
// records stay: the outer tree keeps answering with its true sizes, never with a
// hole where the inner tree was.
void remove_index_root(CacheState& state, const std::string& key) {
  if (outer_root_strictly_above(state, key)) {
    std::erase(state.recency, key);
    state.roots.erase(key);
    state.tokens.erase(key);
    return;
  }
  remove_subtree(state, key);
}

// The cached analysis root at or above `key`, if any (the outermost one).
std::optional<std::string> analysis_root_above(const CacheState& state, std::string_view key) {
  std::optional<std::string> found;
  for (std::optional<std::string_view> cursor = key; cursor; cursor = parent_key(*cursor)) {
    const auto it = state.roots.find(std::string(*cursor));
    // Unlike deepest_root_above, only analysis roots count, the key itself is tested, and the
    // outermost match wins.
    if (it != state.roots.end() && it->second == OperationKind::Analysis) found = it->first;
  }
  return found;
}

std::expected<ChangeValidationStatus, std::string>
contract_validator(const fs::path& root, const FilesystemChangeToken& token,
                   const CancellationCheck& cancelled) {
  // Adapts the platform token check to the validator signature, reducing its error to the message
  // text.
  auto validation = quillvane_platform::contracts::validate_change_token(root, token, cancelled);
  if (!validation) return std::unexpected(validation.error().message);
  return (*validation)->status();
}

std::string name_of(const fs::path& path) {
  const auto parts = quillvane_platform::support::normal_components(path.native());
  // The last normal path component as UTF-8 text; a path with no components gives an empty name.
  return parts.empty() ? std::string() : lossy_utf8(parts.back());
}

} // namespace

std::expected<bool, std::string> validate_index_for_path(const fs::path& path, OperationKind kind,
                                                         const CancellationCheck& cancelled) {
  // Uses the platform change-token check; the four-argument overload lets callers supply another
  // validator.
  return validate_index_for_path(path, kind, cancelled, contract_validator);
}

// Answers false when a covering root is kept and touched as recently used, and true when no cached
// tree covers the path or the covering root was forgotten. Cancellation comes back as
// kOperationCancelled text.
std::expected<bool, std::string> validate_index_for_path(const fs::path& path, OperationKind kind,
                                                         const CancellationCheck& cancelled,
                                                         const ChangeTokenValidator& validator) {
  const auto cancelled_text = [] {
    return std::unexpected(std::string(shared::kOperationCancelled));
  };
  if (cancelled()) return cancelled_text();
  const std::string key = index_key(path);

  struct Covering {
    std::string root;
    OperationKind kind;
    std::optional<FilesystemChangeToken> token;
  };
  // Only the lookup runs under the lock; root, kind and token are copied out so that validation,
  // touching and forgetting run as separate steps without it.
  auto found =
      with_cache([&](CacheState& state) -> std::expected<std::optional<Covering>, std::string> {
        // No directory record for the path, or no root above it, leaves nothing to reuse and is
        // answered as true.
        if (!state.directories.contains(key)) return std::nullopt;
        auto root = deepest_root_above(state, key);
        if (!root) return std::nullopt;
        const auto token = state.tokens.find(*root);
        return Covering{*root, state.roots.at(*root),
                        token == state.tokens.end() ? std::nullopt : token->second};
      });
  if (!found) return std::unexpected(found.error());
  if (!*found) return true;
  const Covering covering = std::move(**found);

  const auto touch = [&]() -> std::expected<bool, std::string> {
    auto touched = touch_index_root(covering.root);
    if (!touched) return std::unexpected(touched.error());
    return false;
  };
  const auto forget = [&]() -> std::expected<bool, std::string> {
    auto forgotten = forget_index_root(covering.root);
    if (!forgotten) return std::unexpected(forgotten.error());
    return true;
  };

  // An analysis root is kept unchecked when the request is for large files or for a folder inside
  // it; only a new analysis of that very root is validated. A large-file root is validated only
  // for a large-file request; any other request over it forgets it.
  if (covering.kind == OperationKind::Analysis) {
    if (kind == OperationKind::LargeFiles || covering.root != key) return touch();
  } else if (!(covering.kind == OperationKind::LargeFiles && kind == OperationKind::LargeFiles)) {
    return forget();
  }

  // Cancellation is checked before and after the validator, so a cancelled request neither keeps
  // nor forgets the root.
  if (cancelled()) return cancelled_text();
  bool valid = false;
  if (covering.token) {
    auto validation = validator(covering.root, *covering.token, cancelled);
    if (cancelled()) return cancelled_text();
    // A failing validator is logged and treated like a changed tree, the same as a root without a
    // token; only a Clean status keeps the root.
    if (!validation) {
      kLog.warn(LogLine("analysis_cache_change_validation_failed")
                    .field("diagnostic", validation.error()));
    } else {
      valid = *validation == ChangeValidationStatus::Clean;
    }
  }
  if (valid) return touch();
  if (cancelled()) return cancelled_text();
  return forget();
}

std::expected<void, std::string> store_scan_in_index(const fs::path& root, RootTotals totals,
                                                     ScanIndex index, OperationKind kind,
                                                     bool refresh) {
  const std::string key = index_key(root);
  return with_cache([&](CacheState& state) -> std::expected<void, std::string> {
    // A large-file tree of a folder that a cached analysis tree covers is merged
    // into that tree: only its large-file records are taken over. Its directory
    // record holds large-file totals only and must never replace the analysis
    // records or correct their totals; the analysis tree stays the root.
    if (kind == OperationKind::LargeFiles) {
      if (auto covering = analysis_root_above(state, key)) {
        state.largeFiles.erase_under(key);
        for (auto& [path, record] : index.largeFiles) {
          if (key_is_under(path, key)) state.largeFiles.assign(path, record);
        }
        // The tree's contents were seen anew; the old fingerprints no longer vouch.
        state.directories.clear_fingerprints_under(key);
        for_each_ancestor_record(state, key,
                                 [](DirectoryIndexRecord& r) { r.fingerprint.reset(); });
        mark_root_most_recent(state, *covering);
        return {};
      }
    }

    // Eviction of the least recently used roots down to the limit.
    while (!state.roots.empty()) {
      // Stops when the key is already a root, since replacing it adds none, or when fewer than
      // kIndexRootLimit roots remain; otherwise the least recently used root is removed first.
      if (state.roots.contains(key) || state.roots.size() < kIndexRootLimit) break;
      // Roots left with no recency entry would stall this loop, so it fails instead.
      if (state.recency.empty()) {
        return std::unexpected(std::string("the analysis cache root recency is inconsistent"));
      }
      const std::string oldest = state.recency.front();
      const std::size_t before = state.roots.size();
      // An oldest root nested inside another loses only its root entry, keeping its records for
      // the outer tree.
      remove_index_root(state, oldest);
      kLog.info(LogLine("analysis_cache_root_evicted")
                    .field("roots_before", before)
                    .field("roots_after", state.roots.size())
                    .field("root_limit", kIndexRootLimit));
    }

    if (refresh) {
      // A refresh first takes the old subtree's totals out of every ancestor and adds the new
      // ones: an ancestor of 500 bytes over an old subtree of 200 that now holds 150 ends at 450.
      // floored_sub keeps a drifted ancestor from wrapping.
      if (const auto old = state.directories.get(key)) {
        const DirectoryIndexRecord previous = *old;
        for_each_ancestor_record(state, key, [&](DirectoryIndexRecord& ancestor) {
          ancestor.bytes =
              saturating_add(floored_sub(ancestor.bytes, previous.bytes), totals.bytes);
          ancestor.fileCount =
              saturating_add(floored_sub(ancestor.fileCount, previous.fileCount), totals.fileCount);
          ancestor.skippedCount = saturating_add(
              floored_sub(ancestor.skippedCount, previous.skippedCount), totals.skippedCount);
          ancestor.scannedAtMs = totals.scannedAtMs;
          // The subtree changed under the ancestor, so its old digest is stale.
          ancestor.fingerprint.reset();
        });
      }
      // The old subtree is removed so that entries gone since the last scan do not survive beside
      // the new records.
      remove_subtree(state, key);
    }

    // New records are merged over what is stored; without refresh, keys absent from this scan keep
    // their older records.
    state.directories.assign_all(index.directories);
    for (auto& [path, record] : index.largeFiles)
      state.largeFiles.assign(path, record);
    state.roots[key] = kind;
    mark_root_most_recent(state, key);
    // The token is replaced even when this scan brought none.
    state.tokens[key] = index.changeToken;
    return {};
  });
}

void apply_deletions_to_index(const fs::path& path, std::uint64_t bytes, std::uint64_t file_count,
                              bool is_directory) {
  const std::string key = index_key(path);
  auto applied = with_cache([&](CacheState& state) -> std::expected<void, std::string> {
    // A deleted directory takes its whole subtree with it; a deleted file takes only its
    // large-file record.
    if (is_directory) {
      remove_subtree(state, key);
    } else {
      state.largeFiles.erase(key);
    }
    // Each ancestor loses the deleted bytes and files, floored at zero: 1000 bytes minus a
    // 300-byte deletion leaves 700, minus 1200 leaves 0. Their fingerprints no longer describe the
    // contents and are cleared.
    for_each_ancestor_record(state, key, [&](DirectoryIndexRecord& ancestor) {
      ancestor.bytes = floored_sub(ancestor.bytes, bytes);
      ancestor.fileCount = floored_sub(ancestor.fileCount, file_count);
      ancestor.fingerprint.reset();
    });
    return {};
  });
  // The call returns nothing, so a poisoned cache shows up only as a warning.
  if (!applied) kLog.warn(LogLine("analysis_cache_update_failed").field("reason", "poisoned_lock"));
}

std::expected<void, std::string> forget_index_root(const fs::path& root) {
  const std::string key = index_key(root);
  return with_cache([&](CacheState& state) -> std::expected<void, std::string> {
    remove_index_root(state, key);
    return {};
  });
}

std::expected<void, std::string> touch_index_root(const fs::path& path) {
  const std::string key = index_key(path);
  return with_cache([&](CacheState& state) -> std::expected<void, std::string> {
    // A key that is not a root changes nothing.
    if (state.roots.contains(key)) mark_root_most_recent(state, key);
    return {};
  });
}

std::expected<void, std::string> reset_index_cache() {
  return with_cache([](CacheState& state) -> std::expected<void, std::string> {
    state.clear();
    return {};
  });
}

std::expected<std::optional<analysis::AnalysisScanResult>, std::string>
read_analysis_from_index(const fs::path& folder) {
  using analysis::AnalysisEntry;
  using analysis::AnalysisScanResult;
  const std::string key = index_key(folder);
  // Only the folder's own record is copied here; the children are listed between two locked steps,
  // so the lock is not held while the folder is read.
  auto totals = with_cache(
      [&](CacheState& state) -> std::expected<std::optional<DirectoryIndexRecord>, std::string> {
        auto record = state.directories.get(key);
        if (!record) return std::nullopt;
        record->fingerprint.reset();
        return record;
      });
  if (!totals) return std::unexpected(totals.error());
  if (!*totals) return std::nullopt;
  const DirectoryIndexRecord record = **totals;

  auto children = list_filtered_children(folder);
  if (!children) return std::unexpected("failed to read the analysis root: " + children.error());

  auto entries =
      with_cache([&](CacheState& state) -> std::expected<std::vector<AnalysisEntry>, std::string> {
        std::vector<AnalysisEntry> out;
        out.reserve(children->size());
        for (const ListedChild& child : *children) {
          AnalysisEntry entry;
          entry.name = name_of(child.path);
          entry.path = display_path(child.path);
          entry.nativePath = child.path.native();
          entry.identity = child.identity;
          entry.modifiedAtMs = child.modifiedAtMs;
          entry.isDirectory = child.isDirectory;
          // Child directories take bytes, file count and fingerprint from their own cached records
          // and keep the entry defaults when none is cached; files take the listed size and count
          // as one file.
          if (child.isDirectory) {
            if (const auto own = state.directories.get(index_key(child.path))) {
              entry.bytes = own->bytes;
              entry.fileCount = own->fileCount;
              if (own->fingerprint) {
                entry.contentFingerprint =
                    quillvane_core::filesystem::digest_hex(*own->fingerprint);
              }
            }
          } else {
            entry.bytes = child.size;
            entry.fileCount = 1;
          }
          out.push_back(std::move(entry));
        }
        return out;
      });
  if (!entries) return std::unexpected(entries.error());

  std::vector<AnalysisEntry>& list = *entries;
  // Sorted by bytes, largest first, with ties broken by path: a(30), b(30), c(10) come out in that
  // order.
  const auto larger = [](const AnalysisEntry& a, const AnalysisEntry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path; // byte order; a prefix sorts first
  };
  // Above kAnalysisEntryLimit only the largest entries are sorted into place and the rest are cut
  // off.
  if (list.size() > analysis::kAnalysisEntryLimit) {
    std::partial_sort(list.begin(), list.begin() + analysis::kAnalysisEntryLimit, list.end(),
                      larger);
    list.resize(analysis::kAnalysisEntryLimit);
  } else {
    std::sort(list.begin(), list.end(), larger);
  }
  // Folder totals come from the cached record, not from the listed children, so they still count
  // entries beyond the limit.
  return AnalysisScanResult{0,
                            display_path(folder),
                            record.scannedAtMs,
                            record.bytes,
                            record.skippedCount,
                            std::move(list)};
}

std::expected<large_files::LargeFileScanResult, std::string>
read_large_files_from_index(const fs::path& folder, std::uint64_t minimum_bytes, bool cache_reused,
                            std::optional<RootTotals> own) {
  using large_files::LargeFileEntry;
  using large_files::LargeFileScanResult;
  const std::string key = index_key(folder);
  return with_cache([&](CacheState& state) -> std::expected<LargeFileScanResult, std::string> {
    const auto record = state.directories.get(key);
    // The caller's own totals take precedence over the cached record; with neither, the result is
    // reported as gone.
    if (!record && !own) {
      return std::unexpected(std::string("the large-file scan result is no longer available"));
    }
    LargeFileScanResult result;
    result.root = display_path(folder);
    result.scannedAtMs = own ? own->scannedAtMs : record->scannedAtMs;
    result.skippedCount = own ? own->skippedCount : record->skippedCount;
    result.minimumBytes = minimum_bytes;
    result.cacheReused = cache_reused;
    // Holds views of KeyedStore keys and pointers to its records, valid only while the lock is
    // held, so the entries are built inside this same step.
    std::vector<std::pair<std::string_view, const LargeFileIndexRecord*>> selected;
    state.largeFiles.for_each_under(
        key, [&](std::string_view path, const LargeFileIndexRecord& file) {
          if (file.bytes < minimum_bytes) return;
          // Files below the minimum size or under a system-protected path relative to the folder
          // are left out.
          if (is_protected_path(fs::path(std::string(path)), folder, ProtectionLevel::System))
            return;
          selected.emplace_back(path, &file);
        });
    const auto larger = [](const auto& a, const auto& b) {
      if (a.second->bytes != b.second->bytes) return a.second->bytes > b.second->bytes;
      return a.first < b.first;
    };
    std::sort(selected.begin(), selected.end(), larger);
    // Count and total bytes cover every selected file, while entries stop at kLargeFileEntryLimit;
    // truncated marks the difference.
    result.totalCount = selected.size();
    for (const auto& item : selected)
      result.totalBytes = saturating_add(result.totalBytes, item.second->bytes);
    const std::size_t kept = std::min(selected.size(), large_files::kLargeFileEntryLimit);
    result.entries.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
      const fs::path path(std::string(selected[i].first));
      const auto parent = parent_key(selected[i].first);
      LargeFileEntry entry;
      entry.name = name_of(path);
      entry.path = display_path(path);
      entry.nativePath = path.native();
      // A key with no parent gets the scanned folder as its parent text.
      entry.parentPath = parent ? lossy_utf8(*parent) : display_path(folder);
      entry.bytes = selected[i].second->bytes;
      entry.modifiedAtMs = selected[i].second->modifiedAtMs;
      entry.modifiedTime = selected[i].second->modifiedTime;
      entry.identity = selected[i].second->identity;
      result.entries.push_back(std::move(entry));
    }
    result.returnedCount = result.entries.size();
    result.truncated = result.totalCount > result.returnedCount;
    return result;
  });
}

std::expected<IndexCacheSnapshot, std::string> index_cache_snapshot() {
  return with_cache([](CacheState& state) -> std::expected<IndexCacheSnapshot, std::string> {
    IndexCacheSnapshot snapshot;
    snapshot.recency.assign(state.recency.begin(), state.recency.end());
    // Roots are listed in recency order, least recently used first, each with its kind.
    for (const auto& root : state.recency)
      snapshot.roots.emplace_back(root, state.roots.at(root));
    snapshot.directoryCount = state.directories.size();
    snapshot.largeFileCount = state.largeFiles.size();
    return snapshot;
  });
}

std::expected<std::optional<DirectoryIndexRecord>, std::string>
cached_directory_record(const fs::path& path) {
  const std::string key = index_key(path);
  return with_cache(
      [&](CacheState& state) -> std::expected<std::optional<DirectoryIndexRecord>, std::string> {
        // Answers a copy, so callers never hold a reference into the locked state.
        return state.directories.get(key);
      });
}

std::expected<std::optional<LargeFileIndexRecord>, std::string>
cached_large_file_record(const fs::path& path) {
  const std::string key = index_key(path);
  return with_cache(
      [&](CacheState& state) -> std::expected<std::optional<LargeFileIndexRecord>, std::string> {
        const LargeFileIndexRecord* record = state.largeFiles.find(key);
        if (!record) return std::nullopt;
        return *record;
      });
}

} // namespace quillvane_core::storage::index
