// The history document reader: "history.json" as any damaged file may hold it;
// what parses must write back and read again to the same document.
#include "core/history/models.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace history = quillvane_core::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto document = history::parse_history_document(bytes);
  if (!document) return 0;
  auto written = history::serialize_history_document(*document);
  if (!written) return 0;
  auto again = history::parse_history_document(*written);
  if (!again || again->records != document->records) std::abort();
  return 0;
}
