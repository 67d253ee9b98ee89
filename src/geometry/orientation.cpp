// EXIF orientation: the eight turns of a picture that its Orientation tag
// (read by the formats) asks for, and the user's turns added to them.
#include <algorithm>
#include <cstring>

#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"

namespace ravik {

namespace {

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

// Each orientation as the matrix that takes a stored pixel's place, in
// x right and y down about the centre, to its place as shown:
// {xx, xy, yx, yy} with shown x = xx * x + xy * y, shown y = yx * x + yy * y.
struct Turn {
    int xx, xy, yx, yy;
    bool operator==(const Turn& o) const { return xx == o.xx && xy == o.xy && yx == o.yx && yy == o.yy; }
};

constexpr Turn kTurns[9] = {
    {1, 0, 0, 1},    // (unused)
    {1, 0, 0, 1},    // 1: as stored
    {-1, 0, 0, 1},   // 2: mirrored left to right
    {-1, 0, 0, -1},  // 3: turned 180 degrees
    {1, 0, 0, -1},   // 4: mirrored top to bottom
    {0, 1, 1, 0},    // 5: transposed
    {0, -1, 1, 0},   // 6: turned 90 degrees clockwise
    {0, -1, -1, 0},  // 7: transversed
    {0, 1, -1, 0},   // 8: turned 90 degrees anticlockwise
};

// a after b.
Turn then(const Turn& b, const Turn& a) {
    return Turn{a.xx * b.xx + a.xy * b.yx, a.xx * b.xy + a.xy * b.yy, a.yx * b.xx + a.yy * b.yx,
                a.yx * b.xy + a.yy * b.yy};
}

}  // namespace

int combined_orientation(int stored, int rotate, bool flip, bool flop) {
    Turn t = kTurns[stored >= 1 && stored <= 8 ? stored : 1];
    const int quarter = rotate == 90 ? 6 : rotate == 180 ? 3 : rotate == 270 ? 8 : 1;
    t = then(t, kTurns[quarter]);
    if (flip) t = then(t, kTurns[4]);
    if (flop) t = then(t, kTurns[2]);
    for (int o = 1; o <= 8; ++o)
        if (kTurns[o] == t) return o;
    return 1;
}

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
