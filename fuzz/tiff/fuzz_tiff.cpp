// The TIFF decoder on arbitrary bytes: libtiff's directory reading, every
// photometric and compression its RGBA reader takes, the orientation, and
// an embedded profile converted.
#include "../fuzz_picture.h"
#include "colour/colour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    if (ravik::decode_tiff(data, size, ravik::Limits(), img, &meta) && ravik::convert_to_srgb(img, meta)) check_picture(img);
    return 0;
}
