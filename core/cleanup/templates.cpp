/*
 * Maps the ten controlled variable names to and from the enum by their position in one word table,
 * parses a root template into its variable and its segments, and joins segments onto a base path.
 * validate_root_template checks in a fixed order: the whole text (size, outer white space,
 * backslash, NUL), then the leading "${name}", then the rest for a second variable or an empty
 * segment, and only then splits the rest on "/" and checks each piece. Joining works on the path
 * text, so each segment is appended as one further component.
 */
#include "core/cleanup/templates.hpp"

#include "core/cleanup/rules/rule_text.hpp"

#include <array>

namespace quillvane_core::cleanup {
namespace {

// The order must match the enum numbering, because both lookups use the enumerator's value as the
// index into this table.
constexpr std::array<std::string_view, kTemplateVariableCount> kVariableWords = {
    "home",          "temp",         "local_app_data", "roaming_app_data",    "system_root",
    "program_files", "program_data", "user_library",   "application_support", "darwin_user_cache",
};

// Refuses empty and dot segments, segments with leading or trailing white space, and any colon or
// NUL byte.
bool is_valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return false;
  }
  if (rules::trim_white_space(segment).size() != segment.size()) {
    return false;
  }
  return segment.find(':') == std::string_view::npos &&
         segment.find('\0') == std::string_view::npos;
}

} // namespace

std::string_view template_variable_word(TemplateVariable variable) {
  // Indexes the table by the enumerator's number, so Temp (1) gives "temp".
  return kVariableWords[static_cast<std::size_t>(variable)];
}

// A linear scan whose position becomes the enumerator: "local_app_data" matches at index 2 and
// yields LocalAppData.
std::optional<TemplateVariable> template_variable_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kVariableWords.size(); ++i) {
    if (kVariableWords[i] == word) {
      return static_cast<TemplateVariable>(i);
    }
  }
  return std::nullopt;
}

std::expected<ParsedRootTemplate, std::string> validate_root_template(std::string_view text) {
  const std::string whole(text);
  if (text.empty() || text.size() > kMaxTemplateBytes ||
      rules::trim_white_space(text).size() != text.size() ||
      text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::unexpected("root templates must use `/` separators: " + whole);
  }
  // The search for "}" starts at index 2, just past "${". For "${home}/a", close is 6 and the name
  // is "home". Text shorter than two bytes yields npos and is refused.
  const std::size_t close = text.size() >= 2 ? text.find('}', 2) : std::string_view::npos;
  if (!text.starts_with("${") || close == std::string_view::npos) {
    return std::unexpected("root templates must start with a controlled variable: " + whole);
  }
  const std::string_view name = text.substr(2, close - 2);
  const std::optional<TemplateVariable> variable = template_variable_from_word(name);
  if (!variable) {
    return std::unexpected("root template uses an unauthorized variable: " + std::string(name));
  }
  // Everything after the closing brace: "/a" for "${home}/a".
  const std::string_view rest = text.substr(close + 1);
  // A second "${" anywhere, or an empty segment written as "//", is refused before splitting.
  if (rest.find("${") != std::string_view::npos || rest.find("//") != std::string_view::npos) {
    return std::unexpected("root templates may contain only one leading variable: " + whole);
  }
  ParsedRootTemplate parsed{*variable, {}};
  // A bare variable such as "${temp}" parses with no segments.
  if (rest.empty()) {
    return parsed;
  }
  // Text that runs straight on from the brace, as in "${home}x", is refused.
  if (rest.front() != '/') {
    return std::unexpected("root templates may contain only one leading variable: " + whole);
  }
  const std::string invalid_segment = "root template contains an invalid path segment: " + whole;
  // A trailing slash would leave an empty last segment, so it is refused here.
  if (text.back() == '/') {
    return std::unexpected(invalid_segment);
  }
  std::string_view remaining = rest.substr(1);
  // substr(0, npos) takes the whole remainder, so the last segment needs no separate branch.
  while (true) {
    const std::size_t slash = remaining.find('/');
    const std::string_view segment = remaining.substr(0, slash);
    // The count is checked before the push, so at most kMaxTemplateSegments segments are kept and
    // one more is refused.
    if (!is_valid_segment(segment) || parsed.segments.size() == kMaxTemplateSegments) {
      return std::unexpected(invalid_segment);
    }
    parsed.segments.emplace_back(segment);
    if (slash == std::string_view::npos) {
      break;
    }
    remaining = remaining.substr(slash + 1);
  }
  return parsed;
}

std::filesystem::path join_template_segments(std::filesystem::path base,
                                             std::vector<std::string> segments) {
  // Base "/home/u" with {"a", "b"} gives "/home/u/a/b". An empty base gets no leading slash, so
  // {"a"} gives "a".
  std::string joined = base.native();
  for (const std::string& segment : segments) {
    if (!joined.empty() && joined.back() != '/') {
      joined.push_back('/');
    }
    joined += segment;
  }
  return std::filesystem::path(std::move(joined));
}

} // namespace quillvane_core::cleanup
