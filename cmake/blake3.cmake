# BLAKE3: the official C implementation that Debian ships inside librust-blake3-dev, compiled the way
# its own C build does (the unix assembly kernels with runtime dispatch on x86-64). It is not copied
# into this repository.
find_path(BLAKE3_C_DIR blake3.h
  PATHS /usr/share/cargo/registry
  PATH_SUFFIXES blake3-1.3.1/c
  NO_DEFAULT_PATH)
if(NOT BLAKE3_C_DIR)
  file(GLOB blake3_candidates /usr/share/cargo/registry/blake3-*/c/blake3.h)
  list(SORT blake3_candidates)
  list(REVERSE blake3_candidates)
  list(GET blake3_candidates 0 blake3_header)
  get_filename_component(BLAKE3_C_DIR ${blake3_header} DIRECTORY)
endif()
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/deps.sh (librust-blake3-dev)")
endif()

set(blake3_sources
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  set(blake3_defs "")
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

add_library(blake3 STATIC ${blake3_sources})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(blake3 PRIVATE ${blake3_defs})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_compile_options(blake3 PRIVATE -O3 -w)
