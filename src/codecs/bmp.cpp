// BMP: decoding and encoding.
#include "budget.h"
#include "codecs.h"

namespace ravik {

bool decode_bmp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    HeaderFacts facts;
    if (!bmp_pixels_present(data, size) || (read_header_facts(data, size, facts) && !decode_affordable(facts, size, limits)))
        return false;
    return stb_decode(data, size, out);
}

bool write_bmp(const RgbaImage& img, Sink& sink) {
    const bool ok = stb_encode_bmp(img, sink);
    return sink.finish() && ok;
}

}  // namespace ravik
