// The browser transport's request head reader: any bytes up to the cap.
#include "app/shell/http_request.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http = quillvane_lib::shell::http_request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  // Only input holding a complete head is parsed, and only its bytes up to the end that head_end
  // found.
  const auto end = http::head_end(received);
  if (!end) return 0;
  auto head = http::parse_request_head(received.substr(0, *end));
  if (!head) return 0;
  (void)http::query_parameter(head->query, "token");
  // Each parsed header name is looked up again through header().
  for (const auto& [name, value] : head->headers)
    (void)head->header(name);
  return 0;
}
