// The HEIF/AVIF decoder on arbitrary bytes: libheif's box parsing, grids,
// transforms, alpha, deep samples, and the colour description made into a
// profile and converted.
#include "../fuzz_picture.h"

// dav1d, as Debian's libheif 1.15 drives it, leaves 40 bytes behind on
// some damaged AV1 streams: a fault of those libraries, not of ravik.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    if (ravik::decode_heif(data, size, img, &meta) && ravik::convert_to_srgb(img, meta)) check_picture(img);
    return 0;
}
