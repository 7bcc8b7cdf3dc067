# BLAKE3's reference C implementation, compiled from the sources Debian ships
# with librust-blake3-dev: the portable code plus the SSE2/SSE4.1/AVX2/AVX-512
# assembly back ends, chosen at run time by blake3_dispatch.c.
file(GLOB BLAKE3_SOURCE_CANDIDATES LIST_DIRECTORIES true
     /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_SOURCE_CANDIDATES)
list(REVERSE BLAKE3_SOURCE_CANDIDATES)
list(GET BLAKE3_SOURCE_CANDIDATES 0 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()

add_library(quillvane_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(quillvane_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(quillvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
