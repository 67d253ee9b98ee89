// Watermark: a line of text standing on one baseline and a logo picture
// beside it (or at its own place), laid out once for the picture's size,
// then drawn a row at a time.
//
// Plain text in the built-in font is enlarged by nearest-neighbour blocks
// and blended towards its colour at a constant opacity directly in the
// pixels. Text in a font of the user's, and any text with a shadow, an
// outline or tiles, is drawn from its coverage: the text over its outline
// over its shadow, composed at full strength and then composited at the
// opacity in linear light, as the logo is (scaled to its height,
// composited with its alpha). What a line height draws (the coverage, the
// outline, a tile's turned copy) is made once per run and shared.
#include "watermark/watermark.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "geometry/geometry.h"
#include "io/io.h"
#include "watermark/font.h"

namespace ravik {

// A coverage mask (0..255) placed against the text's line box: its
// top-left lies (left, top) from the box's.
struct Coverage {
    int width = 0, height = 0, left = 0, top = 0;
    std::vector<uint8_t> alpha;

    bool empty() const { return width <= 0 || height <= 0; }
    // At (x, y) from the line box's top-left; 0 outside the mask.
    uint8_t at(int x, int y) const {
        x -= left;
        y -= top;
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return alpha[static_cast<size_t>(y) * width + x];
    }
    bool has_row(int y) const { return y >= top && y < top + height; }
};

// A picture in premultiplied linear light, 16 bits a sample (65535 for
// 1), kept as the runs of each row that are not transparent: a tile is
// drawn over and over, so only its ink is visited.
struct Stamp {
    struct Run {
        int x, count;
        size_t at;  // its first pixel in px
    };
    int width = 0, height = 0;
    int first_row = 0, end_row = 0;  // the rows with runs
    std::vector<size_t> row_runs;    // height + 1: row y's runs are [row_runs[y], row_runs[y + 1])
    std::vector<Run> runs;
    std::vector<uint16_t> px;  // four a pixel: red, green, blue (premultiplied), alpha
};

// What an ink is made of; two equal keys make the same ink.
struct InkKey {
    std::string text;
    int line = 0;
    float scale = 0;
    int outline = 0;
    // A tile's turned copy holds everything it draws.
    bool tile = false;
    float angle = 0;
    int shadow = 0, alpha = 0;
    Rgb text_colour, outline_colour, shadow_colour;
    const WatermarkLogo* logo = nullptr;  // the run's, whose copy at logo_width x logo_height is drawn
    int logo_width = 0, logo_height = 0;
    int reach = 0;  // the ink kept within this many pixels of the mark's centre; 0: all

    bool operator==(const InkKey& o) const {
        auto same = [](const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
        return text == o.text && line == o.line && scale == o.scale && outline == o.outline && tile == o.tile &&
               angle == o.angle && shadow == o.shadow && alpha == o.alpha && same(text_colour, o.text_colour) &&
               same(outline_colour, o.outline_colour) && same(shadow_colour, o.shadow_colour) && logo == o.logo &&
               logo_width == o.logo_width && logo_height == o.logo_height && reach == o.reach;
    }
};

struct WatermarkInk {
    InkKey key;
    Coverage text;
    Coverage outline;  // the text widened by the outline's width; empty: none
    // A tile: the mark turned, and where the centre of its box lies in it.
    Stamp tile;
    float tile_cx = 0, tile_cy = 0;
};

namespace {

constexpr size_t kTextMaxBytes = kMaxWatermarkBytes;
constexpr int kMinSize = kMinWatermarkSize;
constexpr int kMaxSize = kMaxWatermarkSize;
constexpr int kMaxReducedLine = 16;  // rows of a line drawn below the font's own size (< 14)

// Opacity to alpha in single precision; 0 means draw nothing (negative,
// zero, NaN, or too faint to change a byte).
int opacity_alpha(float op) {
    if (!(op > 0.0f)) return 0;
    if (op > 1.0f) return 255;
    const int alpha = static_cast<int>(op * 255.0f + 0.5f);
    return alpha > 0 ? alpha : 0;
}

// The text's bytes: at most kTextMaxBytes, cut back to a whole character
// when the limit falls inside one.
size_t text_length(const std::string& text) {
    const size_t max = kTextMaxBytes;
    if (text.size() <= max) return text.size();
    size_t n = max;
    while (n > max - 3 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
    return n;
}

// One character of the text at its pen position (font pixels); glyph null
// for a space.
struct Run {
    const Glyph* glyph;
    int pen;
    int advance;
};

// The characters of a UTF-8 text, left to right.
class TextWalk {
public:
    TextWalk(const unsigned char* text, size_t len) : text_(text), len_(len) {}

    bool next(Run& run) {
        if (pos_ >= len_) return false;
        const Glyph* g = glyph_for(next_code_point(text_, len_, pos_));
        run = Run{g, pen_, g ? g->width + 1 : kSpaceAdvance};
        pen_ += run.advance;
        return true;
    }

    int pen() const { return pen_; }

private:
    const unsigned char* text_;
    size_t len_;
    size_t pos_ = 0;
    int pen_ = 0;
};

// Text width in font pixels: each glyph's width plus a one-pixel gap, 3 per
// space, without the gap after the last character. At most 255 * 14.
int text_width(const unsigned char* text, size_t len) {
    TextWalk walk(text, len);
    Run run;
    while (walk.next(run)) {
    }
    return walk.pen() > 0 ? walk.pen() - 1 : 0;
}

// A run of image pixels, end excluded.
struct Span {
    int begin;
    int end;
};

// Where font-pixel cell `cell` starts on one axis, in image pixels:
// origin + int((cell + 0.5) * s), clipped to [0, limit]. The sum is formed
// in 64 bits, so nothing can overflow before the clip.
inline int cell_edge(int origin, int cell, double s, int limit) {
    return static_cast<int>(std::clamp<int64_t>(origin + static_cast<int64_t>((cell + 0.5) * s), 0, limit));
}

// The image pixels covered by one cell, up to where the next one starts.
inline Span cell_span(int origin, int cell, double s, int limit) {
    return Span{cell_edge(origin, cell, s, limit), cell_edge(origin, cell + 1, s, limit)};
}

// Every byte b of a pixel becomes (b * (255 - alpha) + target * alpha + 127) / 255,
// where the target is the colour, and 255 for the alpha byte. The sum stays
// below 65153, where x / 255 == (x + 1 + (x >> 8)) >> 8, so a run of pixels
// is blended eight bytes at a time in 16-bit lanes.
struct Blend {
    uint16_t keep;
    uint16_t add[4];

    Blend(const Rgb& colour, unsigned alpha)
        : keep(static_cast<uint16_t>(255u - alpha)),
          add{static_cast<uint16_t>(colour.r * alpha + 127u), static_cast<uint16_t>(colour.g * alpha + 127u),
              static_cast<uint16_t>(colour.b * alpha + 127u), static_cast<uint16_t>(255u * alpha + 127u)} {}

    static uint8_t div255(unsigned x) { return static_cast<uint8_t>((x + 1 + (x >> 8)) >> 8); }

    void apply(uint8_t* p) const {
        for (int k = 0; k < 4; ++k) p[k] = div255(p[k] * keep + add[k]);
    }

    // n pixels from p.
    void apply_run(uint8_t* p, int n) const {
        int i = 0;
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        const __m128i keep8 = _mm_set1_epi16(static_cast<short>(keep));
        const __m128i add8 = _mm_setr_epi16(static_cast<short>(add[0]), static_cast<short>(add[1]),
                                            static_cast<short>(add[2]), static_cast<short>(add[3]),
                                            static_cast<short>(add[0]), static_cast<short>(add[1]),
                                            static_cast<short>(add[2]), static_cast<short>(add[3]));
        const __m128i one = _mm_set1_epi16(1);
        auto half = [&](__m128i v) {
            const __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, keep8), add8);
            return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
        };
        for (; i + 4 <= n; i += 4) {
            uint8_t* q = p + static_cast<size_t>(i) * 4;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const __m128i lo = half(_mm_unpacklo_epi8(v, zero)), hi = half(_mm_unpackhi_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_packus_epi16(lo, hi));
        }
#endif
        for (; i < n; ++i) apply(p + static_cast<size_t>(i) * 4);
    }
};

// A character of the text drawn at or above the font's size: its glyph,
// its pen position and its first row on the line (font pixels).
struct Placed {
    const Glyph* glyph;
    int pen;
    int top;
};

// The colours of text drawn from its coverage, in linear light, and the
// opacity it is composited at.
struct Palette {
    float text[3] = {1, 1, 1}, outline[3] = {0, 0, 0}, shadow[3] = {0, 0, 0};
    float opacity = 0;
};

void to_linear(const Rgb& c, float out[3]) {
    out[0] = srgb_to_linear_sample(c.r);
    out[1] = srgb_to_linear_sample(c.g);
    out[2] = srgb_to_linear_sample(c.b);
}

// A premultiplied colour and its alpha: the text over its outline over
// its shadow, each of the coverages 0..255, at full strength.
struct Premultiplied {
    float c[3] = {0, 0, 0};
    float a = 0;

    void over(const float colour[3], int coverage) {
        if (coverage <= 0) return;
        const float k = coverage * (1.0f / 255.0f), keep = 1.0f - k;
        for (int i = 0; i < 3; ++i) c[i] = colour[i] * k + c[i] * keep;
        a = k + a * keep;
    }
    void scale(float f) {
        for (float& v : c) v *= f;
        a *= f;
    }
};

Premultiplied compose(const Palette& p, int text, int outline, int shadow) {
    Premultiplied out;
    out.over(p.shadow, shadow);
    out.over(p.outline, outline);
    out.over(p.text, text);
    out.scale(p.opacity);
    return out;
}

// A premultiplied colour (c, a) over a pixel of straight alpha, in linear
// light, as the logo is composited.
inline void composite(uint8_t* dst, const float* c, float a) {
    if (!(a > 0.0f)) return;
    if (dst[3] == 255) {
        const float keep = 1.0f - a;
        for (int k = 0; k < 3; ++k) dst[k] = linear_to_srgb_sample(c[k] + srgb_to_linear_sample(dst[k]) * keep);
        return;
    }
    const float ad = dst[3] / 255.0f;
    const float kd = ad * (1.0f - a);
    const float ao = a + kd;
    for (int k = 0; k < 3; ++k) dst[k] = linear_to_srgb_sample((c[k] + srgb_to_linear_sample(dst[k]) * kd) / ao);
    dst[3] = static_cast<uint8_t>(ao * 255.0f + 0.5f);
}

// What drawing a row needs, laid out once for the picture's size: the
// logo's scaled copy, and the text either as its glyphs' positions (at the
// font's size or above, held inline: no allocation) or as a coverage mask
// of its box (below it).
struct RowPlan {
    int width = 0, height = 0;
    int first = 0, end = 0;  // the rows anything is drawn on
    int alpha = 0;
    Rgb colour;
    WatermarkLayout lay;

    std::shared_ptr<const RgbaImage> logo;  // at lay.logo_width x lay.line, or null
    int logo_rows = 0, logo_cols = 0;       // of it, inside the picture

    // Enlarged text: the characters with a glyph, left to right, of which
    // some column falls inside the picture (each takes a byte at least).
    std::array<Placed, kTextMaxBytes> placed;
    int placed_count = 0;

    // Reduced text: the alpha of each pixel of the text's box, mask_rows x
    // mask_cols from (mask_x, lay.text_y), 0 where nothing is drawn.
    std::vector<uint8_t> mask;
    int mask_x = 0, mask_rows = 0, mask_cols = 0;

    // Text drawn from its coverage, its line box at (lay.text_x,
    // lay.text_y), the shadow `shadow` pixels right and down (0: none);
    // or, with copies, the ink's tile at each copy's top-left (by row).
    std::shared_ptr<const WatermarkInk> ink;
    Palette palette;
    int shadow = 0;
    std::vector<std::pair<int, int>> copies;  // (x, y)

    void clear() { *this = RowPlan(); }
    void touch(int begin, int stop) {
        if (begin >= stop) return;
        if (first >= end) {
            first = begin, end = stop;
        } else {
            first = std::min(first, begin), end = std::max(end, stop);
        }
    }
};

// The image rows of line row r of the enlarged text, clipped.
Span line_row_span(const RowPlan& plan, int r) { return cell_span(plan.lay.text_y, r, plan.lay.scale, plan.height); }

// At the font's size or above every ink pixel is a block of image pixels:
// fn(span) for each run of ink on line row r (image columns, clipped), in
// the order of the text.
template <typename Fn>
void for_each_run(const RowPlan& plan, int r, Fn&& fn) {
    const double s = plan.lay.scale;
    for (int i = 0; i < plan.placed_count; ++i) {
        const Placed& p = plan.placed[static_cast<size_t>(i)];
        const Glyph* g = p.glyph;
        const int gr = r - p.top;
        if (gr < 0 || gr >= g->height) continue;
        const uint8_t* bits = g->bits + static_cast<size_t>(gr) * g->width;
        for (int c = 0; c < g->width; ++c) {
            if (!bits[c]) continue;
            // Neighbouring cells share their boundary, so a run of ink is one span.
            int stop = c + 1;
            while (stop < g->width && bits[stop]) ++stop;
            const Span xs{cell_edge(plan.lay.text_x, p.pen + c, s, plan.width),
                          cell_edge(plan.lay.text_x, p.pen + stop, s, plan.width)};
            c = stop;
            if (xs.begin < xs.end) fn(xs);
        }
    }
}

// The glyphs of the enlarged text, and the rows their ink falls on.
void plan_text_enlarged(RowPlan& plan, const unsigned char* text, size_t len) {
    const double s = plan.lay.scale;
    TextWalk walk(text, len);
    Run run;
    while (walk.next(run)) {
        const Glyph* g = run.glyph;
        if (g == nullptr) continue;
        if (cell_edge(plan.lay.text_x, run.pen, s, plan.width) >=
            cell_edge(plan.lay.text_x, run.pen + g->width, s, plan.width))
            continue;
        plan.placed[static_cast<size_t>(plan.placed_count++)] = Placed{g, run.pen, line_ascent() - g->ascent};
    }
    for (int r = 0; r < line_height(); ++r) {
        const Span ys = line_row_span(plan, r);
        if (ys.begin >= ys.end) continue;
        bool ink = false;
        for_each_run(plan, r, [&](Span) { ink = true; });
        if (ink) plan.touch(ys.begin, ys.end);
    }
}

// Below the font's size (a text shrunk to fit): a font pixel is smaller than
// an image pixel, so each image pixel takes the share of its area the ink
// covers. Column by column, the characters under the column are found from
// a cursor that only moves right.
void plan_text_reduced(RowPlan& plan, const unsigned char* text, size_t len) {
    const WatermarkLayout& lay = plan.lay;
    const double s = lay.scale;
    const int rows = std::min(lay.line, kMaxReducedLine);
    const int x_begin = std::max(0, lay.text_x);
    const int x_end = static_cast<int>(std::min<int64_t>(plan.width, int64_t{lay.text_x} + lay.text_width + 1));
    plan.mask_x = x_begin;
    plan.mask_cols = std::max(0, x_end - x_begin);
    plan.mask_rows = std::max(0, std::min(rows, plan.height - lay.text_y));
    if (plan.mask_cols == 0 || plan.mask_rows == 0) return;
    plan.mask.assign(static_cast<size_t>(plan.mask_rows) * plan.mask_cols, 0);

    TextWalk cursor(text, len);
    Run first;
    bool have = cursor.next(first);
    for (int px = x_begin; px < x_end && have; ++px) {
        const double fx0 = (px - lay.text_x) / s, fx1 = (px + 1 - lay.text_x) / s;
        while (have && first.pen + first.advance <= fx0) have = cursor.next(first);
        float cover[kMaxReducedLine] = {};
        TextWalk walk = cursor;
        Run run = first;
        for (bool more = have; more && run.pen < fx1; more = walk.next(run)) {
            const Glyph* g = run.glyph;
            if (g == nullptr) continue;
            const int top = line_ascent() - g->ascent;
            const int c0 = std::max(0, static_cast<int>(fx0) - run.pen);
            const int c1 = std::min(g->width, static_cast<int>(std::ceil(fx1)) - run.pen);
            for (int c = c0; c < c1; ++c) {
                const double wx = (std::min(fx1, run.pen + c + 1.0) - std::max(fx0, run.pen + c + 0.0)) * s;
                if (wx <= 0) continue;
                for (int r = 0; r < g->height; ++r) {
                    if (!g->bits[static_cast<size_t>(r) * g->width + c]) continue;
                    const double y0 = (top + r) * s, y1 = (top + r + 1) * s;
                    for (int iy = static_cast<int>(y0); iy < rows && iy < y1; ++iy)
                        cover[iy] += static_cast<float>(wx * (std::min(y1, iy + 1.0) - std::max(y0, iy + 0.0)));
                }
            }
        }
        for (int iy = 0; iy < plan.mask_rows; ++iy) {
            const int a = static_cast<int>(plan.alpha * std::min(cover[iy], 1.0f) + 0.5f);
            if (a <= 0) continue;
            plan.mask[static_cast<size_t>(iy) * plan.mask_cols + (px - x_begin)] = static_cast<uint8_t>(a);
            plan.touch(lay.text_y + iy, lay.text_y + iy + 1);
        }
    }
}

// The rows of the logo where it is drawn: inside the picture and not wholly transparent.
void plan_logo(RowPlan& plan) {
    const RgbaImage& logo = *plan.logo;
    const int x0 = plan.lay.logo_x, y0 = plan.lay.logo_y;
    plan.logo_rows = std::max(0, std::min(logo.height, plan.height - y0));
    plan.logo_cols = std::max(0, std::min(logo.width, plan.width - x0));
    for (int ly = 0; ly < plan.logo_rows && plan.logo_cols > 0; ++ly) {
        const uint8_t* src = logo.data() + static_cast<size_t>(ly) * logo.stride();
        for (int lx = 0; lx < plan.logo_cols; ++lx)
            if (src[static_cast<size_t>(lx) * 4 + 3] != 0) {
                plan.touch(y0 + ly, y0 + ly + 1);
                break;
            }
    }
}

// Row y of the logo over the picture at (lay.logo_x, lay.logo_y), clipped:
// "over" with straight alpha, in linear light, the logo's alpha scaled by
// the opacity.
void composite_logo_row(const RowPlan& plan, uint8_t* row, int y) {
    const int ly = y - plan.lay.logo_y;
    if (ly < 0 || ly >= plan.logo_rows) return;
    const RgbaImage& logo = *plan.logo;
    const uint8_t* src = logo.data() + static_cast<size_t>(ly) * logo.stride();
    uint8_t* dst = row + static_cast<size_t>(plan.lay.logo_x) * 4;
    for (int lx = 0; lx < plan.logo_cols; ++lx, src += 4, dst += 4) {
        if (src[3] == 0) continue;
        const float as = static_cast<float>(src[3] * plan.alpha) / (255.0f * 255.0f);
        const float ad = dst[3] / 255.0f;
        const float ao = as + ad * (1.0f - as);
        const float kd = ad * (1.0f - as);
        for (int k = 0; k < 3; ++k)
            dst[k] = linear_to_srgb_sample(
                (srgb_to_linear_sample(src[k]) * as + srgb_to_linear_sample(dst[k]) * kd) / ao);
        dst[3] = static_cast<uint8_t>(ao * 255.0f + 0.5f);
    }
}

// Row y of text drawn from its coverage: its outline's and its shadow's
// too, wherever any of them has ink.
void draw_ink_row(const RowPlan& plan, uint8_t* row, int y) {
    const WatermarkInk& ink = *plan.ink;
    const int ty = y - plan.lay.text_y, d = plan.shadow;
    const Coverage& silhouette = ink.outline.empty() ? ink.text : ink.outline;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    auto widen = [&](const Coverage& c, int dx, int dy) {
        if (c.empty() || !c.has_row(ty - dy)) return;
        lo = std::min<int64_t>(lo, int64_t{c.left} + dx);
        hi = std::max<int64_t>(hi, int64_t{c.left} + c.width + dx);
    };
    widen(ink.text, 0, 0);
    widen(ink.outline, 0, 0);
    if (d > 0) widen(silhouette, d, d);
    const int64_t ox = plan.lay.text_x;
    lo = std::max<int64_t>(lo, -ox);
    hi = std::min<int64_t>(hi, plan.width - ox);
    for (int64_t x = lo; x < hi; ++x) {
        const int bx = static_cast<int>(x);
        const int t = ink.text.at(bx, ty), o = ink.outline.empty() ? 0 : ink.outline.at(bx, ty);
        const int sh = d > 0 ? silhouette.at(bx - d, ty - d) : 0;
        if ((t | o | sh) == 0) continue;
        const Premultiplied p = compose(plan.palette, t, o, sh);
        composite(row + static_cast<size_t>(ox + x) * 4, p.c, p.a);
    }
}

// sRGB samples to linear light and back in 16 bits, for the tiles' many
// pixels: each entry is the float path's own rounding.
struct LinearTables {
    uint16_t to_linear[256];
    uint8_t srgb[65536];

    LinearTables() {
        for (int v = 0; v < 256; ++v)
            to_linear[v] = static_cast<uint16_t>(std::lround(srgb_to_linear_sample(static_cast<uint8_t>(v)) * 65535.0f));
        for (int v = 0; v < 65536; ++v) srgb[v] = linear_to_srgb_sample(static_cast<float>(v) / 65535.0f);
    }
};

const LinearTables& linear_tables() {
    static const LinearTables tables;
    return tables;
}

// composite() of a 16-bit premultiplied pixel over one that is not opaque.
__attribute__((noinline)) void composite16_float(uint8_t* dst, const uint16_t* p) {
    const float c[3] = {p[0] / 65535.0f, p[1] / 65535.0f, p[2] / 65535.0f};
    composite(dst, c, static_cast<float>(p[3]) / 65535.0f);
}

// A run of a tile's pixels (none transparent) over a row: over opaque
// pixels in integers, out = p + lin(dst) * (65535 - alpha) / 65536. A
// sample never exceeds its alpha, so the sum stays within 16 bits. Each
// sample is read and written on its own (an opaque pixel keeps its alpha):
// fewer steps than unpacking whole pixels.
void composite_run(uint8_t* dst, const uint16_t* p, int64_t n, const LinearTables& t) {
    const uint16_t* lin = t.to_linear;
    const uint8_t* srgb = t.srgb;
    for (int64_t i = 0; i < n; ++i) {
        uint8_t* d = dst + i * 4;
        const uint16_t* q = p + i * 4;
        if (__builtin_expect(d[3] != 255, 0)) {
            composite16_float(d, q);
            continue;
        }
        const uint32_t keep = 65535u - q[3];
        const uint32_t r = q[0] + ((lin[d[0]] * keep) >> 16);
        const uint32_t g = q[1] + ((lin[d[1]] * keep) >> 16);
        const uint32_t b = q[2] + ((lin[d[2]] * keep) >> 16);
        d[0] = srgb[r];
        d[1] = srgb[g];
        d[2] = srgb[b];
    }
}

// Row y of every copy of a tile that crosses it.
void draw_tile_row(const RowPlan& plan, uint8_t* row, int y) {
    const Stamp& st = plan.ink->tile;
    const LinearTables& t = linear_tables();
    auto first = std::lower_bound(plan.copies.begin(), plan.copies.end(), y - st.height + 1,
                                  [](const std::pair<int, int>& c, int top) { return c.second < top; });
    // Runs are short and scattered along the row and over the tile:
    // fetching their pixels and the row's under them first lets the loads
    // overlap rather than wait one by one.
    auto each_run = [&](auto&& fn) {
        for (auto it = first; it != plan.copies.end() && it->second <= y; ++it) {
            const size_t r = static_cast<size_t>(y - it->second);
            for (size_t i = st.row_runs[r]; i < st.row_runs[r + 1]; ++i) {
                const Stamp::Run& run = st.runs[i];
                const int64_t x0 = int64_t{it->first} + run.x;
                const int64_t begin = std::max<int64_t>(0, x0), end = std::min<int64_t>(plan.width, x0 + run.count);
                if (begin < end) fn(run, x0, begin, end);
            }
        }
    };
    each_run([&](const Stamp::Run& run, int64_t x0, int64_t begin, int64_t end) {
        for (int64_t x = begin & ~int64_t{15}; x < end; x += 16) __builtin_prefetch(row + static_cast<size_t>(x) * 4, 1);
        const uint16_t* px = st.px.data() + (run.at + static_cast<size_t>(begin - x0)) * 4;
        for (int64_t x = 0; x < end - begin; x += 8) __builtin_prefetch(px + x * 4);
    });
    each_run([&](const Stamp::Run& run, int64_t x0, int64_t begin, int64_t end) {
        composite_run(row + static_cast<size_t>(begin) * 4, st.px.data() + (run.at + static_cast<size_t>(begin - x0)) * 4,
                      end - begin, t);
    });
}

// Everything the plan draws on row y: the logo, then the text over it.
void draw_row(const RowPlan& plan, uint8_t* row, int y) {
    if (y < plan.first || y >= plan.end) return;
    if (plan.logo) composite_logo_row(plan, row, y);
    if (plan.placed_count > 0) {
        const Blend blend(plan.colour, static_cast<unsigned>(plan.alpha));
        // Neighbouring line rows share their boundary: one of them at most holds y.
        for (int r = 0; r < line_height(); ++r) {
            const Span ys = line_row_span(plan, r);
            if (y < ys.begin || y >= ys.end) continue;
            for_each_run(plan, r,
                         [&](Span xs) { blend.apply_run(row + static_cast<size_t>(xs.begin) * 4, xs.end - xs.begin); });
            break;
        }
    }
    const int iy = y - plan.lay.text_y;
    if (plan.mask_cols > 0 && iy >= 0 && iy < plan.mask_rows) {
        const uint8_t* a = plan.mask.data() + static_cast<size_t>(iy) * plan.mask_cols;
        for (int i = 0; i < plan.mask_cols; ++i)
            if (a[i] > 0) Blend(plan.colour, a[i]).apply(row + static_cast<size_t>(plan.mask_x + i) * 4);
    }
    if (plan.ink) {
        if (plan.copies.empty())
            draw_ink_row(plan, row, y);
        else
            draw_tile_row(plan, row, y);
    }
}

}  // namespace

namespace {

// The run's font when it is the one opt names, made for opt's text.
const WatermarkFont* font_of(const WatermarkOptions& opt) {
    const WatermarkFont* f = opt.typeface.get();
    if (!f || f->name != opt.font || f->text.size() != text_length(opt.text) ||
        opt.text.compare(0, f->text.size(), f->text) != 0)
        return nullptr;
    return f;
}

// The same when it sets the text in a font of the user's.
const WatermarkFont* set_font_of(const WatermarkOptions& opt) {
    const WatermarkFont* f = font_of(opt);
    return f && f->set ? f : nullptr;
}

int set_advance(const WatermarkFont& f, int line) {
    const std::lock_guard<std::mutex> hold(f.lock);
    return f.set->advance(line);
}

// The top-left of a w x h box against the place, `margin` in from the edges.
void place_box(Gravity where, int64_t w, int64_t h, int img_width, int img_height, int margin, int64_t& x,
               int64_t& y) {
    switch (where) {
        case Gravity::kWest: case Gravity::kNorthWest: case Gravity::kSouthWest: x = margin; break;
        case Gravity::kCentre: case Gravity::kNorth: case Gravity::kSouth: x = (img_width - w) / 2; break;
        default: x = img_width - w - margin; break;
    }
    switch (where) {
        case Gravity::kNorth: case Gravity::kNorthEast: case Gravity::kNorthWest: y = margin; break;
        case Gravity::kCentre: case Gravity::kEast: case Gravity::kWest: y = (img_height - h) / 2; break;
        default: y = img_height - h - margin; break;
    }
}

}  // namespace

WatermarkLayout layout_watermark(const WatermarkOptions& opt, int img_width, int img_height, int logo_width,
                                 int logo_height) {
    const auto* text = reinterpret_cast<const unsigned char*>(opt.text.data());
    const size_t len = text_length(opt.text);
    const WatermarkFont* set = set_font_of(opt);
    const int sum = set ? 0 : text_width(text, len);
    const bool has_text = set ? len > 0 : sum > 0;
    const bool has_logo = logo_width > 0 && logo_height > 0;
    const bool tiled = opt.tile_angle.has_value();
    // A tile repeats the logo beside the text wherever it is asked to go.
    const bool beside = has_logo && (tiled || !opt.image_position);
    const int font_line = line_height();

    WatermarkLayout lay;
    // The box at a line height of `size` pixels; at or above the font's own
    // height the scale follows from it, below it the font keeps its size.
    // A font of the user's takes any size.
    auto fit = [&](int size, bool reduce) {
        const float fsize = static_cast<float>(size);
        if (set) {
            lay.scale = 1.0f;
            lay.line = size;
        } else {
            lay.scale = reduce ? fsize / static_cast<float>(font_line) : std::max(1.0f, fsize / font_line);
            lay.line = reduce ? size : std::max(size, font_line);
        }
        lay.margin = static_cast<int>(fsize * 0.25f) + 2;
        lay.logo_width = lay.logo_height = 0;
        if (has_logo) {
            lay.logo_height = std::max(1, opt.image_size.given() ? opt.image_size.of(img_height) : lay.line);
            // A logo wider than the picture is squeezed to its width: it would be cut anyway.
            const double w = std::round(static_cast<double>(logo_width) * lay.logo_height / logo_height);
            lay.logo_width = static_cast<int>(std::clamp(w, 1.0, static_cast<double>(std::max(1, img_width))));
        }
        lay.text_width = set ? (len > 0 ? set_advance(*set, lay.line) : 0)
                             : static_cast<int>(static_cast<float>(sum) * lay.scale);
    };
    auto box_width = [&] {
        return (beside ? int64_t{lay.logo_width} + (has_text ? lay.margin : 0) : 0) + lay.text_width;
    };

    const bool percent = opt.size_percent > 0.0f;  // NaN: pixels
    int size;
    if (percent) {
        const double share = std::min(100.0, static_cast<double>(opt.size_percent)) / 100.0;
        size = std::clamp(static_cast<int>(img_height * share + 0.5), kMinSize, std::max(kMinSize, img_height));
    } else {
        size = std::clamp(opt.size, kMinSize, kMaxSize);
    }
    fit(size, false);
    // At a percentage, and for a tile, a box wider than the picture less its
    // margins shrinks until it fits, below the font's size if need be.
    if ((percent || tiled) && box_width() > img_width - 2 * lay.margin) {
        const int64_t room = std::max(0, img_width - 2 * lay.margin);
        int s = static_cast<int>(std::min<int64_t>(lay.line - 1, room * lay.line / std::max<int64_t>(1, box_width())));
        for (s = std::max(s, kMinSize);; --s) {
            fit(s, s < font_line);
            if (box_width() <= img_width - 2 * lay.margin || s <= kMinSize) break;
        }
    }

    const int64_t bw = box_width();
    const int64_t bh = beside ? std::max(lay.line, lay.logo_height) : lay.line;
    int64_t x, y;
    place_box(opt.position, bw, bh, img_width, img_height, lay.margin, x, y);
    lay.x = static_cast<int>(std::max<int64_t>(0, x));
    lay.y = static_cast<int>(std::max<int64_t>(0, y));
    lay.box_width = static_cast<int>(std::min<int64_t>(INT32_MAX, bw));
    lay.box_height = static_cast<int>(bh);
    lay.text_x = static_cast<int>(
        std::min<int64_t>(INT32_MAX, lay.x + (beside ? int64_t{lay.logo_width} + (has_text ? lay.margin : 0) : 0)));
    lay.text_y = static_cast<int>(lay.y + (bh - lay.line) / 2);
    if (beside) {
        lay.logo_x = lay.x;
        lay.logo_y = static_cast<int>(lay.y + (bh - lay.logo_height) / 2);
    } else if (has_logo) {
        place_box(*opt.image_position, lay.logo_width, lay.logo_height, img_width, img_height, lay.margin, x, y);
        lay.logo_x = static_cast<int>(std::max<int64_t>(0, x));
        lay.logo_y = static_cast<int>(std::max<int64_t>(0, y));
    }
    return lay;
}

namespace {

// The built-in font's text as coverage, drawn as the plain text is drawn
// at the layout's scale: the blend of white at full opacity onto black
// is the coverage itself.
void bitmap_coverage(const unsigned char* text, size_t len, const WatermarkLayout& lay, Coverage& out) {
    auto plan = std::make_unique<RowPlan>();
    plan->alpha = 255;
    plan->colour = Rgb{255, 255, 255};
    plan->lay = lay;
    plan->lay.text_x = 0;
    plan->lay.text_y = 0;
    const double s = lay.scale;
    // Cells end at most half a cell past the text's width and its line;
    // as with any font, kMaxInkPixels are kept.
    plan->height = s >= 1.0 ? static_cast<int>((line_height() + 1.0) * s + 2.0) : lay.line;
    plan->width = static_cast<int>(std::min<double>((text_width(text, len) + 2.0) * s + 2.0,
                                                    static_cast<double>(kMaxInkPixels / std::max(1, plan->height))));
    if (s >= 1.0)
        plan_text_enlarged(*plan, text, len);
    else
        plan_text_reduced(*plan, text, len);
    if (plan->first >= plan->end) return;
    out.left = 0;
    out.top = plan->first;
    out.width = plan->width;
    out.height = plan->end - plan->first;
    out.alpha.assign(static_cast<size_t>(out.width) * out.height, 0);
    std::vector<uint8_t> row(static_cast<size_t>(plan->width) * 4);
    for (int y = plan->first; y < plan->end; ++y) {
        std::fill(row.begin(), row.end(), 0);
        draw_row(*plan, row.data(), y);
        uint8_t* to = out.alpha.data() + static_cast<size_t>(y - plan->first) * out.width;
        for (int x = 0; x < out.width; ++x) to[x] = row[static_cast<size_t>(x) * 4];
    }
}

// The coverage cut to the box of its ink.
void trim(Coverage& c) {
    int x0 = c.width, x1 = 0, y0 = c.height, y1 = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (c.alpha[static_cast<size_t>(y) * c.width + x] != 0) {
                x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
            }
    if (x0 >= x1) {
        c = Coverage();
        return;
    }
    if (x0 == 0 && y0 == 0 && x1 == c.width && y1 == c.height) return;
    Coverage t;
    t.width = x1 - x0;
    t.height = y1 - y0;
    t.left = c.left + x0;
    t.top = c.top + y0;
    t.alpha.resize(static_cast<size_t>(t.width) * t.height);
    for (int y = 0; y < t.height; ++y)
        std::copy_n(c.alpha.data() + static_cast<size_t>(y + y0) * c.width + x0, t.width,
                    t.alpha.data() + static_cast<size_t>(y) * t.width);
    c = std::move(t);
}

// Squared distances along a line of n samples to the nearest sample of
// distance 0 (f: 0 there, kFar elsewhere), the lower envelope of parabolas
// of Felzenszwalb and Huttenlocher; v and z hold n and n + 1 values.
constexpr float kFar = 1e20f;

void distance_line(const float* f, int n, float* d, int* v, float* z) {
    int k = 0;
    v[0] = 0;
    z[0] = -kFar;
    z[1] = kFar;
    for (int q = 1; q < n; ++q) {
        float at;
        for (;;) {
            const int p = v[k];
            at = ((f[q] + static_cast<float>(q) * q) - (f[p] + static_cast<float>(p) * p)) / (2.0f * (q - p));
            if (at > z[k] || k == 0) break;
            --k;
        }
        if (at <= z[k]) at = z[k];
        ++k;
        v[k] = q;
        z[k] = at;
        z[k + 1] = kFar;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < q) ++k;
        const float dq = static_cast<float>(q - v[k]);
        d[q] = dq * dq + f[v[k]];
    }
}

// The coverage widened by `width` pixels all round: full within the width
// of the ink (the pixels at least half covered, else any), antialiased over
// its last pixel, the ink itself kept.
Coverage outline_of(const Coverage& c, int width) {
    Coverage o;
    if (c.empty() || width <= 0) return o;
    const int pad = width + 1;
    o.width = c.width + 2 * pad;
    o.height = c.height + 2 * pad;
    o.left = c.left - pad;
    o.top = c.top - pad;
    const size_t n = static_cast<size_t>(o.width) * o.height;
    std::vector<float> dist(n, kFar);
    const uint8_t threshold =
        std::any_of(c.alpha.begin(), c.alpha.end(), [](uint8_t a) { return a >= 128; }) ? 128 : 1;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (c.alpha[static_cast<size_t>(y) * c.width + x] >= threshold)
                dist[static_cast<size_t>(y + pad) * o.width + (x + pad)] = 0.0f;
    const int longest = std::max(o.width, o.height);
    std::vector<float> f(static_cast<size_t>(longest)), d(static_cast<size_t>(longest)),
        z(static_cast<size_t>(longest) + 1);
    std::vector<int> v(static_cast<size_t>(longest));
    for (int x = 0; x < o.width; ++x) {
        for (int y = 0; y < o.height; ++y) f[static_cast<size_t>(y)] = dist[static_cast<size_t>(y) * o.width + x];
        distance_line(f.data(), o.height, d.data(), v.data(), z.data());
        for (int y = 0; y < o.height; ++y) dist[static_cast<size_t>(y) * o.width + x] = d[static_cast<size_t>(y)];
    }
    for (int y = 0; y < o.height; ++y) {
        float* line = dist.data() + static_cast<size_t>(y) * o.width;
        std::copy(line, line + o.width, f.begin());
        distance_line(f.data(), o.width, line, v.data(), z.data());
    }
    o.alpha.resize(n);
    for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x) {
            const size_t i = static_cast<size_t>(y) * o.width + x;
            const float a = std::clamp(width + 0.5f - std::sqrt(dist[i]), 0.0f, 1.0f);
            o.alpha[i] = std::max(static_cast<uint8_t>(a * 255.0f + 0.5f), c.at(x + o.left, y + o.top));
        }
    return o;
}

// A turn about a point of the picture, anticlockwise as seen (y points
// down): a point (u, v) from the centre goes to (u c + v s, v c - u s).
struct Rotation {
    double c, s;
    explicit Rotation(float degrees)
        : c(std::cos(degrees * 3.14159265358979323846 / 180.0)), s(std::sin(degrees * 3.14159265358979323846 / 180.0)) {}
    // The box the turned w x h rectangle at (left, top) from the centre takes, in whole pixels.
    void box(double left, double top, double w, double h, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) const {
        double lo_x = 1e300, lo_y = 1e300, hi_x = -1e300, hi_y = -1e300;
        for (const double u : {left, left + w})
            for (const double v : {top, top + h}) {
                const double x = u * c + v * s, y = v * c - u * s;
                lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x);
                lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
            }
        // Float error must not add a row or a column to an untouched edge.
        x0 = static_cast<int64_t>(std::floor(lo_x + 1e-6)), y0 = static_cast<int64_t>(std::floor(lo_y + 1e-6));
        x1 = static_cast<int64_t>(std::ceil(hi_x - 1e-6)), y1 = static_cast<int64_t>(std::ceil(hi_y - 1e-6));
    }
    // Where the centre of the turned pixel (x, y) comes from, in the
    // unturned pixels' own terms (pixel i's centre at i).
    void source(int64_t x, int64_t y, double& u, double& v) const {
        const double px = x + 0.5, py = y + 0.5;
        u = px * c - py * s - 0.5;
        v = px * s + py * c - 0.5;
    }
};

// A bilinear sample of n channels of w x h samples at (x, y), 0 outside.
template <typename T, int N>
void bilinear(const T* src, int w, int h, double x, double y, float out[N]) {
    const double fx = std::floor(x), fy = std::floor(y);
    const float wx = static_cast<float>(x - fx), wy = static_cast<float>(y - fy);
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    for (int k = 0; k < N; ++k) out[k] = 0.0f;
    for (int dy = 0; dy < 2; ++dy) {
        const int yy = y0 + dy;
        if (yy < 0 || yy >= h) continue;
        const float ky = dy ? wy : 1.0f - wy;
        for (int dx = 0; dx < 2; ++dx) {
            const int xx = x0 + dx;
            if (xx < 0 || xx >= w) continue;
            const float k = ky * (dx ? wx : 1.0f - wx);
            if (k == 0.0f) continue;
            const T* p = src + (static_cast<size_t>(yy) * w + xx) * N;
            for (int c = 0; c < N; ++c) out[c] += static_cast<float>(p[c]) * k;
        }
    }
}

// Coverage placed from the centre of a turn, turned about it, resampled
// bilinearly (a font of the user's is turned as outlines instead): the ink
// within `reach` pixels of the centre each way, at most kMaxInkPixels.
Coverage turned(const Coverage& c, const Rotation& r, int64_t reach) {
    Coverage out;
    if (c.empty()) return out;
    int64_t x0, y0, x1, y1;
    r.box(c.left, c.top, c.width, c.height, x0, y0, x1, y1);
    x0 = std::max(x0, -reach), y0 = std::max(y0, -reach), x1 = std::min(x1, reach), y1 = std::min(y1, reach);
    if (x0 >= x1 || y0 >= y1) return out;
    x1 = std::min(x1, x0 + std::max<int64_t>(1, kMaxInkPixels / (y1 - y0)));
    out.left = static_cast<int>(x0);
    out.top = static_cast<int>(y0);
    out.width = static_cast<int>(x1 - x0);
    out.height = static_cast<int>(y1 - y0);
    out.alpha.assign(static_cast<size_t>(out.width) * out.height, 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            double u, v;
            r.source(x + x0, y + y0, u, v);
            float a;
            bilinear<uint8_t, 1>(c.alpha.data(), c.width, c.height, u - c.left, v - c.top, &a);
            out.alpha[static_cast<size_t>(y) * out.width + x] = static_cast<uint8_t>(std::min(255.0f, a + 0.5f));
        }
    trim(out);
    return out;
}

// A row of a premultiplied picture as the stamp's runs of it that are not
// transparent, in 16 bits.
void add_stamp_row(const std::vector<float>& line, int y, Stamp& out, std::vector<uint16_t>& quantised) {
    const int w = out.width;
    for (size_t i = 0; i < static_cast<size_t>(w) * 4; i += 4) {
        const float a = std::clamp(line[i + 3], 0.0f, 1.0f);
        for (size_t k = 0; k < 4; ++k)  // a colour no brighter than its alpha
            quantised[i + k] = static_cast<uint16_t>(std::clamp(line[i + k], 0.0f, a) * 65535.0f + 0.5f);
    }
    int x = 0;
    while (x < w) {
        while (x < w && quantised[static_cast<size_t>(x) * 4 + 3] == 0) ++x;
        if (x >= w) break;
        int end = x + 1;
        while (end < w && quantised[static_cast<size_t>(end) * 4 + 3] != 0) ++end;
        out.runs.push_back(Stamp::Run{x, end - x, out.px.size() / 4});
        out.px.insert(out.px.end(), quantised.begin() + static_cast<ptrdiff_t>(x) * 4,
                      quantised.begin() + static_cast<ptrdiff_t>(end) * 4);
        x = end;
    }
    out.row_runs[static_cast<size_t>(y) + 1] = out.runs.size();
    if (out.row_runs[static_cast<size_t>(y)] == out.runs.size()) return;
    if (out.first_row >= out.end_row) out.first_row = y;
    out.end_row = y + 1;
}

// The whole mark of a tile, turned about the centre of its box: the logo
// (resampled), the text (a font of the user's turned as outlines, the
// built-in font's coverage resampled) with its outline widened and its
// shadow moved after the turn, so that the shadow still falls right and
// down; all at the opacity.
void make_tile(WatermarkInk& ink, const Palette& pal, int shadow, int outline, const WatermarkLayout& lay,
               const RgbaImage* logo, float angle, int64_t reach, const WatermarkFont* set) {
    const Rotation rot(angle);
    const int cx = lay.box_width / 2, cy = lay.box_height / 2;
    const int tx = lay.text_x - lay.x - cx, ty = lay.text_y - lay.y - cy;  // the line box from the centre
    Coverage text;
    if (set) {
        TextCoverage c;
        bool made;
        {
            const std::lock_guard<std::mutex> hold(set->lock);
            made = set->set->render_turned(lay.line, angle, -tx, -ty, static_cast<int>(reach), c);
        }
        if (!made) throw std::bad_alloc();
        text.width = c.width, text.height = c.height, text.left = c.left, text.top = c.top;
        text.alpha = std::move(c.alpha);
        trim(text);
    } else if (!ink.text.empty()) {
        Coverage upright = ink.text;
        upright.left += tx;
        upright.top += ty;
        text = turned(upright, rot, reach);
    }
    const Coverage widened = outline > 0 ? outline_of(text, outline) : Coverage();
    const Coverage& silhouette = widened.empty() ? text : widened;

    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    auto widen = [&](int64_t left, int64_t top, int64_t w, int64_t h) {
        if (w <= 0 || h <= 0) return;
        x0 = std::min(x0, left), y0 = std::min(y0, top);
        x1 = std::max(x1, left + w), y1 = std::max(y1, top + h);
    };
    widen(text.left, text.top, text.width, text.height);
    widen(widened.left, widened.top, widened.width, widened.height);
    if (shadow > 0) widen(int64_t{silhouette.left} + shadow, int64_t{silhouette.top} + shadow, silhouette.width, silhouette.height);
    const int lx = lay.logo_x - lay.x - cx, ly = lay.logo_y - lay.y - cy;
    int64_t lx0 = 0, ly0 = 0, lx1 = 0, ly1 = 0;
    if (logo) {
        rot.box(lx, ly, logo->width, logo->height, lx0, ly0, lx1, ly1);
        widen(lx0, ly0, lx1 - lx0, ly1 - ly0);
    }
    if (x0 >= x1 || y0 >= y1) return;
    if (x1 - x0 > INT32_MAX / 8 || y1 - y0 > INT32_MAX / 8) throw std::bad_alloc();
    Stamp& st = ink.tile;
    st.width = static_cast<int>(x1 - x0);
    st.height = static_cast<int>(y1 - y0);
    st.row_runs.assign(static_cast<size_t>(st.height) + 1, 0);
    std::vector<float> premultiplied;
    if (logo) {
        premultiplied.resize(static_cast<size_t>(logo->width) * logo->height * 4);
        for (size_t i = 0; i < premultiplied.size(); i += 4) {
            const uint8_t* src = logo->data() + i;
            const float a = src[3] / 255.0f * pal.opacity;
            for (int k = 0; k < 3; ++k) premultiplied[i + k] = srgb_to_linear_sample(src[k]) * a;
            premultiplied[i + 3] = a;
        }
    }
    // A row at a time: the logo, then the text over it.
    std::vector<float> line(static_cast<size_t>(st.width) * 4);
    std::vector<uint16_t> quantised(line.size());
    for (int y = 0; y < st.height; ++y) {
        std::fill(line.begin(), line.end(), 0.0f);
        const int64_t by = y + y0;
        if (logo && by >= ly0 && by < ly1)
            for (int64_t x = lx0; x < lx1; ++x) {
                double u, v;
                rot.source(x, by, u, v);
                bilinear<float, 4>(premultiplied.data(), logo->width, logo->height, u - lx, v - ly,
                                   line.data() + static_cast<size_t>(x - x0) * 4);
            }
        for (int x = 0; x < st.width; ++x) {
            const int bx = static_cast<int>(x + x0), row = static_cast<int>(by);
            const int t = text.at(bx, row), o = widened.empty() ? 0 : widened.at(bx, row);
            const int sh = shadow > 0 ? silhouette.at(bx - shadow, row - shadow) : 0;
            if ((t | o | sh) == 0) continue;
            const Premultiplied p = compose(pal, t, o, sh);
            float* to = line.data() + static_cast<size_t>(x) * 4;
            const float keep = 1.0f - p.a;
            for (int k = 0; k < 3; ++k) to[k] = p.c[k] + to[k] * keep;
            to[3] = p.a + to[3] * keep;
        }
        add_stamp_row(line, y, st, quantised);
    }
    ink.tile_cx = static_cast<float>(-x0);
    ink.tile_cy = static_cast<float>(-y0);
}

Palette palette_of(const WatermarkOptions& opt, int alpha) {
    Palette p;
    const Rgb opposite = opposite_colour(opt.colour);
    to_linear(opt.colour, p.text);
    to_linear(opt.outline_colour.value_or(opposite), p.outline);
    to_linear(opt.shadow_colour.value_or(opposite), p.shadow);
    p.opacity = static_cast<float>(alpha) / 255.0f;
    return p;
}

// What a line height draws. Throws std::bad_alloc when memory runs out.
std::shared_ptr<const WatermarkInk> make_ink(const InkKey& key, const Palette& pal, int shadow,
                                             const WatermarkFont* set, const WatermarkLayout& lay,
                                             const RgbaImage* logo) {
    auto ink = std::make_shared<WatermarkInk>();
    ink->key = key;
    // A tile sets a font of the user's turned, as outlines.
    if (!key.text.empty() && !(key.tile && set)) {
        if (set) {
            TextCoverage c;
            bool made;
            {
                const std::lock_guard<std::mutex> hold(set->lock);
                made = set->set->render(key.line, c);
            }
            if (!made) throw std::bad_alloc();
            ink->text.width = c.width;
            ink->text.height = c.height;
            ink->text.left = c.left;
            ink->text.top = c.top;
            ink->text.alpha = std::move(c.alpha);
        } else {
            bitmap_coverage(reinterpret_cast<const unsigned char*>(key.text.data()), key.text.size(), lay, ink->text);
        }
    }
    trim(ink->text);
    if (key.tile) {
        make_tile(*ink, pal, shadow, key.outline, lay, logo, key.angle, key.reach > 0 ? key.reach : INT32_MAX / 4,
                  set);
        return ink;
    }
    if (key.outline > 0) {
        ink->outline = outline_of(ink->text, key.outline);
        trim(ink->outline);
    }
    return ink;
}

// What the run has made for the key, else made now and kept (the oldest
// let go beyond a few dozen line heights).
constexpr size_t kMaxInks = 32;

template <typename Make>
std::shared_ptr<const WatermarkInk> ink_for(const WatermarkFont& font, const InkKey& key, Make&& make) {
    {
        const std::lock_guard<std::mutex> hold(font.lock);
        for (const auto& ink : font.made)
            if (ink->key == key) return ink;
    }
    std::shared_ptr<const WatermarkInk> fresh = make();
    const std::lock_guard<std::mutex> hold(font.lock);
    for (const auto& ink : font.made)
        if (ink->key == key) return ink;  // made meanwhile on another thread
    if (font.made.size() >= kMaxInks) font.made.erase(font.made.begin());
    font.made.push_back(fresh);
    return fresh;
}

// Copies of the tile over the whole picture: on a lattice turned with the
// mark, a gap as wide and as high as its box between neighbours, every
// other row shifted by half a step, one copy centred on the picture.
constexpr int64_t kMaxCopies = int64_t{1} << 20;

void plan_tiles(RowPlan& plan, float angle) {
    const Stamp& st = plan.ink->tile;
    if (st.width <= 0 || st.height <= 0) return;
    const double theta = angle * 3.14159265358979323846 / 180.0;
    const double ux = std::cos(theta), uy = -std::sin(theta), vx = std::sin(theta), vy = std::cos(theta);
    const int bw = std::max(1, plan.lay.box_width), bh = std::max(1, plan.lay.box_height);
    double along = 2.0 * bw, across = 2.0 * bh, shift = bw;
    const double reach = std::hypot(plan.width, plan.height) / 2 + std::hypot(st.width, st.height) / 2 + 1;
    while ((2 * reach / along + 3) * (2 * reach / across + 3) > static_cast<double>(kMaxCopies))
        along *= 2, across *= 2, shift *= 2;
    const int64_t ni = static_cast<int64_t>(std::ceil(reach / along)) + 1;
    const int64_t nj = static_cast<int64_t>(std::ceil(reach / across)) + 1;
    const double cx = plan.width / 2.0, cy = plan.height / 2.0;
    for (int64_t j = -nj; j <= nj; ++j) {
        for (int64_t i = -ni; i <= ni; ++i) {
            const double a = i * along + ((j & 1) ? shift : 0.0), b = j * across;
            const double px = cx + a * ux + b * vx - plan.ink->tile_cx, py = cy + a * uy + b * vy - plan.ink->tile_cy;
            const int64_t x = std::llround(px), y = std::llround(py);
            if (x + st.width <= 0 || x >= plan.width || y + st.height <= 0 || y >= plan.height) continue;
            plan.copies.emplace_back(static_cast<int>(x), static_cast<int>(y));
            plan.touch(static_cast<int>(std::clamp<int64_t>(y + st.first_row, 0, plan.height)),
                       static_cast<int>(std::clamp<int64_t>(y + st.end_row, 0, plan.height)));
        }
    }
    std::sort(plan.copies.begin(), plan.copies.end(),
              [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
                  return a.second != b.second ? a.second < b.second : a.first < b.first;
              });
}

// The text drawn from its coverage (a font of the user's, a shadow, an
// outline or a tile): its ink, made once per run for the line height when
// the run's font holds it, and (unless only the ink is wanted) the rows it
// touches and a tile's copies.
void plan_ink(RowPlan& plan, const WatermarkOptions& opt, const WatermarkLogo* run_logo, const RgbaImage* logo,
              bool ink_only = false) {
    const WatermarkFont* font = font_of(opt);
    const WatermarkFont* set = font && font->set ? font : nullptr;
    const WatermarkLayout& lay = plan.lay;
    const bool tiled = opt.tile_angle.has_value();
    InkKey key;
    key.text = opt.text.substr(0, text_length(opt.text));
    key.line = lay.line;
    key.scale = lay.scale;
    key.outline = opt.outline.given() ? std::clamp(opt.outline.of(lay.line), 1, std::max(1, lay.line)) : 0;
    plan.shadow = opt.shadow.given() ? std::max(1, opt.shadow.of(lay.line)) : 0;
    plan.palette = palette_of(opt, plan.alpha);
    float angle = 0;
    if (tiled) {
        angle = std::isfinite(*opt.tile_angle) ? std::fmod(*opt.tile_angle, 360.0f) : 0.0f;
        key.tile = true;
        key.angle = angle;
        key.shadow = plan.shadow;
        key.alpha = plan.alpha;
        key.text_colour = opt.colour;
        key.outline_colour = opt.outline_colour.value_or(opposite_colour(opt.colour));
        key.shadow_colour = opt.shadow_colour.value_or(opposite_colour(opt.colour));
        key.logo = run_logo;
        key.logo_width = logo ? lay.logo_width : 0;
        key.logo_height = logo ? lay.logo_height : 0;
        // A mark that stays wider than the picture (a text too long even
        // at the smallest size) is kept as far from its centre as the
        // picture reaches: no more of it can show on any copy nearby.
        const double mark = std::hypot(lay.box_width, lay.box_height) / 2 + key.outline + plan.shadow + lay.line;
        const double picture = std::hypot(plan.width, plan.height) + 2;
        if (mark > picture) key.reach = static_cast<int>(std::min(picture, INT32_MAX / 4.0));
    }
    auto make = [&] { return make_ink(key, plan.palette, plan.shadow, set, lay, tiled ? logo : nullptr); };
    // A tile's logo is only known again by the run's.
    const bool keep = font && (!tiled || !logo || run_logo);
    plan.ink = keep ? ink_for(*font, key, make) : make();
    if (ink_only) return;
    if (tiled) {
        plan_tiles(plan, angle);
        return;
    }
    const WatermarkInk& ink = *plan.ink;
    auto rows = [&](const Coverage& c, int dy) {
        if (c.empty()) return;
        const int64_t top = int64_t{lay.text_y} + c.top + dy;
        plan.touch(static_cast<int>(std::clamp<int64_t>(top, 0, plan.height)),
                   static_cast<int>(std::clamp<int64_t>(top + c.height, 0, plan.height)));
    };
    rows(ink.text, 0);
    rows(ink.outline, 0);
    if (plan.shadow > 0) rows(ink.outline.empty() ? ink.text : ink.outline, plan.shadow);
}

bool out_of_memory(Result& result) {
    result.ok = false;
    result.message = "watermark: out of memory";
    result.reason = std::strerror(ENOMEM);
    return false;
}

// Lays the watermark out for a width x height picture. logo_width x
// logo_height is the logo's own size (0 x 0: none); `scaled` its copy at
// the size the layout asks for, made from source() when it has another
// size (source() fills result when it fails). The caller keeps `scaled`
// only for the same logo. On failure the plan draws nothing.
template <typename LogoSource>
bool plan_watermark(RowPlan& plan, const WatermarkOptions& opt, int width, int height, const WatermarkLogo* run_logo,
                    int logo_width, int logo_height, LogoSource&& source, std::shared_ptr<const RgbaImage>& scaled,
                    Result& result) {
    plan.clear();
    const int alpha = opacity_alpha(opt.opacity);
    if (alpha <= 0 || width <= 0 || height <= 0) return true;
    const auto* text = reinterpret_cast<const unsigned char*>(opt.text.data());
    const size_t len = text_length(opt.text);
    const bool has_logo = logo_width > 0 && logo_height > 0;
    if (len == 0 && !has_logo) return true;

    const WatermarkLayout lay = layout_watermark(opt, width, height, logo_width, logo_height);
    if (has_logo && (!scaled || scaled->width != lay.logo_width || scaled->height != lay.logo_height)) {
        const RgbaImage* src = source();
        if (src == nullptr) return false;
        scaled.reset();
        try {
            auto fresh = std::make_shared<RgbaImage>();
            if (!resize_rgba(*src, lay.logo_width, lay.logo_height, *fresh)) return out_of_memory(result);
            scaled = std::move(fresh);
        } catch (const std::bad_alloc&) {
            return out_of_memory(result);
        }
    }
    try {
        plan.width = width;
        plan.height = height;
        plan.alpha = alpha;
        plan.colour = opt.colour;
        plan.lay = lay;
        const bool tiled = opt.tile_angle.has_value();
        if (has_logo && !tiled) {
            plan.logo = scaled;
            plan_logo(plan);
        }
        const bool plain = !set_font_of(opt) && !opt.shadow.given() && !opt.outline.given() && !tiled;
        if (plain && len > 0) {
            if (lay.scale >= 1.0f)
                plan_text_enlarged(plan, text, len);
            else
                plan_text_reduced(plan, text, len);
        } else if (!plain && (len > 0 || (tiled && has_logo))) {
            plan_ink(plan, opt, run_logo, has_logo ? scaled.get() : nullptr);
        }
    } catch (const std::bad_alloc&) {
        plan.clear();
        return out_of_memory(result);
    }
    return true;
}

// The scaled copy of the run's logo when it has the size the layout asks
// for (made once, when the logo was loaded), else a copy of this
// conversion's own.
bool plan_with_logo(RowPlan& plan, const WatermarkOptions& opt, int width, int height, Result& result) {
    const WatermarkLogo* logo = opt.logo.get();
    if (!logo || !logo->picture.data()) {
        std::shared_ptr<const RgbaImage> none;
        return plan_watermark(plan, opt, width, height, nullptr, 0, 0, [] { return nullptr; }, none, result);
    }
    std::shared_ptr<const RgbaImage> scaled = logo->scaled;
    return plan_watermark(plan, opt, width, height, logo, logo->picture.width, logo->picture.height,
                          [&] { return &logo->picture; }, scaled, result);
}

void draw_plan(RgbaImage& img, const RowPlan& plan) {
    for (int y = plan.first; y < plan.end; ++y) draw_row(plan, img.data() + static_cast<size_t>(y) * img.stride(), y);
}

int drawable_width(const RgbaImage& img) { return img.data() != nullptr ? img.width : 0; }

}  // namespace

struct WatermarkRows::State : RowPlan {};

WatermarkRows::WatermarkRows() = default;
WatermarkRows::~WatermarkRows() = default;

bool WatermarkRows::prepare(const WatermarkOptions& opt, int32_t width, int32_t height, Result& result) {
    if (state_) {
        state_->clear();
    } else {
        state_.reset(new (std::nothrow) State);
        if (!state_) return out_of_memory(result);
    }
    return plan_with_logo(*state_, opt, width, height, result);
}

void WatermarkRows::draw(uint8_t* row, int32_t y) const {
    if (state_) draw_row(*state_, row, y);
}

int32_t WatermarkRows::first_row() const { return state_ ? state_->first : 0; }
int32_t WatermarkRows::end_row() const { return state_ ? state_->end : 0; }

bool draw_watermark(RgbaImage& img, const WatermarkOptions& opt, const RgbaImage* logo) {
    if (logo != nullptr && logo->data() == nullptr) logo = nullptr;
    RowPlan plan;
    std::shared_ptr<const RgbaImage> scaled;
    Result result;
    if (!plan_watermark(plan, opt, drawable_width(img), img.height, nullptr, logo ? logo->width : 0,
                        logo ? logo->height : 0, [&] { return logo; }, scaled, result))
        return false;
    draw_plan(img, plan);
    return true;
}

bool apply_watermark(RgbaImage& img, const WatermarkOptions& opt, Result& result) {
    RowPlan plan;
    if (!plan_with_logo(plan, opt, drawable_width(img), img.height, result)) return false;
    draw_plan(img, plan);
    return true;
}

bool make_logo(const WatermarkOptions& opt, RgbaImage picture, std::shared_ptr<const WatermarkLogo>& out,
               Result& result) {
    try {
        auto logo = std::make_shared<WatermarkLogo>();
        logo->picture = std::move(picture);
        // The line of a size in pixels is the same on every picture wider
        // than the logo's copy: that copy is made once.
        if (!(opt.size_percent > 0.0f) && !(opt.image_size.percent > 0.0f) && logo->picture.data()) {
            const WatermarkLayout lay =
                layout_watermark(opt, INT32_MAX / 2, INT32_MAX / 2, logo->picture.width, logo->picture.height);
            auto scaled = std::make_shared<RgbaImage>();
            if (!resize_rgba(logo->picture, lay.logo_width, lay.logo_height, *scaled)) return out_of_memory(result);
            logo->scaled = std::move(scaled);
        }
        out = std::move(logo);
    } catch (const std::bad_alloc&) {
        return out_of_memory(result);
    }
    return true;
}

std::string missing_characters_warning(const WatermarkOptions& opt) {
    const WatermarkFont* set = set_font_of(opt);
    if (!opt.font.empty() && !set) return std::string();  // not loaded: nothing known yet
    const std::vector<std::string> missing = set ? set->set->missing() : missing_characters(drawn_text(opt.text));
    if (missing.empty()) return std::string();
    std::string text = set ? "the watermark font and its fallbacks have no " : "the watermark font has no ";
    for (size_t i = 0; i < missing.size(); ++i) text += (i > 0 ? ", \"" : "\"") + missing[i] + "\"";
    return text + (set ? ": drawn as a box" : ": drawn as \"?\"");
}

std::string drawn_text(const std::string& text) { return text.substr(0, text_length(text)); }

Rgb opposite_colour(const Rgb& colour) {
    const float y = 0.2126f * srgb_to_linear_sample(colour.r) + 0.7152f * srgb_to_linear_sample(colour.g) +
                    0.0722f * srgb_to_linear_sample(colour.b);
    return y >= 0.179f ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
}

namespace {

bool needs_font(const WatermarkOptions& opt) {
    const bool effects = opt.shadow.given() || opt.outline.given() || opt.tile_angle.has_value();
    return opt.enabled() && (!opt.font.empty() || effects);
}

}  // namespace

bool font_loaded(const WatermarkOptions& opt) { return !needs_font(opt) || font_of(opt) != nullptr; }

bool make_font(const WatermarkOptions& opt, std::shared_ptr<const WatermarkFont>& out, Result& result) {
    out.reset();
    const bool effects = opt.shadow.given() || opt.outline.given() || opt.tile_angle.has_value();
    if (!needs_font(opt)) return true;
    try {
        auto font = std::make_shared<WatermarkFont>();
        font->name = opt.font;
        font->text = drawn_text(opt.text);
        if (!opt.font.empty()) {
            std::string reason;
            font->set = SetText::open(opt.font, font->text, reason);
            if (!font->set) {
                fail(result, "watermark: cannot use font " + opt.font, reason);
                return false;
            }
        }
        out = font;
        // The line of a size in pixels is drawn alike on every picture
        // wider than the watermark: its ink is made now, once (a tile's
        // with the logo's copy made for that size).
        const int alpha = opacity_alpha(opt.opacity);
        const WatermarkLogo* logo = opt.logo && opt.logo->picture.data() ? opt.logo.get() : nullptr;
        if (!(opt.size_percent > 0.0f) && alpha > 0 && (!opt.text.empty() || (logo && effects))) {
            WatermarkOptions with = opt;
            with.typeface = out;
            constexpr int kLarge = INT32_MAX / 4;
            auto plan = std::make_unique<RowPlan>();
            plan->width = plan->height = kLarge;
            plan->alpha = alpha;
            plan->lay = layout_watermark(with, kLarge, kLarge, logo ? logo->picture.width : 0,
                                         logo ? logo->picture.height : 0);
            const RgbaImage* scaled = logo && logo->scaled && logo->scaled->width == plan->lay.logo_width &&
                                              logo->scaled->height == plan->lay.logo_height
                                          ? logo->scaled.get()
                                          : nullptr;
            const bool plain = !font->set && !opt.shadow.given() && !opt.outline.given() && !opt.tile_angle;
            if (!plain && (!logo || scaled || !opt.tile_angle)) plan_ink(*plan, with, logo, scaled, true);
        }
    } catch (const std::bad_alloc&) {
        out.reset();
        return out_of_memory(result);
    }
    return true;
}

}  // namespace ravik
