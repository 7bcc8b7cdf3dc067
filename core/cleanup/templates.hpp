#pragma once
// Path templates of the cleanup rules: one controlled variable standing for a
// well-known folder, followed by fixed path segments, as in
// "${local_app_data}/Microsoft/Edge/User Data". Parsing is shared by the rule
// compiler and by the engine's template expander; neither looks at the platform
// here, callers compare the variable with the rule's platform themselves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup {

// The ten controlled variables, numbered in this order.
enum class TemplateVariable : std::uint8_t {
  Home = 0,
  Temp = 1,
  LocalAppData = 2,
  RoamingAppData = 3,
  SystemRoot = 4,
  ProgramFiles = 5,
  ProgramData = 6,
  UserLibrary = 7,
  ApplicationSupport = 8,
  DarwinUserCache = 9,
};

inline constexpr std::size_t kTemplateVariableCount = 10;
inline constexpr std::size_t kMaxTemplateBytes = 1024;
inline constexpr std::size_t kMaxTemplateSegments = 32;

// "home", "temp", "local_app_data", ...: the name written between "${" and "}".
std::string_view template_variable_word(TemplateVariable variable);
// Exact, case-sensitive lookup of a variable name.
std::optional<TemplateVariable> template_variable_from_word(std::string_view word);

// A template parsed into its variable and the segments after it, each an owned
// copy exactly as written (empty for a bare variable). Also serves as a check
// pattern of the root policy, where it may carry the segment "<selected-child>".
struct ParsedRootTemplate {
  TemplateVariable variable = TemplateVariable::Home;
  std::vector<std::string> segments;

  friend bool operator==(const ParsedRootTemplate&, const ParsedRootTemplate&) = default;
};

// Parses one template; the error is the plain message text naming the template.
std::expected<ParsedRootTemplate, std::string> validate_root_template(std::string_view text);

// The base with each segment appended in order as one further component: a "/"
// goes between the path so far and the segment unless the path already ends in
// one. A segment is always appended, never allowed to replace the base.
std::filesystem::path join_template_segments(std::filesystem::path base,
                                             std::vector<std::string> segments);

} // namespace quillvane_core::cleanup
