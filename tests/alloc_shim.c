/* See alloc_shim.h. Linked into the test executable itself, so its
 * definitions come first in symbol lookup, ahead of the sanitizer runtime
 * and the C library; the real functions are found with RTLD_NEXT. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "alloc_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#define SHIM_API __attribute__((visibility("default")))

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void (*free_fn)(void*);
typedef int (*memalign_fn)(void**, size_t, size_t);

/* Filled in by resolve(). A null real_malloc is what tells malloc and resolve() that the lookup
   has not finished. */
static malloc_fn real_malloc;
static calloc_fn real_calloc;
static realloc_fn real_realloc;
static free_fn real_free;
static memalign_fn real_posix_memalign;

/* dlsym may allocate before the real functions are known. */
static unsigned char bootstrap[8192] __attribute__((aligned(16)));
/* Grows in multiples of 16 and never shrinks, because free ignores bootstrap pointers. */
static size_t bootstrap_used;
/* Set while resolve() runs, so an allocation made by dlsym itself does not start a second lookup
   but is served from bootstrap. */
static int resolving;

static int armed;
/* Zero switches either rule off; arm() sets both on each call. */
static unsigned long every_nth;
static unsigned long fail_from;
static struct alloc_shim_stats stats;

/* Pointers handed out while armed: open addressing, deleted slots marked. */
#define TABLE_SIZE (1u << 16)
/* A freed slot cannot go back to NULL: forget() stops probing at the first NULL and would miss
   entries that were placed beyond this slot. */
#define TOMBSTONE ((void*)1)
struct entry {
    void* p;
    size_t size;
};
static struct entry table[TABLE_SIZE];

/* The shift drops low bits that alignment leaves at zero, and the mask works as a modulo only
   while TABLE_SIZE is a power of two. */
static size_t slot_of(void* p) { return (size_t)(((uintptr_t)p >> 4) * 2654435761u) & (TABLE_SIZE - 1); }

/* Probes linearly from the home slot, wrapping at the end of the table, and takes the first empty
   or deleted slot. The bound on n ends the search after one full turn. */
static void remember(void* p, size_t size) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < TABLE_SIZE; ++n, i = (i + 1) & (TABLE_SIZE - 1)) {
        if (table[i].p == NULL || table[i].p == TOMBSTONE) {
            table[i].p = p;
            table[i].size = size;
            ++stats.live;
            stats.live_bytes += size;
            if (stats.live_bytes > stats.peak_bytes) stats.peak_bytes = stats.live_bytes;
            return;
        }
    }
}

/* A pointer that is not in the table, such as one allocated before arming, changes no count. It
   also runs while disarmed. */
static void forget(void* p) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < TABLE_SIZE && table[i].p != NULL; ++n, i = (i + 1) & (TABLE_SIZE - 1)) {
        if (table[i].p == p) {
            table[i].p = TOMBSTONE;
            --stats.live;
            stats.live_bytes -= table[i].size;
            return;
        }
    }
}

static void resolve(void) {
    if (real_malloc || resolving) return;
    resolving = 1;
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_free = (free_fn)dlsym(RTLD_NEXT, "free");
    real_posix_memalign = (memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
    /* Looked up last, so that until every other pointer is set a nested malloc still sees null and
       uses bootstrap. */
    real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

static void* bootstrap_alloc(size_t size) {
    /* Rounds up to a multiple of 16 so the next block stays aligned: 20 becomes 32. */
    size = (size + 15) & ~(size_t)15;
    if (size > sizeof bootstrap - bootstrap_used) return NULL;
    void* p = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return p;
}

static int from_bootstrap(void* p) {
    return (unsigned char*)p >= bootstrap && (unsigned char*)p < bootstrap + sizeof bootstrap;
}

/* Counts a request while armed; true when this one must fail. */
static int must_fail(size_t size) {
    if (!armed) return 0;
    ++stats.requests;
    if (size > stats.largest) stats.largest = size;
    /* The counter was raised first, so the first request is number 1. With every_nth 3, requests
       3, 6 and 9 fail; with fail_from 3, requests 3, 4, 5 and so on. Testing every_nth > 0 first
       avoids a modulo by zero. */
    if ((every_nth > 0 && stats.requests % every_nth == 0) || (fail_from > 0 && stats.requests >= fail_from)) {
        ++stats.failed;
        return 1;
    }
    return 0;
}

static void* track(void* p, size_t size) {
    if (p && armed) remember(p, size);
    return p;
}

SHIM_API void* malloc(size_t size) {
    resolve();
    if (!real_malloc) return bootstrap_alloc(size);
    if (must_fail(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return track(real_malloc(size), size);
}

SHIM_API void* calloc(size_t n, size_t size) {
    resolve();
    /* real_calloc is set early in resolve(), so the resolving flag is needed to keep calls on
       bootstrap until the lookup ends. */
    if (!real_calloc || resolving) return bootstrap_alloc(n * size); /* static storage is zeroed */
    if (must_fail(n * size)) {
        errno = ENOMEM;
        return NULL;
    }
    return track(real_calloc(n, size), n * size);
}

SHIM_API void* realloc(void* p, size_t size) {
    resolve();
    if (from_bootstrap(p)) {
        void* q = malloc(size);
        if (q) memcpy(q, p, size < 256 ? size : 256);
        return q;
    }
    /* Refused before p is touched, so the old block stays valid and tracked, as callers of a
       failed realloc expect. */
    if (must_fail(size)) {
        errno = ENOMEM;
        return NULL;
    }
    void* q = real_realloc(p, size);
    /* Null for a nonzero size means the real call failed and p still exists, so its entry is kept. */
    if (q || size == 0) {
        if (p) forget(p);
        track(q, size);
    }
    return q;
}

SHIM_API void free(void* p) {
    if (!p || from_bootstrap(p)) return;
    resolve();
    /* The entry goes before the real free, after which the same address may be handed out again. */
    forget(p);
    real_free(p);
}

SHIM_API int posix_memalign(void** out, size_t alignment, size_t size) {
    resolve();
    /* The error is the return value here; errno is not set. */
    if (must_fail(size)) return ENOMEM;
    const int rc = real_posix_memalign(out, alignment, size);
    if (rc == 0) track(*out, size);
    return rc;
}

SHIM_API void* aligned_alloc(size_t alignment, size_t size) {
    void* p = NULL;
    /* posix_memalign demands at least pointer alignment, so a smaller value is raised. The request
       is counted once, inside that call. */
    return posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? p : NULL;
}

SHIM_API void* memalign(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }

static void arm(unsigned long every, unsigned long first) {
    resolve();
    memset(&stats, 0, sizeof stats);
    /* Blocks from an earlier armed period are dropped along with their counts, so freeing them
       later cannot push the live count below zero. */
    memset(table, 0, sizeof table);
    every_nth = every;
    fail_from = first;
    armed = 1;
}

void alloc_shim_arm(unsigned long every) { arm(every, 0); }

void alloc_shim_arm_from(unsigned long first) { arm(0, first); }

struct alloc_shim_stats alloc_shim_disarm(void) {
    armed = 0;
    return stats;
}

/* The dynamic linker's own allocations for a library opened on first use:
   the leak check leaves them alone when the linker calls malloc itself,
   not when it calls the shim's. The linker is named by its file as well
   as by its functions: without its debugging symbols its frames have no
   names. With x265's, as the fixture writers' list has it (this one takes
   its place in the tests with the shim). */
SHIM_API __attribute__((used)) const char* __lsan_default_suppressions(void) {
    return "leak:libx265.so\nleak:ld-linux-x86-64.so.2\nleak:dl_open_worker_begin\nleak:add_to_global_resize\nleak:_dl_map_object_deps\n";
}
