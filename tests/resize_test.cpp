// The resampler against the packaged stb_image_resize, which filters the
// same way (linear light, alpha-weighted, clamped edges, Mitchell when
// shrinking): photo-like pictures, opaque and with alpha, at even, odd and
// extreme ratios, single rows and columns, an unchanged axis copied exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"
#include "testutil.h"

namespace {

using testutil::Picture;

Picture resize(const Picture& p, int w, int h) {
    ravik::RgbaImage src;
    src.width = p.width;
    src.height = p.height;
    auto* copy = static_cast<uint8_t*>(ravik::mem_alloc(p.rgba.size()));
    std::copy(p.rgba.begin(), p.rgba.end(), copy);
    src.pixels = ravik::PixelBuffer(copy);
    ravik::RgbaImage out;
    EXPECT_TRUE(ravik::resize_rgba(src, w, h, out));
    Picture r{out.width, out.height, {}};
    r.rgba.assign(out.data(), out.data() + static_cast<size_t>(out.width) * out.height * 4);
    return r;
}

// The largest difference in levels: alpha everywhere, colour where the
// picture is not fully transparent (a transparent pixel's colour is 0 here
// and whatever the reference kept there).
struct Difference {
    int colour = 0;
    int alpha = 0;
    std::string where;
};

Difference compare(const Picture& got, const Picture& want) {
    Difference d;
    for (int y = 0; y < want.height; ++y) {
        for (int x = 0; x < want.width; ++x) {
            const uint8_t* g = got.at(x, y);
            const uint8_t* w = want.at(x, y);
            const int da = std::abs(g[3] - w[3]);
            if (da > d.alpha) d.alpha = da;
            if (w[3] == 0) continue;
            for (int c = 0; c < 3; ++c) {
                const int dc = std::abs(g[c] - w[c]);
                if (dc > d.colour) {
                    d.colour = dc;
                    d.where = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) + ": " +
                              std::to_string(g[c]) + " against " + std::to_string(w[c]);
                }
            }
        }
    }
    return d;
}

struct Case {
    const char* name;
    int w, h, new_w, new_h;
    bool opaque;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstReference, WithinTwoLevels) {
    const Case& c = GetParam();
    const Picture p = testutil::photo(c.w, c.h, c.opaque);
    const Picture got = resize(p, c.new_w, c.new_h);
    const Picture want = testutil::reference_resize(p, c.new_w, c.new_h);
    ASSERT_EQ(got.width, c.new_w);
    ASSERT_EQ(got.height, c.new_h);
    const Difference d = compare(got, want);
    EXPECT_LE(d.colour, 2) << d.where;
    EXPECT_LE(d.alpha, 2);
}

const Case kCases[] = {
    {"Half", 320, 200, 160, 100, true},
    {"HalfAlpha", 320, 200, 160, 100, false},
    {"OddRatio", 997, 613, 401, 247, true},
    {"OddRatioAlpha", 997, 613, 401, 247, false},
    {"SlightShrink", 257, 129, 255, 128, false},
    {"OneColumn", 1, 300, 1, 71, false},
    {"OneRow", 300, 1, 71, 1, false},
    {"IntoOneColumn", 200, 150, 1, 37, true},
    {"IntoOneRow", 200, 150, 37, 1, false},
    {"WidthOnly", 300, 120, 77, 120, false},
    {"HeightOnly", 120, 300, 120, 77, true},
    {"Ratio12", 1200, 360, 100, 30, true},
    {"Ratio24Alpha", 1224, 816, 50, 33, false},
    {"Ratio40Alpha", 2000, 1200, 50, 30, false},
    {"IntoOnePixel", 1000, 1000, 1, 1, true},
    {"IntoOnePixelAlpha", 999, 601, 1, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Photos, AgainstReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Shrinking one axis leaves the other untouched: in a picture whose rows
// (or columns) are all the same, every output row (column) is an exact copy,
// alpha-weighted colour included, and every one of the 256 levels comes
// back through linear light as it was.
TEST(Resize, UnchangedAxisIsCopiedExactly) {
    Picture levels = testutil::solid(256, 1, 0, 0, 0);
    for (int x = 0; x < 256; ++x) {
        uint8_t* px = levels.at(x, 0);
        px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(255 - x), px[2] = static_cast<uint8_t>(x / 2);
        px[3] = static_cast<uint8_t>(x < 128 ? 255 : x);
    }
    for (const bool vertical : {true, false}) {
        for (const bool ramp : {false, true}) {
            SCOPED_TRACE(std::string(vertical ? "rows shrink" : "columns shrink") + (ramp ? ", all levels" : ""));
            const int n = ramp ? 256 : 150;
            Picture line = testutil::photo(vertical ? n : 1, vertical ? 1 : n, false);
            if (ramp) {
                for (int i = 0; i < n; ++i)
                    std::copy_n(levels.at(i, 0), 4, line.at(vertical ? i : 0, vertical ? 0 : i));
            }
            const int w = vertical ? n : 90, h = vertical ? 90 : n;
            Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) std::copy_n(line.at(vertical ? x : 0, vertical ? 0 : y), 4, p.at(x, y));
            const int new_w = vertical ? w : 31, new_h = vertical ? 31 : h;
            const Picture got = resize(p, new_w, new_h);
            const Picture want = testutil::reference_resize(p, new_w, new_h);
            ASSERT_EQ(got.width, new_w);
            ASSERT_EQ(got.height, new_h);
            for (int y = 0; y < new_h; ++y) {
                for (int x = 0; x < new_w; ++x) {
                    const uint8_t* src = line.at(vertical ? x : 0, vertical ? 0 : y);
                    for (int ch = 0; ch < 4; ++ch) {
                        ASSERT_EQ(got.at(x, y)[ch], src[ch]) << x << "," << y << " channel " << ch;
                        ASSERT_EQ(want.at(x, y)[ch], src[ch]) << x << "," << y << " channel " << ch;
                    }
                }
            }
        }
    }
}

// Edges are clamped: beyond the border the edge pixel repeats. A single
// white pixel at the start of a black row, halved, lands at the edge as the
// reference puts it (a reflecting border would give it a few levels more),
// and a uniform picture stays uniform up to its corners.
TEST(Resize, EdgesAreClamped) {
    Picture row = testutil::solid(16, 1, 0, 0, 0);
    std::fill_n(row.at(0, 0), 3, 255);
    for (const auto& size : {std::pair<int, int>{8, 1}, {5, 1}}) {
        const Picture got = resize(row, size.first, size.second);
        const Picture want = testutil::reference_resize(row, size.first, size.second);
        for (int x = 0; x < size.first; ++x)
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got.at(x, 0)[ch], want.at(x, 0)[ch], 1) << x;
    }
    const Picture flat = testutil::solid(75, 41, 90, 140, 200, 180);
    const Picture got = resize(flat, 7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(got.at(x, y)[ch], flat.at(0, 0)[ch]) << x << "," << y;
}

}  // namespace

namespace {

// A picture millions of pixels wide is resampled in strips of columns;
// no strip may leave a seam. The source is 800000 x 2 in bands of 1000
// columns alternating between two colours (with alpha), so every band edge
// must come out the same wherever the strips are cut, and every band's
// inside must be its colour.
TEST(Resize, StripsOfAVeryWidePictureLeaveNoSeam) {
    constexpr int kWidth = 800000, kBand = 1000;
    Picture p = testutil::solid(kWidth, 2, 0, 0, 0);
    for (int x = 0; x < kWidth; ++x) {
        const bool odd = (x / kBand) % 2 == 1;
        for (int y = 0; y < 2; ++y) {
            uint8_t* px = p.at(x, y);
            px[0] = odd ? 230 : 20;
            px[1] = odd ? 40 : 200;
            px[2] = 90;
            px[3] = odd ? 255 : 128;
        }
    }
    const Picture r = resize(p, kWidth / 2, 1);
    ASSERT_EQ(r.width, kWidth / 2);
    const int out_band = kBand / 2;
    // Each edge into an odd band compared with the first one, 8 pixels
    // either side.
    for (int edge = out_band; edge < r.width - out_band; edge += 2 * out_band) {
        for (int d = -8; d < 8; ++d) {
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(r.at(edge + d, 0)[c], r.at(out_band + d, 0)[c], 1) << "edge " << edge << " d " << d;
        }
        ASSERT_EQ(r.at(edge + out_band / 2, 0)[0], 230) << "band at " << edge;
        ASSERT_EQ(r.at(edge - out_band / 2, 0)[3], 128) << "band at " << edge;
    }
}

}  // namespace
