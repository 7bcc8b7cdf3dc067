/*
 * Implements the header's text tests over UTF-8 by decoding one code point at a time. Any byte
 * that does not begin a complete, well-formed sequence decodes as U+FFFD of length one, which is
 * neither white space nor control, so malformed bytes behave as ordinary characters. Backward
 * scans use previous_start, which falls back to the single last byte whenever the bytes before it
 * do not decode to one character ending exactly there.
 */
#include "core/cleanup/rules/rule_text.hpp"

#include <cstdint>
#include <optional>

namespace quillvane_core::cleanup::rules {
namespace {

bool is_white_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character at `at`; an invalid sequence yields one byte of U+FFFD.
Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  if (byte < 0x80) {
    return {byte, 1};
  } else if ((byte & 0xE0) == 0xC0) {
    length = 2;
    value = byte & 0x1F;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    value = byte & 0x0F;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    value = byte & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // A truncated sequence consumes only its lead byte, so the next step resumes at the following
  // byte.
  if (at + length > text.size()) {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      return {0xFFFD, 1};
    }
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

// Start of the character that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Requires end > 0; at most three continuation bytes are skipped, the most a four-byte sequence
  // has.
  std::size_t start = end - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  const Decoded decoded = decode_at(text, start);
  // E.g. "a" then 0x80 with end 2: the walk reaches 0, 'a' decodes with length 1, which does not
  // reach 2, so 1 is returned.
  if (start + decoded.length != end) {
    return end - 1;
  }
  return start;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_at(text, begin);
    if (!is_white_space_code_point(decoded.code_point)) {
      break;
    }
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_white_space_code_point(decode_at(text, start).code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && is_white_space_code_point(decode_at(text, 0).code_point);
}

bool ends_with_white_space(std::string_view text) {
  return !text.empty() &&
         is_white_space_code_point(decode_at(text, previous_start(text, text.size())).code_point);
}

bool has_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    if (is_white_space_code_point(decoded.code_point)) {
      return true;
    }
    at += decoded.length;
  }
  return false;
}

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    const char32_t c = decoded.code_point;
    // The test applies to decoded code points: a valid C2 85 is U+0085 and counts, while a lone
    // 0x85 byte decodes to U+FFFD and does not.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return true;
    }
    at += decoded.length;
  }
  return false;
}

bool is_bounded_text(std::string_view text) {
  const std::size_t length = trim_white_space(text).size();
  return length >= 1 && length <= 256;
}

} // namespace quillvane_core::cleanup::rules
