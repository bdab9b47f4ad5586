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
  # clang 16 announces __cpp_concepts 201907L, and libstdc++ 12 hides <expected> unless it sees
  # 202002L, although clang 16 implements everything <expected> uses. Announcing the newer value
  # makes the header available; nothing else in the library looks at the macro.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # Asio 1.22 recognises C++20 coroutines only for the compilers it knows, not for clang over
  # libstdc++, and then leaves out asio::awaitable, which the network and RPC code is built on.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-DASIO_HAS_CO_AWAIT=1>
                      $<$<COMPILE_LANGUAGE:CXX>:-DASIO_HAS_STD_COROUTINE=1>)
  # Warnings are the g++ build's gate; clang's different set must not stop the fuzz build.
  list(APPEND VEKO_WARNINGS -Wno-error)
endif()
