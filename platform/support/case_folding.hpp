#pragma once
// Letter case and UTF-16 text for the readers of Windows data: ASCII-only
// lower-casing (what Windows' ordinal case-insensitive comparisons fold), the
// Unicode simple lower-case mapping (catalog keys), and UTF-16 code units to
// UTF-8 (ill-formed units become U+FFFD).
//
// Threading: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::support {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Byte order after mapping A-Z to a-z (a prefix sorts first).
bool ascii_iless(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

// Every code point through the Unicode simple lower-case mapping; invalid
// UTF-8 bytes become U+FFFD.
std::string unicode_lower(std::string_view text);
// Trimmed by the Unicode white-space definition, then unicode_lower.
std::string normalized_key(std::string_view text);

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units);
// UTF-16LE bytes (an odd last byte is dropped) to UTF-8.
std::string utf16le_bytes_to_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);

} // namespace quillvane_platform::support
