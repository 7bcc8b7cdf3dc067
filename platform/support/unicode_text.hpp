#pragma once
// Unicode white space over UTF-8 text, for the places that trim or skip it
// (dropped paths, manifest attributes).
//
// Threading: pure functions.
#include <cstddef>
#include <string_view>

namespace quillvane_platform::support {

bool is_unicode_white_space(char32_t c);

// The code point that starts at `at`, and its length in bytes; a byte that is
// not valid UTF-8 counts as one unit of U+FFFD (never white space).
char32_t decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length);

// `text` from `at` on, past any white space.
std::size_t skip_unicode_white_space(std::string_view text, std::size_t at);

std::string_view trim_unicode_white_space(std::string_view text);

} // namespace quillvane_platform::support
