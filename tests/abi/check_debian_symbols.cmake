# The Debian symbols file (debian/libvalley0.symbols) against the exported
# interface: its header names the library's SONAME and the package named
# after it, and it lists every exported name of the lists beside this file
# (names.cmake), each once, unversioned (@Base), with the version of its
# first release as a package, and nothing else. The package build compares
# the file with the built library as well (dpkg-gensymbols -c4); this check
# says which list a new or removed name is missing from without a package
# build.
#
# Usage: cmake -DSYMBOLS=<libvalley0.symbols> -DSONAME=<libvalley.so.N>
#              -DPACKAGE=<libvalleyN> -P check_debian_symbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SYMBOLS SONAME PACKAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/names.cmake)

valley_read_names(functions data api)
set(expected ${functions} ${data} ${api})

file(STRINGS ${SYMBOLS} lines)
list(POP_FRONT lines header)
set(failed FALSE)
if(NOT header MATCHES "^([^ ]+) ([^ ]+) #MINVER#$")
  message(FATAL_ERROR "the first line of ${SYMBOLS} is not \"<soname> <package> #MINVER#\": ${header}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME OR NOT CMAKE_MATCH_2 STREQUAL PACKAGE)
  message(SEND_ERROR "${SYMBOLS} is for ${CMAKE_MATCH_1} in ${CMAKE_MATCH_2}; "
                     "the library is ${SONAME}, its package ${PACKAGE}")
  set(failed TRUE)
endif()

set(listed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\* Build-Depends-Package: ")
    continue()
  endif()
  # " <name>@Base <version>", the version a Debian upstream version.
  if(NOT line MATCHES "^ ([A-Za-z_][A-Za-z0-9_]*)@Base [0-9][0-9A-Za-z.+~]*$")
    message(SEND_ERROR "not a symbol line of the form \" <name>@Base <version>\": \"${line}\"")
    set(failed TRUE)
    continue()
  endif()
  if(CMAKE_MATCH_1 IN_LIST listed)
    message(SEND_ERROR "${CMAKE_MATCH_1} is listed twice")
    set(failed TRUE)
  endif()
  list(APPEND listed ${CMAKE_MATCH_1})
endforeach()

valley_compare_names("the exported names and those of ${SYMBOLS}" "${expected}" "${listed}")
if(failed)
  message(FATAL_ERROR "${SYMBOLS} does not match the exported interface")
endif()
list(LENGTH listed count)
message(STATUS "${SYMBOLS}: the ${count} exported names")
