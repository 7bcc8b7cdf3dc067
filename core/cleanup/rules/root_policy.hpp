#pragma once
// Where a rule may clean: ownership (no repository metadata, protected user or
// Library content, nor the home folder itself), the Downloads folder (reachable by
// one rule of a fixed shape only) and broad matchers (only in explicit cache
// locations, or in verified rebuildable locations of rules not selected by
// default). Names compare as whole segments, ignoring the case of A-Z only.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/templates.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::rules {

// Stands for any child directory a childDirectories root may select.
inline constexpr std::string_view kSelectedChildSegment = "<selected-child>";

using CheckResult = std::optional<std::string>; // none on success, else the error text

CheckResult check_root_ownership(std::string_view id, const ParsedRootTemplate& parsed);
CheckResult check_downloads_policy(const DeclarativeRuleSource& rule,
                                   const ParsedRootTemplate& parsed);
CheckResult check_broad_matcher_root(std::string_view id, bool default_selected,
                                     const DeclarativeMatcherSource& matcher,
                                     const DeclarativeRootSource& root,
                                     const ParsedRootTemplate& parsed);

bool matcher_is_broad(const DeclarativeMatcherSource& matcher);
std::vector<ParsedRootTemplate> root_check_patterns(const DeclarativeRootSource& root,
                                                    const ParsedRootTemplate& parsed);
bool is_rebuildable_location(std::span<const ParsedRootTemplate> patterns);

} // namespace quillvane_core::cleanup::rules
