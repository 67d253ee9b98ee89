/* Allocation-failure injection for one test executable. The shim replaces
 * malloc, calloc, realloc, free and the aligned variants for the whole
 * process (ours, stb's, libwebp's and the C library's own), forwards them to
 * the next allocator and, while armed, fails every Nth request (or every
 * request from the Nth on) and keeps track of what was allocated meanwhile. */
#ifndef RAVIK_TESTS_ALLOC_SHIM_H
#define RAVIK_TESTS_ALLOC_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct alloc_shim_stats {
    unsigned long requests; /* allocation requests since arming */
    unsigned long failed;   /* of those, made to fail */
    unsigned long live;     /* allocated while armed and not freed yet */
    size_t largest;         /* largest size requested while armed */
    size_t live_bytes;      /* bytes of the live allocations */
    size_t peak_bytes;      /* most bytes live at once while armed */
};

/* Starts counting; with every > 0 request number every, 2 * every, ... fails. */
void alloc_shim_arm(unsigned long every);
/* Starts counting; request number first (> 0) and every one after it fail.
 * A library that retries a failed request with less (libjpeg's pools do)
 * gets through every Nth failure, but not this. */
void alloc_shim_arm_from(unsigned long first);
/* Stops failing and counting (frees are still tracked); returns the counts. */
struct alloc_shim_stats alloc_shim_disarm(void);

#ifdef __cplusplus
}
#endif

#endif
