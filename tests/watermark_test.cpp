#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capi/context.h"
#include "image.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "settings/settings.h"
#include "testutil.h"
#include "watermark/font.h"
#include "watermark/watermark.h"

namespace {

using Rgba = std::array<uint8_t, 4>;
using Mask = std::vector<std::string>;  // one string per image row, '#' where a pixel changed

constexpr Rgba kBlack = {0, 0, 0, 255};
constexpr Rgba kWhite = {255, 255, 255, 255};

ravik::RgbaImage make_image(int w, int h, const Rgba& fill) {
    ravik::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.reset(static_cast<uint8_t*>(std::malloc(img.byte_size())));
    for (size_t i = 0; i < img.byte_size(); i += 4) std::memcpy(img.data() + i, fill.data(), 4);
    return img;
}

ravik::WatermarkOptions watermark(const std::string& text, int size, float opacity) {
    ravik::WatermarkOptions opt;
    opt.text = text;
    opt.size = size;
    opt.opacity = opacity;
    return opt;
}

void draw(ravik::RgbaImage& img, const ravik::WatermarkOptions& opt, const ravik::RgbaImage* logo = nullptr) {
    ASSERT_TRUE(ravik::draw_watermark(img, opt, logo));
}

Rgba pixel(const uint8_t* px, int w, int x, int y) {
    const uint8_t* p = px + (static_cast<size_t>(y) * w + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Where the pixels differ from fill; every changed pixel must equal ink.
Mask ink_mask(const uint8_t* px, int w, int h, const Rgba& fill, const Rgba& ink) {
    Mask mask(h, std::string(w, '.'));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgba p = pixel(px, w, x, y);
            if (p == fill) continue;
            mask[y][x] = '#';
            EXPECT_EQ(p, ink) << "at " << x << "," << y;
        }
    }
    return mask;
}

struct Stamp {
    int32_t code;
    int x;  // image position of the glyph's left cell
    int y;  // image position of the line's top cell; the glyph stands at its place below it
};

// The glyphs drawn at the given places with font pixels of block x block
// image pixels, clipped to the picture.
Mask expected_mask(int w, int h, const std::vector<Stamp>& stamps, int block) {
    Mask mask(h, std::string(w, '.'));
    for (const Stamp& st : stamps) {
        const ravik::Glyph* g = ravik::glyph_for(st.code);
        const Stamp s{st.code, st.x, st.y + (ravik::line_ascent() - g->ascent) * block};
        for (int r = 0; r < g->height; ++r)
            for (int c = 0; c < g->width; ++c)
                if (g->bits[r * g->width + c])
                    for (int dy = 0; dy < block; ++dy)
                        for (int dx = 0; dx < block; ++dx) {
                            const int x = s.x + c * block + dx, y = s.y + r * block + dy;
                            if (x >= 0 && x < w && y >= 0 && y < h) mask[y][x] = '#';
                        }
    }
    return mask;
}

struct PlacementCase {
    const char* name;
    int w, h, size;
    std::string text;
    int block;
    std::vector<Stamp> stamps;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, InkLandsExactly) {
    const PlacementCase& c = GetParam();
    ravik::RgbaImage img = make_image(c.w, c.h, kBlack);
    draw(img, watermark(c.text, c.size, 1.0f));
    EXPECT_EQ(ink_mask(img.data(), c.w, c.h, kBlack, kWhite), expected_mask(c.w, c.h, c.stamps, c.block));
}

// 100x50 at size 13: the font's own line of 14 rows, margin 5, the line at
// y = 50 - 14 - 5 = 31 and the capitals' tops two rows below it; x = 95 - text width.
INSTANTIATE_TEST_SUITE_P(
    Watermark, Placement,
    testing::Values(
        PlacementCase{"ScaleOne", 100, 50, 13, "A", 1, {{'A', 86, 31}}},
        // Size 28: scale 2, margin 9, x = 73, y = 13; cells start one pixel in.
        PlacementCase{"ScaleTwoOffsetByOne", 100, 50, 28, "A", 2, {{'A', 74, 14}}},
        PlacementCase{"TrailingSpaceShiftsLeft", 100, 50, 13, "A ", 1, {{'A', 83, 31}}},
        PlacementCase{"InnerSpaceAdvancesThree", 100, 50, 13, "A B", 1, {{'A', 75, 31}, {'B', 88, 31}}},
        PlacementCase{"SpacesOnlyDrawNothing", 100, 50, 13, "   ", 1, {}},
        PlacementCase{"CommaHasItsGlyph", 100, 50, 13, "a,b", 1, {{'a', 77, 31}, {',', 85, 31}, {'b', 88, 31}}},
        PlacementCase{"TabIsQuestionMark", 100, 50, 13, "A\tB", 1, {{'A', 71, 31}, {'?', 81, 31}, {'B', 88, 31}}},
        // A character the font lacks is one mark, an invalid byte one each.
        PlacementCase{"LackingCharacterIsOneQuestionMark", 100, 50, 13, "\xC3\xA9", 1, {{'?', 89, 31}}},
        PlacementCase{"InvalidBytesAreOneQuestionMarkEach", 100, 50, 13, "\xFF\xE2\x82", 1,
                      {{'?', 75, 31}, {'?', 82, 31}, {'?', 89, 31}}},
        // Six cells: (c), a space, four digits.
        PlacementCase{"CopyrightYear", 100, 50, 13, "\xC2\xA9 2024", 1,
                      {{0xA9, 47, 31}, {'2', 62, 31}, {'0', 70, 31}, {'2', 79, 31}, {'4', 87, 31}}},
        // Lower than line + margin: the line starts at the top, A's last row is cut.
        PlacementCase{"LowPictureStartsAtTop", 100, 10, 13, "A", 1, {{'A', 86, 0}}},
        PlacementCase{"TallGlyphClippedAtBottom", 100, 10, 13, "j", 1, {{'j', 91, 0}}},
        // Size 3: margin 2; the line keeps the font's 14 rows, so nothing is cut.
        PlacementCase{"SmallSizeKeepsTheFontsLine", 100, 50, 3, "A", 1, {{'A', 89, 34}}},
        // Wider than the picture: x = 0, the second W is cut, the third is outside.
        PlacementCase{"WideTextClippedAtRight", 20, 20, 13, "WWW", 1, {{'W', 0, 1}, {'W', 14, 1}, {'W', 28, 1}}},
        PlacementCase{"ClippedOnBothAxesAtScaleTwo", 10, 8, 28, "W", 2, {{'W', 1, 1}}}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// Size 20: scale 20/14, tw = int(9 * 1.4286) = 12, margin 7, x = 81, y = 23.
// A's rows are line rows 2..10: from 23 + int(2.5 * 1.4286) = 26 to before
// 23 + int(11.5 * 1.4286) = 39; its columns from 81 to before 81 + int(9.5 * 1.4286) = 94.
TEST(Watermark, FractionalScaleBoundingBox) {
    ravik::RgbaImage img = make_image(100, 50, kBlack);
    draw(img, watermark("A", 20, 1.0f));
    const Mask mask = ink_mask(img.data(), 100, 50, kBlack, kWhite);
    int x_min = 100, x_max = -1, y_min = 50, y_max = -1;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            if (mask[y][x] == '#') {
                x_min = std::min(x_min, x), x_max = std::max(x_max, x);
                y_min = std::min(y_min, y), y_max = std::max(y_max, y);
            }
    EXPECT_EQ(x_min, 81);
    EXPECT_EQ(x_max, 93);
    EXPECT_EQ(y_min, 26);
    EXPECT_EQ(y_max, 38);
}

// The 2x2 '.' glyph at 100x50, size 13, covers (93..94, 40..41): on the baseline.
TEST(Watermark, OpacityAndBlend) {
    struct Case {
        float opacity;
        Rgba fill;
        Rgba ink;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {1.0f, kBlack, kWhite},
        {1.0f, {0, 0, 0, 0}, kWhite},
        {0.5f, kBlack, {128, 128, 128, 255}},
        {0.5f, {0, 0, 0, 0}, {128, 128, 128, 128}},  // transparent: the alpha byte becomes alpha
        {0.5f, {10, 100, 200, 50}, {133, 178, 228, 153}},
        {0.25f, {200, 0, 0, 255}, {214, 64, 64, 255}},  // alpha int(64.25) = 64
        {0.002f, kBlack, {1, 1, 1, 255}},                // alpha int(1.01) = 1
        {0x1.020202p-1f, kBlack, {129, 129, 129, 255}},  // 128.5 in single precision, 128.4999 in double
        {1.5f, kBlack, kWhite},
        {0.001f, kBlack, kBlack},  // alpha int(0.755) = 0
        {0.0f, kBlack, kBlack},
        {-0.0f, kBlack, kBlack},
        {-0.5f, kBlack, kBlack},
        {nan, kBlack, kBlack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("opacity " + std::to_string(c.opacity));
        ravik::RgbaImage img = make_image(100, 50, c.fill);
        draw(img, watermark(".", 13, c.opacity));
        Mask expected(50, std::string(100, '.'));
        if (c.ink != c.fill) expected = expected_mask(100, 50, {{'.', 93, 31}}, 1);
        EXPECT_EQ(ink_mask(img.data(), 100, 50, c.fill, c.ink), expected);
    }
}

TEST(Watermark, EmptyTextDrawsNothing) {
    ravik::RgbaImage img = make_image(100, 50, kBlack);
    draw(img, watermark("", 13, 1.0f));
    EXPECT_EQ(ink_mask(img.data(), 100, 50, kBlack, kWhite), Mask(50, std::string(100, '.')));
}

// The faces' warning names what is drawn as '?', in the part of the text
// that is drawn: a character cut off at the byte limit is not named.
TEST(Watermark, WarningNamesTheCharactersDrawnAsQuestionMarks) {
    const std::string e_acute = "\xC3\xA9";
    const struct {
        std::string text;
        std::string warning;
    } cases[] = {
        {"", ""},
        {"\xC2\xA9 2026 Ann?", ""},
        {"\xC2\xA9 2026 \xC3\x89milie Dupr\xC3\xA9",
         "the watermark font has no \"\xC3\x89\", \"\xC3\xA9\": drawn as \"?\""},
        {std::string(ravik::kWatermarkTextMax - 2, 'x') + e_acute,
         "the watermark font has no \"\xC3\xA9\": drawn as \"?\""},
        {std::string(ravik::kWatermarkTextMax - 1, 'x') + e_acute, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ravik::WatermarkOptions w;
        w.text = c.text;
        EXPECT_EQ(ravik::missing_characters_warning(w), c.warning);
    }
}

// Longest texts over every byte value, at every kind of scale, on pictures
// from 1x1 up: nothing outside the buffer is touched (checked by the
// sanitizer and valgrind runs) and no pixel is blended twice.
TEST(Watermark, LongTextsStayInsideThePicture) {
    std::string printable, every_byte;
    for (int i = 0; i < ravik::kWatermarkTextMax; ++i) printable += static_cast<char>(32 + i % 95);
    for (int b = 1; b <= 255; ++b) every_byte += static_cast<char>(b);
    const Rgba once = {128, 128, 128, 255};
    const int sizes[] = {3, 12, 13, 20, 26, 100, 511, 512};
    const std::pair<int, int> dims[] = {{1, 1}, {2, 3}, {7, 1}, {1, 9}, {64, 16}, {300, 40}, {2600, 30}};
    for (const std::string& text : {printable, every_byte})
        for (int size : sizes)
            for (auto [w, h] : dims) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " size " + std::to_string(size));
                ravik::RgbaImage img = make_image(w, h, kBlack);
                draw(img, watermark(text, size, 0.5f));
                ink_mask(img.data(), w, h, kBlack, once);
            }

    // At every place and at percentages that shrink the text below the
    // font's size: still inside, and no pixel gets more than one blend.
    for (const std::string& text : {printable, every_byte})
        for (float percent : {1.0f, 30.0f, 100.0f})
            for (int place = 0; place < 9; ++place)
                for (auto [w, h] : dims) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(percent) +
                                 "% at " + std::to_string(place));
                    ravik::RgbaImage img = make_image(w, h, kBlack);
                    ravik::WatermarkOptions opt = watermark(text, 13, 0.5f);
                    opt.size_percent = percent;
                    opt.position = static_cast<ravik::Gravity>(place);
                    draw(img, opt);
                    int over = 0;
                    for (size_t i = 0; i < img.byte_size(); ++i)
                        over += i % 4 == 3 ? img.data()[i] != 255 : img.data()[i] > 128;
                    EXPECT_EQ(over, 0);
                }

    // The printable text at size 13 fits a 2600-pixel row and is drawn whole.
    ravik::RgbaImage img = make_image(2600, 30, kBlack);
    draw(img, watermark(printable, 13, 1.0f));
    int ink = 0;
    for (size_t i = 0; i < img.byte_size(); i += 4) ink += img.data()[i] == 255;
    int expected = 0;
    for (char ch : printable)
        if (const ravik::Glyph* g = ravik::glyph_for(static_cast<unsigned char>(ch)))
            for (int k = 0; k < g->width * g->height; ++k) expected += g->bits[k];
    EXPECT_EQ(ink, expected);
}

// First and last ink row of each character of a line drawn at scale 1.
struct InkRows {
    int top = 1 << 30;
    int bottom = -1;
};

std::vector<InkRows> ink_rows_per_character(const std::string& text, int w, int h, int x0) {
    ravik::RgbaImage img = make_image(w, h, kBlack);
    draw(img, watermark(text, 13, 1.0f));
    std::vector<InkRows> rows;
    int pen = x0;
    for (char ch : text) {
        const ravik::Glyph* g = ravik::glyph_for(static_cast<unsigned char>(ch));
        InkRows r;
        for (int y = 0; y < h; ++y)
            for (int x = pen; x < pen + g->width; ++x)
                if (pixel(img.data(), w, x, y) == kWhite) r.top = std::min(r.top, y), r.bottom = std::max(r.bottom, y);
        rows.push_back(r);
        pen += g->width + 1;
    }
    return rows;
}

// Letters stand on one baseline: the capitals, digits and x-height letters
// end on the same row, ascenders rise above the x-height, descenders reach
// below the baseline, '.' sits on it and '-' floats between.
TEST(Watermark, OneBaseline) {
    const std::string text = "Haxz0bdklgpqy.-";
    int sum = -1;
    for (char ch : text) sum += ravik::glyph_for(static_cast<unsigned char>(ch))->width + 1;
    const int w = 200, h = 40;
    const int x0 = w - sum - 5, baseline = h - 5 - 14 + 11 - 1;  // the last row above the baseline
    const std::vector<InkRows> r = ink_rows_per_character(text, w, h, x0);
    auto of = [&](char ch) { return r[text.find(ch)]; };
    for (char ch : std::string("Haxz0")) EXPECT_EQ(of(ch).bottom, baseline) << ch;
    for (char ch : std::string("bdkl"))
        for (char x : std::string("axz")) EXPECT_LT(of(ch).top, of(x).top) << ch << " over " << x;
    for (char ch : std::string("gpqy")) EXPECT_GT(of(ch).bottom, baseline) << ch;
    EXPECT_EQ(of('.').bottom, baseline);
    EXPECT_GT(of('-').top, of('x').top);
    EXPECT_LT(of('-').bottom, baseline);
}

// Each of the nine places, with a colour: the ink is the colour at full
// opacity, and its box is the glyph's box at the place the layout computes
// from the margin and the line.
TEST(Watermark, ColourAndPosition) {
    using G = ravik::Gravity;
    struct Case {
        G gravity;
        int x, y;  // where the line box starts: margin 5, text 9 wide, line 14 high
    };
    const int w = 100, h = 50;
    const Case cases[] = {
        {G::kNorthWest, 5, 5},   {G::kNorth, 45, 5},   {G::kNorthEast, 86, 5},
        {G::kWest, 5, 18},       {G::kCentre, 45, 18}, {G::kEast, 86, 18},
        {G::kSouthWest, 5, 31},  {G::kSouth, 45, 31},  {G::kSouthEast, 86, 31},
    };
    const Rgba ink = {250, 200, 10, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE("gravity " + std::to_string(static_cast<int>(c.gravity)));
        ravik::WatermarkOptions opt = watermark("A", 13, 1.0f);
        opt.colour = {ink[0], ink[1], ink[2]};
        opt.position = c.gravity;
        const ravik::WatermarkLayout lay = ravik::layout_watermark(opt, w, h, 0, 0);
        EXPECT_EQ(lay.x, c.x);
        EXPECT_EQ(lay.y, c.y);
        ravik::RgbaImage img = make_image(w, h, kBlack);
        draw(img, opt);
        EXPECT_EQ(ink_mask(img.data(), w, h, kBlack, ink), expected_mask(w, h, {{'A', c.x, c.y}}, 1));
    }

    // Half opacity blends each colour byte towards its own target.
    ravik::WatermarkOptions opt = watermark(".", 13, 0.5f);
    opt.colour = {0, 100, 255};
    ravik::RgbaImage img = make_image(w, h, {200, 0, 0, 0});
    draw(img, opt);
    EXPECT_EQ(ink_mask(img.data(), w, h, {200, 0, 0, 0}, {100, 50, 128, 128}),
              expected_mask(w, h, {{'.', 93, 31}}, 1));
}

// The size as a share of the picture's height; a text too wide for the
// picture less its margins shrinks until it fits, below the font's own size
// if it must, and stays whole.
TEST(Watermark, PercentageSizeAndShrinkToFit) {
    // 5% of 560 rows is the 28-pixel line of size 28.
    ravik::WatermarkOptions pct = watermark("Ab", 0, 1.0f);
    pct.size_percent = 5.0f;
    ravik::WatermarkOptions px = watermark("Ab", 28, 1.0f);
    ravik::RgbaImage a = make_image(400, 560, kBlack), b = make_image(400, 560, kBlack);
    draw(a, pct);
    draw(b, px);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.byte_size()), 0);

    struct Case {
        int w, h;
        float percent;
    };
    const std::string text = "(c) 2024 Ann Example Photography";
    for (const Case& c : {Case{400, 300, 10.0f}, Case{120, 80, 20.0f}, Case{60, 40, 50.0f}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ravik::WatermarkOptions opt = watermark(text, 0, 1.0f);
        opt.size_percent = c.percent;
        const int wanted = static_cast<int>(c.h * c.percent / 100 + 0.5f);
        const ravik::WatermarkLayout lay = ravik::layout_watermark(opt, c.w, c.h, 0, 0);
        EXPECT_LT(lay.line, wanted);
        EXPECT_LE(lay.text_width, c.w - 2 * lay.margin);
        EXPECT_EQ(lay.x, c.w - lay.text_width - lay.margin);

        // All ink inside the box, in the picture; the last letter still drawn.
        ravik::RgbaImage img = make_image(c.w, c.h, kBlack);
        draw(img, opt);
        int x_max = -1, y_min = c.h, y_max = -1;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                if (pixel(img.data(), c.w, x, y) != kBlack) {
                    EXPECT_GE(x, lay.x);
                    x_max = std::max(x_max, x), y_min = std::min(y_min, y), y_max = std::max(y_max, y);
                }
        EXPECT_GE(x_max, lay.x + lay.text_width * 9 / 10);
        EXPECT_LE(x_max, c.w - lay.margin);
        EXPECT_GE(y_min, lay.y);
        EXPECT_LE(y_max, lay.y + lay.line);
    }
}

double to_linear(int v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

int to_srgb(double v) {
    const double c = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
}

// A logo with alpha over an opaque and a half-transparent picture, at the
// line's height (no resampling), composited here independently: "over" in
// linear light with the logo's alpha times the opacity. The text follows a
// margin to its right.
TEST(Watermark, LogoCompositedInLinearLight) {
    const int lw = 6, lh = 14;  // the line of size 14
    ravik::RgbaImage logo = make_image(lw, lh, kBlack);
    for (int y = 0; y < lh; ++y)
        for (int x = 0; x < lw; ++x) {
            uint8_t* p = logo.data() + (static_cast<size_t>(y) * lw + x) * 4;
            p[0] = static_cast<uint8_t>(40 * x), p[1] = static_cast<uint8_t>(18 * y), p[2] = 230;
            p[3] = static_cast<uint8_t>(x == 0 ? 0 : 255 - 17 * y);
        }
    const int w = 60, h = 30;
    for (const Rgba& fill : {Rgba{20, 120, 250, 255}, Rgba{200, 60, 0, 128}}) {
        ravik::WatermarkOptions opt = watermark("A", 14, 0.75f);
        const ravik::WatermarkLayout lay = ravik::layout_watermark(opt, w, h, lw, lh);
        ASSERT_EQ(lay.logo_width, lw);
        ASSERT_EQ(lay.line, lh);
        ASSERT_EQ(lay.margin, 5);
        EXPECT_EQ(lay.x, w - lw - 5 - 9 - 5);
        EXPECT_EQ(lay.text_x, lay.x + lw + 5);

        ravik::RgbaImage img = make_image(w, h, fill);
        draw(img, opt, &logo);
        const int alpha = 191;  // int(0.75 * 255 + 0.5)
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) {
                const uint8_t* s = logo.data() + (static_cast<size_t>(y) * lw + x) * 4;
                const double as = s[3] / 255.0 * alpha / 255.0, ad = fill[3] / 255.0;
                const double ao = as + ad * (1 - as);
                const Rgba got = pixel(img.data(), w, lay.x + x, lay.y + y);
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                for (int k = 0; k < 3; ++k) {
                    const int want = to_srgb((to_linear(s[k]) * as + to_linear(fill[k]) * ad * (1 - as)) / ao);
                    EXPECT_NEAR(got[k], want, 1);
                }
                EXPECT_NEAR(got[3], ao * 255, 0.5 + 1e-9);
            }
        // The text beside it is the glyph in white, blended as always.
        ravik::RgbaImage text_only = make_image(w, h, fill);
        ravik::WatermarkOptions shifted = opt;
        draw(text_only, shifted);
        const Rgba ink = pixel(text_only.data(), w, w - 5 - 9 + 4, lay.y + 2);  // A's top, its 5th column
        ASSERT_NE(ink, fill);
        EXPECT_EQ(pixel(img.data(), w, lay.text_x + 4, lay.y + 2), ink);
        EXPECT_EQ(pixel(img.data(), w, lay.text_x + 3, lay.y + 2), ink);
        EXPECT_EQ(pixel(img.data(), w, lay.text_x + 2, lay.y + 2), fill);
    }
}

// A logo alone is scaled to the line's height with its proportions kept.
TEST(Watermark, LogoScaledToTheLine) {
    ravik::RgbaImage logo = make_image(40, 20, {255, 0, 0, 255});
    ravik::WatermarkOptions opt = watermark("", 30, 1.0f);
    opt.position = ravik::Gravity::kNorthWest;
    ravik::RgbaImage img = make_image(200, 100, kBlack);
    draw(img, opt, &logo);
    const Mask mask = ink_mask(img.data(), 200, 100, kBlack, {255, 0, 0, 255});
    Mask expected(100, std::string(200, '.'));
    for (int y = 9; y < 9 + 30; ++y)  // margin int(7.5) + 2 = 9
        for (int x = 9; x < 9 + 60; ++x) expected[y][x] = '#';
    EXPECT_EQ(mask, expected);
}

// The run's font for opt, made as a run makes it (none needed: none).
ravik::WatermarkOptions with_font(ravik::WatermarkOptions opt, const std::string& font = "") {
    opt.font = font;
    ravik::Result result;
    EXPECT_TRUE(ravik::make_font(opt, opt.typeface, result)) << ravik::describe(result);
    return opt;
}

std::string boxes_font() { return testutil::fixture("fonts/boxes.ttf"); }

// Changed pixels: '#' where a pixel differs from fill.
Mask changed(const ravik::RgbaImage& img, const Rgba& fill) {
    Mask mask(img.height, std::string(img.width, '.'));
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (pixel(img.data(), img.width, x, y) != fill) mask[y][x] = '#';
    return mask;
}

// The logo at its own height and place: exactly its scaled rectangle;
// the text stays where it goes, centred on a taller logo beside it.
TEST(Watermark, LogoHasItsOwnSizeAndPlace) {
    const Rgba red = {255, 0, 0, 255};
    const ravik::RgbaImage logo = make_image(40, 20, red);
    const struct {
        const char* name;
        ravik::Extent size;
        std::optional<ravik::Gravity> place;
        int x, y, w, h;  // the logo's rectangle
        int text_x, text_y;
    } kCases[] = {
        // 300x200, "A" at size 14: margin 5, the text 9 wide.
        {"BesideTaller", {50, 0}, std::nullopt, 181, 145, 100, 50, 286, 163},
        {"BesideAPercentage", {0, 25}, std::nullopt, 181, 145, 100, 50, 286, 163},
        {"NorthWestAtTheLine", {}, ravik::Gravity::kNorthWest, 5, 5, 28, 14, 286, 181},
        {"CentreAndTaller", {40, 0}, ravik::Gravity::kCentre, 110, 80, 80, 40, 286, 181},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ravik::WatermarkOptions opt = watermark("A", 14, 1.0f);
        opt.image_size = c.size;
        opt.image_position = c.place;
        const ravik::WatermarkLayout lay = ravik::layout_watermark(opt, 300, 200, 40, 20);
        EXPECT_EQ(lay.text_x, c.text_x);
        EXPECT_EQ(lay.text_y, c.text_y);
        ravik::RgbaImage img = make_image(300, 200, kBlack);
        draw(img, opt, &logo);
        Mask want(200, std::string(300, '.'));
        for (int y = c.y; y < c.y + c.h; ++y)
            for (int x = c.x; x < c.x + c.w; ++x) want[y][x] = '#';
        Mask got(200, std::string(300, '.'));
        int text_top = 200, text_bottom = -1;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) {
                const Rgba p = pixel(img.data(), 300, x, y);
                if (p == red) got[y][x] = '#';
                if (p == kWhite) text_top = std::min(text_top, y), text_bottom = std::max(text_bottom, y);
            }
        EXPECT_EQ(got, want);
        EXPECT_EQ(text_top, c.text_y + 2);  // A's top row is the line's third
        EXPECT_EQ(text_bottom, c.text_y + 10);
    }
}

// Text in a font of the user's: the box of its glyphs where the layout
// puts the line in each place, composited in linear light at the opacity
// (boxes.ttf at a 100-pixel line: 'A' is 40 x 70 pixels, 10 in and 10
// down, the line 60 wide).
TEST(Watermark, FontTextCompositedInLinearLight) {
    const Rgba fill = {20, 120, 250, 255};
    const struct {
        ravik::Gravity place;
        int x, y;  // of the line box: margin 27
    } kCases[] = {{ravik::Gravity::kSouthEast, 400 - 60 - 27, 300 - 100 - 27},
                  {ravik::Gravity::kNorthWest, 27, 27},
                  {ravik::Gravity::kCentre, 170, 100}};
    ravik::WatermarkOptions opt = with_font(watermark("A", 100, 0.5f), boxes_font());
    opt.colour = {255, 255, 0};
    for (const auto& c : kCases) {
        opt.position = c.place;
        SCOPED_TRACE(ravik::option_word("gravity", static_cast<int>(c.place)));
        ravik::RgbaImage img = make_image(400, 300, fill);
        draw(img, opt);
        const double colour[3] = {1, 1, 0};
        Mask want(300, std::string(400, '.'));
        for (int y = c.y + 10; y < c.y + 80; ++y)
            for (int x = c.x + 10; x < c.x + 50; ++x) want[y][x] = '#';
        EXPECT_EQ(changed(img, fill), want);
        const Rgba ink = pixel(img.data(), 400, c.x + 10, c.y + 10);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ink[k], to_srgb(0.5 * colour[k] + 0.5 * to_linear(fill[k])), 1);
        EXPECT_EQ(ink[3], 255);
        EXPECT_EQ(ink_mask(img.data(), 400, 300, fill, ink), want);  // every pixel of the box alike
    }
}

// Shadow and outline, in either font: the text on top; the outline in
// full within its width of the ink and nowhere from half a pixel past it;
// the shadow the outlined text moved right and down, under both. Both
// fonts draw these texts with no partly covered pixel, so every pixel but
// those of the outline's soft edge is one colour exactly.
TEST(Watermark, ShadowAndOutlineWhereTheyBelong) {
    const Rgba grey = {128, 128, 128, 255}, red = {255, 0, 0, 255}, blue = {0, 0, 255, 255};
    const int w = 320, h = 160, offset = 4, width = 3;
    const struct {
        const char* name;
        std::string font;
        std::string text;
        int size;
    } kFonts[] = {{"BuiltIn", "", "Ab", 28}, {"Boxes", boxes_font(), "AVB", 100}};
    const struct {
        const char* name;
        bool shadow, outline;
    } kEffects[] = {{"Shadow", true, false}, {"Outline", false, true}, {"Both", true, true}};
    for (const auto& f : kFonts)
        for (const auto& e : kEffects) {
            SCOPED_TRACE(std::string(f.name) + " " + e.name);
            ravik::WatermarkOptions plain = watermark(f.text, f.size, 1.0f);
            plain.position = ravik::Gravity::kCentre;
            ravik::WatermarkOptions opt = plain;
            if (e.shadow) opt.shadow.pixels = offset, opt.shadow_colour = ravik::Rgb{0, 0, 255};
            if (e.outline) opt.outline.pixels = width, opt.outline_colour = ravik::Rgb{255, 0, 0};
            plain = with_font(plain, f.font);
            opt = with_font(opt, f.font);
            ravik::RgbaImage alone = make_image(w, h, kBlack), img = make_image(w, h, grey);
            draw(alone, plain);
            draw(img, opt);
            const Mask ink = ink_mask(alone.data(), w, h, kBlack, kWhite);
            auto inked = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && ink[y][x] == '#'; };
            // The distance from a pixel's centre to the nearest inked one's.
            auto distance = [&](int x, int y) {
                double best = 1e9;
                for (int dy = -width - 2; dy <= width + 2; ++dy)
                    for (int dx = -width - 2; dx <= width + 2; ++dx)
                        if (inked(x + dx, y + dy)) best = std::min(best, std::hypot(dx, dy));
                return best;
            };
            // 1 inside the outlined text, 0 outside it, -1 on its soft edge.
            auto silhouette = [&](int x, int y) {
                if (inked(x, y)) return 1;
                if (!e.outline) return 0;
                const double d = distance(x, y);
                return d <= width - 0.5 ? 1 : d >= width + 0.5 ? 0 : -1;
            };
            int wrong = 0, outlined = 0, shadowed = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgba p = pixel(img.data(), w, x, y);
                    const int own = silhouette(x, y);
                    if (own < 0) continue;
                    Rgba want;
                    if (inked(x, y)) {
                        want = kWhite;
                    } else if (own == 1) {
                        want = red;
                        ++outlined;
                    } else {
                        const int under = e.shadow ? silhouette(x - offset, y - offset) : 0;
                        if (under < 0) continue;
                        want = under == 1 ? blue : grey;
                        shadowed += under;
                    }
                    wrong += p != want;
                }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(outlined > 0, e.outline);
            EXPECT_EQ(shadowed > 0, e.shadow);
        }
}

// The shadow's and the outline's colour by default: the text colour's
// opposite by luminance.
TEST(Watermark, OppositeColourByLuminance) {
    const struct {
        ravik::Rgb colour;
        ravik::Rgb opposite;
    } kCases[] = {{{255, 255, 255}, {0, 0, 0}}, {{0, 0, 0}, {255, 255, 255}}, {{255, 255, 0}, {0, 0, 0}},
                  {{0, 0, 255}, {255, 255, 255}}, {{255, 0, 0}, {0, 0, 0}},  // luminance 0.0722 and 0.2126
                  {{0, 255, 0}, {0, 0, 0}}, {{117, 117, 117}, {255, 255, 255}}, {{118, 118, 118}, {0, 0, 0}}};
    for (const auto& c : kCases) {
        const ravik::Rgb got = ravik::opposite_colour(c.colour);
        EXPECT_EQ((std::array<int, 3>{got.r, got.g, got.b}),
                  (std::array<int, 3>{c.opposite.r, c.opposite.g, c.opposite.b}))
            << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b);
    }
}

// A tile covers the whole picture at any angle, the logo with the text:
// every window of the size of a few copies holds some of both. At 0
// degrees the copies stand on the lattice exactly, as like as two pixels.
TEST(Watermark, TileCoversThePicture) {
    const Rgba grey = {128, 128, 128, 255};
    const ravik::RgbaImage logo = make_image(20, 20, {255, 0, 0, 255});
    const int w = 640, h = 400;
    const struct {
        const char* name;
        std::string font;
        float angle;
        bool logo;
    } kCases[] = {{"BuiltInLevel", "", 0, false},    {"BuiltInTurned", "", 30, true},
                  {"BoxesUpright", boxes_font(), 90, false}, {"BoxesTurnedBack", boxes_font(), 333.5f, true},
                  {"BoxesLevel", boxes_font(), 0, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ravik::WatermarkOptions opt = watermark("PROOF AVB", 16, 1.0f);
        opt.tile_angle = c.angle;
        opt.shadow.pixels = 1;
        opt = with_font(opt, c.font);
        ravik::RgbaImage img = make_image(w, h, grey);
        draw(img, opt, c.logo ? &logo : nullptr);
        const Mask mask = changed(img, grey);
        for (int y0 = 0; y0 + 128 <= h; y0 += 64)
            for (int x0 = 0; x0 + 128 <= w; x0 += 64) {
                int ink = 0, red = 0;
                for (int y = y0; y < y0 + 128; ++y)
                    for (int x = x0; x < x0 + 128; ++x) {
                        ink += mask[y][x] == '#';
                        red += pixel(img.data(), w, x, y) == Rgba{255, 0, 0, 255};
                    }
                EXPECT_GT(ink, 0) << x0 << "," << y0;
                if (c.logo && c.angle == 0) {
                    EXPECT_GT(red, 0) << x0 << "," << y0;
                }
            }
        if (c.angle != 0) continue;
        const ravik::WatermarkLayout lay = ravik::layout_watermark(opt, w, h, c.logo ? 20 : 0, c.logo ? 20 : 0);
        const int dx = lay.box_width, dy = 2 * lay.box_height;  // half a step along, a line down
        int unlike = 0;
        for (int y = 0; y + dy < h; ++y)
            for (int x = 0; x + dx < w; ++x)
                unlike += pixel(img.data(), w, x, y) != pixel(img.data(), w, x + dx, y + dy);
        EXPECT_EQ(unlike, 0);
    }
}

// Threads of a run share its font, each drawing another line height (a
// percentage of pictures of other heights): each gets what a run of its
// own would draw.
TEST(Watermark, ThreadsShareTheRunsFont) {
    ravik::WatermarkOptions opt = watermark("\xC3\x89milie \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0, 0.8f);
    opt.size_percent = 12;
    opt.outline.pixels = 2;
    opt.tile_angle = 20;
    const ravik::WatermarkOptions shared = with_font(opt, "DejaVu Serif");
    std::vector<ravik::RgbaImage> want;
    for (int i = 0; i < 8; ++i) {
        want.push_back(make_image(160, 80 + 10 * (i % 4), kBlack));
        draw(want.back(), with_font(opt, "DejaVu Serif"));
    }
    std::vector<ravik::RgbaImage> got(want.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); i < got.size(); i += 4) {
                got[i] = make_image(want[i].width, want[i].height, kBlack);
                ravik::draw_watermark(got[i], shared, nullptr);
            }
        });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), got[i].byte_size()), 0) << i;
}

class WatermarkFile : public testing::Test {
protected:
    void SetUp() override { ravik_init(); }
    void TearDown() override { ravik_init(); }
    testutil::TempDir dir_;
};

TEST_F(WatermarkFile, BlendsIntoTransparentPng) {
    testutil::save_png(dir_.file("in.png"), testutil::solid(100, 50, 0, 0, 0, 0));
    ravik_set_watermark("A", 13, 0.5f);
    ASSERT_EQ(ravik_process_file(dir_.file("in.png").c_str(), dir_.file("out.png").c_str()), 1) << ravik_last_error();
    const testutil::Picture out = testutil::load(dir_.file("out.png"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 50);
    EXPECT_EQ(ink_mask(out.rgba.data(), 100, 50, {0, 0, 0, 0}, {128, 128, 128, 128}),
              expected_mask(100, 50, {{'A', 86, 31}}, 1));
}

// Drawn after the downscale: placed from the 100x50 result, not the 400x200 input.
TEST_F(WatermarkFile, PlacedOnTheDownscaledPicture) {
    testutil::save_png(dir_.file("in.png"), testutil::solid(400, 200, 0, 0, 0));
    ravik_set_resize(100, 100);
    ravik_set_watermark("A", 13, 1.0f);
    ASSERT_EQ(ravik_process_file(dir_.file("in.png").c_str(), dir_.file("out.png").c_str()), 1) << ravik_last_error();
    const testutil::Picture out = testutil::load(dir_.file("out.png"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 50);
    EXPECT_EQ(ink_mask(out.rgba.data(), 100, 50, kBlack, kWhite), expected_mask(100, 50, {{'A', 86, 31}}, 1));
}

}  // namespace

namespace {

ravik::RgbaImage image_of(const testutil::Picture& p) {
    ravik::RgbaImage img = make_image(p.width, p.height, kBlack);
    std::memcpy(img.data(), p.rgba.data(), p.rgba.size());
    return img;
}

// The logo with the watermark's options, loaded as a run loads it.
ravik::WatermarkOptions with_logo(ravik::WatermarkOptions opt, const std::string& path,
                                  const ravik::Limits& limits = ravik::Limits()) {
    ravik::Options run;
    run.watermark = std::move(opt);
    run.watermark.image = path;
    run.limits = limits;
    ravik::Result result;
    EXPECT_TRUE(ravik::load_logo(run, result)) << ravik::describe(result);
    return run.watermark;
}

// A run's logo is read from its file once and drawn by each of its
// conversions as the decoded picture is drawn; the next run reads the file
// again. A logo that gives no picture fails the run's loading with what is
// wrong with it: missing, not a picture, over the run's limits.
TEST_F(WatermarkFile, LogoReadFromItsFileOncePerRun) {
    const std::string path = dir_.file("logo.png");
    for (const testutil::Picture& logo : {testutil::gradient(30, 20, false), testutil::gradient(16, 16, false),
                                          testutil::solid(8, 4, 255, 0, 0, 200)}) {
        testutil::save_png(path, logo);
        const ravik::WatermarkOptions opt = with_logo(watermark("A", 20, 0.8f), path);
        ASSERT_TRUE(opt.logo);
        for (int again = 0; again < 2; ++again) {
            ravik::RgbaImage got = image_of(testutil::gradient(120, 60, true));
            ravik::RgbaImage want = image_of(testutil::gradient(120, 60, true));
            ravik::Result result;
            ASSERT_TRUE(ravik::apply_watermark(got, opt, result)) << result.message;
            const ravik::RgbaImage decoded = image_of(logo);
            ASSERT_TRUE(ravik::draw_watermark(want, opt, &decoded));
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.byte_size()), 0) << logo.width << " again " << again;
        }
    }

    const std::string missing = dir_.file("missing.png"), text = dir_.file("text.png"), big = dir_.file("big.png");
    testutil::write_file(text, "not a picture");
    testutil::save_png(big, testutil::solid(1200, 1000, 1, 2, 3));
    ravik::Limits small;
    small.max_pixels = 1000000;
    const struct {
        std::string path;
        ravik::Limits limits;
        std::string message, reason;
    } kFailures[] = {
        {missing, ravik::Limits(), "watermark: cannot read " + missing, "No such file or directory"},
        {text, ravik::Limits(), "watermark: cannot decode " + text,
         "not a picture ravik reads (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)"},
        {big, small, "watermark: cannot decode " + big, "1200x1000 is over the 1000x1000-pixel limit"},
    };
    for (const auto& f : kFailures) {
        ravik::Options run;
        run.watermark = watermark("A", 20, 0.8f);
        run.watermark.image = f.path;
        run.limits = f.limits;
        ravik::Result result;
        EXPECT_FALSE(ravik::load_logo(run, result));
        EXPECT_EQ(result.message, f.message);
        EXPECT_EQ(result.reason, f.reason);
        EXPECT_FALSE(run.watermark.logo);
    }
}

}  // namespace

namespace {

// The CLI's watermark options reach the renderer: its output equals the
// renderer's own drawing with the same settings; words it does not know are
// refused before any work.
TEST_F(WatermarkFile, CliOptions) {
    const std::string in = dir_.file("in.png"), logo = dir_.file("logo.png"), out = dir_.file("out.png");
    const testutil::Picture picture = testutil::gradient(200, 120, true);
    testutil::save_png(in, picture);
    testutil::save_png(logo, testutil::gradient(40, 30, false));
    const testutil::CliResult run =
        testutil::run_cli({"--watermark", "\xC2\xA9 2024", "--watermark-colour", "#ff8000", "--watermark-position",
                           "north-west", "--watermark-size", "12%", "--watermark-opacity", "0.9",
                           "--watermark-image", logo, in, out});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    ravik::WatermarkOptions opt;
    opt.text = "\xC2\xA9 2024";
    opt.colour = {255, 128, 0};
    opt.position = ravik::Gravity::kNorthWest;
    opt.size_percent = 12.0f;
    opt.opacity = 0.9f;
    ravik::RgbaImage want = image_of(picture);
    const ravik::RgbaImage decoded_logo = image_of(testutil::load(logo));
    ASSERT_TRUE(ravik::draw_watermark(want, opt, &decoded_logo));
    const testutil::Picture got = testutil::load(out);
    ASSERT_EQ(got.rgba.size(), want.byte_size());
    EXPECT_EQ(std::memcmp(got.rgba.data(), want.data(), want.byte_size()), 0);

    const std::vector<std::vector<std::string>> refused = {
        {"--watermark-colour", "purple"},  {"--watermark-position", "top"}, {"--watermark-size", "0%"},
        {"--watermark-size", "600"},       {"--watermark-image", dir_.file("none.png")},
        {"--watermark-image", in + ".txt"}};
    testutil::write_file(in + ".txt", "text");
    for (std::vector<std::string> args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        args.insert(args.end(), {in, dir_.file("refused.png")});
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("ravik: invalid " + args[0] + " '" + args[1] + "' (", 0), 0u) << r.err;
        EXPECT_FALSE(testutil::exists(dir_.file("refused.png")));
    }
    // The logo is decoded under the run's limits, as any picture.
    const std::string big = dir_.file("big.png");
    testutil::save_png(big, testutil::solid(1200, 1000, 1, 2, 3));
    for (const auto& limit : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--max-pixels", "1000000"}, "1200x1000 is over the 1000x1000-pixel limit"},
             {{"--max-memory", "2M"}, "needs 5.9 MB, over the 2 MiB memory limit"}}) {
        std::vector<std::string> args = limit.first;
        args.insert(args.end(), {"--watermark-image", big, in, dir_.file("refused.png")});
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "ravik: invalid --watermark-image '" + big + "' (" + limit.second +
                             ")\nTry 'ravik --help' for more information.\n");
    }
}

}  // namespace

namespace {

// The watermark drawn a row at a time, against the whole picture.
struct RowsCase {
    const char* name;
    int w, h;
    std::string text;
    int size;
    float percent;
    float opacity;
    ravik::Rgb colour;
    bool logo;
    uint64_t fingerprint;  // FNV-1a of the nine gravities' whole pictures, in order; 0: not pinned
    void (*more)(ravik::WatermarkOptions&) = nullptr;  // a font, a shadow, an outline, a tile
};

void sans_with_shadow(ravik::WatermarkOptions& o) {
    o.font = "DejaVu Sans";
    o.shadow.percent = 8;
}
void serif_outlined_right_to_left(ravik::WatermarkOptions& o) {
    o.font = "DejaVu Serif";
    o.outline.pixels = 2;
    o.shadow.pixels = 3;
}
void built_in_outlined(ravik::WatermarkOptions& o) { o.outline.pixels = 1; }
void tiled(ravik::WatermarkOptions& o) {
    o.font = "DejaVu Sans";
    o.tile_angle = 30;
    o.shadow.pixels = 1;
}
void tiled_level(ravik::WatermarkOptions& o) { o.tile_angle = 0; }

// The fingerprints pin the whole-picture drawing as it was before it went
// through the rows, over a picture with varying alpha.
const RowsCase kRowsCases[] = {
    {"TextAtTheFontsSize", 160, 90, "Ab,gj 12", 13, 0, 1.0f, {255, 255, 255}, false, 0xc40e066a65c4620dull},
    {"TextEnlargedFractionally", 200, 120, "Wg \xC2\xA9", 37, 0, 0.6f, {255, 165, 0}, false, 0x8a48f41a3e928d6cull},
    {"TextAtAPercentage", 300, 200, "Ab 12", 0, 9.5f, 0.8f, {0, 0, 0}, false, 0xc755954fca9846afull},
    {"TextShrunkBelowTheFont", 90, 200, "A long line of text here", 0, 10, 0.9f, {255, 0, 0}, false,
     0x7f803dd1c0f120c5ull},
    {"LogoOnly", 120, 80, "", 24, 0, 0.7f, {255, 255, 255}, true, 0x0d4c8ba648a3d186ull},
    {"LogoAndText", 240, 160, "Photo \xE2\x82\xAC", 0, 20, 0.9f, {51, 102, 204}, true, 0xa8272b423db3e0a7ull},
    {"LogoAndTextShrunk", 100, 240, "Ann Example", 0, 12, 1.0f, {255, 255, 0}, true, 0xfb0a1fc0684f7a45ull},
    {"TextClippedAtTheEdges", 40, 30, "WWWW", 28, 0, 1.0f, {0, 255, 255}, false, 0xc467365e9865d859ull},
    {"PictureShorterThanTheLine", 120, 8, "Ay", 30, 0, 0.75f, {255, 255, 255}, true, 0x076d700a30a11adcull},
    {"FaintOpacity", 100, 60, "Xx", 20, 0, 0.01f, {255, 255, 255}, true, 0x9ee7ba1127c9374aull},
    {"NoOpacityDrawsNothing", 100, 60, "Xx", 20, 0, 0.0f, {255, 255, 255}, true, 0x614e4f61877b3870ull},
    // Drawn from coverage; not pinned, since FreeType draws the fonts' glyphs.
    {"FontWithShadow", 200, 120, "\xC3\x89milie Dupr\xC3\xA9", 0, 14, 0.8f, {255, 255, 255}, true, 0,
     sans_with_shadow},
    {"FallbackOutlinedRightToLeft", 220, 90, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Ab", 30, 0, 1.0f, {0, 0, 0},
     false, 0, serif_outlined_right_to_left},
    {"BuiltInOutlinedAndClipped", 40, 30, "WWWW", 28, 0, 0.9f, {255, 255, 0}, false, 0, built_in_outlined},
    {"TiledWithLogo", 180, 140, "PROOF", 20, 0, 0.7f, {255, 255, 255}, true, 0, tiled},
    {"TiledLevelBuiltIn", 150, 100, "Ab", 0, 15, 1.0f, {255, 0, 0}, false, 0, tiled_level},
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

bool same_row(const ravik::RgbaImage& a, const ravik::RgbaImage& b, int y) {
    return std::memcmp(a.data() + y * a.stride(), b.data() + y * b.stride(), a.stride()) == 0;
}

class WatermarkRowsTest : public testing::TestWithParam<RowsCase> {
protected:
    void SetUp() override {
        testutil::save_png(logo_, testutil::gradient(24, 16, false));
    }
    ravik::WatermarkOptions options(const RowsCase& c, int gravity) const {
        ravik::WatermarkOptions opt = watermark(c.text, c.size, c.opacity);
        opt.size_percent = c.percent;
        opt.colour = c.colour;
        opt.position = static_cast<ravik::Gravity>(gravity);
        if (c.logo) opt = with_logo(opt, logo_);
        if (!c.more) return opt;
        c.more(opt);
        return with_font(opt, opt.font);
    }
    testutil::TempDir dir_;
    std::string logo_ = dir_.file("logo.png");
};

// Every row drawn on its own into a buffer of exactly one row, top to
// bottom (those outside first_row..end_row too, where nothing may happen),
// gives the whole picture's bytes; the bounds hold exactly the rows that
// changed; one object prepared again for each place.
TEST_P(WatermarkRowsTest, RowsEqualTheWholePicture) {
    const RowsCase& c = GetParam();
    const ravik::RgbaImage before = image_of(testutil::gradient(c.w, c.h, false));
    ravik::WatermarkRows rows;
    uint64_t fingerprint = 14695981039346656037ull;
    for (int gravity = 0; gravity < 9; ++gravity) {
        const ravik::WatermarkOptions opt = options(c, gravity);
        SCOPED_TRACE(ravik::option_word("gravity", static_cast<int>(opt.position)));
        ravik::RgbaImage whole = image_of(testutil::gradient(c.w, c.h, false));
        ravik::Result result;
        ASSERT_TRUE(ravik::apply_watermark(whole, opt, result)) << result.message;
        for (size_t i = 0; i < whole.byte_size(); ++i) fingerprint = (fingerprint ^ whole.data()[i]) * 1099511628211ull;

        ASSERT_TRUE(rows.prepare(opt, c.w, c.h, result)) << result.message;
        const int first = rows.first_row(), end = rows.end_row();
        ASSERT_LE(0, first);
        ASSERT_LE(first, end);
        ASSERT_LE(end, c.h);
        ravik::RgbaImage by_rows = image_of(testutil::gradient(c.w, c.h, false));
        for (int y = 0; y < c.h; ++y) {
            uint8_t* const at = by_rows.data() + y * by_rows.stride();
            std::vector<uint8_t> row(at, at + by_rows.stride());
            rows.draw(row.data(), y);
            std::memcpy(at, row.data(), row.size());
        }
        EXPECT_EQ(std::memcmp(by_rows.data(), whole.data(), whole.byte_size()), 0);

        // The bounds hold the rows that changed; for the built-in font's
        // plain text and the logo, exactly those.
        for (int y = 0; y < c.h; ++y) {
            if (c.fingerprint != 0 || !same_row(whole, before, y)) {
                EXPECT_EQ(same_row(whole, before, y), y < first || y >= end)
                    << "row " << y << " of " << first << ".." << end;
            }
        }
        if (c.opacity == 0.0f) {
            EXPECT_EQ(first, end);
        }
    }
    if (c.fingerprint != 0) {
        EXPECT_EQ(fingerprint, c.fingerprint);
    }
}

INSTANTIATE_TEST_SUITE_P(Watermark, WatermarkRowsTest, testing::ValuesIn(kRowsCases),
                         [](const testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// Prepared rows keep their scaled logo while the run draws another size
// (which scales the logo anew).
TEST_F(WatermarkFile, RowsKeepTheirScaledLogo) {
    const std::string logo = dir_.file("logo.png");
    testutil::save_png(logo, testutil::gradient(30, 20, false));
    ravik::WatermarkOptions opt = watermark("Ab", 0, 1.0f);
    opt.size_percent = 25;
    opt = with_logo(opt, logo);
    ravik::Result result;
    ravik::WatermarkRows rows;
    ASSERT_TRUE(rows.prepare(opt, 120, 80, result)) << result.message;
    ravik::RgbaImage other = image_of(testutil::gradient(300, 200, true));
    ASSERT_TRUE(ravik::apply_watermark(other, opt, result)) << result.message;

    ravik::RgbaImage whole = image_of(testutil::gradient(120, 80, true));
    ravik::RgbaImage by_rows = image_of(testutil::gradient(120, 80, true));
    ASSERT_TRUE(ravik::apply_watermark(whole, opt, result)) << result.message;
    ASSERT_LT(rows.first_row(), rows.end_row());
    for (int y = rows.first_row(); y < rows.end_row(); ++y) rows.draw(by_rows.data() + y * by_rows.stride(), y);
    EXPECT_EQ(std::memcmp(by_rows.data(), whole.data(), whole.byte_size()), 0);

    const ravik::WatermarkRows unprepared;
    EXPECT_EQ(unprepared.first_row(), unprepared.end_row());
}

}  // namespace
