#include "platform/support/json_text.hpp"

namespace quillvane_platform::support {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0; // start of the bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 and above pass through, so UTF-8 sequences are copied whole.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case 0x08: out.append("\\b"); break;
    case 0x09: out.append("\\t"); break;
    case 0x0A: out.append("\\n"); break;
    case 0x0C: out.append("\\f"); break;
    case 0x0D: out.append("\\r"); break;
    default:
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  // Flushes the tail after the last escape, or the whole text when nothing needed one.
  out.append(text.substr(run));
  out.push_back('"');
}

} // namespace quillvane_platform::support
