/*
 * Parses semantic version text and orders two parsed versions. parse_version accepts an optional
 * leading v, drops build metadata after the first '+', and needs exactly three numeric core parts
 * followed by optional dot-separated pre-release identifiers; any malformed text gives nullopt.
 * compare_versions answers -1, 0 or 1, comparing the core numbers first and the pre-release lists
 * only when those are equal.
 */
#include "app/components/updater/version.hpp"

#include <algorithm>
#include <cctype>

namespace quillvane_lib::components::updater {

// For example, "v1.2.3-rc.1+build.5" gives 1, 2 and 3 with the pre-release ["rc", "1"].
std::optional<SemanticVersion> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view pre;
  // Everything after the first dash is pre-release, so later dashes belong to identifiers;
  // "1.0.0-" is refused.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // At most 18 digits keeps the value below 10^18, well under the uint64 limit, so the sum
    // cannot overflow; "01" is refused, but "0" alone is allowed.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  SemanticVersion out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(core.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  while (!pre.empty()) {
    const std::size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return std::nullopt;
    }
    out.pre_release.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing or doubled dot, as in "rc." or "rc..1", is refused.
    if (pre.empty()) return std::nullopt;
  }
  return out;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // true ranks above false, so comparing 1.0.0 with 1.0.0-rc.1 gives 1.
    return cmp(a.pre_release.empty(), b.pre_release.empty());
  }
  auto numeric = [](const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool nx = numeric(x), ny = numeric(y);
    int c = 0;
    if (nx && ny) {
      // For numeric identifiers of different lengths the shorter is smaller, e.g. 9 < 10; equal
      // lengths compare character by character.
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    } else if (nx != ny) {
      c = nx ? -1 : 1; // numeric identifiers rank below alphanumeric ones
    } else {
      c = cmp(x.compare(y), 0);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, e.g. 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

} // namespace quillvane_lib::components::updater
