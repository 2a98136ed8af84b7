# The demo's own checks can fail: the demo is run on a copy of its data
# whose "known" parameters are not the ones the readings were made with
# (A = 9 instead of 8, k = 0.5 instead of 0.6), and must exit non-zero
# with a FAILED line for each parameter it finds off, for each method, and
# the count of failed checks.
#   cmake -DDEMO=<demo program> -DDATA=<decay.dat> -DWORK=<scratch dir> -P wrong_answer.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${DATA} data)
string(REPLACE "# known: A = 8, k = 0.6, B = 0" "# known: A = 9, k = 0.5, B = 0" wrong "${data}")
if(wrong STREQUAL data)
  message(FATAL_ERROR "${DATA} has no line \"# known: A = 8, k = 0.6, B = 0\"")
endif()
file(WRITE ${WORK}/wrong.dat "${wrong}")
execute_process(COMMAND ${DEMO} ${WORK}/wrong.dat ${WORK}/plot.svg
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems "")
if(status EQUAL 0)
  list(APPEND problems "the demo exited 0")
endif()
foreach(method "solve \\(bounds\\)" "lbfgsb \\(bounds, gradient\\)"
               "fletcher \\(legacy, no bounds\\)")
  foreach(parameter "A = [0-9.]+ is not within 0.1 of 9" "k = [0-9.]+ is not within 0.02 of 0.5")
    if(NOT out MATCHES "\nFAILED: ${method}: ${parameter}\n")
      list(APPEND problems "no line for ${method}: ${parameter}")
    endif()
  endforeach()
endforeach()
string(REGEX MATCHALL "\nFAILED: [^\n]*" failed "\n${out}")
list(LENGTH failed count)
if(NOT count EQUAL 6 OR NOT out MATCHES "\ndemo FAILED: 6 checks\n$")
  list(APPEND problems "not the six failed checks and their count")
endif()
if(problems)
  string(REPLACE ";" "\n" problems "${problems}")
  message(FATAL_ERROR "${problems}\n\nthe demo printed (exit ${status}):\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
