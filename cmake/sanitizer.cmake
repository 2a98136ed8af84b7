# The sanitizer the whole build is instrumented with, chosen by one cache
# variable (the asan and tsan presets set it): every target of the project,
# library, tests and examples alike, is compiled and linked with the same
# flags, given here once.
#
#   asan  AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer,
#         every report fatal
#   tsan  ThreadSanitizer
#
# Tests that build against an installed copy, or load the library into a
# host built without the sanitizer runtime, read the variable and are left
# out then.
set(VALLEY_SANITIZER "" CACHE STRING "Sanitizer the build is instrumented with: asan, tsan or empty")
set_property(CACHE VALLEY_SANITIZER PROPERTY STRINGS "" asan tsan)

if(VALLEY_SANITIZER STREQUAL "asan")
  set(valley_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
                             -fno-omit-frame-pointer)
elseif(VALLEY_SANITIZER STREQUAL "tsan")
  set(valley_sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VALLEY_SANITIZER STREQUAL "")
  message(FATAL_ERROR "valley: VALLEY_SANITIZER is '${VALLEY_SANITIZER}'; asan, tsan or empty")
else()
  set(valley_sanitizer_flags "")
endif()
add_compile_options(${valley_sanitizer_flags})
add_link_options(${valley_sanitizer_flags})
