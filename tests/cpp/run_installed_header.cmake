# Builds a C++ program against the staged install alone, with the installed
# valley.hpp, as C++17, and runs it: the front end ships with the package.
# Usage: cmake -DPREFIX=<staging prefix> -DSOURCE=<program.cpp> -DWORK=<dir>
#              -DCXX=<compiler> -P run_installed_header.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${PREFIX}/include/valley.hpp)
  message(FATAL_ERROR "valley.hpp is not installed under ${PREFIX}/include")
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(GLOB libdirs LIST_DIRECTORIES true ${PREFIX}/lib*)
set(link_args "")
foreach(dir IN LISTS libdirs)
  list(APPEND link_args -L${dir} -Wl,-rpath,${dir})
endforeach()
execute_process(
  COMMAND ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror -I${PREFIX}/include ${SOURCE}
          -o ${WORK}/program ${link_args} -lvalley -pthread
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building against the installed headers failed")
endif()
execute_process(COMMAND ${WORK}/program RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program built against the install failed (${status})")
endif()
