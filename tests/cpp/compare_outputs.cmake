# Runs the programs A and B and fails unless their outputs are identical.
execute_process(COMMAND ${A} OUTPUT_FILE ${OUT}/a.txt RESULT_VARIABLE ra)
execute_process(COMMAND ${B} OUTPUT_FILE ${OUT}/b.txt RESULT_VARIABLE rb)
if(NOT ra EQUAL 0 OR NOT rb EQUAL 0)
  message(FATAL_ERROR "${A} or ${B} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/a.txt ${OUT}/b.txt
                RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "outputs differ: ${OUT}/a.txt ${OUT}/b.txt")
endif()
file(STRINGS ${OUT}/a.txt lines)
list(LENGTH lines count)
message(STATUS "${count} outputs identical")
