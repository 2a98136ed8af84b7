/* Prints the version the shared library reports, then the one its header
 * says, for check_version.cmake to hold against the project's. */
#include <stdio.h>

#include "valley_api.h"

int main(void) {
  printf("%s\n%d.%d.%d\n", valley_version(), VALLEY_VERSION_MAJOR, VALLEY_VERSION_MINOR,
         VALLEY_VERSION_PATCH);
  return 0;
}
