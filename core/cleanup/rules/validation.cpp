/*
 * Checks a catalog of declarative cleanup rules before use, rule by rule and then across the whole
 * catalog, and returns the rules unchanged only when every check passes. Each rule's checks run in
 * a fixed order and the first failure yields its message, so a rule with several problems reports
 * only the earliest. A set of ids seen so far is threaded through the per-rule checks to catch
 * duplicates. A BLAKE3 digest of selected rule metadata is logged once the catalog is admitted.
 */
#include "core/cleanup/rules/validation.hpp"

#include "core/cleanup/rules/scan_plan.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillvane_core::cleanup::rules {

namespace fs = std::filesystem;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::path_starts_with;
using quillvane_platform::support::trim_unicode_white_space;

namespace {

const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger("quillvane_core::cleanup::rules");
  return kLogger;
}

// Ids must be non-empty and use only lowercase ASCII letters, digits, '.', '_' and '-'; an
// uppercase letter or a space fails the check.
bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

std::expected<void, std::string> check_roots(const CatalogRule& rule) {
  const std::string prefix = "cleanup rule " + rule.id;
  // Each root is compared with every earlier one in both directions, so a root nested in another
  // is refused whichever comes first. For clashing roots at indexes 0 and 2, the message names 0
  // and 2.
  for (std::size_t i = 0; i < rule.roots.size(); ++i) {
    if (!rule.roots[i].is_absolute()) {
      return std::unexpected(prefix + " contains a non-absolute root at index " +
                             std::to_string(i));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (path_starts_with(rule.roots[j], rule.roots[i]) ||
          path_starts_with(rule.roots[i], rule.roots[j])) {
        return std::unexpected(prefix + " contains overlapping roots at indexes " +
                               std::to_string(j) + " and " + std::to_string(i));
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_rule(const CatalogRule& rule,
                                            std::unordered_set<std::string>& seen) {
  // Versions are checked before the id format, so an invalid id can still appear in a version
  // error message.
  const std::string id = rule.id;
  if (rule.schema_version != kSupportedRuleSchemaVersion) {
    return std::unexpected("cleanup rule " + id + " uses an unsupported schema version");
  }
  if (rule.rule_version == 0)
    return std::unexpected("cleanup rule " + id + " must have a positive version");
  if (!valid_id(id)) return std::unexpected("cleanup rule " + id + " has an invalid ID");
  // An id is recorded only after it passes the format check, so two rules sharing an invalid id
  // fail on the format, not as duplicates.
  if (!seen.insert(id).second) return std::unexpected("Duplicate cleanup rule ID: " + id);
  // Only Safe rules may be default-selected. HighImpact is refused outright just below, so other
  // risks pass only when not selected by default.
  if (rule.default_selected && rule.risk != SourceRisk::Safe) {
    return std::unexpected("cleanup rule " + id + " is not safe and cannot be selected by default");
  }
  if (rule.applicability.empty())
    return std::unexpected("cleanup rule " + id + " has no applicability probe");
  if (rule.risk == SourceRisk::HighImpact) {
    return std::unexpected("high-impact cleanup rule " + id + " must use a dedicated cleaner");
  }
  if (rule.lifecycle == SourceLifecycle::Candidate || rule.lifecycle == SourceLifecycle::Disabled) {
    return std::unexpected("unverified or disabled rule " + id +
                           " cannot enter the production catalog");
  }
  // Evidence or a date made only of Unicode white space counts as missing.
  if (trim_unicode_white_space(rule.evidence).empty()) {
    return std::unexpected("cleanup rule " + id + " has no verification evidence");
  }
  if (trim_unicode_white_space(rule.verified_at).empty()) {
    return std::unexpected("cleanup rule " + id + " has no verification date");
  }
  return check_roots(rule);
}

// Fields are fed in a fixed order for each rule, and rules in catalog order, so reordering the
// rules changes the digest.
std::string catalog_metadata_digest(const std::vector<CatalogRule>& rules) {
  quillvane_platform::support::Blake3Hasher h;
  for (const auto& rule : rules) {
    h.update(rule.id);
    h.update_u32_le(rule.schema_version);
    h.update_u32_le(rule.rule_version);
    h.update(kBuildPlatformWord);
    h.update(category_word(rule.category));
    h.update(enum_word(rule.lifecycle));
    h.update(rule.evidence);
    h.update(rule.verified_at);
    h.update(kBuildPlatformWord);
  }
  return quillvane_platform::support::digest_hex(h.finalize());
}
} // namespace

std::expected<CleanupRuleCatalog, std::string>
validate_cleanup_rules(std::vector<CatalogRule> rules) {
  std::unordered_set<std::string> seen;
  for (const auto& rule : rules) {
    // Checking stops at the first failing rule, so errors or duplicates in later rules go
    // unreported.
    if (auto checked = check_rule(rule, seen); !checked) return std::unexpected(checked.error());
  }
  // The catalog-wide ownership check runs only once every rule has passed on its own.
  if (auto conflicts = check_catalog_ownership_conflicts(rules); !conflicts) {
    return std::unexpected(conflicts.error());
  }
  log().debug(LogLine("cleanup_rule_catalog_compiled")
                  .field("rule_count", rules.size())
                  .field("schema_version", kSupportedRuleSchemaVersion)
                  .field("metadata_digest", catalog_metadata_digest(rules)));
  // The admitted catalog is the input vector itself, returned as it arrived.
  return rules;
}

std::expected<CleanupRuleCatalog, std::string> validate_cleanup_catalog() {
  // A load error is passed through unchanged, and no validation runs.
  auto loaded = load_declarative_rules();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return validate_cleanup_rules(std::move(*loaded));
}

} // namespace quillvane_core::cleanup::rules
