# Runs the cross-built C hosts of one architecture under wine, beside the DLL
# the windows_dll_<arch> check built, in the prefix windows_wine_<arch> made:
#
#  - host.exe loads valley.dll at run time, linked.exe through the import
#    library; each prints one line, compared with the expected one.
#
# Usage: cmake -DWINE=<loader> -DARCH=<x86_64|i686> -DPREFIX=<dir> -DWORK=<dir>
#              -DFUNCTIONS=<file> -DDATA=<file> -P
cmake_minimum_required(VERSION 3.25)
foreach(var WINE ARCH PREFIX WORK FUNCTIONS DATA)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/wine_env.cmake)

file(STRINGS ${FUNCTIONS} functions)
file(STRINGS ${DATA} data)
list(LENGTH functions nf)
list(LENGTH data nd)
math(EXPR n "${nf} + ${nd}")

set(expect_host
  "resolved ${n}/${n} undecorated 0 doubled 0 | initial ok | rosen x=(1.0000,-0.5000) small=1 error=0 iterations=counted | maxiteration 7->7 set 3->3 | limited iteration=4 error=1 callbacks=5 | fpenv kept | unloaded")
set(expect_linked "linked ${n} maxiteration 5->5 grad=Grad 1 rosen 2.0000")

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

if(failed)
  message(FATAL_ERROR "${ARCH}: the Windows hosts did not see the expected library")
endif()
