#pragma once
// The project-artifact plan: which rebuildable build-output directories exist
// now, of which rule, how large they are, and whether the search was complete.
// Built from nothing on every call, in five timed phases: root selection,
// project discovery, remembered projects (standard mode), candidate collection
// and measurement. The only state that outlives a plan is the project root index,
// which the plan reads and extends.
//
// Threading: runs on the caller's thread; only the measurement starts threads of
// its own (at most four). The callbacks must be callable from several threads.
#include "core/cleanup/cleaners/project_artifacts/candidates.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

struct PlannedArtifact {
  std::optional<std::uint64_t> modified_at_ms;
  std::filesystem::path project_root;
  std::filesystem::path directory; // as built from the project root
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool incomplete = false;

  friend bool operator==(const PlannedArtifact&, const PlannedArtifact&) = default;
};

struct PlannedProjectRule {
  project_artifact_schema::ProjectArtifactRule rule;
  std::vector<PlannedArtifact> artifacts; // in candidate order
};

struct ProjectArtifactPlan {
  std::vector<PlannedProjectRule> rules; // one per rule passed in, same order
  std::uint64_t elapsed_ms = 0;
  bool limited = false;
};

struct DiscoveredRoots {
  std::vector<std::filesystem::path> exact_roots;     // tested as projects themselves
  std::vector<std::filesystem::path> recursive_roots; // walked by listing
};

// The host services a plan reads. Tests bring their own volume list, since a
// test must never scan the machine's real volumes.
struct PlanEnvironment {
  std::function<
      quillvane_platform::PlatformResult<quillvane_platform::contracts::UserDirectories>()>
      user_directories;
  std::function<
      quillvane_platform::PlatformResult<std::vector<quillvane_platform::contracts::Volume>>()>
      list_volumes;
  std::function<std::string()> system_drive;
  const shared::StoragePathsCell* storage = nullptr;
  // Whether a completed discovery extends the project root index. A dry run
  // changes nothing, so its plan leaves the index as it is.
  bool update_index = true;
  // Where each discovery walk stops; a walk that stops there makes the plan
  // limited.
  WalkLimits walk_limits;
};

// The platform contract's services and the process's storage paths.
PlanEnvironment host_plan_environment();

inline constexpr std::size_t kMaxExplicitRoots = 32;
inline constexpr std::size_t kMaxAutomaticRoots = 10'000;
inline constexpr std::size_t kMaxRememberedRootsTested = 192;
inline constexpr std::size_t kMaxStandardProjectRoots = 96;
inline constexpr std::size_t kRecursiveWalkDepth = 64;

std::expected<ProjectArtifactPlan, std::string>
build_project_artifact_plan(const std::vector<std::filesystem::path>& project_roots, bool deep,
                            std::span<const project_artifact_schema::ProjectArtifactRule> rules,
                            const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                            const ItemsCallback& on_scanned_items,
                            const PlanEnvironment& environment = host_plan_environment());

// The plan of an execution: never deep, no progress; a dry run does not touch
// the project root index.
std::expected<ProjectArtifactPlan, std::string> plan_project_artifacts_for_execution(
    const std::vector<std::filesystem::path>& project_roots,
    std::span<const project_artifact_schema::ProjectArtifactRule> rules, bool dry_run,
    const CancelCheck& is_cancelled, const PlanEnvironment& environment = host_plan_environment());

bool keep_standard_scope(const std::filesystem::path& path,
                         std::span<const std::filesystem::path> excluded);
bool keep_deep_home_scope(const std::filesystem::path& path);

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
