#pragma once
// Content hashing of a scan's candidates in two passes: sample digests of every
// candidate, then full digests of the candidates whose size and sample digest
// are shared. Each pass runs a few short-lived workers that take items through
// one atomic counter and send results over a bounded channel to the calling
// thread, which alone updates the tables. Digests of a valid snapshot entry are
// taken without opening the file. A file of at most one sample window is read
// once: its sample read already holds its whole content, so its full digest is
// computed there and the full pass does not read it again.
//
// Threading: the calling thread plus, during a pass, min(items, worker limit)
// unnamed workers, all joined before the pass returns. The reporter is shared;
// the snapshot's entries are read without a lock.
#include "core/shared/error.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/duplicates/reporter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillvane_core::storage::duplicates {

struct DigestKey {
  std::uint64_t size = 0;
  Digest digest{};
  friend bool operator==(const DigestKey&, const DigestKey&) = default;
};
struct DigestKeyHash {
  std::size_t operator()(const DigestKey& key) const noexcept;
};
using DigestGroups = std::unordered_map<DigestKey, std::vector<std::size_t>, DigestKeyHash>;

struct HashStageFailures {
  std::vector<std::string> samples; // at most 3
  std::uint64_t failure_count = 0;
  void record(const std::filesystem::path& path, std::string_view failure_text);
};

struct HashStageStatistics {
  std::uint64_t sample_hash_ms = 0, full_hash_ms = 0, sample_bytes = 0, full_bytes = 0,
                sample_candidates = 0, full_candidates = 0, sample_cache_hits = 0,
                full_cache_hits = 0, cache_candidate_matches = 0, sample_workers = 0,
                sample_peak_in_flight = 0, full_workers = 0, full_peak_in_flight = 0,
                hash_queue_capacity = 0;
};

struct HashStageOutcome {
  std::vector<std::optional<Digest>> sample_digests;
  std::vector<std::optional<Digest>> full_digests;
  HashStageFailures sample_failures;
  HashStageFailures full_failures;
  DigestGroups full_digest_map;
  std::uint64_t total_failure_count = 0;
  HashStageStatistics statistics;
};

shared::CoreResult<HashStageOutcome>
hash_duplicate_candidates(const std::vector<DuplicateCandidate>& candidates,
                          const DuplicateHashCacheSnapshot* snapshot,
                          const shared::OperationGuard& guard, DuplicateProgressReporter& reporter,
                          std::uint64_t worker_limit);

// stage: "sample" or "full"; nothing is written for no failures.
void log_hash_stage_failures(const HashStageFailures& failures, std::uint64_t operation_id,
                             std::string_view stage);

} // namespace quillvane_core::storage::duplicates
