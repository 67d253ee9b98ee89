// What one conversion will cost, worked out from a file's header before any
// large buffer is allocated: the picture, what its decoder holds besides it,
// the resampler's rows, the output picture and its encoder. A conversion
// whose peak is over the memory limit, or whose picture is over the pixel
// limit, is refused with the reason, instead of being found out by the
// allocator (or the OOM killer) gigabytes later.
#ifndef RAVIK_SRC_CODECS_BUDGET_H
#define RAVIK_SRC_CODECS_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "format.h"
#include "options.h"

namespace ravik {

// What a header says about decoding the file.
struct HeaderFacts {
    uint64_t width = 0;
    uint64_t height = 0;
    // What the decoder holds besides the picture while it decodes: libjpeg's
    // coefficient arrays for a progressive or multi-scan JPEG, libwebp's
    // own picture for lossless WebP and its alpha plane.
    uint64_t decoder_bytes = 0;
    // Why the header alone refuses the file: a kind the decoders do not
    // read ("arithmetic-coded JPEG is not read") or headers cut short
    // ("truncated"); empty when there is nothing against it.
    std::string refusal;

    uint64_t pixels() const { return width * height; }
};

// False when the header cannot be read far enough to know the picture's
// size; the decoder then refuses the file itself.
bool read_header_facts(const uint8_t* data, size_t size, HeaderFacts& out);

// The BMP part of it (bmp.cpp): false when the data is no BMP.
bool bmp_header_facts(const uint8_t* data, size_t size, HeaderFacts& out);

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

// The resampler's working memory for a src_w x src_h picture resized to
// dst_w x dst_h (resize.cpp): its float rows and scratch, not counting the
// pictures themselves. 0 when the sizes cannot be resampled.
uint64_t resize_working_bytes(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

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
