# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and VALLEY_MINGW_TRIPLET first, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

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
