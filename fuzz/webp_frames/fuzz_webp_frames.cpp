// The animated WebP frame decoder on arbitrary bytes: libwebp's demuxer
// and its decoder of the frames, blending and disposal on the canvas, the
// frames counted and costed before the first is decoded, their metadata;
// the frames held to 4 megapixels together (RAVIK_FUZZ_ALL_SIZES=1: the
// default limits). A small animation is written again through libwebp's
// animation encoder.
#include "../fuzz_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ravik::Limits limits = small_picture_limits();
    ravik::Status status;
    ravik::PictureMetadata meta;
    std::unique_ptr<ravik::FrameSource> frames = ravik::open_webp_frames(data, size, limits, &meta, status);
    if (!frames) return 0;
    check_frames(*frames);
    if (!small_animation(*frames)) return 0;
    frames = ravik::open_webp_frames(data, size, limits, nullptr, status);
    DiscardingSink sink;
    ravik::Options options;
    options.quality = 50;
    if (frames) ravik::write_webp_frames(*frames, options, sink);
    return 0;
}
