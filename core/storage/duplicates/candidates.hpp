#pragma once
// Candidate enumeration: every regular file of at least the minimum size under
// the roots, outside protected locations, links, mount points and folders whose
// name begins with a full stop; grouped by size, sizes that only one file has
// dropped, then each file's identity read so that hard links to one inode are
// listed once. The result is ordered by size, then by path.
//
// A root is listed by the platform's candidate stream (served on Linux by the
// parallel walker) and, when that is switched off, not possible or failing, by a
// single-threaded walk with an explicit stack.
//
// Threading: the scan's thread; the reporter is the only shared object.
#include "core/shared/error.hpp"
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/duplicates/reporter.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_core::storage::duplicates {

struct CandidateCollection {
  std::vector<DuplicateCandidate> candidates;
  std::uint64_t scanned = 0;
  std::uint64_t skipped = 0;
  std::string candidate_strategy{kWalkStrategy};
  std::uint64_t enumeration_ms = 0;
  std::uint64_t size_candidates = 0;
  std::uint64_t aliases_filtered = 0;
  std::uint64_t identity_unavailable = 0;
  std::chrono::steady_clock::time_point enumeration_end;
};

shared::CoreResult<CandidateCollection>
collect_duplicate_candidates(const std::vector<std::filesystem::path>& roots,
                             std::uint64_t minimum_bytes, const shared::OperationGuard& guard,
                             DuplicateProgressReporter& reporter);

bool is_excluded_candidate(bool broad, const std::filesystem::path& path);
std::optional<std::filesystem::path> find_dot_ancestor(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);

} // namespace quillvane_core::storage::duplicates
