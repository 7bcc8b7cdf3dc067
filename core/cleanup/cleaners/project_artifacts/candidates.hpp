#pragma once
// From found projects to sized build-output directories: the candidate
// directories that a project's rule declares, the check that proves each to be a
// real directory inside its project, and the measurement of each, through the
// platform's aggregate or, when that fails, a walk of its own.
//
// Threading: collection runs on the caller's thread. Measurement fans out to at
// most four threads that share an atomic next-index counter and the result slots
// behind one lock; the callbacks are called from all of them at once.
#include "core/cleanup/cleaners/project_artifacts/project_walk.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

struct ArtifactCandidate {
  std::filesystem::path project_root;
  std::filesystem::path directory; // as built from the project root, not canonical
  std::size_t rule_index = 0;

  friend bool operator==(const ArtifactCandidate&, const ArtifactCandidate&) = default;
};

struct ArtifactMeasurement {
  std::optional<std::uint64_t> latest_modified_at_ms;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  // Entries that could not be read, plus 1 when stopped by cancellation.
  std::uint64_t skipped_count = 0;

  friend bool operator==(const ArtifactMeasurement&, const ArtifactMeasurement&) = default;
};

inline constexpr std::size_t kMaxSizingThreads = 4;

std::vector<ArtifactCandidate>
collect_artifact_candidates(const std::vector<DiscoveredProject>& projects,
                            std::span<const project_artifact_schema::ProjectArtifactRule> rules,
                            const CancelCheck& is_cancelled, const PathCallback& on_current_path);

// The candidate's canonical path, or the reason it is refused.
std::expected<std::filesystem::path, std::string>
check_artifact_candidate(const std::filesystem::path& project_root,
                         const std::filesystem::path& directory);

ArtifactMeasurement measure_artifact_directory(const std::filesystem::path& directory,
                                               const CancelCheck& is_cancelled,
                                               const PathCallback& on_current_path,
                                               const ItemsCallback& on_scanned_items);

// The walk a measurement falls back to when the platform's aggregate fails:
// links count with their own size, and what cannot be read or is no file (a
// mount point, a FIFO, a device) leaves the measurement incomplete. Progress
// goes out in batches of 128 entries.
ArtifactMeasurement walk_artifact_directory(const std::filesystem::path& directory,
                                            const CancelCheck& is_cancelled,
                                            const PathCallback& on_current_path,
                                            const ItemsCallback& on_scanned_items);

// The number of sizing threads for this many candidates.
std::size_t sizing_thread_count(std::size_t candidates);

// Measures every candidate, each at most once, on `threads` threads; a slot that
// no worker filled stays empty.
std::vector<std::optional<ArtifactMeasurement>>
measure_candidates(const std::vector<ArtifactCandidate>& candidates, std::size_t threads,
                   const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                   const ItemsCallback& on_scanned_items);

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
