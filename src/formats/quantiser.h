// What the two users of libimagequant share (quantise.cpp for GIF,
// png_colours.cpp for PNG in N colours): its functions, bound when it is
// loaded (load_quantiser), its handles freed by RAII, its allocations from
// ravik's heap, and its loops kept to the calling thread.
#ifndef RAVIK_SRC_FORMATS_QUANTISER_H
#define RAVIK_SRC_FORMATS_QUANTISER_H

#include <libimagequant.h>

#include <cstddef>

#include "formats/libraries.h"
#include "io/io.h"

// libimagequant's OpenMP runtime (libgomp), declared here as the OpenMP API
// gives them: not every compiler that builds ravik has omp.h.
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int threads);

namespace ravik {

// libimagequant's functions and its runtime's that ravik calls (libgomp
// comes with it).
#define RAVIK_LIQ_FUNCTIONS(X)                                                                                     \
    X(liq_attr_create_with_allocator) X(liq_attr_destroy) X(liq_get_palette) X(liq_image_create_rgba)             \
    X(liq_image_create_custom) X(liq_image_destroy) X(liq_image_quantize) X(liq_result_destroy)                   \
    X(liq_set_dithering_level) X(liq_set_max_colors) X(liq_write_remapped_image) X(omp_get_max_threads)           \
    X(omp_set_num_threads)

struct LiqFunctions {
    RAVIK_LIQ_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

// The functions bound (quantise.cpp); null until load_quantiser.
const LiqFunctions& liq();

// libimagequant quantises on one thread: ravik converts pictures side by
// side (-j, Python's jobs), and an OpenMP team for each conversion on a
// busy machine spins far more than it works (a small picture took 40 times
// as long). The setting is the calling thread's own and is put back.
class OneThread {
public:
    OneThread() : before_(liq().omp_get_max_threads()) { liq().omp_set_num_threads(1); }
    ~OneThread() { liq().omp_set_num_threads(before_); }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

private:
    int before_;
};

struct AttrRelease {
    void operator()(liq_attr* a) const noexcept { liq().liq_attr_destroy(a); }
};
struct ImageRelease {
    void operator()(liq_image* i) const noexcept { liq().liq_image_destroy(i); }
};
struct ResultRelease {
    void operator()(liq_result* r) const noexcept { liq().liq_result_destroy(r); }
};

// libimagequant allocates from ravik's heap, as every codec's buffer is.
inline void* quantiser_alloc(size_t size) { return mem_alloc(size); }
inline void quantiser_free(void* p) { mem_free(p); }

}  // namespace ravik

#endif
