// What the decoder targets check on every picture a decoder returns: sides
// and buffer are there, and every byte is read, so that the sanitizers see
// any pixel left unwritten or lying out of bounds. And what the conversion
// targets share.
#ifndef RAVIK_FUZZ_FUZZ_PICTURE_H
#define RAVIK_FUZZ_FUZZ_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/formats.h"
#include "options.h"

inline void check_picture(const ravik::RgbaImage& img) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) std::abort();
    unsigned sum = 0;
    for (size_t i = 0; i < img.byte_size(); ++i) sum += img.data()[i];
    volatile unsigned keep = sum;  // the reads stay
    (void)keep;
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
