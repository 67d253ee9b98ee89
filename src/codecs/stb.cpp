// stb_image is instantiated here with internal linkage, for BMP input
// only, from memory. The codec files reach it through the stb_ functions
// of codecs.h.
#include "codecs.h"

#include <cstdlib>
#include <cstring>

// The decoder starts from zeroed memory, so that nothing it fails to fill
// can carry whatever the heap held.
#define STBI_MALLOC(sz) ::ravik::mem_alloc_zeroed(sz)
#define STBI_REALLOC(p, newsz) ::ravik::mem_realloc(p, newsz)
#define STBI_FREE(p) ::ravik::mem_free(p)

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS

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

#include <stb/stb_image.h>

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#if defined(__GNUC__) && !defined(__clang__)
// Inlined into the functions below, stb_image's context setup draws a
// false "may be used uninitialized" from gcc at -O3 (clang has no such
// warning, and would warn about the unknown name).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ravik {

bool stb_decode(const uint8_t* data, size_t size, RgbaImage& out) {
    int w = 0, h = 0, channels = 0;
    uint8_t* px = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!px) return false;
    // The BMP reader accepts a height of 0 and returns a picture without rows.
    if (w <= 0 || h <= 0) {
        mem_free(px);
        return false;
    }
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px);
    return true;
}

bool stb_header_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels)) return false;
    width = w;
    height = h;
    return true;
}

}  // namespace ravik
