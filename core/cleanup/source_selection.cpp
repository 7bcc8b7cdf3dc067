/*
 * Validates the request's per-rule source selections into a map from rule id to a mode and a set
 * of normalized path keys, then answers which sources a rule may take. Resolution checks limits,
 * shape and uniqueness once; lookup, filtering and the availability check all compare through
 * normalized_path_key, so every path on either side must pass through it. A rule without a
 * selection takes every source.
 */
#include "core/cleanup/source_selection.hpp"

#include "core/cleanup/rules/scan_plan.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_core::cleanup {

namespace fs = std::filesystem;
using quillvane_platform::support::normalized_path_key;
using quillvane_platform::support::relative_components;

std::expected<SourceSelectionMap, std::string>
resolve_cleanup_source_selections(const std::unordered_set<std::string>& selected_rule_ids,
                                  const std::vector<CleanupSourceSelection>& selections) {
  // The selection count is limited first, then a running path total across all selections, so the
  // request fails as soon as the sum passes kMaxSourcePaths.
  if (selections.size() > kMaxSourceSelections) {
    return std::unexpected("the cleanup request contains too many source selections");
  }
  SourceSelectionMap map;
  map.reserve(selections.size());
  std::size_t total = 0;
  for (const auto& selection : selections) {
    if (!selected_rule_ids.contains(selection.ruleId)) {
      return std::unexpected("a cleanup source selection references an unselected rule");
    }
    if (selection.paths.empty()) {
      return std::unexpected("a cleanup source selection must contain at least one path");
    }
    total += selection.paths.size();
    if (total > kMaxSourcePaths)
      return std::unexpected("the cleanup request contains too many source paths");
    ResolvedSourceSelection resolved{selection.mode, {}};
    for (const auto& path : selection.paths)
      resolved.paths.insert(normalized_path_key(path));
    // Absolute means non-empty and starting with '/'; uniqueness is judged after normalizing, so
    // two spellings with one key count as duplicates.
    const bool all_absolute =
        std::all_of(selection.paths.begin(), selection.paths.end(),
                    [](const std::string& p) { return !p.empty() && p.front() == '/'; });
    if (resolved.paths.size() < selection.paths.size() || !all_absolute) {
      return std::unexpected("cleanup source paths must be unique absolute paths");
    }
    // Each rule id may carry only one selection.
    if (!map.emplace(selection.ruleId, std::move(resolved)).second) {
      return std::unexpected("the cleanup request contains duplicate source selections");
    }
  }
  return map;
}

const ResolvedSourceSelection* find_cleanup_source_selection(const SourceSelectionMap& map,
                                                             std::string_view rule_id) {
  auto found = map.find(std::string(rule_id));
  return found == map.end() ? nullptr : &found->second;
}

// A source is root plus the first component below it, and only for paths at least two levels deep;
// e.g. root /a and path /a/b/c give /a/b, while /a/b or a path whose relative components cannot be
// computed gives /a itself.
fs::path cleanup_source_for_path(const fs::path& root, const fs::path& path) {
  auto relative = relative_components(root, path);
  if (!relative || relative->size() < 2) return root;
  return root / relative->front();
}

// Include keeps only the listed sources, any other mode keeps everything except them.
bool selection_takes_source(const ResolvedSourceSelection* selection, const fs::path& source) {
  if (selection == nullptr) return true;
  const bool found = selection->paths.contains(normalized_path_key(source));
  return selection->mode == CleanupSourceSelectionMode::Include ? found : !found;
}

// Extra offered sources are allowed; only a selected key missing from the offered set fails.
std::expected<void, std::string> check_selected_sources(const ResolvedSourceSelection& selection,
                                                        const std::vector<fs::path>& offered) {
  std::set<std::string> keys;
  for (const auto& path : offered)
    keys.insert(normalized_path_key(path));
  for (const auto& selected : selection.paths) {
    if (!keys.contains(selected))
      return std::unexpected("a selected cleanup source is no longer available");
  }
  return {};
}

} // namespace quillvane_core::cleanup
