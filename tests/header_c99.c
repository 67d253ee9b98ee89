/* The public header must compile as strict C99. */
#include "ravik.h"

int ravik_header_c99_probe(void) {
    return ravik_init();
}
