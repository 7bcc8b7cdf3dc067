// The rule-document reader: a declarative rule document's TOML text.
//
// Inputs with bytes beyond ASCII are skipped: the TOML library of Debian 12
// (toml++ 3.3) reaches an unreachable point when it tests some non-ASCII
// code points for white space (U+00A1, U+FEFB, …), which is undefined
// behaviour in the library itself. Only the documents built into the
// executable are ever read, and none has such a character there.
#include "core/cleanup/rules/declarative_schema.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::any_of(data, data + size, [](std::uint8_t byte) { return byte >= 0x80; })) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillvane_core::cleanup::rules::read_declarative_rule_source(text);
  return 0;
}
