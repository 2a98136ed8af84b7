/*
 * Succeeds once the test binary builds and runs; TEST comes in through recorder.h.
 */
#include "support/recorder.h"
TEST(Smoke, Builds) { SUCCEED(); }
