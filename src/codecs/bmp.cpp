// BMP: decoding and encoding.
#include "codecs.h"

namespace ravik {

bool decode_bmp(const uint8_t* data, size_t size, RgbaImage& out) {
    if (!bmp_pixels_present(data, size) || !size_within_limit(data, size, false)) return false;
    return stb_decode(data, size, out);
}

bool write_bmp(const RgbaImage& img, Sink& sink) {
    const bool ok = stb_encode_bmp(img, sink);
    return sink.finish() && ok;
}

}  // namespace ravik
