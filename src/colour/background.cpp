// Compositing onto a background colour, for outputs that cannot hold alpha.
// In linear light, like the resizer: a half-transparent edge blends with
// the background as light does, instead of showing its full colour.
//
// A pixel's result depends only on its alpha and its own sample, for each
// channel: the 256 samples of an alpha are blended the first time a pixel
// of that alpha comes, and looked up from then on. The table holds the
// arithmetic's own results, so the bytes are the same as blending each
// pixel; a picture with few alphas builds few rows of it.
#include "colour/colour.h"
#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {

uint8_t blend_sample(uint8_t sample, float alpha, float back) {
    return linear_to_srgb_sample(srgb_to_linear_sample(sample) * alpha + back * (1.0f - alpha));
}

}  // namespace

Background::Background(uint8_t red, uint8_t green, uint8_t blue)
    : back_{srgb_to_linear_sample(red), srgb_to_linear_sample(green), srgb_to_linear_sample(blue)},
      table_(static_cast<uint8_t*>(mem_alloc(kTableBytes))) {}

const uint8_t* Background::row_for(uint8_t alpha) {
    uint8_t* row = table_.get() + size_t{kRowBytes} * alpha;
    if (!built_[alpha]) {
        const float a = alpha * (1.0f / 255.0f);
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) row[c * 256 + v] = blend_sample(static_cast<uint8_t>(v), a, back_[c]);
        built_[alpha] = true;
    }
    return row;
}

void Background::composite(uint8_t* pixels, size_t count) {
    uint8_t* p = pixels;
    for (size_t i = 0; i < count; ++i, p += 4) {
        if (p[3] == 255) continue;
        if (table_) {
            const uint8_t* t = row_for(p[3]);
            p[0] = t[p[0]];
            p[1] = t[256 + p[1]];
            p[2] = t[512 + p[2]];
        } else {
            // No memory for the table: the same arithmetic, pixel by pixel.
            const float a = p[3] * (1.0f / 255.0f);
            for (int c = 0; c < 3; ++c) p[c] = blend_sample(p[c], a, back_[c]);
        }
        p[3] = 255;
    }
}

void composite_onto(RgbaImage& img, uint8_t red, uint8_t green, uint8_t blue) {
    if (!img.data()) return;
    Background(red, green, blue).composite(img.data(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
}

}  // namespace ravik
