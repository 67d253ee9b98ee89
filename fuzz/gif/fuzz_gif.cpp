// The GIF decoders on arbitrary bytes: the still decoder (the records up to
// the first frame, palettes, transparency, interlacing, its own LZW reader
// for wide codes) and the frame decoder (every frame drawn over what the
// one before left, its disposal, frames past the screen, the loop count),
// whose frames are held to 4 megapixels together (RAVIK_FUZZ_ALL_SIZES=1:
// the default limits). A small animation is written again as GIF: the
// quantiser and the frames' rectangles.
#include "../fuzz_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ravik::Limits limits = small_picture_limits();
    ravik::RgbaImage img;
    if (ravik::decode_gif(data, size, ravik::Limits(), img)) check_picture(img);
    ravik::Status status;
    std::unique_ptr<ravik::FrameSource> frames = ravik::open_gif_frames(data, size, limits, status);
    if (!frames) return 0;
    check_frames(*frames);
    if (!small_animation(*frames)) return 0;
    frames = ravik::open_gif_frames(data, size, limits, status);
    DiscardingSink sink;
    if (frames) ravik::write_gif_frames(*frames, 256, sink);
    return 0;
}
