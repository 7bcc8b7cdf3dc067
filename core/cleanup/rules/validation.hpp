#pragma once
// The production checks every scan and execution repeats on a freshly loaded
// catalog: versions, ids, selection safety, probes, lifecycle, evidence and
// roots (absolute, not overlapping within a rule), then the ownership conflict
// check of the scan plan over the whole catalog. The first failure is the
// answer; nothing partial is returned. A metadata digest of the admitted rules
// goes into a debug line.
//
// Threading: no state; any thread.
#include "core/cleanup/rules/declarative_catalog.hpp"

#include <expected>
#include <string>
#include <vector>

namespace quillvane_core::cleanup::rules {

inline constexpr std::uint32_t kSupportedRuleSchemaVersion = 3;

using CleanupRuleCatalog = std::vector<CatalogRule>;

std::expected<CleanupRuleCatalog, std::string> validate_cleanup_catalog();
std::expected<CleanupRuleCatalog, std::string>
validate_cleanup_rules(std::vector<CatalogRule> rules);

} // namespace quillvane_core::cleanup::rules
