#pragma once
// Deciding which directories are projects of which rules, by listing them:
// one directory's listing, the test of a listing against a rule's markers, and
// the walk that lists whole trees and records every (directory, rule) pair.
//
// Threading: runs on the caller's thread; callbacks are called synchronously.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "platform/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

using CancelCheck = std::function<bool()>;
using PathCallback = std::function<void(const std::filesystem::path&)>;
using ItemsCallback =
    std::function<void(const std::filesystem::path&, std::uint64_t items, std::uint64_t bytes)>;

// One directory: the names of its regular files (as text, invalid sequences
// replaced) in listing order, and its plain subdirectories in path order. Links,
// mount points and special files are left out.
struct ProjectDirectoryListing {
  std::vector<std::string> file_names;
  std::vector<std::filesystem::path> subdirectories;
};

// One matched (directory, rule) pair; `rule_index` is the rule's position in the
// list the caller passed.
struct DiscoveredProject {
  std::filesystem::path root;
  std::size_t rule_index = 0;
  bool search_descendants = true;

  friend bool operator==(const DiscoveredProject&, const DiscoveredProject&) = default;
};

struct ProjectWalkResult {
  std::vector<DiscoveredProject> projects;
  bool limited = false; // stopped at a limit or on cancellation
};

inline constexpr std::uint64_t kWalkDirectoryLimit = 500'000;
inline constexpr std::size_t kWalkPairLimit = 50'000;

// Where one walk stops and answers limited: more listed directories than
// `directories`, or `pairs` found before the next directory.
struct WalkLimits {
  std::uint64_t directories = kWalkDirectoryLimit;
  std::size_t pairs = kWalkPairLimit;
};

std::expected<ProjectDirectoryListing, quillvane_platform::IoError>
read_project_directory(const std::filesystem::path& directory);

bool project_rule_matches(const std::filesystem::path& directory,
                          std::span<const std::string> file_names,
                          const project_artifact_schema::ProjectMatchSource& match);

// The relative path (split at "/" and "\") below the directory exists as a
// file or directory, and no component of the joined path is a link.
bool relative_marker_exists(const std::filesystem::path& directory, std::string_view relative);

// Sorts pairs by root (path order), then rule index, then descendant search
// first, and keeps the first of equal (root, rule index).
void sort_and_deduplicate(std::vector<DiscoveredProject>& projects);

ProjectWalkResult
walk_projects_by_listing(const std::vector<std::filesystem::path>& roots,
                         std::span<const project_artifact_schema::ProjectArtifactRule> rules,
                         bool skip_hidden, bool skip_system, std::size_t max_depth,
                         const CancelCheck& is_cancelled, const PathCallback& on_current_path,
                         const WalkLimits& limits = {});

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
