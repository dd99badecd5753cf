# Helpers that keep each area's CMakeLists.txt to two or three lines.

# Headers that nearly every translation unit pulls in; compiled once per library.
set(TOLVANE_PCH_HEADERS
    <string> <string_view> <vector> <map> <unordered_map> <memory> <optional>
    <functional> <mutex> <chrono> <filesystem> <nlohmann/json.hpp>)

# tolvane_area(<name> [DEPS <targets>...] [PCH <extra headers>...])
# Builds every .cpp below the current folder into the static library tolvane_<name>,
# and adds it to tolvane_all, which the executable links.
function(tolvane_area name)
  cmake_parse_arguments(A "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(_t tolvane_${name})
  add_library(${_t} STATIC ${_srcs})
  target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${_t} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${_t} PRIVATE ${TOLVANE_PCH_HEADERS} ${A_PCH})
  if(NOT TARGET tolvane_all)
    add_library(tolvane_all INTERFACE)
  endif()
  target_link_libraries(tolvane_all INTERFACE ${_t})
endfunction()

# tolvane_tests(<name> [DEPS <targets>...])
# One test program per tests/<name>/ folder, from every .cpp in it; GoogleTest cases
# are discovered when ctest runs, so building stays quick.
function(tolvane_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_t test_${name})
  add_executable(${_t} ${_srcs})
  target_link_libraries(${_t} PRIVATE ${A_DEPS} tolvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${_t} PRIVATE
      TOLVANE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}"
      TOLVANE_BINARY="$<TARGET_FILE:tolvane>")
  target_precompile_headers(${_t} PRIVATE ${TOLVANE_PCH_HEADERS} <gtest/gtest.h>)
  add_dependencies(${_t} tolvane)
  gtest_discover_tests(${_t} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "TOLVANE_FIXTURE_DIR=${CMAKE_CURRENT_SOURCE_DIR}")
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
