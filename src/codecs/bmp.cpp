// BMP: decoding, and encoding as 24 bits per pixel when every pixel is
// opaque, else as 32 bits with an alpha mask (a version 4 header, which
// readers need to see the alpha).
#include <algorithm>
#include <cstring>

#include "budget.h"
#include "codecs.h"

namespace ravik {

namespace {

// Stores the low bytes of v, least significant first, and moves the caller's p past them, so
// successive calls lay out consecutive fields: 0x0136 in 4 bytes becomes 36 01 00 00.
void put_le(uint8_t*& p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// ANDs the alpha bytes together, so a single 254 leaves 0xFE. The result is tested only between
// blocks of 4096 pixels, which keeps the inner loop free of branches yet stops early.
bool opaque(const RgbaImage& img) {
    const uint8_t* px = img.data();
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    uint8_t all = 0xFF;
    for (size_t i = 0; i < n && all == 0xFF; i += 4096) {
        const size_t end = std::min(n, i + 4096);
        for (size_t j = i; j < end; ++j) all &= px[j * 4 + 3];
    }
    return all == 0xFF;
}

}  // namespace

bool decode_bmp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    HeaderFacts facts;
    // An unreadable header skips the cost check and leaves the verdict to stb_decode.
    if (!bmp_pixels_present(data, size) || (read_header_facts(data, size, facts) && !decode_affordable(facts, size, limits)))
        return false;
    return stb_decode(data, size, out);
}

bool write_bmp(const RgbaImage& img, Sink& sink) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) return false;
    const bool alpha = !opaque(img);
    const size_t width = static_cast<size_t>(img.width);
    const size_t pixel_bytes = alpha ? 4 : 3;
    // Rows are padded to a multiple of 4 bytes: 5 opaque pixels take 15 bytes, stored as 16.
    const size_t row = (width * pixel_bytes + 3) & ~size_t{3};
    const uint32_t info_size = alpha ? 108 : 40;
    const uint32_t offset = 14 + info_size;
    const uint64_t file_size = offset + uint64_t{row} * static_cast<uint64_t>(img.height);
    // The header's size field has 32 bits; refusing here comes before the first write, so a
    // FileSink creates nothing.
    if (file_size > UINT32_MAX) return false;

    uint8_t head[14 + 108] = {};
    uint8_t* p = head;
    *p++ = 'B';
    *p++ = 'M';
    put_le(p, static_cast<uint32_t>(file_size), 4);
    put_le(p, 0, 4);
    put_le(p, offset, 4);
    put_le(p, info_size, 4);
    put_le(p, static_cast<uint32_t>(img.width), 4);
    put_le(p, static_cast<uint32_t>(img.height), 4);  // positive: rows bottom to top
    put_le(p, 1, 2);
    put_le(p, alpha ? 32 : 24, 2);
    put_le(p, alpha ? 3 : 0, 4);  // BI_BITFIELDS : BI_RGB
    p += 20;                      // image size (may be 0), resolution, colour counts
    if (alpha) {
        // Read as little-endian words, these masks match the blue, green, red, alpha byte order
        // written below.
        for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le(p, mask, 4);
    }
    sink.write(head, offset);

    // Zeroed because the pixel loop never writes the padding bytes.
    const PixelBuffer buffer(static_cast<uint8_t*>(mem_alloc_zeroed(row)));
    if (!buffer) return false;
    for (int32_t y = img.height; y-- > 0;) {
        const uint8_t* src = img.data() + static_cast<size_t>(y) * img.stride();
        uint8_t* out = buffer.get();
        for (size_t x = 0; x < width; ++x, src += 4, out += pixel_bytes) {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
            if (alpha) out[3] = src[3];
        }
        sink.write(buffer.get(), row);
    }
    // write() returns nothing, so a failed write shows up only here.
    return sink.finish();
}

}  // namespace ravik
