# Lists the NEEDED entries of the shared object LIB and fails unless each is
# one of the C and C++ runtimes, libm or the dynamic loader, or a library
# whose name matches the regular expression ALSO: the object depends on
# nothing else.
set(allowed "^(libc\\.so\\.6|libm\\.so\\.6|libstdc\\+\\+\\.so\\.6|libgcc_s\\.so\\.1|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
if(DEFINED ALSO)
  set(allowed "${allowed}|${ALSO}")
endif()

find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(needed "")
set(unexpected "")
foreach(line IN LISTS lines)
  if(line MATCHES "\\(NEEDED\\)[^[]*\\[([^]]+)\\]")
    set(lib "${CMAKE_MATCH_1}")
    list(APPEND needed "${lib}")
    if(NOT lib MATCHES "${allowed}")
      list(APPEND unexpected "${lib}")
    endif()
  endif()
endforeach()
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries found in ${LIB}")
endif()
if(unexpected)
  message(FATAL_ERROR "${LIB} needs ${unexpected}; only the C and C++ runtimes, libm and the loader are allowed (all: ${needed})")
endif()
message(STATUS "needs only: ${needed}")
