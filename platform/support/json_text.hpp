#pragma once
// JSON string literals: the quote, the backslash and the control bytes escaped
// (the short forms \b \t \n \f \r where they exist, \u00XX otherwise); every
// other byte is written as it is. Shared by the compact IPC writer and the
// pretty writer of the program's own documents.
#include <string>
#include <string_view>

namespace quillvane_platform::support {

void append_json_string(std::string& out, std::string_view text);

} // namespace quillvane_platform::support
