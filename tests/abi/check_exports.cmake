# Compares the dynamic symbol table of the shared library with the exported
# interface: exactly the listed functions (as text symbols) and data objects
# (as initialised or zero-initialised data), and nothing else of the
# library's own.
#
# Tolerated, because the linker and the C runtime define them in every
# shared object and no host looks them up: _init and _fini (the
# initialisation and termination entry points), _edata, _end and
# __bss_start (section boundary markers of the GNU linker).
#
# The expected names are those of the lists beside this file (names.cmake).
#
# Usage: cmake -DNM=<nm> -DLIBRARY=<libvalley.so> -P
cmake_minimum_required(VERSION 3.25)
foreach(var NM LIBRARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/names.cmake)

set(tolerated _init _fini _edata _end __bss_start)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

# The legacy interface's functions, and the valley_ functions of the
# library's own API; nothing else.
valley_read_names(expected_functions expected_data api_functions)
list(APPEND expected_functions ${api_functions})

set(found_functions "")
set(found_data "")
set(unexpected "")
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>[@version]"
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
    message(FATAL_ERROR "unreadable line: ${line}")
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(name IN_LIST tolerated)
    continue()
  endif()
  if(type STREQUAL "T")
    list(APPEND found_functions ${name})
  elseif(type STREQUAL "D" OR type STREQUAL "B")
    list(APPEND found_data ${name})
  else()
    list(APPEND unexpected "${name} (${type})")
  endif()
endforeach()

set(failed FALSE)
valley_compare_names("functions" "${expected_functions}" "${found_functions}")
valley_compare_names("data objects" "${expected_data}" "${found_data}")
if(unexpected)
  message(SEND_ERROR "symbols of another kind: ${unexpected}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "the dynamic symbol table does not match the interface")
endif()
list(LENGTH found_functions nf)
list(LENGTH found_data nd)
message(STATUS "exports match: ${nf} functions, ${nd} data objects")
