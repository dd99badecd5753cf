# Helpers that keep each area's CMakeLists.txt to two or three lines.

# Headers that nearly every translation unit pulls in. They are compiled once for all static
# libraries and once for all test programs (each precompiled header is over 100 MB, and one
# per target took most of a build folder's disk and several CPU-minutes of every clean build).
set(TOLVANE_PCH_HEADERS
    <string> <string_view> <vector> <map> <unordered_map> <memory> <optional>
    <functional> <mutex> <chrono> <filesystem> <nlohmann/json.hpp>)

# _tolvane_shared_pch(<target> <host> <extra headers> <libs>): gives <target> the precompiled
# header of <host>, a small library made on first use that only compiles that header.
function(_tolvane_shared_pch target host headers libs)
  if(NOT TARGET ${host})
    set(_src ${CMAKE_BINARY_DIR}/${host}.cpp)
    if(NOT EXISTS ${_src})
      file(WRITE ${_src} "// Compiles the shared precompiled header.\n")
    endif()
    add_library(${host} STATIC ${_src})
    target_link_libraries(${host} PRIVATE ${libs} Threads::Threads)
    target_precompile_headers(${host} PRIVATE ${TOLVANE_PCH_HEADERS} ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# tolvane_area(<name> [DEPS <targets>...] [PCH <extra headers>...] [EXCLUDE <subfolders>...])
# Builds every .cpp below the current folder, except those below the EXCLUDE subfolders,
# into the static library tolvane_<name>, and adds it to tolvane_all, which the executable links.
function(tolvane_area name)
  cmake_parse_arguments(A "" "" "DEPS;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(_ex IN LISTS A_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${_ex}/")
  endforeach()
  set(_t tolvane_${name})
  add_library(${_t} STATIC ${_srcs})
  target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${_t} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json Threads::Threads)
  if(A_PCH)
    target_precompile_headers(${_t} PRIVATE ${TOLVANE_PCH_HEADERS} ${A_PCH})
  else()
    _tolvane_shared_pch(${_t} tolvane_pch_lib "" nlohmann_json::nlohmann_json)
  endif()
  if(NOT TARGET tolvane_all)
    add_library(tolvane_all INTERFACE)
  endif()
  target_link_libraries(tolvane_all INTERFACE ${_t})
endfunction()

# tolvane_module(<name> FILE <file name> ENTRY <source> [USES <areas>...] [LIBS <targets>...] [PCH <headers>...])
# An area whose heavy system libraries only some modes need: its sources become the shared
# module <file name> beside the executable, loaded with dlopen. The module links only LIBS;
# everything it calls of the USES areas comes from the executable, which exports its symbols
# and takes those areas whole. ENTRY (the module's entry table) is linked into the module
# only, together with the executable's build id (tolvane_<name>_module). The static library
# tolvane_<name> holds the same objects for in-process tests; the executable never links it.
function(tolvane_module name)
  cmake_parse_arguments(A "" "FILE;ENTRY" "USES;LIBS;PCH" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  get_filename_component(_entry ${A_ENTRY} ABSOLUTE)
  list(REMOVE_ITEM _srcs ${_entry})
  set(_o tolvane_${name}_objects)
  add_library(${_o} OBJECT ${_srcs})
  set_target_properties(${_o} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${_o} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${_o} PUBLIC ${A_USES} ${A_LIBS} nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${_o} PRIVATE ${TOLVANE_PCH_HEADERS} ${A_PCH})

  add_library(tolvane_${name} STATIC $<TARGET_OBJECTS:${_o}>)
  target_include_directories(tolvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(tolvane_${name} PUBLIC ${A_USES} ${A_LIBS} nlohmann_json::nlohmann_json Threads::Threads)

  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_build_stamp.cpp)
  add_custom_command(OUTPUT ${_stamp}
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:tolvane> -DOUT=${_stamp} -DNAMESPACE=${name}
              -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildStamp.cmake
      DEPENDS tolvane ${CMAKE_SOURCE_DIR}/cmake/WriteBuildStamp.cmake
      COMMENT "Recording the executable's build id for ${A_FILE}")
  set(_m tolvane_${name}_module)
  add_library(${_m} MODULE $<TARGET_OBJECTS:${_o}> ${_entry} ${_stamp})
  get_filename_component(_base ${A_FILE} NAME_WE)
  string(REGEX REPLACE "^lib" "" _base ${_base})
  set_target_properties(${_m} PROPERTIES OUTPUT_NAME ${_base} PREFIX "lib" SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_include_directories(${_m} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${_m} PRIVATE ${A_LIBS})
  # Everything the module leaves undefined must come from the executable or from LIBS.
  add_custom_command(TARGET ${_m} POST_BUILD
      COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-module-symbols.sh $<TARGET_FILE:${_m}> $<TARGET_FILE:tolvane>
      VERBATIM)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_MODULE_USES ${A_USES})
endfunction()

# Links the executable `target` so that modules can take the areas they use from it: every
# symbol is exported and those areas go in whole, whether the executable calls them or not.
function(tolvane_export_to_modules target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE "LINKER:--build-id=sha1")
  get_property(_uses GLOBAL PROPERTY TOLVANE_MODULE_USES)
  if(_uses)
    list(REMOVE_DUPLICATES _uses)
    set(_archives "")
    foreach(_area IN LISTS _uses)
      list(APPEND _archives "$<TARGET_FILE:${_area}>")
    endforeach()
    target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${_archives} "LINKER:--no-whole-archive")
  endif()
endfunction()

# tolvane_tests(<name> [DEPS <targets>...] [LOCKS <resources>...])
# One test program per tests/<name>/ folder, from every .cpp in it; GoogleTest cases
# are discovered when ctest runs, so building stays quick. LOCKS names machine-wide resources
# (such as the package manager's lock) that no two cases holding the same name may use at once.
function(tolvane_tests name)
  cmake_parse_arguments(A "" "" "DEPS;LOCKS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_t test_${name})
  add_executable(${_t} ${_srcs})
  target_link_libraries(${_t} PRIVATE ${A_DEPS} tolvane_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${_t} PRIVATE
      TOLVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}"
      TOLVANE_BINARY="$<TARGET_FILE:tolvane>")
  _tolvane_shared_pch(${_t} tolvane_pch_test "<gtest/gtest.h>" "nlohmann_json::nlohmann_json;GTest::gtest")
  add_dependencies(${_t} tolvane)
  # Listing the cases runs each program once when ctest starts; under a sanitizer and a full
  # -j run that can take several seconds, past the default limit of 5.
  set(_props ENVIRONMENT "TOLVANE_FIXTURE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
  if(A_LOCKS)
    list(APPEND _props RESOURCE_LOCK "${A_LOCKS}")
  endif()
  gtest_discover_tests(${_t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${_props})
endfunction()

# tolvane_embed_text(<target> <symbol> <file>)
# Compiles the text of <file> into <target> as `extern const std::string_view embedded::<symbol>`.
# Re-runs configure when the file changes.
function(tolvane_embed_text target symbol file)
  file(READ ${file} _content)
  string(FIND "${_content}" ")TVEMBED\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter )TVEMBED\"")
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  file(CONFIGURE OUTPUT ${_out} CONTENT
       "#include <string_view>\nnamespace embedded {\nextern const std::string_view ${symbol};\nconst std::string_view ${symbol} = R\"TVEMBED(@_content@)TVEMBED\";\n}\n"
       @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  target_sources(${target} PRIVATE ${_out})
endfunction()
