# The module graph, bottom to top: the one place that says which module may link which.
#
# A module (a `veko_<name>` library made by veko_module) may link, and include headers of, only
# modules on lower lines; modules on one line use none of each other. Only test executables (and
# the benchmarks) use `testing`, the top line (with the header-only helpers of src/common/testing),
# and only `testing` among the modules links GoogleTest. A module missing from this list stops the
# configuration: give it its line first. Drawn in docs/ARCHITECTURE.md.
set(VEKO_LAYERS
  "common"
  "common_async"
  "crypto_hash"
  "crypto_pqc"
  "crypto_zk threshold"
  "types"
  "monetary tx"
  "consensus_types"
  "ledger storage_file"
  "storage wallet"
  "consensus mempool staking"
  "network_message"
  "network_peer"
  "network_transport"
  "network_service"
  "rpc"
  "node"
  "testing")

# Inside the node module, the folders of src/node/cluster, bottom to top, read the same way: a file
# of one folder includes files of folders on lower lines only, and folders on one line use none of
# each other. Test support is exempt as above (it may assemble any part), and so is everything of
# the module outside cluster/ (cli/ is both below and above: its console.hpp is shared by all). A
# folder of cluster/ without a line here, or a file directly in cluster/ (its README.md aside),
# stops the configuration. Each folder's README.md says what it holds.
set(VEKO_NODE_FOLDERS_ROOT src/node/cluster)
set(VEKO_NODE_FOLDERS
  "files"
  "discovery worker"
  "events standalone"
  "daemon")

# Checks every module made so far; called once all of src/ is configured.
function(veko_check_layers)
  set(level 0)
  foreach(line IN LISTS VEKO_LAYERS)
    string(REPLACE " " ";" names "${line}")
    foreach(name IN LISTS names)
      set(level_of_veko_${name} ${level})
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()

  get_property(modules GLOBAL PROPERTY VEKO_MODULES)
  set(faults "")
  foreach(module IN LISTS modules)
    if(NOT DEFINED level_of_${module})
      string(APPEND faults "\n  ${module} has no line in VEKO_LAYERS (cmake/layers.cmake)")
      continue()
    endif()
    get_target_property(direct ${module} LINK_LIBRARIES)
    get_target_property(interface ${module} INTERFACE_LINK_LIBRARIES)
    set(links "")
    foreach(link IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND links "${link}")
    endforeach()
    list(REMOVE_DUPLICATES links)
    foreach(link IN LISTS links)
      if(link MATCHES "^GTest::" AND NOT module STREQUAL "veko_testing")
        string(APPEND faults "\n  ${module} links ${link}: test support belongs in veko_testing")
      elseif(link MATCHES "^veko_" AND link IN_LIST modules)
        if(NOT DEFINED level_of_${link})
          continue()  # reported above as a module without a line
        endif()
        if(NOT level_of_${link} LESS level_of_${module})
          string(APPEND faults "\n  ${module} links ${link}, which is not below it")
        endif()
      endif()
    endforeach()
  endforeach()
  veko_check_includes()
  veko_check_folders(${VEKO_NODE_FOLDERS_ROOT} VEKO_NODE_FOLDERS)
  if(faults)
    message(FATAL_ERROR "Module layering broken:${faults}")
  endif()
endfunction()

# Part of veko_check_layers (uses its level_of_* and appends to its `faults`). A header belongs to
# the module whose library compiles the .cpp of the same name; a header with no .cpp belongs to the
# module whose CMakeLists.txt folder holds it (the lowest one when a folder makes two libraries). A
# file whose .cpp no library compiles is test support, as are header-only files named *_test.hpp,
# *_testutil.hpp or *_test_support.hpp and everything in src/testing and src/common/testing:
# modules may not include it, and it is not checked.
macro(veko_check_includes)
  set(src_root ${CMAKE_SOURCE_DIR}/src)
  set(level_of_test_support ${level_of_veko_testing})
  set(dir_owner_${src_root}/testing test_support)
  set(dir_owner_${src_root}/common/testing test_support)
  set(checked "")
  foreach(module IN LISTS modules)
    if(NOT DEFINED level_of_${module})
      continue()
    endif()
    get_target_property(module_dir ${module} SOURCE_DIR)
    if(NOT DEFINED dir_owner_${module_dir} OR level_of_${module} LESS level_of_${dir_owner_${module_dir}})
      set(dir_owner_${module_dir} ${module})
    endif()
    get_target_property(sources ${module} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${module_dir} NORMALIZE OUTPUT_VARIABLE cpp)
      cmake_path(REPLACE_EXTENSION cpp LAST_ONLY .hpp OUTPUT_VARIABLE hpp)
      set(file_owner_${cpp} ${module})
      list(APPEND checked ${cpp})
      if(EXISTS ${hpp})
        set(file_owner_${hpp} ${module})
        list(APPEND checked ${hpp})
      endif()
    endforeach()
  endforeach()
  # Header-only files of a module folder.
  file(GLOB_RECURSE all_headers ${src_root}/*.hpp)
  foreach(hpp IN LISTS all_headers)
    cmake_path(REPLACE_EXTENSION hpp LAST_ONLY .cpp OUTPUT_VARIABLE cpp)
    if(NOT DEFINED file_owner_${hpp} AND NOT EXISTS ${cpp} AND NOT hpp MATCHES "_(test|testutil|test_support)\\.hpp$")
      list(APPEND checked ${hpp})
    endif()
  endforeach()

  foreach(file IN LISTS checked)
    veko_owner_of(${file} owner)
    if(owner STREQUAL "" OR owner STREQUAL "test_support")
      continue()
    endif()
    file(STRINGS ${file} include_lines REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS include_lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      set(target ${src_root}/${included})
      if(NOT EXISTS ${target})
        continue()  # a file beside the includer, or not ours
      endif()
      veko_owner_of(${target} target_owner)
      if(target_owner STREQUAL "" OR target_owner STREQUAL owner)
        continue()
      endif()
      if(NOT level_of_${target_owner} LESS level_of_${owner})
        cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE shown)
        string(APPEND faults "\n  ${shown} (${owner}) includes ${included} (${target_owner}), which is not below it")
      endif()
    endforeach()
  endforeach()
endmacro()

# The module a file of src/ belongs to (see veko_check_includes), "test_support", or "".
function(veko_owner_of file out)
  if(DEFINED file_owner_${file})
    set(${out} ${file_owner_${file}} PARENT_SCOPE)
    return()
  endif()
  cmake_path(REPLACE_EXTENSION file LAST_ONLY .cpp OUTPUT_VARIABLE cpp)
  if(EXISTS ${cpp})
    set(${out} test_support PARENT_SCOPE)
    return()
  endif()
  cmake_path(GET file PARENT_PATH dir)
  while(NOT DEFINED dir_owner_${dir})
    if(dir STREQUAL CMAKE_SOURCE_DIR OR dir STREQUAL "/" OR dir STREQUAL "")
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    cmake_path(GET dir PARENT_PATH dir)
  endwhile()
  set(${out} ${dir_owner_${dir}} PARENT_SCOPE)
endfunction()

# Part of veko_check_layers, after veko_check_includes (uses its `checked` and appends to `faults`):
# the order of the folders under `root` (relative to the source tree) given by the list `layers`.
macro(veko_check_folders root layers)
  set(folders_root ${CMAKE_SOURCE_DIR}/${root})
  set(folder_names "")
  set(level 0)
  foreach(line IN LISTS ${layers})
    string(REPLACE " " ";" names "${line}")
    foreach(name IN LISTS names)
      set(folder_level_of_${name} ${level})
      list(APPEND folder_names ${name})
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()

  file(GLOB entries LIST_DIRECTORIES true ${folders_root}/*)
  foreach(entry IN LISTS entries)
    cmake_path(GET entry FILENAME name)
    if(IS_DIRECTORY ${entry} AND NOT name IN_LIST folder_names)
      string(APPEND faults "\n  ${root}/${name} has no line in ${layers} (cmake/layers.cmake)")
    elseif(NOT IS_DIRECTORY ${entry} AND NOT name STREQUAL "README.md")
      string(APPEND faults "\n  ${root}/${name} belongs in one of the folders of ${layers} (cmake/layers.cmake)")
    endif()
  endforeach()

  foreach(file IN LISTS checked)
    cmake_path(IS_PREFIX folders_root ${file} NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    veko_owner_of(${file} owner)
    if(owner STREQUAL "" OR owner STREQUAL "test_support")
      continue()
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${folders_root} OUTPUT_VARIABLE relative)
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    if(NOT DEFINED folder_level_of_${folder})
      continue()  # reported above
    endif()
    file(STRINGS ${file} include_lines REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS include_lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      set(target ${src_root}/${included})
      cmake_path(IS_PREFIX folders_root ${target} NORMALIZE target_inside)
      if(NOT target_inside OR NOT EXISTS ${target})
        continue()
      endif()
      veko_owner_of(${target} target_owner)
      if(target_owner STREQUAL "test_support")
        continue()  # refused by veko_check_includes already
      endif()
      cmake_path(RELATIVE_PATH target BASE_DIRECTORY ${folders_root} OUTPUT_VARIABLE target_relative)
      string(REGEX REPLACE "/.*" "" target_folder "${target_relative}")
      if(target_folder STREQUAL folder OR NOT DEFINED folder_level_of_${target_folder})
        continue()
      endif()
      if(NOT folder_level_of_${target_folder} LESS folder_level_of_${folder})
        string(APPEND faults "\n  ${root}/${relative} (${folder}/) includes ${included} (${target_folder}/), "
                             "which is not below it in ${layers}")
      endif()
    endforeach()
  endforeach()
endmacro()
