# Cross build of valley.dll for 64-bit Windows with Debian's mingw-w64
# (apt-get install mingw-w64). The library alone: configure with
# VALLEY_BUILD_TESTS=OFF and VALLEY_BUILD_EXAMPLES=OFF (the windows-x64
# preset does).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VALLEY_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
