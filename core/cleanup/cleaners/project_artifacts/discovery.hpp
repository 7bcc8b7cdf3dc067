#pragma once
// Finding the directories that may be project roots, fast: the platform's marker
// walk over each scope, keeping the parent directory of every marker file that
// passes the path tests, and naming the scopes whose fast walk failed so that
// the listing walk can search them instead.
//
// Threading: runs on the caller's thread; callbacks are called synchronously.
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/cleanup/cleaners/project_artifacts/project_walk.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

struct MarkerScanOutcome {
  enum class Kind : std::uint8_t { Completed, Unavailable, Cancelled };

  Kind kind = Kind::Completed;
  // Completed: parents of accepted markers in acceptance order, repeats kept.
  std::vector<std::filesystem::path> accepted_directories;
  // Completed: the scopes whose fast walk failed or was unavailable, in order.
  std::vector<std::filesystem::path> fallback_scopes;
};

inline constexpr std::uint64_t kMarkerWalkDepth = 64;

MarkerScanOutcome scan_root_for_project_markers(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& scopes,
    const std::vector<std::string>& marker_names, const std::vector<std::string>& marker_suffixes,
    const std::vector<std::string>& artifact_names, const CancelCheck& is_cancelled,
    const PathCallback& on_current_path, const ItemsCallback& on_scanned_items);

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
