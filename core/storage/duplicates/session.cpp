/*
 * Keeps one process-wide duplicate-scan result, with the file identities gathered for it, behind a
 * mutex. Every read or change goes through with_session, which locks, refuses work once poisoned
 * and poisons on any escaping exception. publish_duplicate_result installs a new result and
 * clear_duplicate_session empties it. The page, resolve, validate and prune calls first compare
 * their scan id with the stored one, so they act only on the most recently published result.
 * validate_duplicate_selection turns chosen files into deletion requests, and
 * prune_duplicate_session later removes deleted paths from the stored groups.
 */
#include "core/storage/duplicates/session.hpp"

#include "platform/support/path_text.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace quillvane_core::storage::duplicates {
namespace {

namespace support = quillvane_platform::support;
using Fail = std::unexpected<std::string>;

// The shared state behind with_session; identities is reached through session() only inside locked
// work, so it is read or swapped only while the mutex is held.
struct Session {
  std::mutex mutex;
  // Set once by with_session when work throws and never cleared, after which every call answers
  // kSessionUnavailable.
  bool poisoned = false;
  std::optional<DuplicateFileScanResult> result;
  EntryIdentities identities;
};

Session& session() {
  static Session instance;
  return instance;
}

// Runs work on the stored result under the mutex. Any exception from work, such as a failed copy
// of the groups, poisons the session for good, because the result may be half changed. The caller
// gets kSessionUnavailable text instead of the exception.
template <class Fn>
auto with_session(Fn&& work)
    -> decltype(work(std::declval<std::optional<DuplicateFileScanResult>&>())) {
  using Result = decltype(work(std::declval<std::optional<DuplicateFileScanResult>&>()));
  auto& instance = session();
  std::lock_guard lock(instance.mutex);
  if (instance.poisoned) return Result(std::unexpect, std::string(kSessionUnavailable));
  try {
    return work(instance.result);
  } catch (...) {
    instance.poisoned = true;
    return Result(std::unexpect, std::string(kSessionUnavailable));
  }
}

// A request is stale when nothing is stored or its id differs, e.g. asking about scan 7 after scan
// 8 was published.
bool expired(const std::optional<DuplicateFileScanResult>& stored, std::uint64_t scan_id) {
  return !stored || stored->scanId != scan_id;
}

} // namespace

std::expected<void, std::string> clear_duplicate_session() {
  // The old result is swapped into this local, so it is destroyed after with_session has released
  // the mutex rather than while the mutex is held.
  std::optional<DuplicateFileScanResult> dropped;
  return with_session(
      [&](std::optional<DuplicateFileScanResult>& stored) -> std::expected<void, std::string> {
        dropped.swap(stored);
        session().identities.clear();
        return {};
      });
}

std::expected<DuplicateFileScanResult, std::string>
publish_duplicate_result(DuplicateFileScanResult result, EntryIdentities identities) {
  // The caller gets a copy trimmed to kFirstAnswerGroupLimit groups, while the full result is what
  // is stored, so later pages can reach groups beyond the trimmed answer.
  DuplicateFileScanResult answer = result;
  answer.groups.resize(std::min(answer.groups.size(), kFirstAnswerGroupLimit));
  std::optional<DuplicateFileScanResult> record(std::move(result));
  auto stored = with_session(
      [&](std::optional<DuplicateFileScanResult>& slot) -> std::expected<void, std::string> {
        // Swapping leaves the previous result in record and the previous identities in the
        // parameter, so both are freed only after the lock is released.
        slot.swap(record);
        session().identities.swap(identities);
        return {};
      });
  // On a poisoned session nothing was stored, and the trimmed answer is dropped in favour of the
  // error.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return answer;
}

std::expected<DuplicateFileGroupPage, std::string>
read_duplicate_group_page(std::uint64_t scan_id, std::uint64_t offset, std::uint64_t limit) {
  // A zero page size is refused before the lock is taken.
  if (limit == 0) return Fail("the duplicate-file page size must be greater than zero");
  return with_session([&](std::optional<DuplicateFileScanResult>& stored)
                          -> std::expected<DuplicateFileGroupPage, std::string> {
    if (expired(stored, scan_id)) return Fail(std::string(kSessionExpired));
    const std::uint64_t total = stored->groups.size();
    // An offset equal to the total is allowed and yields an empty page with no nextOffset; only an
    // offset past the end is an error.
    if (offset > total) return Fail("the duplicate-file page offset exceeds the current result");
    // The page size is capped by kPageGroupLimit. Example with 25 groups and a limit of 10 within
    // the cap: offset 20 gives end = min(30, 25) = 25, so five groups and no nextOffset; offset 10
    // gives end 20 and nextOffset 20.
    const std::uint64_t end =
        std::min(offset + std::min<std::uint64_t>(limit, kPageGroupLimit), total);
    DuplicateFileGroupPage page;
    page.scanId = scan_id;
    page.offset = offset;
    // nextOffset is set only when groups remain after this page.
    if (end < total) page.nextOffset = end;
    page.totalCount = total;
    page.groups.assign(stored->groups.begin() + static_cast<std::ptrdiff_t>(offset),
                       stored->groups.begin() + static_cast<std::ptrdiff_t>(end));
    return page;
  });
}

// Checks that a path chosen by the front end is one of the stored entries and hands back the
// stored copy of it, searching every group in order. Text errors are wrapped as operation_failed
// CoreErrors.
shared::CoreResult<std::string> resolve_duplicate_entry(std::uint64_t scan_id,
                                                        std::string_view selected_path) {
  auto found = with_session([&](std::optional<DuplicateFileScanResult>& stored)
                                -> std::expected<std::string, std::string> {
    if (expired(stored, scan_id)) return Fail(std::string(kSessionExpired));
    for (const auto& group : stored->groups) {
      for (const auto& entry : group.entries) {
        if (entry.nativePath == selected_path) return entry.nativePath;
      }
    }
    return Fail("the selected item is not part of the current duplicate-file scan");
  });
  if (!found) return std::unexpected(shared::CoreError::operation_failed(std::move(found.error())));
  return std::move(*found);
}

std::expected<std::vector<DuplicateDeletionRequest>, std::string>
validate_duplicate_selection(std::uint64_t scan_id,
                             std::vector<filesystem::PermanentDeleteCandidate> candidates) {
  // An empty selection is refused before the lock is taken.
  if (candidates.empty()) return Fail("at least one duplicate file must be selected");
  return with_session([&](std::optional<DuplicateFileScanResult>& stored)
                          -> std::expected<std::vector<DuplicateDeletionRequest>, std::string> {
    if (expired(stored, scan_id)) return Fail(std::string(kSessionExpired));
    // Keys are views of the candidates' own path strings, which live for the whole call because
    // candidates is owned by this function and not changed.
    std::unordered_map<std::string_view, const filesystem::PermanentDeleteCandidate*> selected;
    for (const auto& candidate : candidates) {
      if (!selected.emplace(candidate.path, &candidate).second)
        return Fail("a duplicate file was selected more than once");
    }
    // Every stored entry is registered so that a candidate matching an entry only inexactly is
    // refused here. A candidate with no match at all passes this check and is caught by the count
    // at the end.
    filesystem::NamedEntries<DuplicateFileEntry> names;
    for (const auto& group : stored->groups) {
      for (const auto& entry : group.entries)
        names.add(entry);
    }
    for (const auto& candidate : candidates) {
      if (auto named = names.find(candidate.path);
          !named && named.error() == filesystem::EntryNaming::Inexact) {
        return Fail(std::string(filesystem::kInexactEntryName));
      }
    }
    std::vector<std::filesystem::path> roots(stored->roots.begin(), stored->roots.end());
    std::vector<DuplicateDeletionRequest> requests;
    // Counts candidates matched to a stored entry; compared with the candidate count after the
    // loop.
    std::size_t found = 0;
    const auto& identities = session().identities;
    const auto identity_of = [&](const std::string& path) -> std::optional<FileIdentity> {
      const auto it = identities.find(path);
      if (it == identities.end()) return std::nullopt;
      return it->second;
    };
    for (std::size_t group_index = 0; group_index < stored->groups.size(); ++group_index) {
      const auto& group = stored->groups[group_index];
      // Refuses the whole selection if it covers every entry of any one group, e.g. both files of
      // a two-file group.
      const bool all =
          std::all_of(group.entries.begin(), group.entries.end(),
                      [&](const DuplicateFileEntry& e) { return selected.contains(e.nativePath); });
      if (all) return Fail("at least one file must remain in every duplicate group");
      for (const auto& entry : group.entries) {
        const auto hit = selected.find(entry.nativePath);
        if (hit == selected.end()) continue;
        const auto& candidate = *hit->second;
        // The size and modification time sent by the front end must equal the scanned ones,
        // otherwise the file is not turned into a request.
        if (candidate.expectedBytes != entry.bytes ||
            candidate.expectedModifiedAtMs != entry.modifiedAtMs) {
          return Fail("a duplicate file no longer matches the scan result");
        }
        ++found;
        const std::filesystem::path entry_path(entry.nativePath);
        const std::filesystem::path* root = nullptr;
        std::size_t depth = 0;
        // Picks the deepest scan root containing the entry. With roots /data and /data/photos,
        // /data/photos/a.jpg gets /data/photos; on equal depth the later root wins because of >=.
        for (const auto& candidate_root : roots) {
          if (!support::is_same_or_within(entry_path, candidate_root)) continue;
          const auto d = path_component_count(candidate_root);
          if (!root || d >= depth) root = &candidate_root, depth = d;
        }
        if (!root) return Fail("a duplicate item is outside the current scan roots");
        DuplicateDeletionRequest request{candidate.expectedModifiedAtMs,
                                         entry.modifiedTime,
                                         entry.nativePath,
                                         candidate.expectedBytes,
                                         group.hash,
                                         *root,
                                         group.fileCountPerEntry,
                                         group.kind,
                                         group_index,
                                         {}};
        request.identity = identity_of(entry.nativePath);
        request.changed_time = entry.changedTime;
        // kept_copies lists every unselected entry of the same group with its size and identity.
        // With entries a, b, c and only a selected, a's request keeps b and c.
        for (const auto& other : group.entries) {
          if (!selected.contains(other.nativePath)) {
            request.kept_copies.push_back(
                {other.nativePath, other.bytes, identity_of(other.nativePath)});
          }
        }
        requests.push_back(std::move(request));
      }
    }
    // A candidate not found among the stored entries leaves found short of the candidate count and
    // fails the whole selection, so no partial request list is returned.
    if (found != candidates.size())
      return Fail("a selected file is not part of the current duplicate scan");
    return requests;
  });
}

std::expected<void, std::string>
prune_duplicate_session(std::uint64_t scan_id, const std::vector<std::string>& removed_paths) {
  // The set is built before locking, so only the pruning itself runs under the mutex.
  const std::unordered_set<std::string> removed(removed_paths.begin(), removed_paths.end());
  return with_session(
      [&](std::optional<DuplicateFileScanResult>& stored) -> std::expected<void, std::string> {
        if (expired(stored, scan_id)) return Fail(std::string(kSessionExpired));
        // Pruned on a copy and swapped in, so a failure leaves the session as it was.
        auto groups = stored->groups;
        std::vector<DuplicateFileGroup> left;
        for (auto& group : groups) {
          std::erase_if(group.entries, [&](const DuplicateFileEntry& e) {
            return removed.contains(e.nativePath);
          });
          // A group with fewer than two entries left is no longer a duplicate group and is
          // dropped.
          if (group.entries.size() < 2) continue;
          // Reclaimable space assumes one copy stays: three 10-byte files with one removed leave
          // two entries and 10 reclaimable bytes.
          group.reclaimableBytes = saturating_mul(group.bytesPerFile, group.entries.size() - 1);
          left.push_back(std::move(group));
        }
        // The survivors are re-sorted and the totals recomputed from them before the groups are
        // replaced. The scan id is unchanged, so later pages of the same scan keep working.
        sort_result_groups(left);
        apply_result_totals(*stored, left);
        stored->groups = std::move(left);
        return {};
      });
}

} // namespace quillvane_core::storage::duplicates
