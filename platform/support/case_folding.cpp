/*
 * Folds letter case byte by byte for ASCII and code point by code point for UTF-8, and converts
 * UTF-16 to UTF-8. ASCII bytes are mapped directly with no locale; other code points are decoded
 * with decode_utf8_at, lowered through the wide ctype facet of the C.UTF-8 locale and re-encoded
 * by append_utf8, which the UTF-16 path shares. The ASCII functions never change bytes of 0x80 and
 * above, so multibyte UTF-8 passes through them unchanged.
 */
#include "platform/support/case_folding.hpp"

#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <cwctype>
#include <locale>

namespace quillvane_platform::support {

namespace {

char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char32_t lower_code_point(char32_t c) {
  // ASCII skips the locale, so it folds even when C.UTF-8 cannot be made.
  if (c < 0x80) return static_cast<char32_t>(lower_char(static_cast<char>(c)));
  // The C.UTF-8 locale's ctype carries the Unicode simple case mapping; it is
  // used through a facet so that the process's global locale stays untouched.
  static const std::locale* utf8 = []() -> const std::locale* {
    try {
      // Built once on first use and never freed.
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  // Without the locale, non-ASCII code points keep their case.
  if (utf8 == nullptr) return c;
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(*utf8);
  return static_cast<char32_t>(facet.tolower(static_cast<wchar_t>(c)));
}

} // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = lower_char(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = upper_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

bool ascii_iless(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned, so bytes of 0x80 and above sort after ASCII, and "abc" sorts before
  // "ABCD" as a prefix.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(lower_char(x)) < static_cast<unsigned char>(lower_char(y));
  });
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  // The length check before it keeps text.size() - suffix.size() from wrapping.
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

void append_utf8(std::string& out, char32_t c) {
  // Values past U+10FFFF and surrogate halves are encoded as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes for U+0080 to U+07FF: U+00E9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(lower_char(text[at]));
      ++at;
      continue;
    }
    // at advances by the byte count that decode_utf8_at reports in length.
    std::size_t length = 1;
    const char32_t c = decode_utf8_at(text, at, length);
    append_utf8(out, lower_code_point(c));
    at += length;
  }
  return out;
}

std::string normalized_key(std::string_view text) {
  return unicode_lower(trim_unicode_white_space(text));
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t unit = units[i];
    // A high surrogate joins the next unit only when that one is a low surrogate: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                           (units[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit); // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

std::string utf16le_bytes_to_utf8(std::string_view bytes) {
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  // Each pair of bytes is read low byte first, so 41 00 gives U+0041; the i + 1 bound drops an odd
  // last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return utf16_to_utf8(units);
}

} // namespace quillvane_platform::support
