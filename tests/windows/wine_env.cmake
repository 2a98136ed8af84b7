# The environment every wine run of the Windows tests shares, for the
# architecture ARCH with the prefix PREFIX (included by the scripts beside
# this file), and run_windows(), which runs one program under WINE.
#
# The prefix lives in the build tree, so the tests touch nothing of the
# user's. No display, no debug channels, and neither the .NET nor the HTML
# engine, which wine would otherwise offer to download into a new prefix.
set(ENV{WINEPREFIX} ${PREFIX})
if(ARCH STREQUAL "i686")
  set(ENV{WINEARCH} win32)
else()
  set(ENV{WINEARCH} win64)
endif()
set(ENV{WINEDEBUG} -all)
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{DISPLAY} "")

# Runs <exe> under wine in its own directory and sets <out_var> to what it
# printed (carriage returns removed, outer blanks stripped) and
# <status_var> to its exit status; the time it took goes to the log.
function(run_windows exe out_var status_var)
  get_filename_component(dir ${exe} DIRECTORY)
  get_filename_component(name ${exe} NAME)
  string(TIMESTAMP start "%s")
  # Into files rather than pipes: the wineserver that the first program
  # starts inherits them and stays a few seconds after the program has
  # ended, which a pipe's reader would wait for.
  execute_process(COMMAND ${WINE} ${exe} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE status OUTPUT_FILE ${exe}.stdout ERROR_FILE ${exe}.stderr TIMEOUT 240)
  string(TIMESTAMP end "%s")
  file(READ ${exe}.stdout out)
  file(READ ${exe}.stderr err)
  math(EXPR seconds "${end} - ${start}")
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  message(STATUS "${ARCH} ${name} (${seconds} s), exit ${status}")
  if(NOT status EQUAL 0 AND NOT err STREQUAL "")
    message(STATUS "${name} wrote to stderr:\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${status_var} "${status}" PARENT_SCOPE)
endfunction()
