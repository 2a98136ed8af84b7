# Cross build of valley.dll for 64-bit Windows with Debian's mingw-w64
# (apt-get install mingw-w64). The library alone: configure with
# VALLEY_BUILD_TESTS=OFF and VALLEY_BUILD_EXAMPLES=OFF (the windows-x64
# preset does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VALLEY_MINGW_TRIPLET x86_64-w64-mingw32)

# The win32 thread model first: the library needs no threading runtime, and
# the posix model would add a dependency on libwinpthread-1.dll.
find_program(CMAKE_C_COMPILER NAMES ${VALLEY_MINGW_TRIPLET}-gcc-win32 ${VALLEY_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VALLEY_MINGW_TRIPLET}-g++-win32 ${VALLEY_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VALLEY_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VALLEY_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
