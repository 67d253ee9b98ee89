// The stb implementations are instantiated here with internal linkage, built
// for exactly the formats we accept (JPEG, PNG, BMP) and for memory input
// only; libwebp is linked from the system.
#include "codecs.h"

#include <cstdlib>
#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>

#define STBI_MALLOC(sz) ::ravik::mem_alloc(sz)
#define STBI_REALLOC(p, newsz) ::ravik::mem_realloc(p, newsz)
#define STBI_FREE(p) ::ravik::mem_free(p)
#define STBIW_MALLOC(sz) ::ravik::mem_alloc(sz)
#define STBIW_REALLOC(p, newsz) ::ravik::mem_realloc(p, newsz)
#define STBIW_FREE(p) ::ravik::mem_free(p)

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO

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
#include <stb/stb_image_write.h>

// The resampler: stb_image_resize2 where the system has it, otherwise the
// packaged 0.9x resizer, which filters the same way when asked for sRGB
// with alpha in channel 3 (linear light, alpha-weighted, clamped edges,
// Mitchell when shrinking).
#define STBIR_MALLOC(size, user) ((void)(user), ::ravik::mem_alloc(size))
#define STBIR_FREE(ptr, user) ((void)(user), ::ravik::mem_free(ptr))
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

void* mem_alloc(size_t size) noexcept { return std::malloc(size); }
void* mem_realloc(void* p, size_t size) noexcept { return std::realloc(p, size); }
void mem_free(void* p) noexcept { std::free(p); }

namespace {

void release_with_mem_free(void* p) { mem_free(p); }
void release_with_webp_free(void* p) { WebPFree(p); }

void sink_write(void* context, void* data, int size) {
    if (size > 0) static_cast<FileSink*>(context)->write(data, static_cast<size_t>(size));
}

}  // namespace

bool decode_stb(const uint8_t* data, size_t size, RgbaImage& out) {
    int w = 0, h = 0, channels = 0;
    uint8_t* px = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!px) return false;
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_mem_free});
    return true;
}

bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out) {
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(data, size, &w, &h);
    if (!px) return false;
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_webp_free});
    return true;
}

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

FileSink::~FileSink() {
    if (file_) std::fclose(file_);
}

void FileSink::write(const void* data, size_t size) noexcept {
    if (failed_ || size == 0) return;
    if (!opened_) {
        opened_ = true;
        file_ = std::fopen(path_, "wb");
        if (!file_) {
            failed_ = true;
            return;
        }
    }
    if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

bool FileSink::finish() noexcept {
    if (file_) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    return opened_ && !failed_;
}

bool write_jpeg(const RgbaImage& img, int quality, FileSink& sink) {
    const int ok = stbi_write_jpg_to_func(sink_write, &sink, img.width, img.height, 4, img.data(), quality);
    return sink.finish() && ok;
}

bool write_png(const RgbaImage& img, FileSink& sink) {
    const int ok = stbi_write_png_to_func(sink_write, &sink, img.width, img.height, 4, img.data(),
                                          static_cast<int>(img.stride()));
    return sink.finish() && ok;
}

bool write_bmp(const RgbaImage& img, FileSink& sink) {
    const int ok = stbi_write_bmp_to_func(sink_write, &sink, img.width, img.height, 4, img.data());
    return sink.finish() && ok;
}

bool write_webp(const RgbaImage& img, float quality, FileSink& sink) {
    uint8_t* encoded = nullptr;
    const size_t size = WebPEncodeRGBA(img.data(), img.width, img.height, static_cast<int>(img.stride()),
                                       quality, &encoded);
    std::unique_ptr<uint8_t, PixelRelease> hold(encoded, PixelRelease{release_with_webp_free});
    if (size == 0 || !encoded) return false;
    sink.write(encoded, size);
    return sink.finish();
}

}  // namespace ravik
