# Installs the build tree into a fresh staging prefix, so that nothing left
# from an earlier install can stand in for a file the install no longer puts.
# Usage: cmake -DBUILD=<build dir> -DPREFIX=<staging prefix> -P stage.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed")
endif()
