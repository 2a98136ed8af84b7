# The exported names, as the lists beside this file give them, and the
# comparison of the names a binary shows with those expected. Included by
# the native export check (check_exports.cmake) and the Windows DLL checks
# (tests/windows/windows_checks.cmake), so that both read the same lists the
# same way.

# Sets <functions>, <data> and <api> in the caller to the legacy functions,
# the legacy data objects and the functions of valley_api.h; an empty list
# is an error.
function(valley_read_names functions data api)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  file(STRINGS ${dir}/exported_functions.txt f)
  file(STRINGS ${dir}/exported_data.txt d)
  file(STRINGS ${dir}/exported_api.txt a)
  if(NOT f OR NOT d OR NOT a)
    message(FATAL_ERROR "empty name list in ${dir}")
  endif()
  set(${functions} ${f} PARENT_SCOPE)
  set(${data} ${d} PARENT_SCOPE)
  set(${api} ${a} PARENT_SCOPE)
endfunction()

# Compares two lists of names as sets. Where they differ, reports either
# side's surplus as an error under <what> and sets `failed` in the caller.
function(valley_compare_names what expected found)
  list(SORT expected)
  list(SORT found)
  if(NOT expected STREQUAL found)
    set(missing ${expected})
    if(found)
      list(REMOVE_ITEM missing ${found})
    endif()
    set(extra ${found})
    if(expected)
      list(REMOVE_ITEM extra ${expected})
    endif()
    list(JOIN missing " " missing)
    list(JOIN extra " " extra)
    message(SEND_ERROR "${what} differ\n  missing: ${missing}\n  unexpected: ${extra}")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()
