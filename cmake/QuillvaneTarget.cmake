# Common settings for every target of ours.
function(quillvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Heavy third-party headers shared by every library, compiled once.
set(QUILLVANE_PCH_HEADERS
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>
  <string> <vector> <optional> <expected> <filesystem> <functional> <memory>)
