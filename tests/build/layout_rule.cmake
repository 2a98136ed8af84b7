# The include rule of src/ (docs/architecture.md), read from the sources:
# every quoted include names its folder, and
#   api/      may include api/, methods/, numerics/, valley_api.h and
#             valley.h (for the provider types the two headers share);
#   legacy/   may include legacy/, methods/, numerics/ and valley.h;
#   methods/  may include methods/ and numerics/;
#   numerics/ may include numerics/;
#   platform/ includes nothing of the library.
# So the methods and the arithmetic they share never reach the process-wide
# run state of valley.h, and neither interface depends on the other.
# Usage: cmake -DSOURCE=<the src directory> -P layout_rule.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE)
  message(FATAL_ERROR "SOURCE is not set")
endif()

set(allowed_api "^(api|methods|numerics)/|^valley_api\\.h$|^valley\\.h$")
set(allowed_legacy "^(legacy|methods|numerics)/|^valley\\.h$")
set(allowed_methods "^(methods|numerics)/")
set(allowed_numerics "^numerics/")
set(allowed_platform "^$")

get_filename_component(SOURCE ${SOURCE} ABSOLUTE)
file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/*.h ${SOURCE}/*.cpp)
if(NOT files)
  message(FATAL_ERROR "no sources below ${SOURCE}")
endif()
set(broken "")
set(checked 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT DEFINED allowed_${folder})
    list(APPEND broken "${file}: a folder the rule does not know")
    continue()
  endif()
  file(STRINGS ${SOURCE}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    math(EXPR checked "${checked} + 1")
    if(NOT included MATCHES "${allowed_${folder}}")
      list(APPEND broken "${file} includes \"${included}\"")
    endif()
  endforeach()
endforeach()
if(broken)
  list(JOIN broken "\n  " broken)
  message(FATAL_ERROR "includes against the layout rule:\n  ${broken}")
endif()
list(LENGTH files count)
message(STATUS "${count} sources, ${checked} includes, all within the layout rule")
