# Helpers shared by the module CMakeLists.txt files.
#
#   veko_module(NAME SOURCES a.cpp b.cpp DEPS other_module ...)
#     one static library `veko_<NAME>`, include root src/, warnings on. Its place in the module
#     graph is given in cmake/layers.cmake and checked once everything is configured.
#   veko_tests(NAME SOURCES a_test.cpp ... [DEPS extra ...])
#     one GoogleTest executable `<NAME>_test`, registered with ctest; the working
#     directory is the repository root so tests can open testdata/ by relative path.

# Our code only (modules, tests, benchmarks, the executable); the BLAKE3 C sources keep their own
# flags. VEKO_WERROR makes a warning (a dropped [[nodiscard]] result among them) a build failure: on
# in the Makefile and CI, off for a plain configure, where a newer compiler's new warning must not
# stop a packager's build.
option(VEKO_WERROR "Treat the warnings of our code as errors" OFF)
set(VEKO_WARNINGS -Wall -Wextra)
if(VEKO_WERROR)
  list(APPEND VEKO_WARNINGS -Werror)
endif()

function(veko_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(veko_${name} STATIC ${M_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VEKO_MODULES veko_${name})
  target_include_directories(veko_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(veko_${name} PRIVATE ${VEKO_WARNINGS})
  target_link_libraries(veko_${name} PUBLIC ${M_DEPS} ${M_PUBLIC_DEPS} fmt::fmt Threads::Threads)
endfunction()

function(veko_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name}_test PRIVATE ${VEKO_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit)
endfunction()
