// The GIF decoder on arbitrary bytes: the records up to the first frame,
// palettes, transparency and interlacing.
#include "../fuzz_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ravik::RgbaImage img;
    if (ravik::decode_gif(data, size, ravik::Limits(), img)) check_picture(img);
    return 0;
}
