/*
 * Splits Windows path text into a prefix, a root and the following components, then normalises
 * them for comparison and keys. read_prefix decides how long the prefix is and whether it is
 * verbatim; components walks the remaining text with that mode; every other function derives from
 * components. In verbatim paths (\\?\) only the backslash separates, so "/" stays part of a name.
 * Normalisation lower-cases ASCII and folds verbatim prefixes, so "C:\X" and "\\?\c:\x" give equal
 * component lists.
 */
#include "core/cleanup/windows_path.hpp"

namespace quillvane_core::cleanup::windows_path {

namespace {

// In verbatim mode a forward slash is an ordinary character.
bool is_separator(char c, bool verbatim) {
  return c == '\\' || (!verbatim && c == '/');
}

// Only the first two characters are checked: an ASCII letter followed by a colon.
bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// The end of the next component that starts at `at`.
std::size_t next_separator(std::string_view s, std::size_t at, bool verbatim) {
  while (at < s.size() && !is_separator(s[at], verbatim))
    ++at;
  return at;
}

struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;
};

// For "\\?\UNC\srv\sh\x" the server name starts at index 8, ends at 11, and the share ends at 14,
// so the prefix is "\\?\UNC\srv\sh".
Prefix read_prefix(std::string_view s) {
  if (s.rfind("\\\\?\\", 0) == 0) {
    std::string_view rest = s.substr(4);
    if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "unc\\")) {
      std::size_t server = next_separator(s, 8, true);
      std::size_t share = server < s.size() ? next_separator(s, server + 1, true) : server;
      return {share, true};
    }
    // A verbatim drive prefix such as "\\?\C:" is exactly six characters long.
    if (is_drive(rest)) return {6, true};
    return {next_separator(s, 4, true), true};
  }
  // A device path's prefix runs up to the next separator after "\\.\".
  if (s.rfind("\\\\.\\", 0) == 0) return {next_separator(s, 4, false), false};
  // For "\\srv\sh\x", server is 5 and share is 8, giving the prefix "\\srv\sh". An empty server
  // name (server == 2) or a missing share gives no prefix at all.
  if (s.size() >= 2 && is_separator(s[0], false) && is_separator(s[1], false)) {
    std::size_t server = next_separator(s, 2, false);
    if (server == 2 || server >= s.size()) return {0, false};
    std::size_t share = next_separator(s, server + 1, false);
    return {share, false};
  }
  if (is_drive(s)) return {2, false};
  return {0, false};
}

// Only ASCII letters change; bytes above 0x7F pass through as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

} // namespace

std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  const Prefix prefix = read_prefix(s);
  std::size_t at = prefix.length;
  if (prefix.length > 0)
    out.push_back({ComponentKind::Prefix, std::string(s.substr(0, prefix.length))});
  // Any run of separators right after the prefix becomes a single RootDir.
  if (at < s.size() && is_separator(s[at], prefix.verbatim)) {
    out.push_back({ComponentKind::RootDir, "\\"});
    while (at < s.size() && is_separator(s[at], prefix.verbatim))
      ++at;
  } else if (prefix.verbatim && prefix.length > 0) {
    // A verbatim prefix always stands for a rooted path.
  }
  // The path is relative only when it has neither a prefix nor a root; this decides whether a
  // leading "." is kept.
  const bool relative = out.empty();
  while (at < s.size()) {
    const std::size_t end = next_separator(s, at, prefix.verbatim);
    const std::string_view part = s.substr(at, end - at);
    if (part == "..") {
      out.push_back({ComponentKind::ParentDir, ".."});
    } else if (part == ".") {
      // "./a/./b" gives ".", "a", "b". In a verbatim path every "." is kept as written.
      if ((relative && out.empty()) || prefix.verbatim) out.push_back({ComponentKind::CurDir, "."});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Normal, std::string(part)});
    }
    at = end;
    while (at < s.size() && is_separator(s[at], prefix.verbatim))
      ++at;
  }
  return out;
}

std::vector<std::string> normalized_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : components(path)) {
    switch (c.kind) {
    // The root becomes an empty string, so the key of "C:\" joins as "c:/".
    case ComponentKind::RootDir: out.emplace_back(); break;
    case ComponentKind::CurDir: out.emplace_back("."); break;
    case ComponentKind::ParentDir: out.emplace_back(".."); break;
    case ComponentKind::Prefix:
    case ComponentKind::Normal: {
      std::string text = c.text;
      for (char& ch : text) {
        // Folding slashes first lets "//srv/sh" and "\\srv\sh" normalise to the same text.
        if (ch == '/') ch = '\\';
      }
      text = lower(std::move(text));
      // This test runs after lower-casing, so "\\?\UNC\srv\sh" folds to "\\srv\sh", the plain
      // share form.
      if (text.rfind("\\\\?\\unc\\", 0) == 0) {
        text = "\\\\" + text.substr(8);
      } else if (text.rfind("\\\\?\\", 0) == 0) {
        text = text.substr(4);
      }
      out.push_back(std::move(text));
      break;
    }
    }
  }
  return out;
}

std::string path_key(std::string_view path) {
  std::string key;
  const auto parts = normalized_components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back('/');
    key += parts[i];
  }
  return key;
}

bool paths_equal(std::string_view a, std::string_view b) {
  return normalized_components(a) == normalized_components(b);
}

// "C:\x" is absolute, "C:x" has no root and "\x" has no prefix, so neither of those is. A prefix
// that starts with a separator (share, verbatim or device) counts as absolute by itself.
bool is_absolute(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts[0].kind != ComponentKind::Prefix) return false;
  const std::string& prefix = parts[0].text;
  if (prefix.size() >= 2 && (prefix[0] == '\\' || prefix[0] == '/'))
    return true; // share, verbatim, device
  return parts.size() >= 2 && parts[1].kind == ComponentKind::RootDir;
}

} // namespace quillvane_core::cleanup::windows_path
