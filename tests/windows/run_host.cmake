# Runs the cross-built C hosts of one architecture under wine, beside the DLL
# the windows_dll_<arch> check built, in the prefix windows_wine_<arch> made:
#
#  - host.exe loads valley.dll at run time, linked.exe through the import
#    library; each prints one line, compared with the expected one;
#  - bits.exe prints the results of every method on two objectives as bit
#    patterns; they must be exactly those of the same program built natively
#    against this build's Linux library (NATIVE_BITS), every run near its
#    minimum;
#  - api_bits.exe does the same through valley_minimize, for every method and
#    solve, with the defaults and with the scaled differences; its output
#    must be exactly that of the native build of the same program
#    (NATIVE_API_BITS), whose runs are checked first;
#  - on i686, bits_x87.exe, the same program with x87 arithmetic in the host:
#    its objectives round differently, so only the runs themselves are
#    compared (the same method and objective on every line, each run ending
#    near the minimum without the iteration limit); how many lines differ
#    from the native bits goes to the log.
#
# Usage: cmake -DWINE=<loader> -DARCH=<x86_64|i686> -DPREFIX=<dir> -DWORK=<dir>
#              -DNATIVE_BITS=<native program> -DNATIVE_API_BITS=<native program>
#              -DFUNCTIONS=<file> -DDATA=<file> -DAPI=<file> -P
cmake_minimum_required(VERSION 3.25)
foreach(var WINE ARCH PREFIX WORK NATIVE_BITS NATIVE_API_BITS FUNCTIONS DATA API)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/wine_env.cmake)

file(STRINGS ${FUNCTIONS} functions)
file(STRINGS ${DATA} data)
file(STRINGS ${API} api)
list(LENGTH functions nf)
list(LENGTH data nd)
list(LENGTH api na)
math(EXPR n "${nf} + ${nd}")
math(EXPR all "${n} + ${na}")

set(expect_host
  "resolved ${n}/${n} undecorated 0 doubled 0 | initial ok | rosen x=(1.0000,-0.5000) small=1 error=0 iterations=counted | maxiteration 7->7 set 3->3 | limited iteration=4 error=1 callbacks=5 | api resolved ${na}/${na} underscored 0 | version ok defaults ok | fletcher converged x=(1.0000,-0.5000) data=ok | requested stop 1 stopped iterations=0 | fpenv kept | unloaded")
set(expect_linked "linked ${all} maxiteration 5->5 grad=Grad 1 rosen 2.0000 api converged 2.0000")

set(failed FALSE)
foreach(program host linked)
  run_windows(${WORK}/${program}.exe out status)
  message(STATUS "  ${out}")
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${ARCH}: ${program}.exe under ${WINE} failed (${status})")
    set(failed TRUE)
  elseif(NOT out STREQUAL expect_${program})
    message(SEND_ERROR "${ARCH}: ${program}.exe printed\n  ${out}\nexpected\n  ${expect_${program}}")
    set(failed TRUE)
  endif()
endforeach()

# ---- Results bit for bit ----------------------------------------------------
# Sets <var> to what the native program printed.
function(native_output var program)
  execute_process(COMMAND ${program} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}" out)
  if(NOT status EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "${program} failed (${status})\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# Runs WORK/<name>.exe under wine and compares its output with <native>,
# line by line; sets failed in the caller where they differ.
function(compare_bits name native)
  string(REPLACE "\n" ";" native_lines "${native}")
  list(LENGTH native_lines runs)
  run_windows(${WORK}/${name}.exe bits status)
  string(REPLACE "\n" ";" bits_lines "${bits}")
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${ARCH}: ${name}.exe failed (${status})")
    set(failed TRUE PARENT_SCOPE)
  elseif(NOT bits STREQUAL native)
    set(report "")
    list(LENGTH bits_lines got_count)
    if(NOT got_count EQUAL runs)
      string(APPEND report "\n  ${got_count} lines, not ${runs}")
    endif()
    foreach(i RANGE 1 ${runs})
      math(EXPR i "${i} - 1")
      list(GET native_lines ${i} want)
      set(got "(missing)")
      if(i LESS got_count)
        list(GET bits_lines ${i} got)
      endif()
      if(NOT got STREQUAL want)
        string(APPEND report "\n  native: ${want}\n  ${ARCH}:  ${got}")
      endif()
    endforeach()
    message(SEND_ERROR "${ARCH}: ${name}.exe results differ from the native build's:${report}")
    set(failed TRUE PARENT_SCOPE)
  else()
    message(STATUS "  ${name}: ${runs} runs, the same bits as the native build")
  endif()
endfunction()

native_output(native ${NATIVE_BITS})
string(REPLACE "\n" ";" native_lines "${native}")
list(LENGTH native_lines runs)
foreach(line IN LISTS native_lines)
  if(NOT line MATCHES " near=1$")
    message(SEND_ERROR "the native build misses a minimum:\n  ${line}")
    set(failed TRUE)
  endif()
endforeach()
compare_bits(bits "${native}")

# The valley_ API's runs, natively first: each saw only its own data
# pointer, counted every objective call the host saw, and says converged
# exactly where it ended near the minimum (Newton with the fixed-step
# differences, whose second differences rounding swamps, does not).
native_output(api_native ${NATIVE_API_BITS})
string(REPLACE "\n" ";" api_lines "${api_native}")
list(LENGTH api_lines api_runs)
set(api_converged 0)
foreach(line IN LISTS api_lines)
  if(NOT line MATCHES " status=([a-z_]+) .* evaluations=([0-9]+) .* calls=([0-9]+) .* data=([a-z]+) near=([01])$")
    message(SEND_ERROR "unreadable line of the native API runs:\n  ${line}")
    set(failed TRUE)
    continue()
  endif()
  set(status ${CMAKE_MATCH_1})
  set(evaluations ${CMAKE_MATCH_2})
  set(calls ${CMAKE_MATCH_3})
  set(data_ok ${CMAKE_MATCH_4})
  set(near ${CMAKE_MATCH_5})
  if(status STREQUAL "converged")
    math(EXPR api_converged "${api_converged} + 1")
    set(converged 1)
  else()
    set(converged 0)
  endif()
  if(NOT data_ok STREQUAL "ok" OR NOT calls EQUAL evaluations OR NOT converged EQUAL near)
    message(SEND_ERROR "a native API run went wrong:\n  ${line}")
    set(failed TRUE)
  endif()
endforeach()
message(STATUS "  native API runs: ${api_runs}, ${api_converged} converged")
compare_bits(api_bits "${api_native}")

if(ARCH STREQUAL "i686")
  run_windows(${WORK}/bits_x87.exe x87 status)
  string(REPLACE "\n" ";" x87_lines "${x87}")
  list(LENGTH x87_lines x87_count)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${ARCH}: bits_x87.exe failed (${status})")
    set(failed TRUE)
  elseif(NOT x87_count EQUAL runs)
    message(SEND_ERROR "${ARCH}: bits_x87.exe printed ${x87_count} runs, not ${runs}:\n${x87}")
    set(failed TRUE)
  else()
    set(differ 0)
    foreach(i RANGE 1 ${runs})
      math(EXPR i "${i} - 1")
      list(GET native_lines ${i} want)
      list(GET x87_lines ${i} got)
      string(REGEX MATCH "^[^ ]+ [^ ]+" want_run "${want}")
      string(REGEX MATCH "^[^ ]+ [^ ]+" got_run "${got}")
      if(NOT got_run STREQUAL want_run OR NOT got MATCHES " error=0 .* near=1$")
        message(SEND_ERROR "${ARCH}: with x87 arithmetic in the host, a run went wrong:\n"
                           "  native: ${want}\n  x87:    ${got}")
        set(failed TRUE)
      endif()
      if(NOT got STREQUAL want)
        math(EXPR differ "${differ} + 1")
      endif()
    endforeach()
    message(STATUS "  x87 host: ${runs} runs near their minima, ${differ} with other bits than native")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "${ARCH}: the Windows hosts did not see the expected library")
endif()
