// Watermark: a line of text in the built-in font, standing on one baseline,
// enlarged by nearest-neighbour blocks and blended towards its colour at a
// constant opacity directly in the pixels; and a logo picture beside it,
// scaled to the line's height and composited in linear light. Laid out once
// for the picture's size, then drawn a row at a time.
#include "watermark/watermark.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    // mask_cols from (mask_x, lay.y), 0 where nothing is drawn.
    std::vector<uint8_t> mask;
    int mask_x = 0, mask_rows = 0, mask_cols = 0;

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
Span line_row_span(const RowPlan& plan, int r) { return cell_span(plan.lay.y, r, plan.lay.scale, plan.height); }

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
    plan.mask_rows = std::max(0, std::min(rows, plan.height - lay.y));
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
            plan.touch(lay.y + iy, lay.y + iy + 1);
        }
    }
}

// The rows of the logo where it is drawn: inside the picture and not wholly transparent.
void plan_logo(RowPlan& plan) {
    const RgbaImage& logo = *plan.logo;
    const int x0 = plan.lay.x, y0 = plan.lay.y;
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

// Row y of the logo over the picture at (lay.x, lay.y), clipped: "over"
// with straight alpha, in linear light, the logo's alpha scaled by the
// opacity.
void composite_logo_row(const RowPlan& plan, uint8_t* row, int y) {
    const int ly = y - plan.lay.y;
    if (ly < 0 || ly >= plan.logo_rows) return;
    const RgbaImage& logo = *plan.logo;
    const uint8_t* src = logo.data() + static_cast<size_t>(ly) * logo.stride();
    uint8_t* dst = row + static_cast<size_t>(plan.lay.x) * 4;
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
    const int iy = y - plan.lay.y;
    if (plan.mask_cols > 0 && iy >= 0 && iy < plan.mask_rows) {
        const uint8_t* a = plan.mask.data() + static_cast<size_t>(iy) * plan.mask_cols;
        for (int i = 0; i < plan.mask_cols; ++i)
            if (a[i] > 0) Blend(plan.colour, a[i]).apply(row + static_cast<size_t>(plan.mask_x + i) * 4);
    }
}

}  // namespace

WatermarkLayout layout_watermark(const WatermarkOptions& opt, int img_width, int img_height, int logo_width,
                                 int logo_height) {
    const auto* text = reinterpret_cast<const unsigned char*>(opt.text.data());
    const int sum = text_width(text, text_length(opt.text));
    const bool has_logo = logo_width > 0 && logo_height > 0;
    const int font_line = line_height();

    WatermarkLayout lay;
    // The box at a line height of `size` pixels; at or above the font's own
    // height the scale follows from it, below it the font keeps its size.
    auto fit = [&](int size, bool reduce) {
        const float fsize = static_cast<float>(size);
        lay.scale = reduce ? fsize / static_cast<float>(font_line) : std::max(1.0f, fsize / font_line);
        lay.line = reduce ? size : std::max(size, font_line);
        lay.margin = static_cast<int>(fsize * 0.25f) + 2;
        lay.logo_width = 0;
        if (has_logo) {
            // A logo wider than the picture is squeezed to its width: it would be cut anyway.
            const double w = std::round(static_cast<double>(logo_width) * lay.line / logo_height);
            lay.logo_width = static_cast<int>(std::clamp(w, 1.0, static_cast<double>(std::max(1, img_width))));
        }
        lay.text_width = static_cast<int>(static_cast<float>(sum) * lay.scale);
    };
    auto box_width = [&] {
        return int64_t{lay.logo_width} + (has_logo && sum > 0 ? lay.margin : 0) + lay.text_width;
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
    // At a percentage, a box wider than the picture less its margins
    // shrinks until it fits, below the font's size if need be.
    if (percent && box_width() > img_width - 2 * lay.margin) {
        const int64_t room = std::max(0, img_width - 2 * lay.margin);
        int s = static_cast<int>(std::min<int64_t>(lay.line - 1, room * lay.line / std::max<int64_t>(1, box_width())));
        for (s = std::max(s, kMinSize);; --s) {
            fit(s, s < font_line);
            if (box_width() <= img_width - 2 * lay.margin || s <= kMinSize) break;
        }
    }

    const int64_t bw = box_width(), bh = lay.line;
    int64_t x, y;
    switch (opt.position) {
        case Gravity::kWest: case Gravity::kNorthWest: case Gravity::kSouthWest: x = lay.margin; break;
        case Gravity::kCentre: case Gravity::kNorth: case Gravity::kSouth: x = (img_width - bw) / 2; break;
        default: x = img_width - bw - lay.margin; break;
    }
    switch (opt.position) {
        case Gravity::kNorth: case Gravity::kNorthEast: case Gravity::kNorthWest: y = lay.margin; break;
        case Gravity::kCentre: case Gravity::kEast: case Gravity::kWest: y = (img_height - bh) / 2; break;
        default: y = img_height - bh - lay.margin; break;
    }
    lay.x = static_cast<int>(std::max<int64_t>(0, x));
    lay.y = static_cast<int>(std::max<int64_t>(0, y));
    lay.text_x = static_cast<int>(std::min<int64_t>(
        INT32_MAX, lay.x + (has_logo ? int64_t{lay.logo_width} + (sum > 0 ? lay.margin : 0) : 0)));
    return lay;
}

namespace {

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
bool plan_watermark(RowPlan& plan, const WatermarkOptions& opt, int width, int height, int logo_width,
                    int logo_height, LogoSource&& source, std::shared_ptr<const RgbaImage>& scaled,
                    Result& result) {
    plan.clear();
    const int alpha = opacity_alpha(opt.opacity);
    if (alpha <= 0 || width <= 0 || height <= 0) return true;
    const auto* text = reinterpret_cast<const unsigned char*>(opt.text.data());
    const size_t len = text_length(opt.text);
    const bool has_logo = logo_width > 0 && logo_height > 0;
    if (len == 0 && !has_logo) return true;

    const WatermarkLayout lay = layout_watermark(opt, width, height, logo_width, logo_height);
    if (has_logo && (!scaled || scaled->width != lay.logo_width || scaled->height != lay.line)) {
        const RgbaImage* src = source();
        if (src == nullptr) return false;
        scaled.reset();
        try {
            auto fresh = std::make_shared<RgbaImage>();
            if (!resize_rgba(*src, lay.logo_width, lay.line, *fresh)) return out_of_memory(result);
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
        if (has_logo) {
            plan.logo = scaled;
            plan_logo(plan);
        }
        if (len > 0) {
            if (lay.scale >= 1.0f)
                plan_text_enlarged(plan, text, len);
            else
                plan_text_reduced(plan, text, len);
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
        return plan_watermark(plan, opt, width, height, 0, 0, [] { return nullptr; }, none, result);
    }
    std::shared_ptr<const RgbaImage> scaled = logo->scaled;
    return plan_watermark(plan, opt, width, height, logo->picture.width, logo->picture.height,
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
    if (!plan_watermark(plan, opt, drawable_width(img), img.height, logo ? logo->width : 0, logo ? logo->height : 0,
                        [&] { return logo; }, scaled, result))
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
        if (!(opt.size_percent > 0.0f) && logo->picture.data()) {
            const WatermarkLayout lay =
                layout_watermark(opt, INT32_MAX / 2, INT32_MAX / 2, logo->picture.width, logo->picture.height);
            auto scaled = std::make_shared<RgbaImage>();
            if (!resize_rgba(logo->picture, lay.logo_width, lay.line, *scaled)) return out_of_memory(result);
            logo->scaled = std::move(scaled);
        }
        out = std::move(logo);
    } catch (const std::bad_alloc&) {
        return out_of_memory(result);
    }
    return true;
}

std::string missing_characters_warning(const WatermarkOptions& opt) {
    const std::vector<std::string> missing = missing_characters(opt.text.substr(0, text_length(opt.text)));
    if (missing.empty()) return std::string();
    std::string text = "the watermark font has no ";
    for (size_t i = 0; i < missing.size(); ++i) text += (i > 0 ? ", \"" : "\"") + missing[i] + "\"";
    return text + ": drawn as \"?\"";
}

}  // namespace ravik
