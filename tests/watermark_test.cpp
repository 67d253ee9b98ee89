#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/context.h"
#include "font.h"
#include "image.h"
#include "ravik.h"
#include "testutil.h"
#include "watermark.h"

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

ravik::Context watermark(const std::string& text, int size, float opacity) {
    ravik::Context ctx{};
    ctx.watermark_enabled = 1;
    std::memcpy(ctx.watermark_text, text.data(), text.size());  // zero-filled: stays terminated
    ctx.watermark_size = size;
    ctx.watermark_opacity = opacity;
    return ctx;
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
    char ch;
    int x;  // image position of the glyph's top-left cell
    int y;
};

// The glyphs drawn at the given places with font pixels of block x block
// image pixels, clipped to the picture.
Mask expected_mask(int w, int h, const std::vector<Stamp>& stamps, int block) {
    Mask mask(h, std::string(w, '.'));
    for (const Stamp& s : stamps) {
        const ravik::Glyph* g = ravik::glyph_for_byte(static_cast<unsigned char>(s.ch));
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
    ravik::draw_watermark(img, watermark(c.text, c.size, 1.0f));
    EXPECT_EQ(ink_mask(img.data(), c.w, c.h, kBlack, kWhite), expected_mask(c.w, c.h, c.stamps, c.block));
}

// 100x50 at size 13: scale 1, margin 5, y0 = 32, x0 = 95 - text width.
INSTANTIATE_TEST_SUITE_P(
    Watermark, Placement,
    testing::Values(
        PlacementCase{"ScaleOne", 100, 50, 13, "A", 1, {{'A', 86, 32}}},
        // Size 26: margin 8, x0 = 74, y0 = 16; cells start one pixel in.
        PlacementCase{"ScaleTwoOffsetByOne", 100, 50, 26, "A", 2, {{'A', 75, 17}}},
        PlacementCase{"TrailingSpaceShiftsLeft", 100, 50, 13, "A ", 1, {{'A', 83, 32}}},
        PlacementCase{"InnerSpaceAdvancesThree", 100, 50, 13, "A B", 1, {{'A', 75, 32}, {'B', 88, 32}}},
        PlacementCase{"SpacesOnlyDrawNothing", 100, 50, 13, "   ", 1, {}},
        PlacementCase{"CommaIsQuestionMark", 100, 50, 13, "a,b", 1, {{'a', 73, 32}, {'?', 81, 32}, {'b', 88, 32}}},
        PlacementCase{"TabIsQuestionMark", 100, 50, 13, "A\tB", 1, {{'A', 71, 32}, {'?', 81, 32}, {'B', 88, 32}}},
        PlacementCase{"Utf8BytesAreQuestionMarks", 100, 50, 13, "\xC3\xA9", 1, {{'?', 82, 32}, {'?', 89, 32}}},
        // Lower than size + margin: y0 = 0, the 9-row glyph fits.
        PlacementCase{"LowPictureStartsAtTop", 100, 10, 13, "A", 1, {{'A', 86, 0}}},
        // The 13-row j loses its last three rows.
        PlacementCase{"TallGlyphClippedAtBottom", 100, 10, 13, "j", 1, {{'j', 91, 0}}},
        // Size 3: margin 2, y0 = 45; only the top five rows of A remain.
        PlacementCase{"SmallSizeClippedAtBottom", 100, 50, 3, "A", 1, {{'A', 89, 45}}},
        // Wider than the picture: x0 = 0, the second W is cut, the third is outside.
        PlacementCase{"WideTextClippedAtRight", 20, 20, 13, "WWW", 1, {{'W', 0, 2}, {'W', 14, 2}, {'W', 28, 2}}},
        PlacementCase{"ClippedOnBothAxesAtScaleTwo", 10, 5, 26, "W", 2, {{'W', 1, 1}}}),
    [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// Size 20: scale 20/13, tw = int(9 * 1.538) = 13, margin 7, x0 = 80, y0 = 23;
// the last cell ends at int(9.5 * 1.538) = 14 past the origin on both axes.
TEST(Watermark, FractionalScaleBoundingBox) {
    ravik::RgbaImage img = make_image(100, 50, kBlack);
    ravik::draw_watermark(img, watermark("A", 20, 1.0f));
    const Mask mask = ink_mask(img.data(), 100, 50, kBlack, kWhite);
    int x_min = 100, x_max = -1, y_min = 50, y_max = -1;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            if (mask[y][x] == '#') {
                x_min = std::min(x_min, x), x_max = std::max(x_max, x);
                y_min = std::min(y_min, y), y_max = std::max(y_max, y);
            }
    EXPECT_EQ(x_min, 80);
    EXPECT_EQ(x_max, 93);
    EXPECT_EQ(y_min, 23);
    EXPECT_EQ(y_max, 36);
}

// The 2x2 '.' glyph at 100x50, size 13, covers (93..94, 32..33).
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
        ravik::draw_watermark(img, watermark(".", 13, c.opacity));
        Mask expected(50, std::string(100, '.'));
        if (c.ink != c.fill) expected = expected_mask(100, 50, {{'.', 93, 32}}, 1);
        EXPECT_EQ(ink_mask(img.data(), 100, 50, c.fill, c.ink), expected);
    }
}

TEST(Watermark, EmptyTextDrawsNothing) {
    ravik::RgbaImage img = make_image(100, 50, kBlack);
    ravik::draw_watermark(img, watermark("", 13, 1.0f));
    EXPECT_EQ(ink_mask(img.data(), 100, 50, kBlack, kWhite), Mask(50, std::string(100, '.')));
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
                ravik::draw_watermark(img, watermark(text, size, 0.5f));
                ink_mask(img.data(), w, h, kBlack, once);
            }

    // The printable text at size 13 fits a 2600-pixel row and is drawn whole.
    ravik::RgbaImage img = make_image(2600, 30, kBlack);
    ravik::draw_watermark(img, watermark(printable, 13, 1.0f));
    int ink = 0;
    for (size_t i = 0; i < img.byte_size(); i += 4) ink += img.data()[i] == 255;
    int expected = 0;
    for (char ch : printable)
        if (const ravik::Glyph* g = ravik::glyph_for_byte(static_cast<unsigned char>(ch)))
            for (int k = 0; k < g->width * g->height; ++k) expected += g->bits[k];
    EXPECT_EQ(ink, expected);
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
              expected_mask(100, 50, {{'A', 86, 32}}, 1));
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
    EXPECT_EQ(ink_mask(out.rgba.data(), 100, 50, kBlack, kWhite), expected_mask(100, 50, {{'A', 86, 32}}, 1));
}

}  // namespace
