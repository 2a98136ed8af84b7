# Every place the version is written says the project's version: the shared
# library's valley_version(), the VALLEY_VERSION_* macros of the header, the
# Python package's metadata (pyproject.toml) and its __version__, and the
# upstream part of the newest entry of the Debian change log, whose version
# the README's .deb files carry.
# Usage: cmake -DEXPECTED=<project version> -DPROGRAM=<print_version>
#              -DPYPROJECT=<pyproject.toml> -DPYINIT=<valley/__init__.py>
#              -DDEBCHANGELOG=<debian/changelog> -DREADME=<README.md>
#              -P check_version.cmake
cmake_minimum_required(VERSION 3.25)
set(failures "")

execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status})")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
list(LENGTH lines count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "unexpected output of ${PROGRAM}:\n${out}")
endif()
list(GET lines 0 library)
list(GET lines 1 macros)
if(NOT library STREQUAL EXPECTED)
  string(APPEND failures "valley_version() is \"${library}\"\n")
endif()
if(NOT macros STREQUAL EXPECTED)
  string(APPEND failures "VALLEY_VERSION_MAJOR.MINOR.PATCH are ${macros}\n")
endif()

# The [project] table's version, the first "version =" line after it.
file(READ ${PYPROJECT} pyproject)
string(REGEX MATCH "\n\\[project\\]\n([^[]*\n)?version = \"([^\"\n]*)\"" found "${pyproject}")
if(NOT found)
  string(APPEND failures "no version in the [project] table of ${PYPROJECT}\n")
elseif(NOT CMAKE_MATCH_2 STREQUAL EXPECTED)
  string(APPEND failures "${PYPROJECT} says version \"${CMAKE_MATCH_2}\"\n")
endif()

file(STRINGS ${PYINIT} init REGEX "^__version__ = ")
if(NOT init MATCHES "^__version__ = \"([^\"]*)\"$")
  string(APPEND failures "no __version__ = \"...\" line in ${PYINIT}\n")
elseif(NOT CMAKE_MATCH_1 STREQUAL EXPECTED)
  string(APPEND failures "${PYINIT} says __version__ \"${CMAKE_MATCH_1}\"\n")
endif()

# "valley (<upstream>-<revision>) <distribution>; urgency=<urgency>", the
# first line; no epoch.
file(STRINGS ${DEBCHANGELOG} entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^valley \\(([0-9][0-9A-Za-z.+~]*)-([0-9A-Za-z.+~]+)\\) [^;]+; urgency=")
  string(APPEND failures "the first line of ${DEBCHANGELOG} is no entry for valley: ${entry}\n")
elseif(NOT CMAKE_MATCH_1 STREQUAL EXPECTED)
  string(APPEND failures "${DEBCHANGELOG} is at version ${CMAKE_MATCH_1}-${CMAKE_MATCH_2}\n")
else()
  # The packages the README installs are those of this entry.
  set(debian_version "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}")
  file(STRINGS ${README} named REGEX "[a-z0-9-]+_[^_ ]+_[^ ]*\\.deb")
  if(NOT named)
    string(APPEND failures "${README} names no .deb file\n")
  endif()
  foreach(line IN LISTS named)
    string(REGEX MATCHALL "[a-z0-9-]+_[^_ ]+_[^ ]*\\.deb" debs "${line}")
    foreach(deb IN LISTS debs)
      if(NOT deb MATCHES "^[a-z0-9-]+_${debian_version}_")
        string(APPEND failures "${README} names ${deb}, the packages are at ${debian_version}\n")
      endif()
    endforeach()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "the project's version is ${EXPECTED}, but\n${failures}")
endif()
message(STATUS "version ${EXPECTED} everywhere")
