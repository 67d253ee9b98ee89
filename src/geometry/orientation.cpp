// EXIF orientation: a bounded reader of the one tag that says how a picture
// is to be turned for display, and the eight turns themselves.
#include <algorithm>
#include <cstring>

#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"

namespace ravik {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

struct TiffReader {
    const uint8_t* data;
    size_t size;
    bool big_endian;

    bool u16(size_t at, uint16_t& v) const {
        if (at > size || size - at < 2) return false;
        v = big_endian ? static_cast<uint16_t>(data[at] << 8 | data[at + 1])
                       : static_cast<uint16_t>(data[at + 1] << 8 | data[at]);
        return true;
    }
    bool u32(size_t at, uint32_t& v) const {
        uint16_t hi, lo;
        if (!u16(big_endian ? at : at + 2, hi) || !u16(big_endian ? at + 2 : at, lo)) return false;
        v = static_cast<uint32_t>(hi) << 16 | lo;
        return true;
    }
};

// Where the source pixel of output pixel (x, y) lies, for a picture of
// w x h stored pixels, for the tag values that swap width and height.
struct SourceMap {
    // src_x = x0 + x * dxx + y * dxy, src_y = y0 + x * dyx + y * dyy
    int64_t x0, dxx, dxy, y0, dyx, dyy;
};

SourceMap source_map(int orientation, int64_t w, int64_t h) {
    switch (orientation) {
        case 5: return {0, 0, 1, 0, 1, 0};             // transposed
        case 6: return {0, 0, 1, h - 1, -1, 0};        // turned 90 degrees clockwise
        case 7: return {w - 1, 0, -1, h - 1, -1, 0};   // transversed
        default: return {w - 1, 0, -1, 0, 1, 0};      // 8: turned 90 degrees anticlockwise
    }
}

}  // namespace

int exif_orientation(const uint8_t* exif, size_t size) {
    if (!exif || size > kMaxExifBytes) return 1;
    // Some writers keep the APP1 segment's "Exif\0\0" in front of the TIFF header.
    if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
        exif += 6;
        size -= 6;
    }
    if (size < 8) return 1;
    TiffReader r{exif, size, false};
    if (std::memcmp(exif, "MM\0*", 4) == 0)
        r.big_endian = true;
    else if (std::memcmp(exif, "II*\0", 4) != 0)
        return 1;
    uint32_t ifd = 0;
    uint16_t count = 0;
    if (!r.u32(4, ifd) || !r.u16(ifd, count)) return 1;
    // Only the first directory is read: that is where the tag belongs. The
    // entry count is bounded by the block, so the walk is too.
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = static_cast<size_t>(ifd) + 2 + static_cast<size_t>(i) * 12;
        uint16_t tag = 0, type = 0, value = 0;
        uint32_t n = 0;
        if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, n) || !r.u16(entry + 8, value))
            return 1;
        if (tag != kOrientationTag) continue;
        if (type != kTypeShort || n != 1 || value < 1 || value > 8) return 1;
        return value;
    }
    return 1;
}

namespace {

void swap_pixels(uint8_t* a, uint8_t* b) {
    uint8_t t[4];
    std::memcpy(t, a, 4);
    std::memcpy(a, b, 4);
    std::memcpy(b, t, 4);
}

// Reverses the order of count pixels.
void reverse_pixels(uint8_t* p, size_t count) {
    if (count < 2) return;
    for (uint8_t *a = p, *b = p + (count - 1) * 4; a < b; a += 4, b -= 4) swap_pixels(a, b);
}

// The turns that keep the size are done in place: no second picture, no
// fresh pages to fault in.
void turn_in_place(RgbaImage& img, int orientation) {
    const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height), stride = img.stride();
    uint8_t* p = img.data();
    if (orientation == 3) {
        reverse_pixels(p, w * h);
    } else if (orientation == 2) {
        for (size_t y = 0; y < h; ++y) reverse_pixels(p + y * stride, w);
    } else {
        for (size_t y = 0; y < h / 2; ++y) std::swap_ranges(p + y * stride, p + (y + 1) * stride, p + (h - 1 - y) * stride);
    }
}

}  // namespace

bool apply_orientation(RgbaImage& img, int orientation) {
    if (orientation < 2 || orientation > 8 || !img.data()) return true;
    if (orientation <= 4) {
        turn_in_place(img, orientation);
        return true;
    }
    const int64_t w = img.width, h = img.height;
    RgbaImage out;
    out.width = img.height;
    out.height = img.width;
    out.pixels = PixelBuffer(static_cast<uint8_t*>(mem_alloc_picture(img.byte_size())));
    if (!out.pixels) return false;
    const SourceMap m = source_map(orientation, w, h);
    const uint8_t* src = img.data();
    uint8_t* dst = out.data();
    // In tiles, so that the turns that read the source by columns stay
    // within the cache.
    constexpr int64_t kTile = 64;
    const int64_t step = (m.dyx * w + m.dxx) * 4;
    for (int64_t ty = 0; ty < out.height; ty += kTile) {
        const int64_t y_end = std::min<int64_t>(ty + kTile, out.height);
        for (int64_t tx = 0; tx < out.width; tx += kTile) {
            const int64_t x_end = std::min<int64_t>(tx + kTile, out.width);
            for (int64_t y = ty; y < y_end; ++y) {
                const int64_t sx = m.x0 + tx * m.dxx + y * m.dxy, sy = m.y0 + tx * m.dyx + y * m.dyy;
                const uint8_t* from = src + (sy * w + sx) * 4;
                uint8_t* to = dst + (y * out.width + tx) * 4;
                for (int64_t x = tx; x < x_end; ++x, to += 4, from += step) std::memcpy(to, from, 4);
            }
        }
    }
    img = std::move(out);
    return true;
}

}  // namespace ravik
