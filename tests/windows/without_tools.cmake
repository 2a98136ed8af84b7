# Configures the source tree into a scratch tree as if no mingw-w64 cross
# tools were installed (each tool's cache entry naming a file that does not
# exist), then checks what the Windows label gives there: `ctest -L windows`
# fails, with one line per architecture that says which checks did not run
# and how to get them (reconfigure), and the default test preset's filter
# leaves those stand-ins out, so that the default suite still passes.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch dir> -DCC=<C compiler>
#         -DCXX=<C++ compiler> -P without_tools.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(missing "")
foreach(arch x86_64 i686)
  foreach(tool CXX CC OBJDUMP NM)
    list(APPEND missing -DVALLEY_MINGW_${tool}_${arch}=${WORK}/no-such-tool)
  endforeach()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DVALLEY_BUILD_EXAMPLES=OFF
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} ${missing}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}\n${err}")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK} -L windows --output-on-failure
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems "")
if(status EQUAL 0)
  list(APPEND problems "ctest -L windows passed")
endif()
foreach(arch x86_64 i686)
  string(CONCAT line "the ${arch} Windows DLL checks did not run: this tree was configured "
         "without the ${arch}-w64-mingw32 cross tools; (found now \\([^)]+\\):|apt-get "
         "install mingw-w64, then) reconfigure \\(cmake ${WORK}\\)\n")
  if(NOT out MATCHES "${line}")
    list(APPEND problems "no line for ${arch}")
  endif()
endforeach()
if(NOT out MATCHES "0% tests passed, 2 tests failed out of 2")
  list(APPEND problems "not the two stand-ins alone")
endif()

# The default test preset's exclusion, as CMakePresets.json has it.
file(READ ${SOURCE}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" testPresets)
math(EXPR last "${count} - 1")
set(exclude "")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" testPresets ${i} name)
  if(name STREQUAL "default")
    string(JSON exclude GET "${presets}" testPresets ${i} filter exclude name)
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK} -N -E "${exclude}" -L windows
                OUTPUT_VARIABLE listed ERROR_VARIABLE listed_err)
if(exclude STREQUAL "" OR NOT listed MATCHES "Total Tests: 0\n")
  list(APPEND problems "the default preset's filter (\"${exclude}\") keeps:\n${listed}")
endif()

if(problems)
  string(REPLACE ";" "\n" problems "${problems}")
  message(FATAL_ERROR "${problems}\n\nctest -L windows printed:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
