# Embeds a front-end build folder into a C++ source: each file as one Brotli
# stream, the CSP hashes of the scripts and of the pages' inline scripts.
#
# The front end of the program comes from frontend/: when its dependencies are
# installed the build runs `npm run build` whenever its sources change; an
# existing frontend/dist is taken as it is otherwise; with neither, the small
# fixture page under tests/fixtures/dist stands in.

add_executable(quillvane_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
pkg_check_modules(QV_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(quillvane_embed_assets PRIVATE PkgConfig::QV_BROTLIENC OpenSSL::Crypto)

# quillvane_embed_folder(<output.cpp> <folder> <namespace> <function> [DEPENDS files...] [PRE command...])
function(quillvane_embed_folder output folder namespace function)
  cmake_parse_arguments(EMBED "" "" "DEPENDS;PRE" ${ARGN})
  file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS ${folder}/*)
  set(pre_commands)
  if(EMBED_PRE)
    set(pre_commands COMMAND ${EMBED_PRE})
  endif()
  add_custom_command(
    OUTPUT ${output}
    ${pre_commands}
    COMMAND quillvane_embed_assets ${folder} ${output} ${namespace} ${function}
    DEPENDS quillvane_embed_assets ${folder_files} ${EMBED_DEPENDS}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Embedding ${folder}"
    VERBATIM)
endfunction()

set(QV_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(QV_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QV_GENERATED_DIR})
set(QUILLVANE_EMBEDDED_ASSETS_SOURCE ${QV_GENERATED_DIR}/embedded_assets.cpp)
set(QUILLVANE_FIXTURE_ASSETS_SOURCE ${QV_GENERATED_DIR}/fixture_assets.cpp)

if(EXISTS ${QV_FRONTEND_DIR}/package.json AND EXISTS ${QV_FRONTEND_DIR}/node_modules)
  find_program(QV_NPM npm REQUIRED)
  file(GLOB_RECURSE qv_frontend_sources CONFIGURE_DEPENDS
    ${QV_FRONTEND_DIR}/src/* ${QV_FRONTEND_DIR}/public/*)
  file(GLOB qv_frontend_config CONFIGURE_DEPENDS
    ${QV_FRONTEND_DIR}/index.html ${QV_FRONTEND_DIR}/package.json
    ${QV_FRONTEND_DIR}/vite.config.* ${QV_FRONTEND_DIR}/tsconfig*.json)
  set(QUILLVANE_FRONTEND_SOURCE "npm run build")
  add_custom_command(
    OUTPUT ${QUILLVANE_EMBEDDED_ASSETS_SOURCE}
    COMMAND ${QV_NPM} run build
    COMMAND quillvane_embed_assets ${QV_FRONTEND_DIR}/dist ${QUILLVANE_EMBEDDED_ASSETS_SOURCE}
            quillvane_lib::assets embedded_asset_table
    DEPENDS quillvane_embed_assets ${qv_frontend_sources} ${qv_frontend_config}
    WORKING_DIRECTORY ${QV_FRONTEND_DIR}
    COMMENT "Building and embedding the front end"
    VERBATIM)
elseif(EXISTS ${QV_FRONTEND_DIR}/dist/index.html)
  set(QUILLVANE_FRONTEND_SOURCE "frontend/dist")
  quillvane_embed_folder(${QUILLVANE_EMBEDDED_ASSETS_SOURCE} ${QV_FRONTEND_DIR}/dist
                         quillvane_lib::assets embedded_asset_table)
else()
  set(QUILLVANE_FRONTEND_SOURCE "tests/fixtures/dist")
  quillvane_embed_folder(${QUILLVANE_EMBEDDED_ASSETS_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fixtures/dist
                         quillvane_lib::assets embedded_asset_table)
endif()
message(STATUS "Embedded front end: ${QUILLVANE_FRONTEND_SOURCE}")

# The fixture page, always: the asset tests check it byte for byte.
quillvane_embed_folder(${QUILLVANE_FIXTURE_ASSETS_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fixtures/dist
                       quillvane_test fixture_asset_table)
