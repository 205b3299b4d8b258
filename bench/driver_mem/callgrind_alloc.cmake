# Runs the benchmark's plain allocation loop for a fixed number of iterations under
# callgrind twice (N and 2N iterations) and prints the instructions that one
# allocation plus free costs: the difference divided by N, so that start-up
# and the benchmark framework cancel out.
set(N 20000)
set(results)
foreach(iters ${N} 40000)
  set(out ${WORK}/callgrind.alloc.${iters}.out)
  execute_process(
    COMMAND ${VALGRIND} --tool=callgrind --callgrind-out-file=${out}
            ${BENCH} --alloc-loop=${iters}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "callgrind run failed: ${err}")
  endif()
  file(STRINGS ${out} totals REGEX "^(summary|totals):")
  list(GET totals 0 line)
  string(REGEX MATCH "[0-9]+" ir "${line}")
  list(APPEND results ${ir})
endforeach()
list(GET results 0 ir1)
list(GET results 1 ir2)
math(EXPR per "(${ir2} - ${ir1}) / ${N}")
message(STATUS "callgrind: ${per} instructions per allocation plus free (200 bytes)")
