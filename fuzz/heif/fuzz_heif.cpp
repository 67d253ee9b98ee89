// The HEIF/AVIF decoder on arbitrary bytes: libheif's box parsing, grids,
// transforms, alpha, deep samples, and the colour description made into a
// profile and converted.
#include "../fuzz_picture.h"
#include "colour/colour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    if (ravik::decode_heif(data, size, ravik::Limits(), img, &meta) && ravik::convert_to_srgb(img, meta)) check_picture(img);
    return 0;
}
