/*
 * Decodes UTF-8 one code point at a time and uses the decoder to skip and trim Unicode white
 * space. A malformed or truncated sequence decodes as U+FFFD with a length of one byte, so it is
 * never taken as white space and scanning resumes at the next byte.
 */
#include "platform/support/unicode_text.hpp"

namespace quillvane_platform::support {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b < 0x80) return b;
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // The lead byte keeps 5, 4 or 3 payload bits for the 2-, 3- and 4-byte forms. For C3 A9: 0x03,
  // then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cont & 0x3F);
  }
  length = n;
  return c;
}

std::size_t skip_unicode_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_utf8_at(text, at, length))) break;
    at += length;
  }
  return at;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  const std::size_t begin = skip_unicode_white_space(s, 0);
  std::size_t end = begin;
  std::size_t last_kept_end = begin;
  while (end < s.size()) {
    std::size_t len = 0;
    char32_t c = decode_utf8_at(s, end, len);
    end += len;
    // Remembering where the last non-white code point ends drops trailing white space without a
    // backward scan.
    if (!is_unicode_white_space(c)) last_kept_end = end;
  }
  return s.substr(begin, last_kept_end - begin);
}

} // namespace quillvane_platform::support
