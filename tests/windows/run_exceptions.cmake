# Runs the C++ host (throwing_host.cpp) of one architecture under wine, in
# the directory the windows_dll_<arch> check left it with valley.dll and the
# runtime DLLs. The host checks each method itself and prints a line per
# method and a summary; a host that the exception terminates exits with
# status 3 (and its output shows how far it got).
#
# Usage: cmake -DWINE=<loader> -DARCH=<x86_64|i686> -DPREFIX=<dir> -DWORK=<dir> -P
cmake_minimum_required(VERSION 3.25)
foreach(var WINE ARCH PREFIX WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/wine_env.cmake)

run_windows(${WORK}/cxx/throwing_host.exe out status)
message(STATUS "${out}")
string(REPLACE "\n" ";" lines "${out}")
list(POP_BACK lines summary)
list(LENGTH lines methods)
set(passed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ ]+: objective ObjectiveGaveUp\\(3\\) objective ObjectiveGaveUp\\(7\\) \\| n=-1 bad_array_new_length \\| reruns identical$")
    list(APPEND passed "${line}")
  endif()
endforeach()
list(LENGTH passed passed)
if(NOT status EQUAL 0 OR methods EQUAL 0 OR NOT passed EQUAL methods
   OR NOT summary STREQUAL "exceptions ${methods}/${methods}")
  message(FATAL_ERROR "${ARCH}: exceptions did not come back to the C++ host as thrown "
                      "(exit ${status}, ${passed} of ${methods} methods)")
endif()
