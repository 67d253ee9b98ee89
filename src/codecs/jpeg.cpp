// JPEG: decoding and encoding.
#include "codecs.h"

namespace ravik {

bool decode_jpeg(const uint8_t* data, size_t size, RgbaImage& out, PictureMetadata* /*meta*/) {
    // size_within_limit lets a header it cannot read pass, leaving the refusal to stb_decode.
    if (!jpeg_tables_fit(data, size) || !size_within_limit(data, size, false)) return false;
    return stb_decode(data, size, out);
}

bool write_jpeg(const RgbaImage& img, int quality, FileSink& sink) {
    const bool ok = stb_encode_jpeg(img, quality, sink);
    // finish() stands first so that it runs even after a failed encode; with ok first, && would
    // skip it.
    return sink.finish() && ok;
}

}  // namespace ravik
