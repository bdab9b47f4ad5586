# The fuzz build (`make fuzz`, scripts/fuzz.sh): every library and the fuzz targets compiled by
# Debian's clang-16 with coverage instrumentation for libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. Without VEKO_FUZZ the same targets are built by the ordinary compiler
# around a replay driver, and CTest feeds them their seed corpora (fuzz/CMakeLists.txt).
option(VEKO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(VEKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEKO_FUZZ needs clang (scripts/fuzz.sh configures clang-16)")
  endif()
  set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                 -fno-sanitize-recover=undefined)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${fuzz_flags}>")
  add_link_options(-fsanitize=address,undefined)
endif()
