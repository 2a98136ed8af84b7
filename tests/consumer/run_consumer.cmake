# Builds and runs the consumer project against an installed valley.
#   MODE=cmake:     configure it with find_package through CMAKE_PREFIX_PATH
#   MODE=pkgconfig: compile it with the flags pkg-config gives for valley.pc
# Both check that the installed package says version EXPECTED.
# Usage: cmake -DMODE=<mode> -DPREFIX=<install prefix> -DSOURCE=<this dir>
#              -DWORK=<scratch dir> -DCC=<C compiler> -DCXX=<C++ compiler>
#              -DEXPECTED=<version> -P run_consumer.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(MODE STREQUAL "cmake")
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DEXPECTED_VERSION=${EXPECTED}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${WORK})
  run(${WORK}/consumer)
  message(STATUS "${last_output}")
  run(${WORK}/consumer_cpp)
elseif(MODE STREQUAL "pkgconfig")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  # Only the staging prefix: a system-wide valley.pc must not satisfy it.
  set(ENV{PKG_CONFIG_LIBDIR} "")
  file(GLOB_RECURSE pc_files ${PREFIX}/*/valley.pc)
  if(NOT pc_files)
    message(FATAL_ERROR "no valley.pc under ${PREFIX}")
  endif()
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --modversion valley)
  string(STRIP "${last_output}" modversion)
  if(NOT modversion STREQUAL EXPECTED)
    message(FATAL_ERROR "valley.pc says version ${modversion}, expected ${EXPECTED}")
  endif()
  run(${PKG_CONFIG} --cflags valley)
  separate_arguments(cflags UNIX_COMMAND "${last_output}")
  run(${PKG_CONFIG} --libs valley)
  separate_arguments(libs UNIX_COMMAND "${last_output}")
  run(${PKG_CONFIG} --variable=libdir valley)
  string(STRIP "${last_output}" libdir)
  run(${CC} -std=c99 -Wall -Wextra -pedantic-errors -Werror ${cflags}
      ${SOURCE}/main.c -o ${WORK}/consumer ${libs})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK}/consumer)
else()
  message(FATAL_ERROR "MODE must be cmake or pkgconfig")
endif()
message(STATUS "${last_output}")
