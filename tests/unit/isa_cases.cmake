# One instruction set's cases of the kernel exactness tests as one test:
# runs the cases of every program whose name carries the variant (PATTERN,
# a gtest filter) and prints one line. Where the processor lacks the
# instruction set every case skips, and the line says so with the count,
# which the test's SKIP_REGULAR_EXPRESSION turns into one skipped test
# instead of a skipped test per case.
#   cmake -DPROGRAMS=<program>|<program>... -DPATTERN=*/Avx512* -DTITLE=AVX-512
#         [-DHIDDEN_CHECK=avx512] -P isa_cases.cmake
# HIDDEN_CHECK: the check of this script itself. It runs the cases with
# VALLEY_TEST_HIDE_ISA=<value>, as on a processor without the variant, and
# fails unless the result is the one line with every listed case counted.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" programs "${PROGRAMS}")

# The cases a program lists for the pattern: the indented lines of
# --gtest_list_tests.
function(count_listed program out)
  execute_process(COMMAND ${program} --gtest_list_tests --gtest_filter=${PATTERN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed:\n${listing}${err}")
  endif()
  string(REGEX MATCHALL "\n  [^\n]+" cases "\n${listing}")
  list(LENGTH cases n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

if(HIDDEN_CHECK)
  set(listed 0)
  foreach(program IN LISTS programs)
    count_listed(${program} n)
    math(EXPR listed "${listed} + ${n}")
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VALLEY_TEST_HIDE_ISA=${HIDDEN_CHECK}
            ${CMAKE_COMMAND} "-DPROGRAMS=${PROGRAMS}" "-DPATTERN=${PATTERN}" "-DTITLE=${TITLE}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "${TITLE} not available on this CPU: ${listed} cases skipped\n")
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL expected OR listed EQUAL 0)
    message(FATAL_ERROR "with VALLEY_TEST_HIDE_ISA=${HIDDEN_CHECK} the cases printed\n"
                        "${out}${err}(exit ${status}), not the one line\n${expected}")
  endif()
  message(NOTICE "hidden ${TITLE}: the ${listed} cases skip, summed up in one line")
  return()
endif()

set(ran 0)
set(skipped 0)
set(counts "")
foreach(program IN LISTS programs)
  count_listed(${program} listed)
  if(listed EQUAL 0)
    message(FATAL_ERROR "${program} has no case named ${PATTERN}")
  endif()
  execute_process(COMMAND ${program} --gtest_filter=${PATTERN} --gtest_brief=1
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TITLE} cases of ${program} failed:\n${out}${err}")
  endif()
  set(n_ran 0)
  set(n_skipped 0)
  if(out MATCHES "\\[==========\\] ([0-9]+) tests? from")
    set(n_ran ${CMAKE_MATCH_1})
  endif()
  if(out MATCHES "\\[  SKIPPED \\] ([0-9]+) tests?")
    set(n_skipped ${CMAKE_MATCH_1})
  endif()
  if(NOT n_ran EQUAL listed)
    message(FATAL_ERROR "${program} ran ${n_ran} of its ${listed} ${TITLE} cases:\n${out}${err}")
  endif()
  math(EXPR ran "${ran} + ${n_ran}")
  math(EXPR skipped "${skipped} + ${n_skipped}")
  get_filename_component(name ${program} NAME)
  list(APPEND counts "${name} ${n_ran}")
endforeach()

if(skipped EQUAL ran)
  message(NOTICE "${TITLE} not available on this CPU: ${ran} cases skipped")
elseif(skipped EQUAL 0)
  string(REPLACE ";" ", " counts "${counts}")
  message(NOTICE "${TITLE}: ${ran} cases passed (${counts})")
else()
  message(FATAL_ERROR "${TITLE}: ${skipped} of ${ran} cases skipped, the others ran: the "
                      "variant is either there or not")
endif()
