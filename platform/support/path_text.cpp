/*
 * Checks and repairs UTF-8 and turns paths into text that can be compared. One helper gives the
 * length of a well-formed sequence at a position, rejecting overlong forms, surrogates and code
 * points above U+10FFFF; checking, lossy repair, display text and log labels are built on it. The
 * comparison functions reduce a path's text to a normal form by dropping empty and "." components,
 * without resolving ".." or links, and compare that text. path_components instead keeps an empty
 * first component for an absolute path and a leading "." for a relative one.
 */
#include "platform/support/path_text.hpp"

#include "platform/support/blake3.hpp"

#include <algorithm>
#include <functional>

namespace quillvane_platform::support {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  // The lead byte fixes the length and the smallest code point that length may encode; the
  // continuation bytes are then checked and folded in six bits at a time.
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    // A continuation byte, or a byte of 0xF8 and above, cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, but two bytes need at least 0x80, so this overlong form is rejected; ED A0
  // 80 decodes to 0xD800, a surrogate, and is rejected too.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    // Each byte that starts no valid sequence becomes one replacement, and decoding resumes at the
    // next byte; C3 followed by "(" gives the replacement and then "(".
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// position is moved past the part returned, so repeated calls walk the text; "a//./b" yields "a",
// then "b", then an empty view for the end.
std::string_view next_normal_component(std::string_view text, std::size_t& position) {
  while (position < text.size()) {
    while (position < text.size() && text[position] == '/')
      ++position;
    const std::size_t start = position;
    while (position < text.size() && text[position] != '/')
      ++position;
    const std::string_view part = text.substr(start, position - start);
    // An empty part appears only when slashes run to the end of the text; "." is skipped the same
    // way.
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

std::vector<std::string_view> normal_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  // Stops at the first empty part, which marks the end of the text.
  for (auto part = next_normal_component(text, position); !part.empty();
       part = next_normal_component(text, position)) {
    parts.push_back(part);
  }
  return parts;
}

std::string path_log_label(const std::filesystem::path& path) {
  const std::string text = lossy_utf8(path.native());
  const auto parts = normal_components(text);
  // A path with no normal component, such as "/", is labelled volume-root. The digest covers the
  // whole repaired text, so paths that share a last name still get different labels.
  std::string name = parts.empty() ? std::string("volume-root") : std::string(parts.back());
  return name + "#" + error_digest_short(text);
}

namespace {

// True when the text is its own comparable form: "/", or components that are
// neither empty nor "." with no separator at the end. Most texts are, and need
// no splitting.
bool is_normal_text(std::string_view text) {
  if (text.empty()) return false;
  if (text == "/") return true;
  // "/a/b" is returned as it is, while "a//b", "./a", "a/" and "//a" fail the check and are
  // rebuilt from their components.
  std::size_t i = text.front() == '/' ? 1 : 0;
  for (;;) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    if (part.empty() || part == ".") return false;
    if (end == text.size()) return true;
    i = end + 1;
  }
}

} // namespace

std::string normalize_path_text(std::string_view text) {
  if (is_normal_text(text)) return std::string(text);
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  for (const std::string_view part : normal_components(text)) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  // A relative text made only of "." and slashes, such as "./", becomes "."; an empty text stays
  // empty.
  if (out.empty() && !text.empty()) out = ".";
  return out;
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  return std::filesystem::path(normalize_path_text(path.native()));
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return normalize_path_text(a.native()) == normalize_path_text(b.native());
}

bool is_same_or_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string p = normalize_path_text(path.native());
  const std::string r = normalize_path_text(root.native());
  if (p == r) return true;
  // Under the root "/", every other absolute path is within it and no relative path is.
  if (r == "/") return p.size() > 1 && p.front() == '/';
  // The character after the prefix must be a separator, so "/a/bc" is not within "/a/b".
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

bool is_strictly_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  return is_same_or_within(path, root) && !paths_equal(path, root);
}

// Hashes the normal form, so paths that paths_equal finds equal hash alike.
std::size_t path_hash(const std::filesystem::path& path) {
  return std::hash<std::string>{}(normalize_path_text(path.native()));
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t i = 0;
  // An absolute path starts with an empty component, so "/a" and "a" differ, and the root alone
  // gives a single empty string.
  if (!text.empty() && text.front() == '/') {
    components.emplace_back();
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + i, end - i);
    // A leading "." is kept only in a relative path, so "./a" gives ".", "a" and differs from "a".
    const bool keep_dot = components.empty() && part == ".";
    if (!part.empty() && (part != "." || keep_dot)) components.emplace_back(part);
    i = end;
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  return components;
}

std::optional<std::vector<std::string>> relative_components(const std::filesystem::path& root,
                                                            const std::filesystem::path& path) {
  auto base = path_components(root);
  auto full = path_components(path);
  // Compares component by component, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc"; equal
  // paths give an empty list.
  if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin())) {
    return std::nullopt;
  }
  return std::vector<std::string>(full.begin() + static_cast<std::ptrdiff_t>(base.size()),
                                  full.end());
}

bool path_starts_with(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  return relative_components(prefix, path).has_value();
}

// Joins the components with "/", and the empty first component of an absolute path brings back its
// leading slash: "//a/./b/" gives "/a/b", while the root alone gives an empty key.
std::string normalized_path_key(const std::filesystem::path& path) {
  const auto components = path_components(path);
  std::string key;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) key.push_back('/');
    key += components[i];
  }
  return key;
}

} // namespace quillvane_platform::support
