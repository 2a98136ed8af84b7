# The checks of valley.dll as Windows hosts see it, one script for every
# step (STEP), with the helpers they share. The tests of tests/windows run it
# once per step and architecture (x86_64 or i686):
#
# STEP=dll cross-builds valley.dll through its preset and reads it back:
#  1. the export table holds exactly the listed names (tests/abi/names.cmake):
#     the legacy functions and data objects each spelled with one leading
#     underscore (no undecorated or doubly decorated twin), the functions of
#     valley_api.h under their C names, with no underscored twin;
#  2. every function export points into a code section and every data export
#     into a writable data section (a real data export, not a thunk);
#  3. the DLL imports only from system DLLs, and on i686 from the one libgcc
#     DLL that the build leaves beside it (see src/CMakeLists.txt: the
#     unwinder that exceptions need to cross between host and DLL), which in
#     turn imports only from system DLLs; never from a libstdc++ DLL;
#  4. the import library defines, in the architecture's C decoration, a call
#     thunk and an import pointer for each function and only the import
#     pointer for each data object;
#  5. a C program built from the headers and linked through the import
#     library imports exactly those names from valley.dll.
#  It also builds the programs the wine steps run, each beside the DLLs it
#  needs:
#  - in WORK, with valley.dll and what the DLL imports and nothing else:
#    host.exe (host.c, loads the DLL at run time), linked.exe, bits.exe and
#    api_bits.exe (bits.c and api_bits.c, results of the legacy methods and
#    of valley_minimize as bit patterns, compared with the native build's);
#    on i686 these are built with SSE2 arithmetic like the DLL, and a second
#    bits_x87.exe with the compiler's default x87 arithmetic;
#  - in WORK/cxx: throwing_host.exe, a C++ host built with g++'s defaults,
#    with the libstdc++ and libgcc DLLs it imports copied from the compiler.
#
# STEP=prefix creates the wine prefix the wine steps of one architecture
#  share, or keeps the one an earlier run created with the same wine.
#  Creating a prefix is what takes most of the time of these tests, so it is
#  done once here rather than by every step that starts a program. A 32-bit
#  prefix (WINEARCH=win32) for the i686 loader, a 64-bit one for the x86_64
#  loader. The prefix counts as made only once wineboot has finished: the
#  marker holds the wine version it was made with, so an interrupted run or
#  a new wine makes it again from scratch.
#
# STEP=hosts runs the C hosts under wine, beside the DLL the dll step built:
#  - host.exe loads valley.dll at run time, linked.exe through the import
#    library; each prints one line, compared with the expected one;
#  - bits.exe prints the results of every method on two objectives as bit
#    patterns; they must be exactly those of the same program built natively
#    against this build's Linux library (NATIVE_BITS), every run near its
#    minimum;
#  - api_bits.exe does the same through valley_minimize, for every method and
#    solve, with the defaults and with the scaled differences; its output
#    must be exactly that of the native build of the same program
#    (NATIVE_API_BITS), whose runs are checked first;
#  - on i686, bits_x87.exe, the same program with x87 arithmetic in the host:
#    its objectives round differently, so only the runs themselves are
#    compared (the same method and objective on every line, each run ending
#    near the minimum without the iteration limit); how many lines differ
#    from the native bits goes to the log.
#
# STEP=exceptions runs the C++ host (throwing_host.cpp) under wine, in the
#  directory the dll step left it with valley.dll and the runtime DLLs. The
#  host checks each method itself and prints a line per method and a
#  summary; a host that the exception terminates exits with status 3 (and its
#  output shows how far it got).
#
# Usage: cmake -DSTEP=dll -DARCH=<x86_64|i686> -DPRESET=<configure preset>
#              -DSOURCE=<tree> -DWORK=<dir> -DCC=<cross gcc> -DCXX=<cross g++>
#              -DOBJDUMP=<cross objdump> -DNM=<cross nm> -P windows_checks.cmake
#        cmake -DSTEP=prefix -DWINE=<loader> -DARCH=<arch> -DPREFIX=<dir> -P ...
#        cmake -DSTEP=hosts -DWINE=<loader> -DARCH=<arch> -DPREFIX=<dir> -DWORK=<dir>
#              -DNATIVE_BITS=<native program> -DNATIVE_API_BITS=<native program> -P ...
#        cmake -DSTEP=exceptions -DWINE=<loader> -DARCH=<arch> -DPREFIX=<dir>
#              -DWORK=<dir> -P ...
cmake_minimum_required(VERSION 3.25)
set(HERE ${CMAKE_CURRENT_LIST_DIR})

# ---- Helpers ----------------------------------------------------------------

# Ends the script unless every variable named is set.
function(require)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} is not set")
    endif()
  endforeach()
endfunction()
require(STEP ARCH)

# An error that lets the step go on to report the others; the step fails at
# its end. The arguments are the message's parts, joined.
set(failed FALSE)
macro(fail)
  string(CONCAT fail_text ${ARGN})
  message(SEND_ERROR "${ARCH}: ${fail_text}")
  set(failed TRUE)
endmacro()

# Runs a command and sets <var> to what it printed on its standard output;
# ends the script if it fails, with all it printed. run() when the output
# is not needed.
function(read_output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${ARCH}: failed (${status}): ${command}\n${out}${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
function(run)
  read_output(ignored ${ARGN})
endfunction()

# The DLLs a Windows installation has of its own.
set(system_dll "^(kernel32|msvcrt|ucrtbase|api-ms-win-.*)\\.dll$")

# The DLL names in a module's import table.
function(imports_of var file)
  read_output(text ${OBJDUMP} -p ${file})
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND names ${name})
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# The exported names: <functions>, <data> and <api>, their counts nf, nd and
# na, n legacy names and all names; expected_exports as the DLL spells them.
include(${HERE}/../abi/names.cmake)
valley_read_names(functions data api)
list(LENGTH functions nf)
list(LENGTH data nd)
list(LENGTH api na)
math(EXPR n "${nf} + ${nd}")
math(EXPR all "${n} + ${na}")
set(expected_exports ${api})
foreach(name IN LISTS functions data)
  list(APPEND expected_exports _${name})
endforeach()

# The environment every wine run shares, for the architecture ARCH with the
# prefix PREFIX. The prefix lives in the build tree, so the tests touch
# nothing of the user's. No display, no debug channels, and neither the .NET
# nor the HTML engine, which wine would otherwise offer to download into a
# new prefix.
macro(wine_environment)
  require(WINE ARCH PREFIX)
  set(ENV{WINEPREFIX} ${PREFIX})
  if(ARCH STREQUAL "i686")
    set(ENV{WINEARCH} win32)
  else()
    set(ENV{WINEARCH} win64)
  endif()
  set(ENV{WINEDEBUG} -all)
  set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
  set(ENV{DISPLAY} "")
endmacro()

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

# Sets <var> to what the native program printed.
function(native_output var program)
  execute_process(COMMAND ${program} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(STRIP "${out}" out)
  if(NOT status EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "${program} failed (${status})\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# Runs WORK/<name>.exe under wine and compares its output with <native>,
# line by line; sets failed in the caller where they differ.
function(compare_bits name native)
  string(REPLACE "\n" ";" native_lines "${native}")
  list(LENGTH native_lines runs)
  run_windows(${WORK}/${name}.exe bits status)
  string(REPLACE "\n" ";" bits_lines "${bits}")
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${ARCH}: ${name}.exe failed (${status})")
    set(failed TRUE PARENT_SCOPE)
  elseif(NOT bits STREQUAL native)
    set(report "")
    list(LENGTH bits_lines got_count)
    if(NOT got_count EQUAL runs)
      string(APPEND report "\n  ${got_count} lines, not ${runs}")
    endif()
    foreach(i RANGE 1 ${runs})
      math(EXPR i "${i} - 1")
      list(GET native_lines ${i} want)
      set(got "(missing)")
      if(i LESS got_count)
        list(GET bits_lines ${i} got)
      endif()
      if(NOT got STREQUAL want)
        string(APPEND report "\n  native: ${want}\n  ${ARCH}:  ${got}")
      endif()
    endforeach()
    message(SEND_ERROR "${ARCH}: ${name}.exe results differ from the native build's:${report}")
    set(failed TRUE PARENT_SCOPE)
  else()
    message(STATUS "  ${name}: ${runs} runs, the same bits as the native build")
  endif()
endfunction()

# ---- The steps --------------------------------------------------------------

if(STEP STREQUAL "dll")
  require(PRESET SOURCE WORK CC CXX OBJDUMP NM)
  # ---- Cross build, through the documented preset --------------------------
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(build ${WORK}/build)
  run(${CMAKE_COMMAND} --preset ${PRESET} -S ${SOURCE} -B ${build} WORKING_DIRECTORY ${SOURCE})
  run(${CMAKE_COMMAND} --build ${build} --target valley -j 2)
  set(dll ${build}/src/valley.dll)
  set(implib ${build}/src/libvalley.dll.a)
  foreach(file ${dll} ${implib})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${ARCH}: the build left no ${file}")
    endif()
  endforeach()

  # ---- 1. Export names ------------------------------------------------------
  read_output(private ${OBJDUMP} -p ${dll})
  read_output(headers ${OBJDUMP} -h ${dll})
  string(REPLACE "\n" ";" private_lines "${private}")

  set(section "")
  set(image_base "")
  set(rvas "")            # export address table, by index
  set(exports "")         # exported names
  set(export_index "")    # export address table index of each name, same order
  foreach(line IN LISTS private_lines)
    if(line MATCHES "^ImageBase[ \t]+([0-9a-fA-F]+)")
      set(image_base ${CMAKE_MATCH_1})
    elseif(line MATCHES "^Export Address Table -- Ordinal Base")
      set(section eat)
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(section names)
    elseif(line MATCHES "^[ \t]*$")
      set(section "")
    elseif(section STREQUAL "eat")
      if(line MATCHES "^[ \t]*\\[ *([0-9]+)\\] \\+base\\[ *[0-9]+\\] +([0-9a-fA-F]+) Export RVA")
        list(APPEND rvas ${CMAKE_MATCH_2})
      else()
        fail("unexpected export address entry: ${line}")
      endif()
    elseif(section STREQUAL "names")
      if(line MATCHES "^[ \t]*\\[ *([0-9]+)\\] ([^ \t]+)$")
        list(APPEND export_index ${CMAKE_MATCH_1})
        list(APPEND exports ${CMAKE_MATCH_2})
      else()
        fail("unreadable export name entry: ${line}")
      endif()
    endif()
  endforeach()
  if(exports STREQUAL "")
    message(FATAL_ERROR "${ARCH}: no export names found in\n${private}")
  endif()
  valley_compare_names("${ARCH}: export names of valley.dll" "${expected_exports}" "${exports}")
  list(LENGTH rvas rva_count)
  list(LENGTH exports export_count)
  if(NOT rva_count EQUAL export_count)
    fail("${rva_count} export addresses for ${export_count} names")
  endif()

  # ---- 2. Where each export points -----------------------------------------
  # Sections as "<name> <start RVA> <end RVA> <flags>".
  string(REPLACE "\n" ";" header_lines "${headers}")
  set(section_names "")
  set(pending "")
  foreach(line IN LISTS header_lines)
    if(line MATCHES "^ +[0-9]+ ([^ ]+) +([0-9a-fA-F]+) +([0-9a-fA-F]+) ")
      set(pending ${CMAKE_MATCH_1})
      math(EXPR start "0x${CMAKE_MATCH_3} - 0x${image_base}")
      math(EXPR end "${start} + 0x${CMAKE_MATCH_2}")
      set(start_${pending} ${start})
      set(end_${pending} ${end})
      list(APPEND section_names ${pending})
    elseif(pending AND line MATCHES "^ +([A-Z, _]+)$")
      set(flags_${pending} "${CMAKE_MATCH_1}")
      set(pending "")
    endif()
  endforeach()
  if(section_names STREQUAL "" OR image_base STREQUAL "")
    message(FATAL_ERROR "${ARCH}: no sections or image base in the headers of ${dll}")
  endif()

  set(index 0)
  foreach(name IN LISTS exports)
    list(GET export_index ${index} slot)
    math(EXPR index "${index} + 1")
    if(slot GREATER_EQUAL rva_count)
      fail("${name}: export slot ${slot} outside the address table")
      continue()
    endif()
    list(GET rvas ${slot} rva)
    math(EXPR rva "0x${rva}")
    set(home "")
    foreach(s IN LISTS section_names)
      if(rva GREATER_EQUAL start_${s} AND rva LESS end_${s})
        set(home ${s})
        break()
      endif()
    endforeach()
    if(home STREQUAL "")
      fail("${name} points outside every section")
      continue()
    endif()
    string(REGEX REPLACE "^_" "" plain ${name})
    if(name IN_LIST api OR plain IN_LIST functions)
      if(NOT flags_${home} MATCHES "CODE")
        fail("function ${name} points into ${home} (${flags_${home}}), not code")
      endif()
    elseif(plain IN_LIST data)
      if(flags_${home} MATCHES "CODE" OR flags_${home} MATCHES "READONLY")
        fail("data ${name} points into ${home} (${flags_${home}}), not writable data")
      endif()
    endif()
  endforeach()

  # ---- 3. Imports of the DLL itself ----------------------------------------
  imports_of(imported_dlls ${dll})
  set(runtime_dlls "")
  foreach(imported IN LISTS imported_dlls)
    string(TOLOWER "${imported}" lower)
    if(lower MATCHES "${system_dll}")
      continue()
    elseif(ARCH STREQUAL "i686" AND lower MATCHES "^libgcc_s_(dw2|sjlj)-1\\.dll$")
      list(APPEND runtime_dlls ${imported})
    else()
      fail("valley.dll imports from ${imported}, which a host need not have")
    endif()
  endforeach()
  list(LENGTH runtime_dlls runtime_count)
  if(ARCH STREQUAL "i686" AND NOT runtime_count EQUAL 1)
    fail("valley.dll imports ${runtime_count} libgcc DLLs (${runtime_dlls}), not one: "
         "exceptions could not cross between a C++ host and the DLL")
  endif()
  # Shipped beside the DLL, and needing nothing further itself.
  foreach(runtime IN LISTS runtime_dlls)
    if(NOT EXISTS ${build}/src/${runtime})
      fail("the build left no ${runtime} beside valley.dll")
      continue()
    endif()
    imports_of(runtime_imports ${build}/src/${runtime})
    foreach(imported IN LISTS runtime_imports)
      string(TOLOWER "${imported}" lower)
      if(NOT lower MATCHES "${system_dll}")
        fail("${runtime} imports from ${imported}, which a host need not have")
      endif()
    endforeach()
  endforeach()

  # ---- 4. Import library ----------------------------------------------------
  # C symbols carry a leading underscore on i686 and none on x86_64.
  if(ARCH STREQUAL "i686")
    set(c "_")
else()
    set(c "")
  endif()
  read_output(implib_table ${NM} ${implib})
  string(REPLACE "\n" ";" implib_lines "${implib_table}")
  set(found_symbols "")
  foreach(line IN LISTS implib_lines)
    if(line MATCHES "^[0-9a-fA-F]+ ([TI]) (.+)$")
      set(type ${CMAKE_MATCH_1})
      set(symbol ${CMAKE_MATCH_2})
      # The import descriptor of the DLL itself.
      if(symbol MATCHES "^${c}_head_" OR symbol MATCHES "_iname$")
        continue()
      endif()
      list(APPEND found_symbols "${type} ${symbol}")
    endif()
  endforeach()
  set(expected_symbols "")
  foreach(name IN LISTS functions api)
    list(APPEND expected_symbols "T ${c}${name}" "I __imp_${c}${name}")
  endforeach()
  foreach(name IN LISTS data)
    # __nm_ names the import for the linker's automatic data import.
    list(APPEND expected_symbols "I __imp_${c}${name}" "I __nm_${c}${name}")
  endforeach()
  valley_compare_names("${ARCH}: symbols of the import library" "${expected_symbols}" "${found_symbols}")

  # ---- 5. A program linked through the import library ----------------------
  # The names, once, for both programs.
  set(names_h "/* Generated from the exported-name lists. */\n")
  foreach(name IN LISTS functions)
    string(APPEND names_h "VALLEY_FUNCTION(${name})\n")
  endforeach()
  foreach(name IN LISTS data)
    string(APPEND names_h "VALLEY_DATA(${name})\n")
  endforeach()
  foreach(name IN LISTS api)
    string(APPEND names_h "VALLEY_API_FUNCTION(${name})\n")
  endforeach()
  file(WRITE ${WORK}/valley_names.h "${names_h}")

  set(cflags -std=c99 -Wall -Wextra -Wpedantic -Werror -O1 -ffp-contract=off
    -I${SOURCE}/include -I${WORK})
  # The hosts do their arithmetic as the DLL does: on i686 in SSE2 registers
  # (the flags of the i686 toolchain file), so that their results can be
  # compared bit for bit with the native and 64-bit builds.
  if(ARCH STREQUAL "i686")
    set(sse -msse2 -mfpmath=sse -mstackrealign)
else()
    set(sse "")
  endif()
  run(${CC} ${cflags} ${sse} -o ${WORK}/linked.exe ${HERE}/linked.c ${implib})
  read_output(linked_private ${OBJDUMP} -p ${WORK}/linked.exe)
  string(REPLACE "\n" ";" linked_lines "${linked_private}")
  set(in_valley FALSE)
  set(linked_imports "")
  foreach(line IN LISTS linked_lines)
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" lower)
      if(lower STREQUAL "valley.dll")
        set(in_valley TRUE)
      else()
        set(in_valley FALSE)
      endif()
    elseif(line MATCHES "^[ \t]*$")
      set(in_valley FALSE)
    elseif(in_valley AND line MATCHES "^[ \t]*[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([^ \t]+)$")
      list(APPEND linked_imports ${CMAKE_MATCH_1})
    endif()
  endforeach()
  valley_compare_names("${ARCH}: names linked.exe imports from valley.dll" "${expected_exports}" "${linked_imports}")

  # ---- The programs for the wine tests -------------------------------------
  run(${CC} ${cflags} ${sse} -o ${WORK}/host.exe ${HERE}/host.c)
  run(${CC} ${cflags} ${sse} -o ${WORK}/bits.exe ${HERE}/bits.c ${implib})
  run(${CC} ${cflags} ${sse} -o ${WORK}/api_bits.exe ${HERE}/api_bits.c ${implib})
  if(ARCH STREQUAL "i686")
    # The compiler's default for 32-bit code, spelled out: doubles on the x87
    # stack, with its own rounding of intermediate results.
    run(${CC} ${cflags} -mfpmath=387 -o ${WORK}/bits_x87.exe ${HERE}/bits.c ${implib})
  endif()
  set(shipped ${dll})
  foreach(runtime IN LISTS runtime_dlls)
    list(APPEND shipped ${build}/src/${runtime})
  endforeach()
  file(COPY ${shipped} DESTINATION ${WORK})

  # The C++ host with the compiler's runtime DLLs it imports, found where the
  # compiler keeps them, and what those import in turn.
  set(cxx ${WORK}/cxx)
  file(MAKE_DIRECTORY ${cxx})
  run(${CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror -O1 -I${SOURCE}/include
      -o ${cxx}/throwing_host.exe ${HERE}/throwing_host.cpp ${implib})
  file(COPY ${shipped} DESTINATION ${cxx})
  set(pending ${cxx}/throwing_host.exe)
  set(copied "")
  while(pending)
    list(POP_FRONT pending module)
    imports_of(module_imports ${module})
    foreach(imported IN LISTS module_imports)
      string(TOLOWER "${imported}" lower)
      if(lower MATCHES "${system_dll}" OR lower STREQUAL "valley.dll" OR lower IN_LIST copied)
        continue()
      endif()
      list(APPEND copied ${lower})
      if(EXISTS ${cxx}/${imported})
        continue()
      endif()
      execute_process(COMMAND ${CXX} -print-file-name=${imported}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
        message(FATAL_ERROR "${ARCH}: ${CXX} has no ${imported}, which ${module} imports")
      endif()
      file(COPY ${found} DESTINATION ${cxx})
      list(APPEND pending ${cxx}/${imported})
    endforeach()
  endwhile()

  if(failed)
    message(FATAL_ERROR "${ARCH}: valley.dll does not present the expected interface")
  endif()
  list(LENGTH exports count)
  message(STATUS "${ARCH}: valley.dll exports exactly the ${count} expected names "
                 "(${na} of them undecorated)")

elseif(STEP STREQUAL "prefix")
  wine_environment()
  execute_process(COMMAND ${WINE} --version RESULT_VARIABLE status
    OUTPUT_VARIABLE version ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "${WINE} --version failed (${status})\n${err}")
  endif()
  set(marker ${PREFIX}/valley-prefix-made-by)
  set(wanted "${version} ${ARCH}")
  if(EXISTS ${marker})
    file(READ ${marker} made_by)
    if(made_by STREQUAL wanted)
      message(STATUS "${ARCH}: reusing the wine prefix ${PREFIX} (${wanted})")
      return()
    endif()
  endif()

  file(REMOVE_RECURSE ${PREFIX})
  string(TIMESTAMP start "%s")
  # Through pipes, which the wineserver inherits: the call returns once the
  # server has exited too, that is once it has written the prefix's registry.
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 500)
  string(TIMESTAMP end "%s")
  math(EXPR seconds "${end} - ${start}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARCH}: wineboot --init in ${PREFIX} failed (${status})\n${out}\n${err}")
  endif()
  file(WRITE ${marker} "${wanted}")
  message(STATUS "${ARCH}: made the wine prefix ${PREFIX} in ${seconds} s (${wanted})")

elseif(STEP STREQUAL "hosts")
  require(WORK NATIVE_BITS NATIVE_API_BITS)
  wine_environment()
  set(expect_host
    "resolved ${n}/${n} undecorated 0 doubled 0 | initial ok | rosen x=(1.0000,-0.5000) small=1 error=0 iterations=counted | maxiteration 7->7 set 3->3 | limited iteration=4 error=1 callbacks=5 | api resolved ${na}/${na} underscored 0 | version ok defaults ok | fletcher converged x=(1.0000,-0.5000) data=ok | requested stop 1 stopped iterations=0 | fpenv kept | unloaded")
  set(expect_linked "linked ${all} maxiteration 5->5 grad=Grad 1 rosen 2.0000 api converged 2.0000")

  foreach(program host linked)
    run_windows(${WORK}/${program}.exe out status)
    message(STATUS "  ${out}")
    if(NOT status EQUAL 0)
      fail("${program}.exe under ${WINE} failed (${status})")
    elseif(NOT out STREQUAL expect_${program})
      fail("${program}.exe printed\n  ${out}\nexpected\n  ${expect_${program}}")
    endif()
  endforeach()

  # ---- Results bit for bit --------------------------------------------------
  native_output(native ${NATIVE_BITS})
  string(REPLACE "\n" ";" native_lines "${native}")
  list(LENGTH native_lines runs)
  foreach(line IN LISTS native_lines)
    if(NOT line MATCHES " near=1$")
      message(SEND_ERROR "the native build misses a minimum:\n  ${line}")
      set(failed TRUE)
    endif()
  endforeach()
  compare_bits(bits "${native}")

  # The valley_ API's runs, natively first: each saw only its own data
  # pointer, counted every objective call the host saw, and says converged
  # exactly where it ended near the minimum (Newton with the fixed-step
  # differences, whose second differences rounding swamps, does not).
  native_output(api_native ${NATIVE_API_BITS})
  string(REPLACE "\n" ";" api_lines "${api_native}")
  list(LENGTH api_lines api_runs)
  set(api_converged 0)
  foreach(line IN LISTS api_lines)
    if(NOT line MATCHES " status=([a-z_]+) .* evaluations=([0-9]+) .* calls=([0-9]+) .* data=([a-z]+) near=([01])$")
      message(SEND_ERROR "unreadable line of the native API runs:\n  ${line}")
      set(failed TRUE)
      continue()
    endif()
    set(status ${CMAKE_MATCH_1})
    set(evaluations ${CMAKE_MATCH_2})
    set(calls ${CMAKE_MATCH_3})
    set(data_ok ${CMAKE_MATCH_4})
    set(near ${CMAKE_MATCH_5})
    if(status STREQUAL "converged")
      math(EXPR api_converged "${api_converged} + 1")
      set(converged 1)
    else()
      set(converged 0)
    endif()
    if(NOT data_ok STREQUAL "ok" OR NOT calls EQUAL evaluations OR NOT converged EQUAL near)
      message(SEND_ERROR "a native API run went wrong:\n  ${line}")
      set(failed TRUE)
    endif()
  endforeach()
  message(STATUS "  native API runs: ${api_runs}, ${api_converged} converged")
  compare_bits(api_bits "${api_native}")

  if(ARCH STREQUAL "i686")
    run_windows(${WORK}/bits_x87.exe x87 status)
    string(REPLACE "\n" ";" x87_lines "${x87}")
    list(LENGTH x87_lines x87_count)
    if(NOT status EQUAL 0)
      fail("bits_x87.exe failed (${status})")
    elseif(NOT x87_count EQUAL runs)
      fail("bits_x87.exe printed ${x87_count} runs, not ${runs}:\n${x87}")
    else()
      set(differ 0)
      foreach(i RANGE 1 ${runs})
        math(EXPR i "${i} - 1")
        list(GET native_lines ${i} want)
        list(GET x87_lines ${i} got)
        string(REGEX MATCH "^[^ ]+ [^ ]+" want_run "${want}")
        string(REGEX MATCH "^[^ ]+ [^ ]+" got_run "${got}")
        if(NOT got_run STREQUAL want_run OR NOT got MATCHES " error=0 .* near=1$")
          message(SEND_ERROR "${ARCH}: with x87 arithmetic in the host, a run went wrong:\n"
                             "  native: ${want}\n  x87:    ${got}")
          set(failed TRUE)
        endif()
        if(NOT got STREQUAL want)
          math(EXPR differ "${differ} + 1")
        endif()
      endforeach()
      message(STATUS "  x87 host: ${runs} runs near their minima, ${differ} with other bits than native")
    endif()
  endif()

  if(failed)
    message(FATAL_ERROR "${ARCH}: the Windows hosts did not see the expected library")
  endif()

elseif(STEP STREQUAL "exceptions")
  require(WORK)
  wine_environment()
  run_windows(${WORK}/cxx/throwing_host.exe out status)
  message(STATUS "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  list(POP_BACK lines summary)
  list(LENGTH lines methods)
  set(passed "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]+: objective ObjectiveGaveUp\\(3\\) objective ObjectiveGaveUp\\(7\\) \\| n=-1 bad_array_new_length \\| reruns identical$")
      list(APPEND passed "${line}")
    endif()
  endforeach()
  list(LENGTH passed passed)
  if(NOT status EQUAL 0 OR methods EQUAL 0 OR NOT passed EQUAL methods
     OR NOT summary STREQUAL "exceptions ${methods}/${methods}")
    message(FATAL_ERROR "${ARCH}: exceptions did not come back to the C++ host as thrown "
                        "(exit ${status}, ${passed} of ${methods} methods)")
  endif()

else()
  message(FATAL_ERROR "STEP is '${STEP}': dll, prefix, hosts or exceptions")
endif()
