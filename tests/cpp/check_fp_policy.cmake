# The floating-point policy of src/boundary/fp_exact.h holds where the build
# passes no floating-point flag, as in R's build: each source in SOURCES is
# compiled as R compiles it (GNU dialect, -O2, none of the policy's flags)
# for a target with fused multiply-add (-mfma), and its object must contain
# no fused multiply-add instruction.  In those objects and in the shared
# objects LIBS, exp_nonpos must be inlined: no call to it.
#
#   cmake -DCXX=... -DSOURCES=a.cpp;b.cpp -DINCLUDES=dir;dir -DLIBS=x.so;y.so
#         -DOUT=dir -P check_fp_policy.cmake
find_program(OBJDUMP objdump REQUIRED)
set(flags -std=gnu++17 -O2 -fpic -DNDEBUG -DR_NO_REMAP -mfma)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()

set(fused "")
set(called "")
set(objects "")
foreach(source IN LISTS SOURCES)
  get_filename_component(name ${source} NAME_WE)
  set(object ${OUT}/fp_policy_${name}.o)
  execute_process(COMMAND ${CXX} ${flags} -c ${source} -o ${object}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CXX} ${flags} -c ${source} failed:\n${err}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object}
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  if(dis MATCHES "[ \t]vf(n?)m(add|sub)[0-9]+[sp]d")
    list(APPEND fused ${source})
  endif()
  list(APPEND objects ${object})
endforeach()

# In an object a call shows as its relocation, and an out-of-line copy as a
# definition: any mention means it was not inlined everywhere.
foreach(file IN LISTS objects)
  execute_process(COMMAND ${OBJDUMP} -dr --no-show-raw-insn -C ${file}
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  if(dis MATCHES "exp_nonpos")
    list(APPEND called ${file})
  endif()
endforeach()
foreach(file IN LISTS LIBS)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn -C ${file}
                  OUTPUT_VARIABLE dis RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  if(dis MATCHES "call[^\n]*exp_nonpos")
    list(APPEND called ${file})
  endif()
endforeach()

if(fused)
  message(FATAL_ERROR "fused multiply-adds without the build's flags in:\n  ${fused}")
endif()
if(called)
  message(FATAL_ERROR "exp_nonpos is called, not inlined, in:\n  ${called}")
endif()
list(LENGTH SOURCES n)
message(STATUS "${n} sources: no contraction without the flags; exp_nonpos inlined everywhere")
