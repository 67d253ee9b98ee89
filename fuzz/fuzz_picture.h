// What the decoder targets check on every picture a decoder returns: sides
// and buffer are there, and every byte is read, so that the sanitizers see
// any pixel left unwritten or lying out of bounds. And what the conversion
// targets share.
#ifndef RAVIK_FUZZ_FUZZ_PICTURE_H
#define RAVIK_FUZZ_FUZZ_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/formats.h"
#include "options.h"

inline void check_picture(const ravik::RgbaImage& img) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) std::abort();
    unsigned sum = 0;
    for (size_t i = 0; i < img.byte_size(); ++i) sum += img.data()[i];
    volatile unsigned keep = sum;  // the reads stay
    (void)keep;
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
// that decodes for real (HEIF grids, JPEG XL): 4 megapixels, since larger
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
