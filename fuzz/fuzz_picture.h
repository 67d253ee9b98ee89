// What the decoder targets check on every picture a decoder returns: sides
// and buffer are there, and every byte is read, so that the sanitizers see
// any pixel left unwritten or lying out of bounds; the same of every frame
// a frame decoder hands over. And what the conversion targets share.
#ifndef RAVIK_FUZZ_FUZZ_PICTURE_H
#define RAVIK_FUZZ_FUZZ_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/formats.h"
#include "io/io.h"
#include "options.h"

inline void check_picture(const ravik::RgbaImage& img) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) std::abort();
    unsigned sum = 0;
    for (size_t i = 0; i < img.byte_size(); ++i) sum += img.data()[i];
    volatile unsigned keep = sum;  // the reads stay
    (void)keep;
}

// What the frame targets check on every animation a frame decoder opens:
// each frame the canvas's size, every byte of it read, no more frames than
// counted, and as many as counted unless a frame failed.
inline void check_frames(ravik::FrameSource& frames) {
    if (frames.width() <= 0 || frames.height() <= 0 || frames.count() == 0) std::abort();
    ravik::Frame frame;
    uint64_t seen = 0;
    unsigned sum = 0;
    while (frames.next(frame)) {
        if (++seen > frames.count() || frame.width != frames.width() || frame.height != frames.height() ||
            !frame.pixels)
            std::abort();
        for (size_t i = 0; i < static_cast<size_t>(frame.width) * frame.height * 4; ++i) sum += frame.pixels[i];
    }
    volatile unsigned keep = sum;
    (void)keep;
    if (!frames.failed() && seen != frames.count()) std::abort();
}

// A sink that takes every byte and keeps none, for an encoder's run.
class DiscardingSink final : public ravik::Sink {
public:
    void write(const void*, size_t size) noexcept override { written_ += size; }
    bool finish() noexcept override { return written_ > 0; }

private:
    size_t written_ = 0;
};

// The frames of an animation small enough to write again quickly: its
// canvas and all its frames at most this many pixels.
inline bool small_animation(const ravik::FrameSource& frames) {
    const uint64_t pixels = uint64_t(frames.width()) * uint64_t(frames.height());
    return pixels <= 64 * 64 && pixels * frames.count() <= 64 * 64 * 16;
}

// A w x h picture of a fixed pattern, for the targets that draw or turn one.
inline ravik::RgbaImage pattern_picture(int w, int h) {
    ravik::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(img.byte_size())));
    if (!img.pixels) std::abort();
    for (size_t i = 0; i < img.byte_size(); ++i) img.data()[i] = static_cast<uint8_t>(i * 37 / 4);
    return img;
}

// The limits of a target whose few hundred bytes can claim a large picture
// (or frames together) that decodes for real (HEIF grids, JPEG XL, GIF and
// WebP animations): 4 megapixels, since larger
// ones only take seconds under the sanitizers and starve the search (the
// refusal is exercised all the same). RAVIK_FUZZ_ALL_SIZES=1 in the
// environment keeps the default limits.
inline ravik::Limits small_picture_limits() {
    ravik::Limits limits;
    const char* all = std::getenv("RAVIK_FUZZ_ALL_SIZES");
    if (!all || std::strcmp(all, "1") != 0) limits.max_pixels = uint64_t{1} << 22;
    return limits;
}

// The output formats a conversion target's header picks by two bits.
inline constexpr ravik::FormatCode kFuzzOutputs[] = {ravik::kFormatJpeg, ravik::kFormatPng, ravik::kFormatWebp,
                                                     ravik::kFormatBmp};

// A file whose header claims more than a megapixel, but no more than the
// library decodes: only slow, not wrong, so the conversion targets skip it.
inline bool only_slow(const uint8_t* file, size_t size) {
    ravik::HeaderFacts facts;
    return ravik::read_header_facts(file, size, facts) && facts.pixels() > (uint64_t{1} << 20) &&
           facts.pixels() <= ravik::kMaxDecodePixels;
}

#endif
