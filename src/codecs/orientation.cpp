// EXIF orientation: a bounded reader of the one tag that says how a picture
// is to be turned for display, and the eight turns themselves.
#include <algorithm>
#include <cstring>

#include "codecs.h"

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
// w x h stored pixels, as the orientation tag asks for it.
struct SourceMap {
    // src_x = x0 + x * dxx + y * dxy, src_y = y0 + x * dyx + y * dyy
    int64_t x0, dxx, dxy, y0, dyx, dyy;
};

SourceMap source_map(int orientation, int64_t w, int64_t h) {
    switch (orientation) {
        case 2: return {w - 1, -1, 0, 0, 0, 1};        // mirrored left to right
        case 3: return {w - 1, -1, 0, h - 1, 0, -1};   // turned 180 degrees
        case 4: return {0, 1, 0, h - 1, 0, -1};        // mirrored top to bottom
        case 5: return {0, 0, 1, 0, 1, 0};             // transposed
        case 6: return {0, 0, 1, h - 1, -1, 0};        // turned 90 degrees clockwise
        case 7: return {w - 1, 0, -1, h - 1, -1, 0};   // transversed
        case 8: return {w - 1, 0, -1, 0, 1, 0};        // turned 90 degrees anticlockwise
        default: return {0, 1, 0, 0, 0, 1};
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

bool apply_orientation(RgbaImage& img, int orientation) {
    if (orientation < 2 || orientation > 8 || !img.data()) return true;
    const int64_t w = img.width, h = img.height;
    const bool swaps = orientation >= 5;
    RgbaImage out;
    out.width = swaps ? img.height : img.width;
    out.height = swaps ? img.width : img.height;
    out.pixels = PixelBuffer(static_cast<uint8_t*>(mem_alloc(img.byte_size())), PixelRelease{mem_free});
    if (!out.pixels) return false;
    const SourceMap m = source_map(orientation, w, h);
    const uint8_t* src = img.data();
    uint8_t* dst = out.data();
    // In tiles, so that the turns that read the source by columns stay
    // within the cache.
    constexpr int64_t kTile = 64;
    for (int64_t ty = 0; ty < out.height; ty += kTile) {
        const int64_t y_end = std::min<int64_t>(ty + kTile, out.height);
        for (int64_t tx = 0; tx < out.width; tx += kTile) {
            const int64_t x_end = std::min<int64_t>(tx + kTile, out.width);
            for (int64_t y = ty; y < y_end; ++y) {
                int64_t sx = m.x0 + tx * m.dxx + y * m.dxy, sy = m.y0 + tx * m.dyx + y * m.dyy;
                uint8_t* to = dst + (y * out.width + tx) * 4;
                for (int64_t x = tx; x < x_end; ++x, to += 4) {
                    std::memcpy(to, src + (sy * w + sx) * 4, 4);
                    sx += m.dxx;
                    sy += m.dyx;
                }
            }
        }
    }
    img = std::move(out);
    return true;
}

}  // namespace ravik
