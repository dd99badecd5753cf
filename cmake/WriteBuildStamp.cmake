# cmake -DEXE=<executable> -DOUT=<source> -DNAMESPACE=<ns> -P WriteBuildStamp.cmake
# Writes <ns>::kBuildStamp, the executable's GNU build id in hex, for a module linked
# against it. The source is rewritten only when the id changes.
find_program(READELF NAMES readelf REQUIRED)
execute_process(COMMAND ${READELF} -n ${EXE} OUTPUT_VARIABLE _notes RESULT_VARIABLE _rc)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" _m "${_notes}")
if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "${EXE} has no GNU build id; link it with --build-id")
endif()
set(_text "namespace ${NAMESPACE} {\nextern const char kBuildStamp[];\nconst char kBuildStamp[] = \"${CMAKE_MATCH_1}\";\n}\n")
file(CONFIGURE OUTPUT ${OUT} CONTENT "${_text}")
