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
    ravik::RgbaImage out;
    EXPECT_TRUE(ravik::resize_rgba(testutil::to_image(p), w, h, out));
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

namespace {

using ravik::Filter;
using testutil::to_image;

bool any_alpha(const Picture& p) {
    for (size_t i = 3; i < p.rgba.size(); i += 4)
        if (p.rgba[i] != 255) return true;
    return false;
}

// A picture handed over a row at a time: written into the caller's
// scratch, or (kOwn) as pointers to its own rows, or alternating the two;
// it counts the rows asked for, fails at row fail_at when set, and refuses
// to give more rows than the picture has.
class TestRows final : public ravik::RowSource {
public:
    enum Mode { kScratch, kOwn, kAlternate };

    TestRows(const Picture& p, bool opaque, Mode mode = kScratch, int fail_at = -1)
        : p_(p), mode_(mode), fail_at_(fail_at) {
        width_ = p.width;
        height_ = p.height;
        opaque_ = opaque;
    }

    const uint8_t* row(uint8_t* scratch) override {
        if (failed_) ++after_failure;
        if (reads >= height_ || failed_) return nullptr;
        if (reads == fail_at_) {
            failed_ = true;
            reason_ = "truncated";
            return nullptr;
        }
        const uint8_t* line = p_.at(0, reads);
        const bool own = mode_ == kOwn || (mode_ == kAlternate && reads % 2 == 1);
        ++reads;
        if (own) return line;
        std::copy(line, line + p_.width * 4, scratch);
        return scratch;
    }

    int reads = 0;
    int after_failure = 0;

private:
    const Picture& p_;
    Mode mode_;
    int fail_at_;
    bool failed_ = false;
};

struct RowsCase {
    const char* name;
    int w, h, new_w, new_h;
    ravik::Region region;  // width 0: the whole picture
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

const RowsCase kRowsCases[] = {
    {"Half", 320, 200, 160, 100, {0, 0, 0, 0}},
    {"OddRatio", 997, 613, 401, 247, {0, 0, 0, 0}},
    {"OneColumn", 1, 300, 1, 71, {0, 0, 0, 0}},
    {"OneRow", 300, 1, 71, 1, {0, 0, 0, 0}},
    {"IntoOnePixel", 640, 480, 1, 1, {0, 0, 0, 0}},
    {"WidthOnly", 300, 120, 77, 120, {0, 0, 0, 0}},
    {"HeightOnly", 120, 300, 120, 77, {0, 0, 0, 0}},
    // Wide enough that zimg works in tiles of columns, tall enough for many bands.
    {"ManyBands", 2400, 1600, 320, 213, {0, 0, 0, 0}},
    {"Ratio20", 2000, 1400, 100, 70, {0, 0, 0, 0}},
    {"WideRatio6", 3000, 300, 500, 50, {0, 0, 0, 0}},
    // So wide that blocks of columns are averaged at a ratio of 10.
    {"VeryWideBlocks", 400000, 3, 40000, 1, {0, 0, 0, 0}},
    {"CoverTop", 600, 900, 200, 200, {0, 0, 600, 600}},
    {"CoverMiddle", 600, 900, 200, 200, {0, 150.5, 600, 600}},
    {"CoverBottom", 600, 900, 200, 200, {0, 300, 600, 600}},
    {"CoverSide", 900, 600, 200, 200, {137.25, 0, 600, 600}},
    {"CropKeepsSize", 500, 400, 200, 300, {100, 50, 200, 300}},
    {"CropTallCopy", 300, 1200, 100, 900, {0, 200, 300, 900}},
};

class RowsAgainstPicture : public ::testing::TestWithParam<RowsCase> {};

// Resampling rows as a source hands them over gives the bytes resampling
// the whole picture gives, for every filter, with and without alpha,
// however the source hands its rows over, and reads each row at most once.
TEST_P(RowsAgainstPicture, SameBytes) {
    const RowsCase& c = GetParam();
    const ravik::Region* region = c.region.width > 0 ? &c.region : nullptr;
    for (const bool opaque : {true, false}) {
        const Picture p = testutil::photo(c.w, c.h, opaque);
        ASSERT_EQ(any_alpha(p), !opaque);
        const ravik::RgbaImage img = to_image(p);
        for (const Filter f :
             {Filter::kMitchell, Filter::kCatmullRom, Filter::kLanczos3, Filter::kBilinear, Filter::kBox}) {
            SCOPED_TRACE(std::string(opaque ? "opaque" : "alpha") + " filter " + std::to_string(static_cast<int>(f)));
            ravik::RgbaImage want;
            ASSERT_TRUE(ravik::resize_rgba(img, c.new_w, c.new_h, want, f, region));
            ASSERT_TRUE(ravik::resize_streams(c.w, c.h, c.new_w, c.new_h, f, region));
            const TestRows::Mode mode = f == Filter::kBox ? TestRows::kAlternate : TestRows::kScratch;
            TestRows rows(p, opaque, mode);
            ravik::RgbaImage got;
            ASSERT_TRUE(ravik::resize_rows(rows, c.new_w, c.new_h, got, f, region));
            ASSERT_EQ(got.width, c.new_w);
            ASSERT_EQ(got.height, c.new_h);
            ASSERT_TRUE(std::equal(want.data(), want.data() + want.byte_size(), got.data()));
            EXPECT_LE(rows.reads, c.h);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RowsAgainstPicture, ::testing::ValuesIn(kRowsCases),
                         [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// The source's opaqueness decides the alpha plane, not the pixels: rows
// that say they are opaque resample as the picture with every alpha 255.
TEST(ResizeRows, OpaqueSourceDropsAlpha) {
    const Picture p = testutil::photo(240, 160, false);
    Picture flat = p;
    for (size_t i = 3; i < flat.rgba.size(); i += 4) flat.rgba[i] = 255;
    for (const Filter f : {Filter::kMitchell, Filter::kBox}) {
        ravik::RgbaImage want, got, kept;
        ASSERT_TRUE(ravik::resize_rgba(to_image(flat), 90, 60, want, f));
        TestRows rows(p, true);
        ASSERT_TRUE(ravik::resize_rows(rows, 90, 60, got, f));
        ASSERT_TRUE(std::equal(want.data(), want.data() + want.byte_size(), got.data()));
        TestRows with_alpha(p, false, TestRows::kOwn);
        ASSERT_TRUE(ravik::resize_rows(with_alpha, 90, 60, kept, f));
        int translucent = 0;
        for (size_t i = 3; i < kept.byte_size(); i += 4) translucent += kept.data()[i] != 255;
        EXPECT_GT(translucent, 0);
    }
}

// Rows are read from the top down to the last one the output needs: a
// region at the top leaves the rows far below it unread, and a copied
// picture reads every row once.
TEST(ResizeRows, ReadsOnlyDownToTheLastRowNeeded) {
    const Picture p = testutil::photo(400, 1000, true);
    for (const Filter f : {Filter::kMitchell, Filter::kLanczos3, Filter::kBox}) {
        const ravik::Region top{0, 0, 400, 400};
        TestRows rows(p, true);
        ravik::RgbaImage out;
        ASSERT_TRUE(ravik::resize_rows(rows, 100, 100, out, f, &top));
        EXPECT_GE(rows.reads, 400);
        EXPECT_LE(rows.reads, 440);
        TestRows all(p, true);
        ASSERT_TRUE(ravik::resize_rows(all, 400, 1000, out, f));
        EXPECT_EQ(all.reads, 1000);
    }
}

// A source that fails part way makes the resize fail: nothing is asked of
// it after the failure, the output is left as it was, and nothing leaks
// (under ASan).
TEST(ResizeRows, FailingSourceFailsTheResize) {
    const Picture p = testutil::photo(2400, 300, false);
    for (const Filter f : {Filter::kMitchell, Filter::kBox}) {
        for (const int at : {0, 1, 150, 299}) {
            SCOPED_TRACE("row " + std::to_string(at) + " filter " + std::to_string(static_cast<int>(f)));
            TestRows rows(p, false, TestRows::kAlternate, at);
            ravik::RgbaImage out;
            EXPECT_FALSE(ravik::resize_rows(rows, 300, 37, out, f));
            EXPECT_EQ(rows.reason(), "truncated");
            EXPECT_EQ(rows.reads, at);
            EXPECT_EQ(rows.after_failure, 0);
            EXPECT_EQ(out.data(), nullptr);
            EXPECT_EQ(out.width, 0);
        }
    }
}

// Bad sizes and regions are refused before a row is read; a picture so
// wide that it is resampled in strips is not done from rows.
TEST(ResizeRows, RefusesWhatItCannotDoInOnePass) {
    const Picture p = testutil::photo(40, 30, true);
    const ravik::Region outside{10, 0, 40, 30};
    ravik::RgbaImage out;
    TestRows rows(p, true);
    EXPECT_FALSE(ravik::resize_rows(rows, 0, 10, out));
    EXPECT_FALSE(ravik::resize_rows(rows, 20, 10, out, Filter::kMitchell, &outside));
    EXPECT_FALSE(ravik::resize_streams(40, 30, 20, 10, Filter::kMitchell, &outside));
    EXPECT_EQ(rows.reads, 0);
    EXPECT_FALSE(ravik::resize_streams(800000, 2, 400000, 1, Filter::kMitchell));
    EXPECT_TRUE(ravik::resize_streams(800000, 2, 400000, 1, Filter::kBox));
    EXPECT_TRUE(ravik::resize_streams(16276, 9156, 800, 450, Filter::kLanczos3));
    const Picture wide = testutil::solid(800000, 2, 10, 20, 30);
    TestRows wide_rows(wide, true);
    EXPECT_FALSE(ravik::resize_rows(wide_rows, 400000, 1, out));
    EXPECT_EQ(wide_rows.reads, 0);
}

}  // namespace

#include "alloc_shim.h"

namespace {

// Rows made as they are asked for, so that no picture is held: a 24 MP
// picture in rows is resampled in a few rows' memory.
class MadeRows final : public ravik::RowSource {
public:
    MadeRows(int w, int h) {
        width_ = w;
        height_ = h;
        opaque_ = true;
    }
    const uint8_t* row(uint8_t* scratch) override {
        for (int x = 0; x < width_; ++x) {
            uint8_t* px = scratch + static_cast<size_t>(x) * 4;
            px[0] = static_cast<uint8_t>(x * 7 + next_);
            px[1] = static_cast<uint8_t>((x ^ next_) * 3);
            px[2] = static_cast<uint8_t>(next_ * 5);
            px[3] = 255;
        }
        ++next_;
        return scratch;
    }

private:
    int next_ = 0;
};

// The memory resize_rows works in, beside the output: within what
// resize_working_bytes promises the cost budget, and a small part of the
// picture it never holds.
TEST(ResizeRows, WorkingMemoryIsAFewRows) {
    struct Size {
        int w, h, new_w, new_h;
    };
    // Height first, width first (as zimg would resize each), blocks of rows.
    for (const Size s : {Size{6000, 4000, 800, 533}, Size{6000, 4000, 1600, 1067}, Size{6000, 4000, 800, 3900},
                         Size{6000, 4000, 100, 67}}) {
        SCOPED_TRACE(std::to_string(s.new_w) + "x" + std::to_string(s.new_h));
        const uint64_t picture = uint64_t{6000} * 4000 * 4, output = uint64_t(s.new_w) * s.new_h * 4;
        MadeRows rows(s.w, s.h);
        ravik::RgbaImage out;
        alloc_shim_arm(0);
        const bool ok = ravik::resize_rows(rows, s.new_w, s.new_h, out);
        const alloc_shim_stats st = alloc_shim_disarm();
        ASSERT_TRUE(ok);
        const uint64_t working = st.peak_bytes - output;
        EXPECT_LE(working, ravik::resize_working_bytes(6000, 4000, s.new_w, s.new_h));
        // A band's rows in 8 bits and in float, more of them where blocks of
        // rows are averaged: an eighth of the picture, a sixth with blocks.
        EXPECT_LT(working, picture / (s.new_w < 200 ? 6 : 8));
    }
}

}  // namespace
