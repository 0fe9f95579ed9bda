# Lists the defined dynamic symbols of the shared object LIB and fails unless
# they are exactly the library's eleven exported routines.
set(expected gpp gppf gppf1 gppfk jsd logsumexp
             velmar_m2 velmar_mean velmar_z velmar_z_ln velmar_zx_ln)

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
  message(FATAL_ERROR "exported symbols of ${LIB}:\n  ${found}\nexpected exactly:\n  ${expected}")
endif()
message(STATUS "exports exactly: ${found}")
