#pragma once
// Text tests shared by the rule readers and checks. White space is the Unicode
// White_Space property, control characters are U+0000..U+001F and U+007F..U+009F,
// and case folding touches the ASCII letters A-Z only. Lengths are UTF-8 bytes.
#include "platform/support/case_folding.hpp"

#include <string>
#include <string_view>

namespace quillvane_core::cleanup::rules {

// The text without Unicode white space at either end. Bytes that are not valid
// UTF-8 count as ordinary characters.
std::string_view trim_white_space(std::string_view text);
bool starts_with_white_space(std::string_view text);
bool ends_with_white_space(std::string_view text);
bool has_white_space(std::string_view text);
bool has_control_character(std::string_view text);

using quillvane_platform::support::ascii_lower;
inline bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return quillvane_platform::support::ascii_iequals(a, b);
}

// Length rule shared by every bounded text: 1 to 256 bytes once trimmed.
bool is_bounded_text(std::string_view text);

} // namespace quillvane_core::cleanup::rules
