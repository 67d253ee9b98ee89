// What one conversion will cost, worked out from a file's header before any
// large buffer is allocated: the picture, what its decoder holds besides it,
// the resampler's rows, the output picture and its encoder. A conversion
// whose peak is over the memory limit, or whose picture is over the pixel
// limit, is refused with the reason, instead of being found out by the
// allocator (or the OOM killer) gigabytes later.
#ifndef RAVIK_SRC_BUDGET_H
#define RAVIK_SRC_BUDGET_H

#include <cstdint>
#include <string>

#include "formats/formats.h"
#include "options.h"

namespace ravik {

// The rest of the conversion as the settings shape it.
struct OutputShape {
    uint64_t width = 0;   // of the output picture; 0: the decoded picture's
    uint64_t height = 0;
    FormatCode format = kFormatNone;  // kFormatNone: not known yet, the costliest encoder assumed
    bool turned = false;              // the EXIF orientation asks for a quarter turn (a turned copy)
};

// Bytes held at the peak of decoding: the input, the picture and the
// decoder's own buffers.
uint64_t decode_peak(const HeaderFacts& facts, uint64_t input_bytes);

// Bytes a row decoder holds at its peak: its input chunk, the decoder's
// own buffers and a few rows, never the picture.
uint64_t row_decode_peak(const HeaderFacts& facts, uint64_t chunk_bytes);

// Bytes held at the peak of the whole conversion: the most of decoding,
// turning, resampling and encoding.
uint64_t conversion_peak(const HeaderFacts& facts, uint64_t input_bytes, const OutputShape& shape);

// True when a picture of that size needing that many bytes is within the
// limits; otherwise false, with the reason in words when one is asked
// for: "20000x15000 is over the 16384x16384-pixel limit",
// "needs 3.1 GB, over the 2 GiB memory limit", or the header's refusal.
bool within_limits(const HeaderFacts& facts, uint64_t peak, const Limits& limits, std::string* reason);

// The check a decoder makes itself once its header is read: within the
// pixel limit, and decoding within the memory limit.
bool decode_affordable(const HeaderFacts& facts, uint64_t input_bytes, const Limits& limits);

// The same check for a row decoder: within the pixel limit, and its own
// peak within the memory limit.
bool rows_affordable(const HeaderFacts& facts, uint64_t chunk_bytes, const Limits& limits);

// A byte count for people: "3.1 GB", "12.5 MB", and "2 GiB" or "512 MiB"
// for exact multiples.
std::string byte_count_text(uint64_t bytes);

// A byte count as people write it: a number, a fraction allowed ("1.5G"),
// then a unit: none for bytes, K, M, G, T (or KiB ... TiB) for powers of
// 1024, KB, MB, GB, TB for powers of 1000, in any case. False for anything
// else, for 0, and for more than 2^62 bytes.
bool parse_byte_count(const char* text, uint64_t& out);

}  // namespace ravik

#endif
