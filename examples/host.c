/* A minimal host program: convert one picture, fitted into 800x600, to the
 * format its output name asks for, then print the statistics. */
#include <stdio.h>

#include "ravik.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    ravik_init();
    ravik_set_resize(800, 600);
    ravik_set_quality(85);
    if (!ravik_process_file(argv[1], argv[2])) {
        fprintf(stderr, "%s\n", ravik_last_error());
        ravik_cleanup();
        return 1;
    }
    printf("%s\n", ravik_stats());
    ravik_cleanup();
    return 0;
}
