# Runs the two cross-built 64-bit hosts under wine, beside the DLL the
# windows_dll_x86_64 check built, and compares the line each prints: host.exe
# loads valley.dll at run time, linked.exe through the import library.
#
# Wine keeps its prefix in the work directory, so the test touches nothing
# of the user's; the first run creates it, which takes most of the time.
#
# Usage: cmake -DWINE=<wine64 or wine> -DWORK=<dir> -DFUNCTIONS=<file> -DDATA=<file> -P
cmake_minimum_required(VERSION 3.25)
foreach(var WINE WORK FUNCTIONS DATA)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(STRINGS ${FUNCTIONS} functions)
file(STRINGS ${DATA} data)
list(LENGTH functions nf)
list(LENGTH data nd)
math(EXPR n "${nf} + ${nd}")

set(ENV{WINEPREFIX} ${WORK}/wineprefix)
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")

set(expect_host
  "resolved ${n}/${n} undecorated 0 doubled 0 | initial ok | rosen x=(1.0000,-0.5000) small=1 error=0 iterations=counted | maxiteration 7->7 set 3->3 | limited iteration=4 error=1 callbacks=5 | fpenv kept | unloaded")
set(expect_linked "linked ${n} maxiteration 5->5 grad=Grad 1 rosen 2.0000")

set(failed FALSE)
foreach(program host linked)
  string(TIMESTAMP start "%s")
  execute_process(COMMAND ${WINE} ${WORK}/${program}.exe WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  string(TIMESTAMP end "%s")
  math(EXPR seconds "${end} - ${start}")
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  message(STATUS "${program}.exe (${seconds} s): ${out}")
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${program}.exe under ${WINE} failed (${status})\n${err}")
    set(failed TRUE)
  elseif(NOT out STREQUAL expect_${program})
    message(SEND_ERROR "${program}.exe printed\n  ${out}\nexpected\n  ${expect_${program}}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the Windows hosts did not see the expected library")
endif()
