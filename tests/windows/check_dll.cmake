# Cross-builds valley.dll for one Windows architecture and reads it back:
#
#  1. the export table holds exactly the listed names: the legacy functions
#     and data objects each spelled with one leading underscore (no
#     undecorated or doubly decorated twin), the functions of valley_api.h
#     (API) under their C names, with no underscored twin;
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
#
# It also builds the programs the wine tests run, each beside the DLLs it
# needs:
#
#  - in WORK, with valley.dll and what the DLL imports and nothing else:
#    host.exe (host.c, loads the DLL at run time), linked.exe, bits.exe and
#    api_bits.exe (bits.c and api_bits.c, results of the legacy methods and
#    of valley_minimize as bit patterns, compared with the native build's);
#    on i686 these are built with SSE2 arithmetic like the DLL, and a second
#    bits_x87.exe with the compiler's default x87 arithmetic;
#  - in WORK/cxx: throwing_host.exe, a C++ host built with g++'s defaults,
#    with the libstdc++ and libgcc DLLs it imports copied from the compiler.
#
# Usage: cmake -DARCH=<x86_64|i686> -DPRESET=<configure preset> -DSOURCE=<tree>
#              -DWORK=<dir> -DCC=<cross gcc> -DCXX=<cross g++>
#              -DOBJDUMP=<cross objdump> -DNM=<cross nm> -DFUNCTIONS=<file>
#              -DDATA=<file> -DAPI=<file> -DHERE=<dir> -P
cmake_minimum_required(VERSION 3.25)
foreach(var ARCH PRESET SOURCE WORK CC CXX OBJDUMP NM FUNCTIONS DATA API HERE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(failed FALSE)
macro(fail text)
  message(SEND_ERROR "${ARCH}: ${text}")
  set(failed TRUE)
endmacro()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${ARCH}: failed (${status}): ${command}\n${out}")
  endif()
endfunction()

function(read_output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${ARCH}: failed (${status}): ${command}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# Compares two lists as sets and reports either side's surplus.
function(compare what expected found)
  list(SORT expected)
  list(SORT found)
  if(NOT expected STREQUAL found)
    set(missing ${expected})
    list(REMOVE_ITEM missing ${found})
    set(extra ${found})
    list(REMOVE_ITEM extra ${expected})
    list(JOIN missing " " missing)
    list(JOIN extra " " extra)
    message(SEND_ERROR "${ARCH}: ${what} differ\n  missing: ${missing}\n  unexpected: ${extra}")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${FUNCTIONS} functions)
file(STRINGS ${DATA} data)
file(STRINGS ${API} api)
list(LENGTH functions function_count)
list(LENGTH data data_count)
list(LENGTH api api_count)
if(function_count EQUAL 0 OR data_count EQUAL 0 OR api_count EQUAL 0)
  message(FATAL_ERROR "empty name list")
endif()
set(expected_exports ${api})
foreach(name IN LISTS functions data)
  list(APPEND expected_exports _${name})
endforeach()

# ---- Cross build, through the documented preset ----------------------------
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

# ---- 1. Export names --------------------------------------------------------
read_output(private ${OBJDUMP} -p ${dll})
read_output(headers ${OBJDUMP} -h ${dll})
string(REPLACE "\n" ";" private_lines "${private}")

set(section "")
set(image_base "")
set(rvas "")            # export address table, by index
set(exports "")         # exported names
set(export_index "")    # export address table index of each name, same order
set(imported_dlls "")
foreach(line IN LISTS private_lines)
  if(line MATCHES "^ImageBase[ \t]+([0-9a-fA-F]+)")
    set(image_base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section eat)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[ \t]*$")
    set(section "")
  elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imported_dlls ${CMAKE_MATCH_1})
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
compare("export names of valley.dll" "${expected_exports}" "${exports}")
list(LENGTH rvas rva_count)
list(LENGTH exports export_count)
if(NOT rva_count EQUAL export_count)
  fail("${rva_count} export addresses for ${export_count} names")
endif()

# ---- 2. Where each export points -------------------------------------------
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

# ---- 3. Imports of the DLL itself ------------------------------------------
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

# ---- 4. Import library ------------------------------------------------------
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
compare("symbols of the import library" "${expected_symbols}" "${found_symbols}")

# ---- 5. A program linked through the import library ------------------------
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
compare("names linked.exe imports from valley.dll" "${expected_exports}" "${linked_imports}")

# ---- The programs for the wine tests ---------------------------------------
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
               "(${api_count} of them undecorated)")
