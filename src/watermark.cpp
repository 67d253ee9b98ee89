// Text watermark: the context's text in the built-in font, enlarged by
// nearest-neighbour blocks, placed against the bottom-right corner and
// blended towards white at a constant opacity, directly in the pixels.
#include "watermark.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "font.h"

namespace ravik {
namespace {

constexpr int kSpaceAdvance = 3;  // font pixels; the space has no glyph
constexpr int kMinSize = 3;
constexpr int kMaxSize = 512;

// Opacity to alpha in single precision; 0 means draw nothing (negative,
// zero, NaN, or too faint to change a byte).
int opacity_alpha(float op) {
    if (!(op > 0.0f)) return 0;
    if (op > 1.0f) return 255;
    const int alpha = static_cast<int>(op * 255.0f + 0.5f);
    return alpha > 0 ? alpha : 0;
}

// Text width in font pixels: each glyph's width plus a one-pixel gap, 3 per
// space, without the gap after the last character. At most 255 * 14.
int text_width(const unsigned char* text, size_t len) {
    int sum = 0;
    for (size_t i = 0; i < len; ++i) {
        const Glyph* g = glyph_for_byte(text[i]);
        sum += g ? g->width + 1 : kSpaceAdvance;
    }
    return sum > 0 ? sum - 1 : 0;
}

// A run of image pixels, end excluded.
struct Span {
    int begin;
    int end;
};

// The image pixels [origin + int((cell + 0.5) * s), origin + int((cell + 1.5) * s))
// covered by one font-pixel cell on one axis, clipped to [0, limit). The
// products stay far below 2^31 (cell < 3570, s < 40) and the sums are formed
// in 64 bits, so nothing can overflow before the clip.
Span cell_span(int origin, int cell, double s, int limit) {
    const int64_t lo = origin + static_cast<int64_t>((cell + 0.5) * s);
    const int64_t hi = origin + static_cast<int64_t>((cell + 1.5) * s);
    return Span{static_cast<int>(std::clamp<int64_t>(lo, 0, limit)),
                static_cast<int>(std::clamp<int64_t>(hi, 0, limit))};
}

}  // namespace

void draw_watermark(RgbaImage& img, const Context& ctx) {
    const int alpha = opacity_alpha(ctx.watermark_opacity);
    uint8_t* const pixels = img.data();
    const int W = img.width;
    const int H = img.height;
    if (alpha <= 0 || pixels == nullptr || W <= 0 || H <= 0) return;

    // The text is NUL-terminated by the setter; the bound guards the buffer anyway.
    const auto* text = reinterpret_cast<const unsigned char*>(ctx.watermark_text);
    size_t len = 0;
    while (len < sizeof(ctx.watermark_text) && text[len] != '\0') ++len;
    if (len == 0) return;

    const int size = std::clamp(static_cast<int>(ctx.watermark_size), kMinSize, kMaxSize);
    const float fsize = static_cast<float>(size);
    const float scale = std::max(1.0f, fsize / static_cast<float>(max_glyph_height()));

    const int tw = static_cast<int>(static_cast<float>(text_width(text, len)) * scale);
    const int margin = static_cast<int>(fsize * 0.25f) + 2;
    // The vertical place uses the requested size, not the scaled glyph height.
    const int x0 = std::max(0, W - tw - margin);
    const int y0 = std::max(0, H - size - margin);

    const double s = scale;
    const unsigned add = 255u * static_cast<unsigned>(alpha) + 127u;
    const unsigned keep = 255u - static_cast<unsigned>(alpha);
    const size_t stride = img.stride();

    int pen = 0;
    for (size_t i = 0; i < len; ++i) {
        const Glyph* g = glyph_for_byte(text[i]);
        if (g == nullptr) {
            pen += kSpaceAdvance;
            continue;
        }
        for (int r = 0; r < g->height; ++r) {
            const Span ys = cell_span(y0, r, s, H);
            if (ys.begin >= ys.end) continue;
            for (int c = 0; c < g->width; ++c) {
                if (!g->bits[static_cast<size_t>(r) * g->width + c]) continue;
                const Span xs = cell_span(x0, pen + c, s, W);
                if (xs.begin >= xs.end) continue;
                for (int y = ys.begin; y < ys.end; ++y) {
                    uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(xs.begin) * 4;
                    for (int x = xs.begin; x < xs.end; ++x, p += 4)
                        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>((p[k] * keep + add) / 255u);
                }
            }
        }
        pen += g->width + 1;
    }
}

}  // namespace ravik
