// The BMP decoder on arbitrary bytes: every header kind, palette, bit field
// and RLE stream it takes. A decoded picture must have the size the header
// gives.
#include <cstdlib>

#include "../fuzz_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravik::RgbaImage img;
    int32_t w = 0, h = 0;
    const bool header = ravik::bmp_header_size(data, size, w, h);
    if (!ravik::decode_bmp(data, size, ravik::Limits(), img)) return 0;
    if (!header || img.width != w || img.height != h) std::abort();
    check_picture(img);
    return 0;
}
