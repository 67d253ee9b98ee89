// The downscale: the packaged stb_image_resize, instantiated here with
// internal linkage. stb_image_resize2 is used where the system has it;
// otherwise the packaged 0.9x resizer, which filters the same way when asked
// for sRGB with alpha in channel 3 (linear light, alpha-weighted, clamped
// edges, Mitchell when shrinking).
#include "codecs.h"

#define STBIR_MALLOC(size, user) ((void)(user), ::ravik::mem_alloc(size))
#define STBIR_FREE(ptr, user) ((void)(user), ::ravik::mem_free(ptr))

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#endif

#if __has_include(<stb/stb_image_resize2.h>)
#define RAVIK_STBIR2 1
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize2.h>
#else
#define RAVIK_STBIR2 0
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace ravik {

namespace {
void release_with_mem_free(void* p) { mem_free(p); }
}  // namespace

bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out) {
    const size_t bytes = static_cast<size_t>(new_width) * static_cast<size_t>(new_height) * 4;
    PixelBuffer dst(static_cast<uint8_t*>(mem_alloc(bytes)), PixelRelease{release_with_mem_free});
    if (!dst) return false;
    const int in_stride = src.width * 4;
    const int out_stride = new_width * 4;
#if RAVIK_STBIR2
    if (!stbir_resize_uint8_srgb(src.data(), src.width, src.height, in_stride, dst.get(), new_width,
                                 new_height, out_stride, STBIR_RGBA))
        return false;
#else
    // This resizer's default filter is Mitchell on an axis that keeps its
    // size too, which blurs it; there the box filter copies each sample,
    // the point sampling stb_image_resize2 gives such an axis.
    const stbir_filter h_filter = new_width == src.width ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    const stbir_filter v_filter = new_height == src.height ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    if (!stbir_resize(src.data(), src.width, src.height, in_stride, dst.get(), new_width, new_height, out_stride,
                      STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, h_filter, v_filter,
                      STBIR_COLORSPACE_SRGB, nullptr))
        return false;
#endif
    out.width = new_width;
    out.height = new_height;
    out.pixels = std::move(dst);
    return true;
}

}  // namespace ravik
