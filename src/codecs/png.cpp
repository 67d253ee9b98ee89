// PNG: decoding and encoding.
#include "codecs.h"

namespace ravik {

bool decode_png(const uint8_t* data, size_t size, RgbaImage& out, PictureMetadata* /*meta*/) {
    if (!size_within_limit(data, size, false) || !png_buffer_fits(data, size)) return false;
    return stb_decode(data, size, out);
}

bool write_png(const RgbaImage& img, FileSink& sink) {
    const bool ok = stb_encode_png(img, sink);
    return sink.finish() && ok;
}

}  // namespace ravik
