// Compositing onto a background colour, for outputs that cannot hold alpha.
// In linear light, like the resizer: a half-transparent edge blends with
// the background as light does, instead of showing its full colour.
#include "colour/colour.h"
#include "geometry/geometry.h"

namespace ravik {

void composite_row(uint8_t* pixels, size_t count, uint8_t red, uint8_t green, uint8_t blue) {
    const float back[3] = {srgb_to_linear_sample(red), srgb_to_linear_sample(green), srgb_to_linear_sample(blue)};
    uint8_t* p = pixels;
    for (size_t i = 0; i < count; ++i, p += 4) {
        if (p[3] == 255) continue;
        const float a = p[3] * (1.0f / 255.0f);
        for (int c = 0; c < 3; ++c) p[c] = linear_to_srgb_sample(srgb_to_linear_sample(p[c]) * a + back[c] * (1.0f - a));
        p[3] = 255;
    }
}

void composite_onto(RgbaImage& img, uint8_t red, uint8_t green, uint8_t blue) {
    if (!img.data()) return;
    composite_row(img.data(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height), red, green, blue);
}

}  // namespace ravik
