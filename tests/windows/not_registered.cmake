# The stand-in for Windows checks that this tree could not register: prints
# one line that says which checks did not run, why, and how to get them.
# The test that runs it fails on that line (FAIL_REGULAR_EXPRESSION), so
# that asking for the Windows tests where they cannot run fails rather
# than finding no test. The tools are looked for again here, so that the
# line says whether they were installed after this tree was configured.
#   cmake -DWHAT=<the checks> -DMISSING=<tool> -DINSTALL=<packages>
#         -DFIND=<find_program's arguments, joined by |> -DBUILD=<build tree>
#         -P not_registered.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" find "${FIND}")
find_program(now ${find} NO_CACHE)
if(now)
  set(fix "found now (${now}): reconfigure (cmake ${BUILD})")
else()
  set(fix "apt-get install ${INSTALL}, then reconfigure (cmake ${BUILD})")
endif()
message(NOTICE "${WHAT} did not run: this tree was configured without ${MISSING}; ${fix}")
