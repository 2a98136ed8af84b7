# Configures the source tree as the demo preset does (library and examples,
# no test suite) into a fresh scratch tree, builds it, and fails if the
# compilers or the linker said anything: a newcomer's first build shows no
# warning, note or error.
# Usage: cmake -DSOURCE=<source dir> -DWORK=<scratch dir> -DCC=<C compiler>
#              -DCXX=<C++ compiler> -P quiet_build.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DVALLEY_WERROR=ON -DVALLEY_BUILD_TESTS=OFF -DVALLEY_BUILD_EXAMPLES=ON
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}\n${err}")
endif()
string(REGEX MATCHALL "[^\n]*(warning|note|error|In function|In file included)[^\n]*"
       said "${out}\n${err}")
if(said)
  string(REPLACE ";" "\n" said "${said}")
  message(FATAL_ERROR "the build printed compiler diagnostics:\n${said}\n\nfull output:\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
