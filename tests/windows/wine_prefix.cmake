# Creates the wine prefix the Windows host tests of one architecture share,
# or keeps the one an earlier run created with the same wine. Creating a
# prefix is what takes most of the time of these tests, so it is done once
# here rather than by every test that starts a program.
#
# A 32-bit prefix (WINEARCH=win32) for the i686 loader, a 64-bit one for the
# x86_64 loader. The prefix counts as made only once wineboot has finished:
# the marker holds the wine version it was made with, so an interrupted run
# or a new wine makes it again from scratch.
#
# Usage: cmake -DWINE=<loader> -DARCH=<x86_64|i686> -DPREFIX=<dir> -P
cmake_minimum_required(VERSION 3.25)
foreach(var WINE ARCH PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/wine_env.cmake)

execute_process(COMMAND ${WINE} --version RESULT_VARIABLE status
  OUTPUT_VARIABLE version ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR version STREQUAL "")
  message(FATAL_ERROR "${WINE} --version failed (${status})\n${err}")
endif()
set(marker ${PREFIX}/valley-prefix-made-by)
set(wanted "${version} ${ARCH}")
if(EXISTS ${marker})
  file(READ ${marker} made_by)
  if(made_by STREQUAL wanted)
    message(STATUS "${ARCH}: reusing the wine prefix ${PREFIX} (${wanted})")
    return()
  endif()
endif()

file(REMOVE_RECURSE ${PREFIX})
string(TIMESTAMP start "%s")
# Through pipes, which the wineserver inherits: the call returns once the
# server has exited too, that is once it has written the prefix's registry.
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 500)
string(TIMESTAMP end "%s")
math(EXPR seconds "${end} - ${start}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${ARCH}: wineboot --init in ${PREFIX} failed (${status})\n${out}\n${err}")
endif()
file(WRITE ${marker} "${wanted}")
message(STATUS "${ARCH}: made the wine prefix ${PREFIX} in ${seconds} s (${wanted})")
