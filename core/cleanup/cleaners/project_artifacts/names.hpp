#pragma once
// The name lists and path tests that project discovery, the listing walk and the
// artifact candidates share, and the filters the plan applies to scopes and
// remembered roots.
//
// Names are compared ASCII case-insensitively (only A to Z fold) on the name as
// text, invalid sequences replaced. Paths are compared by whole components, as
// everywhere on this host.
//
// Threading: pure functions and reads of the file system; any thread.
#include "core/cleanup/cleaners/project_artifact_schema.hpp"
#include "platform/support/case_folding.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillvane_core::cleanup::cleaners::project_artifacts {

using project_artifact_schema::ProjectArtifactRule;

// ASCII lower case of a text (only A to Z change).
using quillvane_platform::support::ascii_lower;
inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return quillvane_platform::support::ascii_iequals(a, b);
}

// A set of names looked up ASCII case-insensitively.
class NameSet {
public:
  NameSet() = default;
  explicit NameSet(std::span<const std::string_view> names);
  void insert(std::string_view name);
  bool contains(std::string_view name) const;
  bool empty() const { return lowered_.empty(); }

private:
  std::unordered_set<std::string> lowered_;
};

// ".git", ".hg", ".svn".
const NameSet& version_control_names();
// The folders of the Windows system drive that are never walked for projects.
const NameSet& windows_system_directory_names();

// The final name of a path as text, invalid sequences replaced; empty without one.
std::string final_name_text(const std::filesystem::path& path);

// The union of the rules' marker names / suffixes, sorted by bytes, without repeats.
std::vector<std::string> collect_marker_file_names(std::span<const ProjectArtifactRule> rules);
std::vector<std::string> collect_marker_suffixes(std::span<const ProjectArtifactRule> rules);
// The first component of every relative artifact path and every descendant name.
NameSet collect_artifact_directory_names(std::span<const ProjectArtifactRule> rules);
// The same names as texts (sorted, without repeats), for the marker walk's skip list.
std::vector<std::string> artifact_directory_name_list(std::span<const ProjectArtifactRule> rules);

// A directory read without following links that is neither a link nor a mount point.
bool is_plain_local_directory(const std::filesystem::path& path);
// A regular file read without following links. Links, folders and special files
// (a FIFO, a socket or a device named like a marker) never count as markers.
bool is_plain_file(const std::filesystem::path& path);

// The split of a relative text at every "/" and "\", joined onto `base`.
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative);

// The first scope (in order) that holds the path, itself included.
const std::filesystem::path* containing_scope(const std::filesystem::path& path,
                                              std::span<const std::filesystem::path> scopes);

// True when a scope holds the path and no component below that scope begins with
// ".", is a version-control or Windows system folder, or is named like an
// artifact directory.
bool is_discoverable_project_path(const std::filesystem::path& path,
                                  std::span<const std::filesystem::path> scopes,
                                  const NameSet& artifact_names);

// The plain local directories directly inside a directory, in path order;
// nothing when it cannot be read.
std::vector<std::filesystem::path> list_plain_subdirectories(const std::filesystem::path& path);

// Keeps a top-level folder of the system drive unless it is a system folder,
// its name begins with ".", or it is the mount point of a virtual or network
// file system.
bool keep_top_level_scope(const std::filesystem::path& path);

std::vector<std::filesystem::path>
retain_discoverable_roots(const std::vector<std::filesystem::path>& roots,
                          std::span<const std::filesystem::path> scopes,
                          const NameSet& artifact_names);

// Path order, component by component.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
std::size_t component_count(const std::filesystem::path& path);

// Accepted canonical roots: each must be a plain local directory that validates;
// repeats dropped; sorted by component count, then path order; with
// `remove_nested` also every root below another. Skips are logged for
// configured roots.
std::vector<std::filesystem::path>
normalize_project_roots(const std::vector<std::filesystem::path>& roots, std::string_view source,
                        bool remove_nested);

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
