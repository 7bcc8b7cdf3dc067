// The IPC argument reader: the arguments object as the transport receives it,
// then the field readers every command uses.
#include "app/ipc/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json = quillvane_lib::ipc::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = json::CommandArguments::parse(text);
  if (!args) return 0;
  for (const char* key : {"path", "paths", "rid", "key", "value", "refresh", "minimumBytes"}) {
    const json::Value* value = args->find(key);
    if (value == nullptr) continue;
    if (json::nesting_exceeds(*value, 256)) continue;
    (void)json::read_string(*value);
    (void)json::read_bool(*value);
    (void)json::read_u64(*value);
    (void)json::read_u32(*value);
    (void)json::describe_found(*value);
  }
  return 0;
}
