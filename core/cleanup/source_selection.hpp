#pragma once
// Per-rule source selections of a cleanup request: their checked lookup table,
// which source an entry belongs to, whether a selection takes a source, and
// the check that every selected source is still offered before anything is
// deleted. Paths compare by their POSIX components, byte for byte.
//
// Threading: the table is built once per execution and only read afterwards.
#include "core/cleanup/models.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillvane_core::cleanup {

inline constexpr std::size_t kMaxSourceSelections = 256;
inline constexpr std::size_t kMaxSourcePaths = 4096;

struct ResolvedSourceSelection {
  CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
  // Normalised path keys.
  std::set<std::string> paths;
};

using SourceSelectionMap = std::unordered_map<std::string, ResolvedSourceSelection>;

std::expected<SourceSelectionMap, std::string>
resolve_cleanup_source_selections(const std::unordered_set<std::string>& selected_rule_ids,
                                  const std::vector<CleanupSourceSelection>& selections);
const ResolvedSourceSelection* find_cleanup_source_selection(const SourceSelectionMap& map,
                                                             std::string_view rule_id);
// The root for entries directly in it, else the root joined with the entry's
// first component below it; the root itself for a path outside it.
std::filesystem::path cleanup_source_for_path(const std::filesystem::path& root,
                                              const std::filesystem::path& path);
bool selection_takes_source(const ResolvedSourceSelection* selection,
                            const std::filesystem::path& source);
// Fails "a selected cleanup source is no longer available" unless every
// selected path is among the offered ones.
std::expected<void, std::string>
check_selected_sources(const ResolvedSourceSelection& selection,
                       const std::vector<std::filesystem::path>& offered);

} // namespace quillvane_core::cleanup
