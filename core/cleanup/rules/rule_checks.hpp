#pragma once
// The compile checks of a rule document: roots and their expansion fields,
// matchers, applicability probes, whole-root execution, stopped processes and the
// verification record. Each check answers none on success or one plain error
// text; the first failure wins. Pure functions.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/cleanup/rules/root_policy.hpp"
#include "core/cleanup/templates.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::rules {

inline constexpr std::size_t kMaxNesting = 8;
inline constexpr std::size_t kMaxGroupMembers = 64;
inline constexpr std::size_t kMaxValues = 64;

// One root of a document (its id, platform, risk, selection and matcher are read
// from the rule). `seen_templates` holds the templates already seen in the
// document, with A-Z folded to lower case; the check extends it.
CheckResult check_rule_root(const DeclarativeRuleSource& rule, const DeclarativeRootSource& root,
                            std::set<std::string>& seen_templates);

// The engine's expansion of one root into concrete folders; supplied by the
// cleanup engine, which resolves the template and lists child directories.
using DynamicRootEnumerator =
    std::function<std::expected<std::vector<std::filesystem::path>, std::string>(
        const DeclarativeRootSource&)>;
// One list of folders per root, in root order, or "Declarative rule <id>: <reason>"
// for the first root that fails; later roots are not expanded.
std::expected<std::vector<std::vector<std::filesystem::path>>, std::string>
expand_rule_roots(std::string_view id, std::span<const DeclarativeRootSource> roots,
                  const DynamicRootEnumerator& enumerate_dynamic_root);

// Matchers.
CheckResult check_matcher(std::string_view id, const DeclarativeMatcherSource& matcher,
                          std::size_t level);

// Probes, processes and verification.
CheckResult check_applicability_probe(std::string_view id, SourcePlatform platform,
                                      const DeclarativeApplicabilitySource& probe,
                                      std::size_t level);
CheckResult check_whole_root_execution(const DeclarativeRuleSource& rule);
CheckResult check_stopped_processes(const DeclarativeRuleSource& rule);
// "<label> is empty or exceeds 256 bytes" unless the trimmed text has 1 to 256 bytes.
CheckResult check_bounded_text(std::string_view label, std::string_view text);
CheckResult check_verification_references(std::string_view id,
                                          std::span<const std::string> references);
bool is_valid_verification_date(std::string_view text);

// An independent deep copy of a probe.
DeclarativeApplicabilitySource
clone_applicability_probe(const DeclarativeApplicabilitySource& probe);

} // namespace quillvane_core::cleanup::rules
