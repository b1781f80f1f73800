/* A library that is no driver of the installation: loading it at all writes
   the file named by KK_PLANTED_MARKER, so a test can tell that it was never
   loaded. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void planted_loaded(void) {
    const char* marker = getenv("KK_PLANTED_MARKER");
    if (marker == NULL) return;
    FILE* f = fopen(marker, "w");
    if (f != NULL) fclose(f);
}
