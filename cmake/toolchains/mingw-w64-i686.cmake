# Cross build of valley.dll for 32-bit Windows with Debian's mingw-w64
# (apt-get install mingw-w64). The library alone: configure with
# VALLEY_BUILD_TESTS=OFF and VALLEY_BUILD_EXAMPLES=OFF (the windows-x86
# preset does).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VALLEY_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Doubles in SSE2 registers rather than on the x87 stack, whose extended
# exponent range (and extended significand, unless the host set 53-bit
# precision) would round differently from the 64-bit and native builds. SSE2 code may
# assume a 16-byte aligned stack, which 32-bit Windows callers do not
# promise, hence the realignment on entry where needed.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
