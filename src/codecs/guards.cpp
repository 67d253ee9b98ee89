// Checks made on a file's bytes before a decoder sees them: headers that
// claim more pixels than we decode, and PNG headers that claim more rows
// than their data could hold.
#include <cstring>

#include <webp/decode.h>

#include "codecs.h"

namespace ravik {

namespace {

uint64_t read_be32(const uint8_t* p) {
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | uint64_t{p[3]};
}

// Total length of the IDAT chunks, walking the chunks as far as they go.
uint64_t png_idat_bytes(const uint8_t* data, size_t size) {
    uint64_t total = 0;
    for (size_t pos = 8; pos + 8 <= size;) {
        const uint64_t length = read_be32(data + pos);
        if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) total += length;
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0 || length > size - pos - 8) break;
        pos += 12 + length;
    }
    return total;
}

uint32_t read_le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t read_le32(const uint8_t* p) { return read_le16(p) | read_le16(p + 2) << 16; }

// What a BMP header says about its pixel array, read as the packaged
// decoder reads it: a negative height is a picture stored top row first.
struct BmpLayout {
    uint64_t width;
    uint64_t height;      // rows, whichever way they are stored
    uint64_t pixel_end;   // where the last row's pixels end in the file
    bool sides_readable;  // both sides within 1..kMaxBmpSide
};

// The packaged decoder reads no side longer than this.
constexpr uint64_t kMaxBmpSide = uint64_t{1} << 24;

// False when the header is not one the decoder takes: it refuses such
// files itself.
bool bmp_layout(const uint8_t* data, size_t size, BmpLayout& out) {
    if (size < 26 || data[0] != 'B' || data[1] != 'M') return false;
    const uint64_t offset = read_le32(data + 10), header = read_le32(data + 14);
    uint64_t bpp;
    if (header == 12) {
        out.width = read_le16(data + 18);
        out.height = read_le16(data + 20);
        bpp = read_le16(data + 24);
    } else if (header == 40 || header == 56 || header == 108 || header == 124) {
        if (size < 30) return false;
        const int32_t h = static_cast<int32_t>(read_le32(data + 22));
        out.width = read_le32(data + 18);
        out.height = h < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
        bpp = read_le16(data + 28);
    } else {
        return false;
    }
    out.sides_readable = out.width > 0 && out.height > 0 && out.width <= kMaxBmpSide && out.height <= kMaxBmpSide;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    const uint64_t row = (out.width * bpp + 7) / 8;
    const uint64_t stride = (row + 3) / 4 * 4;
    // The pixels start at the offset, which lies past the headers. The last
    // row may lack its padding.
    out.pixel_end = offset < 14 + header || !out.sides_readable ? UINT64_MAX : offset + stride * (out.height - 1) + row;
    return true;
}

bool is_png(const uint8_t* data, size_t size) {
    return size >= 24 && std::memcmp(data, "\x89PNG", 4) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0;
}

// The frame size of a JPEG: segments are stepped over by their lengths up to
// the first start-of-frame marker.
bool jpeg_frame_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return false;
        const unsigned m = data[pos + 1];
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            if (length < 7 || pos + 9 > size) return false;
            height = data[pos + 5] << 8 | data[pos + 6];
            width = data[pos + 7] << 8 | data[pos + 8];
            return true;
        }
        if (length < 2) return false;
        pos += 2 + length;
    }
    return false;
}

// The size a header claims, as far as it can be read.
bool header_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    if (webp) {
        int w = 0, h = 0;
        if (!WebPGetInfo(data, size, &w, &h)) return false;
        width = w;
        height = h;
        return true;
    }
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return jpeg_frame_size(data, size, width, height);
    if (is_png(data, size)) {
        const uint64_t w = read_be32(data + 16), h = read_be32(data + 20);
        if (w > INT32_MAX || h > INT32_MAX) return false;
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
        return true;
    }
    BmpLayout bmp;
    if (bmp_layout(data, size, bmp) && bmp.sides_readable) {
        width = static_cast<int32_t>(bmp.width);
        height = static_cast<int32_t>(bmp.height);
        return true;
    }
    return stb_header_size(data, size, width, height);
}

}  // namespace

// The PNG decoder sizes the picture from the header before it has inflated
// anything: a header of a few dozen bytes could claim 16384 x 16384 RGBA and
// get 1 GiB for a picture whose rows are not there. Deflate expands at most
// 1032-fold, so a file whose pixel data could not fill half of the rows its
// header claims cannot be a picture and is refused before that.
bool png_buffer_fits(const uint8_t* data, size_t size) {
    if (size < 26 || !is_png(data, size)) return true;
    const uint64_t width = read_be32(data + 16), height = read_be32(data + 20), depth = data[24];
    uint64_t channels;
    switch (data[25]) {
        case 0: case 3: channels = 1; break;
        case 2: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return true;  // the decoder refuses it itself
    }
    if (width > (1u << 24) || height > (1u << 24) || depth > 16) return true;  // likewise
    const uint64_t raw = (width * depth + 7) / 8 * height * channels + height;
    constexpr uint64_t kMaxDeflateRatio = 1032;
    return raw / 2 <= kMaxDeflateRatio * png_idat_bytes(data, size) + 65536;
}

// Pictures whose header claims more pixels than the limit are refused before
// decoding: a header of a few bytes could otherwise make the decoders
// allocate several GiB. Every picture of up to 16384 x 16384 stays within it.
bool size_within_limit(const uint8_t* data, size_t size, bool webp, uint64_t max_pixels) {
    int32_t w = 0, h = 0;
    if (!header_size(data, size, webp, w, h)) return true;  // the decoder rejects it itself
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= max_pixels;
}

bool picture_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    return header_size(data, size, webp, width, height);
}

// A BMP is stored uncompressed (the decoder reads no other kind), so its
// header gives the exact length of its pixels. A file that ends before
// them is refused here, before the decoder sizes the picture from the
// header alone and fills the missing rows with black. Sides of 0 or beyond
// what the decoder reads are refused as well (a height of -2^31 has no
// positive value for the decoder to take).
bool bmp_pixels_present(const uint8_t* data, size_t size) {
    BmpLayout bmp;
    if (!bmp_layout(data, size, bmp)) return true;  // the decoder refuses it itself
    return bmp.pixel_end <= size;
}

}  // namespace ravik
