/*
 * Hashes duplicate candidates in two passes on worker threads. The sample pass gives each
 * candidate without a matching cache entry a sample digest; candidates are then grouped by size
 * and sample digest, and only members of groups of two or more are considered for a full digest.
 * run_pass hands out work through an atomic counter and workers send results in batches through a
 * channel. Each result is applied on the calling thread, so all grouping state is touched by that
 * thread alone. Full-digest groups reach the outcome map as each sample group's last pending
 * member finishes, and failures are counted per stage with up to three samples for logging.
 */
#include "core/storage/duplicates/hashing.hpp"

#include "core/storage/duplicates/channel.hpp"
#include "core/storage/duplicates/digests.hpp"
#include "platform/support/json_text.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace quillvane_core::storage::duplicates {
namespace {

namespace support = quillvane_platform::support;
using quillvane_platform::logging::LogLine;
using support::saturating_add;

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::service");
  return kLogger;
}

constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();

enum class PassMode { Sample, Full };

// position indexes candidates, not the work list; bytes_read is what the worker read and feeds the
// pass byte total.
struct HashWorkResult {
  std::expected<Digest, std::string> result;
  std::optional<Digest> whole; // the full digest of a small file, read in the sample pass
  std::size_t position = 0;
  std::uint64_t bytes_read = 0;
};

// Results travel in batches: a worker sends what it has after this many
// results, or once the oldest has waited this long, so the calling thread is
// woken once per batch of small files and at once after a large file.
constexpr std::size_t kBatchResults = 64;
constexpr std::chrono::milliseconds kBatchAge{50};

using Batch = std::vector<HashWorkResult>;
using Channel = BoundedChannel<Batch>;

struct PassStatistics {
  std::uint64_t elapsed_ms = 0, workers = 0, peak_in_flight = 0, capacity = 0, bytes = 0;
};

std::uint64_t ms_between(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Runs one pass over `work`; `apply` receives each result on the calling thread.
template <class Apply>
shared::CoreResult<PassStatistics>
run_pass(PassMode mode, const std::vector<DuplicateCandidate>& candidates,
         const std::vector<std::size_t>& work, const shared::OperationGuard& guard,
         DuplicateProgressReporter& reporter, std::uint64_t worker_limit, Apply&& apply) {
  PassStatistics stats;
  const std::size_t k = work.size();
  // There is at least one worker and never more workers than items: a limit of 0 with 5 items
  // gives 1 worker, and a limit of 8 with 3 items gives 3. The channel holds two batches per
  // worker.
  const std::size_t workers = std::min<std::size_t>(k, std::max<std::uint64_t>(worker_limit, 1));
  stats.capacity = workers * 2;
  Channel channel(stats.capacity, workers);
  const shared::CancellationToken& token = guard.token();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> in_flight{0}, peak{0};
  std::atomic<bool> abnormal{false};
  const auto start = std::chrono::steady_clock::now();
  auto loop = [&] {
    std::vector<std::uint8_t> buffer;
    Batch pending;
    auto pending_since = std::chrono::steady_clock::now();
    const auto flush = [&] {
      if (pending.empty()) return true;
      const bool sent = channel.send(std::move(pending));
      pending = Batch();
      return sent;
    };
    try {
      for (;;) {
        if (token.is_cancelled()) break;
        // Each work index is claimed by exactly one worker through the shared counter. A worker
        // stops once the counter passes k or cancellation is seen.
        const std::size_t index = next.fetch_add(1);
        if (index >= k) break;
        const std::size_t position = work[index];
        const auto& candidate = candidates[position];
        // Called from the worker threads, concurrently with one another.
        reporter.report(shared::OperationStage::HashingFiles, candidate.path, false, 0, 0);
        const std::uint64_t now = in_flight.fetch_add(1) + 1;
        std::uint64_t seen = peak.load();
        // Raises peak to the current in-flight count unless another worker has already recorded a
        // higher one; a failed exchange reloads seen and retries.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        HashWorkResult message{std::unexpected(std::string()), std::nullopt, position, 0};
        if (mode == PassMode::Full) {
          message.result = full_digest(candidate, buffer, token, message.bytes_read);
        } else if (candidate.size <= kSampleWindowBytes) {
          auto both = small_file_digests(candidate, buffer, token, message.bytes_read);
          if (both) {
            message.result = both->sample;
            message.whole = both->full;
          } else {
            message.result = std::unexpected(std::move(both.error()));
          }
        } else {
          message.result = sample_digest(candidate, buffer, token, message.bytes_read);
        }
        in_flight.fetch_sub(1);
        const auto done_at = std::chrono::steady_clock::now();
        if (pending.empty()) pending_since = done_at;
        pending.push_back(std::move(message));
        // Age is only checked when a result is added. With results done at 0, 10 and 70 ms, the
        // third push sees 70 ms since the first and flushes all three; otherwise results wait for
        // the next result or the final flush. A failed send ends this worker.
        if ((pending.size() >= kBatchResults || done_at - pending_since >= kBatchAge) && !flush())
          break;
      }
      // Sends the partial batch on exit, after cancellation too, so results already computed still
      // reach the calling thread.
      flush();
    } catch (...) {
      abnormal = true;
    }
    // Reached on every exit path, including after an exception.
    channel.sender_done();
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(loop);
    } catch (...) {
      abnormal = true;
      // Stands in for each worker that never started, the failing one included, so every one of
      // the workers slots the channel was opened with still gets its sender_done call.
      for (std::size_t j = i; j < workers; ++j)
        channel.sender_done();
      break;
    }
  }
  stats.workers = threads.size();
  std::uint64_t received = 0;
  std::vector<Batch> batches;
  batches.reserve(stats.capacity);
  while (channel.receive(batches)) {
    for (auto& batch : batches) {
      for (auto& message : batch) {
        received = saturating_add(received, 1);
        stats.bytes = saturating_add(stats.bytes, message.bytes_read);
        // apply runs here on the calling thread, which is why the callers' lambdas change groups
        // and outcomes without locks.
        apply(std::move(message));
      }
    }
  }
  channel.close_receiver();
  for (auto& thread : threads)
    thread.join();
  // A crashed or unstarted worker is reported first, then cancellation, so a cancelled pass
  // reports cancellation and not the shortfall it causes. A failed hash still counts as received,
  // so the count check only fires when workers stopped early.
  if (abnormal)
    return std::unexpected(
        shared::CoreError::operation_failed("a duplicate-file hash worker exited unexpectedly"));
  if (auto live = shared::ensure_not_cancelled(guard); !live) return std::unexpected(live.error());
  if (received != k) {
    return std::unexpected(shared::CoreError::operation_failed(
        "duplicate-file hashing was incomplete: expected " + std::to_string(k) + ", completed " +
        std::to_string(received)));
  }
  stats.elapsed_ms = ms_between(start);
  stats.peak_in_flight = peak.load();
  return stats;
}

// One per kept sample group: its members split by size and full digest, plus how many members
// still await a full-pass result.
struct FullStageGroup {
  DigestGroups subgroups;
  std::uint64_t pending = 0;
};

// Appends each subgroup, sorted by position, to the map entry with the same key; one-member
// subgroups are copied too. Clearing afterwards means a second call adds nothing.
void complete_group(FullStageGroup& group, DigestGroups& into) {
  for (auto& [key, positions] : group.subgroups) {
    std::sort(positions.begin(), positions.end());
    auto& target = into[key];
    target.insert(target.end(), positions.begin(), positions.end());
  }
  group.subgroups.clear();
}

} // namespace

// Reads the digest's first eight bytes as an integer in machine byte order, so Digest must hold at
// least eight bytes. The size times a fixed odd constant is mixed in, so equal heads with
// different sizes usually hash apart.
std::size_t DigestKeyHash::operator()(const DigestKey& key) const noexcept {
  std::uint64_t head = 0;
  std::memcpy(&head, key.digest.data(), sizeof head);
  return static_cast<std::size_t>(head ^ (key.size * 0x9E3779B97F4A7C15ULL));
}

void HashStageFailures::record(const std::filesystem::path& path, std::string_view failure_text) {
  failure_count = saturating_add(failure_count, 1);
  // Every failure is counted, saturating, but only the first three keep a sample: a path label and
  // a short digest of the error text, joined by '#'.
  if (samples.size() < 3) {
    samples.push_back(support::path_log_label(path) + "#" +
                      support::error_digest_short(failure_text));
  }
}

void log_hash_stage_failures(const HashStageFailures& failures, std::uint64_t operation_id,
                             std::string_view stage) {
  if (failures.failure_count == 0) return;
  std::string list = "[";
  for (std::size_t i = 0; i < failures.samples.size(); ++i) {
    if (i > 0) list += ", ";
    support::append_json_string(list, failures.samples[i]);
  }
  list += "]";
  log().warn(LogLine("duplicate_hash_stage_failures")
                 .field("operation_id", operation_id)
                 .field("stage", stage)
                 .field("failure_count", failures.failure_count)
                 .field("samples", list));
}

shared::CoreResult<HashStageOutcome>
hash_duplicate_candidates(const std::vector<DuplicateCandidate>& candidates,
                          const DuplicateHashCacheSnapshot* snapshot,
                          const shared::OperationGuard& guard, DuplicateProgressReporter& reporter,
                          std::uint64_t worker_limit) {
  const std::size_t n = candidates.size();
  HashStageOutcome outcome;
  auto& stats = outcome.statistics;
  stats.sample_candidates = n;
  std::vector<const DuplicateHashCacheEntry*> hits(n, nullptr);
  // Cache entries are looked up by the path's native text and then accepted only under the match
  // rule, so a path hit whose size, write stamp or identity changed is hashed again.
  if (snapshot && snapshot->entries && !snapshot->entries->empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto found = snapshot->entries->find(candidates[i].path.native());
      if (found != snapshot->entries->end() &&
          hash_cache_entry_matches(found->second, candidates[i])) {
        hits[i] = &found->second;
        ++stats.cache_candidate_matches;
      }
    }
  }
  outcome.sample_digests.assign(n, std::nullopt);
  outcome.full_digests.assign(n, std::nullopt);
  // Full digests known before the full pass: from the snapshot or read whole with the sample.
  std::vector<std::optional<Digest>> known_full(n, std::nullopt);
  std::vector<bool> full_from_cache(n, false);
  DigestGroups sample_groups;
  std::vector<std::size_t> sample_work;
  for (std::size_t i = 0; i < n; ++i) {
    if (hits[i]) {
      outcome.sample_digests[i] = hits[i]->sample_digest;
      sample_groups[{candidates[i].size, hits[i]->sample_digest}].push_back(i);
      ++stats.sample_cache_hits;
      if (hits[i]->full_digest) {
        known_full[i] = hits[i]->full_digest;
        full_from_cache[i] = true;
      }
    } else {
      sample_work.push_back(i);
    }
  }
  std::uint64_t sample_capacity = 0, full_capacity = 0;
  if (!sample_work.empty()) {
    auto pass =
        run_pass(PassMode::Sample, candidates, sample_work, guard, reporter, worker_limit,
                 [&](HashWorkResult message) {
                   const auto i = message.position;
                   // A candidate whose sample hash fails is recorded and left out of every group,
                   // so it never reaches the full pass.
                   if (!message.result) {
                     outcome.sample_failures.record(candidates[i].path, message.result.error());
                     return;
                   }
                   outcome.sample_digests[i] = *message.result;
                   if (message.whole) known_full[i] = message.whole;
                   sample_groups[{candidates[i].size, *message.result}].push_back(i);
                 });
    if (!pass) return std::unexpected(std::move(pass.error()));
    stats.sample_hash_ms = pass->elapsed_ms;
    stats.sample_workers = pass->workers;
    stats.sample_peak_in_flight = pass->peak_in_flight;
    stats.sample_bytes = pass->bytes;
    sample_capacity = pass->capacity;
  }
  std::vector<std::vector<std::size_t>> kept;
  for (auto& [key, positions] : sample_groups) {
    // A candidate alone in its sample group is dropped here and never read in full.
    if (positions.size() < 2) continue;
    std::sort(positions.begin(), positions.end());
    kept.push_back(std::move(positions));
  }
  sample_groups.clear();
  // Groups are ordered by size times (members − 1), largest first, then by first position; three
  // 100-byte files (200) come before two 150-byte files (150). Full work is queued in this order.
  std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
    const auto ka = saturating_mul(candidates[a.front()].size, a.size() - 1);
    const auto kb = saturating_mul(candidates[b.front()].size, b.size() - 1);
    if (ka != kb) return ka > kb;
    return a.front() < b.front();
  });
  std::vector<FullStageGroup> groups(kept.size());
  std::vector<std::size_t> group_of(n, kNoGroup);
  std::vector<std::size_t> full_work;
  for (std::size_t g = 0; g < kept.size(); ++g) {
    stats.full_candidates = saturating_add(stats.full_candidates, kept[g].size());
    for (const auto i : kept[g]) {
      group_of[i] = g;
      // Full digests known in advance come from the cache or from small files read whole in the
      // sample pass; only the cached ones count as full cache hits.
      if (known_full[i]) {
        outcome.full_digests[i] = known_full[i];
        groups[g].subgroups[{candidates[i].size, *known_full[i]}].push_back(i);
        if (full_from_cache[i]) ++stats.full_cache_hits;
      } else {
        ++groups[g].pending;
        full_work.push_back(i);
      }
    }
  }
  for (auto& group : groups) {
    if (group.pending == 0) complete_group(group, outcome.full_digest_map);
  }
  if (!full_work.empty()) {
    auto pass =
        run_pass(PassMode::Full, candidates, full_work, guard, reporter, worker_limit,
                 [&](HashWorkResult message) {
                   const auto i = message.position;
                   auto& group = groups[group_of[i]];
                   if (message.result) {
                     outcome.full_digests[i] = *message.result;
                     group.subgroups[{candidates[i].size, *message.result}].push_back(i);
                   } else {
                     outcome.full_failures.record(candidates[i].path, message.result.error());
                   }
                   // The last pending result, success or failure, completes the group. With
                   // pending 2, the first result leaves 1; the second sees before equal to 1 and
                   // moves the subgroups into the map.
                   const auto before = group.pending;
                   if (group.pending > 0) --group.pending;
                   if (before <= 1) complete_group(group, outcome.full_digest_map);
                 });
    if (!pass) return std::unexpected(std::move(pass.error()));
    stats.full_hash_ms = pass->elapsed_ms;
    stats.full_workers = pass->workers;
    stats.full_peak_in_flight = pass->peak_in_flight;
    stats.full_bytes = pass->bytes;
    full_capacity = pass->capacity;
  }
  stats.hash_queue_capacity = std::max(sample_capacity, full_capacity);
  outcome.total_failure_count =
      saturating_add(outcome.sample_failures.failure_count, outcome.full_failures.failure_count);
  return outcome;
}

} // namespace quillvane_core::storage::duplicates
