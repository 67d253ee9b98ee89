// The HEIF/AVIF decoder on arbitrary bytes: libheif's box parsing, grids,
// transforms, alpha, deep samples, ravik's AV1 plugin, and the colour
// description made into a profile and converted.
//
// Pictures are held to 4 megapixels (small_picture_limits): a few hundred
// bytes of HEIF can claim a 100-megapixel grid that decodes for real.
#include "../fuzz_picture.h"
#include "colour/colour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ravik::Limits limits = small_picture_limits();
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    if (ravik::decode_heif(data, size, limits, img, &meta) && ravik::convert_to_srgb(img, meta)) check_picture(img);
    return 0;
}
