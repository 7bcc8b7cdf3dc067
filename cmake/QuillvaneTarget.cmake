# What the core sees: its own folder and, of the platform, only the contract,
# the support code, the controlled process runner (the inventory contract
# carries its requests) and the error header. The Linux host is not reachable from
# there, so a core file that includes it fails to build.
set(QUILLVANE_CONTRACT_INCLUDE ${PROJECT_BINARY_DIR}/contract_include)
file(MAKE_DIRECTORY ${QUILLVANE_CONTRACT_INCLUDE}/platform)
foreach(entry core platform/contracts platform/support platform/command platform/error.hpp)
  if(NOT EXISTS ${QUILLVANE_CONTRACT_INCLUDE}/${entry})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${entry} ${QUILLVANE_CONTRACT_INCLUDE}/${entry} SYMBOLIC)
  endif()
endforeach()

# Common settings for every target of ours. INCLUDE replaces the source root as
# the folder the target and its users include from.
function(quillvane_target_defaults target)
  cmake_parse_arguments(ARG "" "INCLUDE" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(ARG_INCLUDE)
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# Heavy third-party headers shared by every library, compiled once.
set(QUILLVANE_PCH_HEADERS
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>
  <string> <vector> <optional> <expected> <filesystem> <functional> <memory>)
