// WebP: decoding and lossy encoding with libwebp.
#include <cerrno>
#include <memory>

#include <webp/decode.h>
#include <webp/encode.h>

#include "codecs.h"

namespace ravik {

namespace {
void release_with_webp_free(void* p) { WebPFree(p); }
void release_with_mem_free(void* p) { mem_free(p); }
}  // namespace

// Decoded straight into our buffer: libwebp keeps no full-size copy of its own.
bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out, PictureMetadata* /*meta*/) {
    if (!size_within_limit(data, size, true)) return false;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return false;
    const int w = config.input.width, h = config.input.height;
    if (w <= 0 || h <= 0) return false;
    const size_t stride = static_cast<size_t>(w) * 4, bytes = stride * static_cast<size_t>(h);
    PixelBuffer px(static_cast<uint8_t*>(mem_alloc_picture(bytes)), PixelRelease{release_with_mem_free});
    if (!px) return false;
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = px.get();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = bytes;
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return false;
    out.width = w;
    out.height = h;
    out.pixels = std::move(px);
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
