/*
 * Validates the parts of one declarative rule source. Each check returns none on success or the
 * text of the first failure it meets. check_rule_root parses a root template, checks its variable
 * against the rule's platform and refuses repeated roots through a set that the caller keeps. It
 * then runs the expansion check here, followed by the ownership, Downloads and broad-matcher
 * checks of root_policy, in that order. Matchers and applicability probes are walked recursively
 * with a nesting level that also counts each Not wrapper. Further checks cover whole-root
 * deletion, processes that must be stopped, verification references and dates, while
 * expand_rule_roots passes each root to an enumerator supplied by the caller.
 */
#include "core/cleanup/rules/rule_checks.hpp"

#include "core/cleanup/rules/rule_text.hpp"

#include <array>
#include <optional>

namespace quillvane_core::cleanup::rules {
namespace {

using M = DeclarativeMatcherSource;
using A = DeclarativeApplicabilitySource;

std::string rule_message(std::string_view id, std::string_view text) {
  return "declarative rule " + std::string(id) + " " + std::string(text);
}

// Same text as rule_message except for the capital first letter, which some messages use.
std::string capital_rule_message(std::string_view id, std::string_view text) {
  return "Declarative rule " + std::string(id) + " " + std::string(text);
}

// Carries no rule id: only the label says which field failed.
std::string length_message(std::string_view label) {
  return std::string(label) + " is empty or exceeds 256 bytes";
}

bool has_separator(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

// Refuses a value that starts with white space, ends with it unless that is allowed, or starts or
// ends with a separator. Each piece between separators must also be non-empty, must not be . or
// .., and must contain no colon. For example, a/b passes when separators are allowed, a//b fails
// on its empty piece, and ../x fails on ..
bool is_invalid_expansion_value(std::string_view value, bool trailing_white_space_allowed,
                                bool separators_allowed) {
  if (starts_with_white_space(value)) return true;
  if (!trailing_white_space_allowed && ends_with_white_space(value)) return true;
  if (value.starts_with('/') || value.starts_with('\\') || value.ends_with('/') ||
      value.ends_with('\\')) {
    return true;
  }
  if (!separators_allowed && has_separator(value)) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t separator = value.find_first_of("/\\", start);
    // When separator is npos, the subtraction wraps around and substr takes the rest of the value;
    // the check after the piece test ends the loop.
    const std::string_view piece = value.substr(start, separator - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find(':') != std::string_view::npos) {
      return true;
    }
    if (separator == std::string_view::npos) return false;
    start = separator + 1;
  }
}

// Only ASCII letters, digits, dot, dash and underscore are accepted.
bool is_version_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-' || c == '_';
}

// A bound must contain at least one digit, so beta alone is refused while 1.2-beta passes. The
// length check comes first and reports under the generic label.
CheckResult check_version_bound(std::string_view id, std::string_view bound) {
  if (!is_bounded_text(bound)) return length_message("version");
  bool digit = false;
  for (char c : bound) {
    if (!is_version_byte(c)) return rule_message(id, "has an invalid version");
    if (c >= '0' && c <= '9') digit = true;
  }
  if (!digit) return rule_message(id, "has an invalid version");
  return std::nullopt;
}

// Whether a rule for the platform may use the variable.
bool is_template_variable_available(TemplateVariable variable, SourcePlatform platform) {
  using V = TemplateVariable;
  // Home, Temp and SystemRoot are allowed on every platform, and the other variables only on their
  // own platform. A value outside the listed cases falls through to false.
  switch (variable) {
  case V::Home:
  case V::Temp:
  case V::SystemRoot: return true;
  case V::LocalAppData:
  case V::RoamingAppData:
  case V::ProgramFiles:
  case V::ProgramData: return platform == SourcePlatform::Windows;
  case V::UserLibrary:
  case V::ApplicationSupport:
  case V::DarwinUserCache: return platform == SourcePlatform::Macos;
  }
  return false;
}

// Duplicates are compared after ASCII lower-casing, so Cache and cache collide. The first bad
// value ends the check.
CheckResult check_expansion_values(std::string_view id, std::string_view label,
                                   std::span<const std::string> values,
                                   bool trailing_white_space_allowed, bool separators_allowed) {
  std::set<std::string> seen;
  for (const std::string& value : values) {
    if (!is_bounded_text(value)) return length_message(label);
    if (is_invalid_expansion_value(value, trailing_white_space_allowed, separators_allowed)) {
      return capital_rule_message(id, "contains an invalid " + std::string(label) + ": " + value);
    }
    if (!seen.insert(ascii_lower(value)).second) {
      return capital_rule_message(id, "contains a duplicate " + std::string(label) + ": " + value);
    }
  }
  return std::nullopt;
}

// A static root may carry no expansion field. A child-directory root needs suffixes, plus either
// include-all-children or names or prefixes, but not both. For example, all children with the
// suffix Cache passes, while names without any suffix fail as incomplete.
CheckResult check_root_expansion(std::string_view id, const DeclarativeRootSource& root) {
  const bool has_names = !root.child_names.empty();
  const bool has_prefixes = !root.child_prefixes.empty();
  const bool has_suffixes = !root.suffixes.empty();
  if (root.kind == DeclarativeRootKind::Static) {
    if (root.include_all_children || has_names || has_prefixes || has_suffixes) {
      return capital_rule_message(id, "gives expansion fields to a static root");
    }
    return std::nullopt;
  }
  if (root.include_all_children) {
    if (has_names || has_prefixes) {
      return capital_rule_message(id, "combines all-child expansion with redundant filters");
    }
    if (!has_suffixes) return capital_rule_message(id, "has an incomplete child-directory root");
  } else if (!has_suffixes || (!has_names && !has_prefixes)) {
    return capital_rule_message(id, "has an incomplete child-directory root");
  }
  // The count limits are checked before any value is examined.
  if (root.suffixes.size() > kMaxValues || root.child_names.size() > kMaxValues ||
      root.child_prefixes.size() > kMaxValues) {
    return capital_rule_message(id, "exceeds root expansion limits");
  }
  if (CheckResult failure =
          check_expansion_values(id, "child name", root.child_names, false, false)) {
    return failure;
  }
  if (CheckResult failure =
          check_expansion_values(id, "child prefix", root.child_prefixes, true, false)) {
    return failure;
  }
  return check_expansion_values(id, "root suffix", root.suffixes, false, true);
}
} // namespace

// seen_templates spans the caller's calls, so a root repeated in another letter case is refused.
// The template is recorded before the later checks run, so a root refused afterwards still holds
// its entry. The order matters: ownership lets Downloads through only so that the Downloads policy
// can judge it next.
CheckResult check_rule_root(const DeclarativeRuleSource& rule, const DeclarativeRootSource& root,
                            std::set<std::string>& seen_templates) {
  const std::string_view id = rule.id;
  std::expected<ParsedRootTemplate, std::string> parsed =
      validate_root_template(root.template_text);
  if (!parsed) return std::move(parsed.error());
  if (!is_template_variable_available(parsed->variable, rule.platform)) {
    return rule_message(id, "uses path variable ${") +
           std::string(template_variable_word(parsed->variable)) + "}, which is not available on " +
           std::string(enum_word(rule.platform));
  }
  if (!seen_templates.insert(ascii_lower(root.template_text)).second) {
    return rule_message(id, "contains a duplicate root");
  }
  if (CheckResult failure = check_root_expansion(id, root)) return failure;
  if (CheckResult failure = check_root_ownership(id, *parsed)) return failure;
  if (CheckResult failure = check_downloads_policy(rule, *parsed)) return failure;
  return check_broad_matcher_root(id, rule.default_selected, rule.matcher, root, *parsed);
}

// Calls the enumerator once per root, in order, and keeps one folder list per root, so result i
// belongs to roots[i]. The first enumerator error stops the walk and is returned with the rule id
// in front.
std::expected<std::vector<std::vector<std::filesystem::path>>, std::string>
expand_rule_roots(std::string_view id, std::span<const DeclarativeRootSource> roots,
                  const DynamicRootEnumerator& enumerate_dynamic_root) {
  std::vector<std::vector<std::filesystem::path>> expanded;
  expanded.reserve(roots.size());
  for (const DeclarativeRootSource& root : roots) {
    std::expected<std::vector<std::filesystem::path>, std::string> folders =
        enumerate_dynamic_root(root);
    if (!folders) {
      return std::unexpected("Declarative rule " + std::string(id) + ": " + folders.error());
    }
    expanded.push_back(std::move(*folders));
  }
  return expanded;
}

namespace {
// The count must be non-empty and within kMaxValues. Each value must be a single name, with no
// surrounding white space, control character or separator; globs also may not contain **.
// Duplicates are compared ignoring ASCII case.
CheckResult check_matcher_values(std::string_view id, std::span<const std::string> values,
                                 bool glob_rule) {
  if (values.empty() || values.size() > kMaxValues) {
    return rule_message(id, "has an invalid number of matcher values");
  }
  std::set<std::string> seen;
  for (const std::string& value : values) {
    if (!is_bounded_text(value)) return length_message("matcher value");
    if (starts_with_white_space(value) || ends_with_white_space(value) ||
        has_control_character(value) || has_separator(value)) {
      return rule_message(id, "name matcher cannot contain a path");
    }
    if (glob_rule && value.find("**") != std::string::npos) {
      return rule_message(id, "name glob does not support `**`");
    }
    if (!seen.insert(ascii_lower(value)).second) {
      return rule_message(id, "contains a duplicate matcher value");
    }
  }
  return std::nullopt;
}
} // namespace

// Not wrappers are peeled off in a loop, each adding one level, so a long Not chain reaches the
// depth limit without recursing. A Not with no inner item passes. Leaf kinds check their values,
// numeric kinds refuse zero, and groups must have between one and kMaxGroupMembers members and
// recurse at level + 1.
CheckResult check_matcher(std::string_view id, const DeclarativeMatcherSource& matcher,
                          std::size_t level) {
  const std::string too_deep = rule_message(id, "has matchers nested too deeply");
  if (level > kMaxNesting) return too_deep;
  const M* current = &matcher;
  while (current->kind == M::Kind::Not) {
    if (!current->item) return std::nullopt;
    current = current->item.get();
    if (++level > kMaxNesting) return too_deep;
  }
  switch (current->kind) {
  case M::Kind::All:
  case M::Kind::Not: return std::nullopt;
  case M::Kind::NameEquals:
  case M::Kind::ExtensionIn:
  case M::Kind::PathSegmentIn: return check_matcher_values(id, current->values, false);
  case M::Kind::NameGlob: return check_matcher_values(id, current->values, true);
  case M::Kind::OlderThan:
  case M::Kind::LargerThan:
  case M::Kind::SmallerThan:
  case M::Kind::MaxDepth: {
    // Takes the field that belongs to the kind (days, depth or bytes for the size kinds); only
    // zero is refused, and there is no upper limit.
    const std::uint64_t value = current->kind == M::Kind::OlderThan  ? current->days
                                : current->kind == M::Kind::MaxDepth ? current->depth
                                                                     : current->bytes;
    if (value == 0) return rule_message(id, "has invalid matcher parameters");
    return std::nullopt;
  }
  case M::Kind::AllOf:
  case M::Kind::AnyOf:
    if (current->items.empty() || current->items.size() > kMaxGroupMembers) {
      return rule_message(id, "has invalid matcher parameters");
    }
    for (const M& item : current->items) {
      if (CheckResult failure = check_matcher(id, item, level + 1)) return failure;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Shared by the probe kinds. The list must be non-empty and within kMaxValues, each value must be
// bounded, untrimmed-free of white space at both ends and free of control characters, and
// duplicates are compared ignoring ASCII case.
CheckResult check_probe_values(std::string_view id, std::string_view label,
                               std::span<const std::string> values) {
  if (values.empty() || values.size() > kMaxValues) {
    return rule_message(id, "has an invalid number of " + std::string(label) + " values");
  }
  std::set<std::string> seen;
  for (const std::string& value : values) {
    if (!is_bounded_text(value)) return length_message(label);
    if (starts_with_white_space(value) || ends_with_white_space(value) ||
        has_control_character(value)) {
      return rule_message(id, "has an invalid " + std::string(label));
    }
    if (!seen.insert(ascii_lower(value)).second) {
      return rule_message(id, "contains a duplicate " + std::string(label));
    }
  }
  return std::nullopt;
}

// At least one bound is required, and each bound present must be a valid version. The two bounds
// are not compared with each other.
CheckResult check_version_range(std::string_view id, const std::optional<std::string>& minimum,
                                const std::optional<std::string>& maximum_exclusive) {
  if (!minimum && !maximum_exclusive) return rule_message(id, "version probe has no range");
  if (minimum) {
    if (CheckResult failure = check_version_bound(id, *minimum)) return failure;
  }
  if (maximum_exclusive) {
    if (CheckResult failure = check_version_bound(id, *maximum_exclusive)) return failure;
  }
  return std::nullopt;
}
} // namespace

// Walks probes the same way check_matcher walks matchers: Not chains are peeled off with a level
// count, and groups recurse at level + 1 with the same member limits.
CheckResult check_applicability_probe(std::string_view id, SourcePlatform platform,
                                      const DeclarativeApplicabilitySource& probe,
                                      std::size_t level) {
  const std::string too_deep = rule_message(id, "has applicability probes nested too deeply");
  if (level > kMaxNesting) return too_deep;
  const A* current = &probe;
  while (current->kind == A::Kind::Not) {
    if (!current->item) return std::nullopt;
    current = current->item.get();
    if (++level > kMaxNesting) return too_deep;
  }
  switch (current->kind) {
  case A::Kind::AnyRootExists:
  case A::Kind::Not: return std::nullopt;
  // Uses the root template grammar and the platform availability check, but no ownership or
  // duplicate check.
  case A::Kind::PathExists: {
    std::expected<ParsedRootTemplate, std::string> parsed =
        validate_root_template(current->template_text);
    if (!parsed) return std::move(parsed.error());
    if (!is_template_variable_available(parsed->variable, platform)) {
      return rule_message(id, "uses an applicability path unavailable on this platform");
    }
    return std::nullopt;
  }
  case A::Kind::ApplicationInstalled:
    return check_probe_values(id, "application identifier", current->identifiers);
  case A::Kind::ExecutableAvailable:
    if (CheckResult failure = check_probe_values(id, "executable name", current->names)) {
      return failure;
    }
    for (const std::string& name : current->names) {
      // A separator in a name is refused, so a full path to a tool cannot be used as a probe.
      if (has_separator(name)) return rule_message(id, "tool probes must use executable names");
    }
    return std::nullopt;
  case A::Kind::ApplicationVersion: {
    // The single identifier is wrapped in a one-element list so that the list check can be reused.
    const std::vector<std::string> identifier{current->identifier};
    if (CheckResult failure = check_probe_values(id, "application identifier", identifier)) {
      return failure;
    }
    return check_version_range(id, current->minimum, current->maximum_exclusive);
  }
  case A::Kind::SystemVersion:
    return check_version_range(id, current->minimum, current->maximum_exclusive);
  case A::Kind::FileSystemIn:
  case A::Kind::CapabilityAvailable: return check_probe_values(id, "probe value", current->values);
  case A::Kind::ProcessRunning:
    if (CheckResult failure = check_probe_values(id, "process name", current->values)) {
      return failure;
    }
    for (const std::string& name : current->values) {
      // Like the executable probe, a process probe must name a process, not a path.
      if (has_separator(name)) return rule_message(id, "process probes must use process names");
    }
    return std::nullopt;
  case A::Kind::AnyOf:
  case A::Kind::AllOf:
    if (current->items.empty() || current->items.size() > kMaxGroupMembers) {
      return rule_message(id, "has invalid applicability probe parameters");
    }
    for (const A& item : current->items) {
      if (CheckResult failure = check_applicability_probe(id, platform, item, level + 1)) {
        return failure;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Deleting matching contents always passes. Any other execution kind requires a rule that is not
// selected by default, an All matcher and every root static and marked verified rebuildable. Each
// root is then parsed again and must be a rebuildable location on its own. With no roots, only the
// first two conditions apply.
CheckResult check_whole_root_execution(const DeclarativeRuleSource& rule) {
  if (rule.execution.kind == DeclarativeExecutionSource::Kind::DeleteMatchingContents) {
    return std::nullopt;
  }
  bool allowed = !rule.default_selected && rule.matcher.kind == M::Kind::All;
  for (const DeclarativeRootSource& root : rule.roots) {
    if (root.kind != DeclarativeRootKind::Static || !root.verified_rebuildable) allowed = false;
  }
  if (!allowed) {
    return rule_message(rule.id,
                        "may delete whole roots only for non-default, rebuildable static roots "
                        "with an all matcher");
  }
  for (const DeclarativeRootSource& root : rule.roots) {
    std::expected<ParsedRootTemplate, std::string> parsed =
        validate_root_template(root.template_text);
    if (!parsed) return std::move(parsed.error());
    // is_rebuildable_location takes a span, so the single pattern is wrapped in a one-element
    // array.
    const std::array<ParsedRootTemplate, 1> pattern = {*parsed};
    if (!is_rebuildable_location(pattern)) {
      return rule_message(rule.id, "may not delete the whole root: ") + root.template_text;
    }
  }
  return std::nullopt;
}

CheckResult check_stopped_processes(const DeclarativeRuleSource& rule) {
  // The app-close flag and the name list must agree: a flag with no names is refused, and so are
  // names with no flag.
  if (rule.execution.requires_app_close == rule.required_stopped_processes.empty()) {
    return rule_message(rule.id, "has inconsistent app-close behavior and process names");
  }
  std::set<std::string> seen;
  for (const std::string& name : rule.required_stopped_processes) {
    if (!is_bounded_text(name)) return length_message("process name");
    if (starts_with_white_space(name) || ends_with_white_space(name) ||
        has_control_character(name) || name.find_first_of("/\\,\"") != std::string::npos) {
      return rule_message(rule.id, "process names must be individual executable names");
    }
    if (!seen.insert(ascii_lower(name)).second) {
      return rule_message(rule.id, "contains a duplicate process name");
    }
  }
  return std::nullopt;
}

CheckResult check_bounded_text(std::string_view label, std::string_view text) {
  if (!is_bounded_text(text)) return length_message(label);
  return std::nullopt;
}

CheckResult check_verification_references(std::string_view id,
                                          std::span<const std::string> references) {
  // The first failing reference stops the check with one shared message. Duplicates are compared
  // after ASCII lower-casing.
  if (references.size() > 8) return rule_message(id, "exceeds the verification reference limit");
  std::set<std::string> seen;
  for (const std::string& reference : references) {
    if (reference.size() < 8 || reference.size() > 1024 || !reference.starts_with("https://") ||
        has_white_space(reference) || has_control_character(reference) ||
        !seen.insert(ascii_lower(reference)).second) {
      return rule_message(id, "contains an invalid verification reference");
    }
  }
  return std::nullopt;
}

// Accepts only the ten-character form with dashes at positions 4 and 7 and digits everywhere else.
// The digits are then read as year, month and day, and their ranges are checked.
bool is_valid_verification_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i)
      value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  // A year below the fixed lower bound is refused, as is a month outside 1 to 12 or a day below 1.
  if (year < 2020 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: a year divisible by 100 but not by 400 is not a leap year, so its
  // February has 28 days and day 29 fails.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int length = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= length;
}

DeclarativeApplicabilitySource
clone_applicability_probe(const DeclarativeApplicabilitySource& probe) {
  return probe; // every member owns its texts, lists and nested probes
}

} // namespace quillvane_core::cleanup::rules
