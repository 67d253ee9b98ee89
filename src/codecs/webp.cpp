// WebP: decoding and lossy encoding with libwebp.
#include <cerrno>
#include <memory>

#include <webp/decode.h>
#include <webp/encode.h>

#include "codecs.h"

namespace ravik {

namespace {
void release_with_webp_free(void* p) { WebPFree(p); }
}  // namespace

bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out, PictureMetadata* /*meta*/) {
    if (!size_within_limit(data, size, true)) return false;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(data, size, &w, &h);
    if (!px) return false;
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_webp_free});
    return true;
}

bool write_webp(const RgbaImage& img, float quality, FileSink& sink) {
    // libwebp can report success after an allocation failed while it was
    // compressing the alpha plane, with that plane left truncated in the
    // file. So an allocation failure anywhere in the encoding fails it.
    uint8_t* encoded = nullptr;
    errno = 0;
    const size_t size = WebPEncodeRGBA(img.data(), img.width, img.height, static_cast<int>(img.stride()),
                                       quality, &encoded);
    const bool out_of_memory = errno == ENOMEM;
    std::unique_ptr<uint8_t, PixelRelease> hold(encoded, PixelRelease{release_with_webp_free});
    if (size == 0 || !encoded || out_of_memory) return false;
    sink.write(encoded, size);
    return sink.finish();
}

}  // namespace ravik
