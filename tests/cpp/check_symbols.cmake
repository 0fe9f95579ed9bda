# Lists the defined dynamic symbols of the shared object LIB and fails unless
# they are exactly the global names of its linker version script MAP (the one
# list of what the object exports).
file(READ ${MAP} map)
if(NOT map MATCHES "global:([^}]*)local:")
  message(FATAL_ERROR "${MAP} has no global: ... local: section")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" expected "${CMAKE_MATCH_1}")
if(NOT expected)
  message(FATAL_ERROR "${MAP} names no symbol")
endif()

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # Absolute symbols ("A") are version-script nodes, not routines.
  if(line MATCHES "^[0-9a-fA-F]* *[B-Zb-z] ([^ ]+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols of ${LIB}:\n  ${found}\nexpected exactly (${MAP}):\n  ${expected}")
endif()
message(STATUS "exports exactly: ${found}")
