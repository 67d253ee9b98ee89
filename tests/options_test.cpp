// The options users reach for: fit modes with gravity, filters, metadata
// kept on request, the background of outputs without alpha.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "ravik.h"
#include "settings/settings.h"
#include "testutil.h"

namespace {

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

using ravik::Filter;
using ravik::Fit;
using ravik::Gravity;
using testutil::Picture;
using testutil::TempDir;

Picture to_picture(const ravik::RgbaImage& img) {
    Picture p{img.width, img.height, {}};
    p.rgba.assign(img.data(), img.data() + img.byte_size());
    return p;
}

// Through the planner and the resizer, as a conversion does it.
Picture fit(const Picture& p, int box_w, int box_h, Fit mode, Gravity g, Filter filter = Filter::kMitchell) {
    ravik::FitPlan plan;
    if (!ravik::plan_fit(p.width, p.height, box_w, box_h, mode, g, plan)) return p;
    ravik::RgbaImage out;
    EXPECT_TRUE(ravik::resize_rgba(to_image(p), plan.width, plan.height, out, filter, &plan.region));
    return to_picture(out);
}

// ---- fit modes ----

// 120 x 80, each corner a 10 x 10 block of its own colour on grey.
Picture marked_corners() {
    Picture p = testutil::solid(120, 80, 128, 128, 128);
    const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};  // NW NE SW SE
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x) {
            const int corner = (x >= 110 ? 1 : x < 10 ? 0 : -1), row = (y >= 70 ? 2 : y < 10 ? 0 : -1);
            if (corner < 0 || row < 0) continue;
            std::copy(colours[corner + row], colours[corner + row] + 3, p.at(x, y));
        }
    return p;
}

// Which marked corners an output shows, at its own corners: "NW NE SW SE" order.
std::string corners_shown(const Picture& p) {
    const int xs[2] = {0, p.width - 1}, ys[2] = {0, p.height - 1};
    std::string s;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            const uint8_t* px = p.at(xs[c], ys[r]);
            s += px[0] > 200 && px[1] < 60 && px[2] < 60   ? 'r'
                 : px[0] < 60 && px[1] > 200 && px[2] < 60 ? 'g'
                 : px[0] < 60 && px[1] < 60 && px[2] > 200 ? 'b'
                 : px[0] > 200 && px[1] > 200 && px[2] < 60 ? 'y'
                                                            : '.';
        }
    return s;
}

struct FitCase {
    const char* name;
    int box_w, box_h;
    Fit fit;
    Gravity gravity;
    int w, h;             // output size
    const char* corners;  // as corners_shown
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitModes : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitModes, SizeAndCornersKept) {
    const FitCase& c = GetParam();
    const Picture out = fit(marked_corners(), c.box_w, c.box_h, c.fit, c.gravity);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(corners_shown(out), c.corners);
}

// The 120 x 80 picture into 40 x 40: cover scales by 1/2 to 60 x 40 and
// crops 20 columns; into 150 x 20 it scales by 1/4 (never enlarged) to 30 x 20,
// width short of the box, so nothing is cut sideways and 0 rows are either.
INSTANTIATE_TEST_SUITE_P(Geometry, FitModes, ::testing::Values(
    FitCase{"inside", 40, 40, Fit::kInside, Gravity::kCentre, 40, 27, "rgby"},
    FitCase{"cover_centre", 40, 40, Fit::kCover, Gravity::kCentre, 40, 40, "...."},
    FitCase{"cover_west", 40, 40, Fit::kCover, Gravity::kWest, 40, 40, "r.b."},
    FitCase{"cover_east", 40, 40, Fit::kCover, Gravity::kEast, 40, 40, ".g.y"},
    FitCase{"cover_north_west", 40, 40, Fit::kCover, Gravity::kNorthWest, 40, 40, "r.b."},
    FitCase{"cover_south_east", 40, 40, Fit::kCover, Gravity::kSouthEast, 40, 40, ".g.y"},
    FitCase{"cover_north", 60, 20, Fit::kCover, Gravity::kNorth, 60, 20, "rg.."},
    FitCase{"cover_south", 60, 20, Fit::kCover, Gravity::kSouth, 60, 20, "..by"},
    FitCase{"cover_centre_rows", 60, 20, Fit::kCover, Gravity::kCentre, 60, 20, "...."},
    FitCase{"cover_north_east", 60, 20, Fit::kCover, Gravity::kNorthEast, 60, 20, "rg.."},
    FitCase{"cover_south_west", 60, 20, Fit::kCover, Gravity::kSouthWest, 60, 20, "..by"},
    FitCase{"cover_never_enlarged", 200, 50, Fit::kCover, Gravity::kSouth, 120, 50, "..by"},
    FitCase{"cover_unbounded_side", 60, 0, Fit::kCover, Gravity::kCentre, 60, 40, "rgby"},
    FitCase{"fill", 40, 40, Fit::kFill, Gravity::kCentre, 40, 40, "rgby"},
    FitCase{"fill_one_side_short", 200, 30, Fit::kFill, Gravity::kCentre, 120, 30, "rgby"}),
    [](const ::testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

TEST(FitModes, CropOfAnUnscaledAxisIsExact) {
    // 120 x 80 into 100 x 100 covering: not scaled, 20 columns cut; the kept
    // pixels are the picture's own.
    const Picture p = testutil::photo(120, 80, false);
    for (Gravity g : {Gravity::kWest, Gravity::kCentre, Gravity::kEast}) {
        const Picture out = fit(p, 100, 100, Fit::kCover, g);
        ASSERT_EQ(out.width, 100);
        ASSERT_EQ(out.height, 80);
        const int left = g == Gravity::kWest ? 0 : g == Gravity::kCentre ? 10 : 20;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 100; ++x)
                for (int c = 0; c < 4; ++c) ASSERT_EQ(out.at(x, y)[c], p.at(x + left, y)[c]) << x << "," << y;
    }
}

// Turning after the downscale: the plan made for the stored picture, then
// the small result turned, gives what turning first and then fitting gives
// (the filters are symmetric, so only rounding differs), for every
// orientation and fit, a crop placed north-east, a crop on whole pixels, an
// axis copied unscaled and shrinks of 16 times and more. The pictures have
// gradients, stripes and alpha, and no symmetry a wrong turn could hide
// behind. Past 16 times the resampler first averages blocks of 2 or more
// pixels counted from the stored picture's first one: a mirrored axis meets
// the same blocks only when its length is a multiple of the block (on these
// pictures up to 5 levels otherwise), so the second picture's sides are even.
TEST(FitModes, PlanForTheStoredPictureThenTurnMatchesTurningFirst) {
    const Picture pictures[] = {testutil::photo(157, 93, false), testutil::photo(160, 96, false)};
    const struct {
        const char* name;
        int box_w, box_h;
        Fit fit;
        Gravity gravity;
        bool even_sides_only;
    } fits[] = {
        {"inside", 64, 50, Fit::kInside, Gravity::kCentre, false},
        {"cover north-east", 64, 50, Fit::kCover, Gravity::kNorthEast, false},
        {"cover south-west", 41, 70, Fit::kCover, Gravity::kSouthWest, false},
        {"cover, crop only", 80, 400, Fit::kCover, Gravity::kNorthEast, false},
        {"fill", 64, 50, Fit::kFill, Gravity::kCentre, false},
        {"fill, one axis kept", 45, 1000, Fit::kFill, Gravity::kCentre, false},
        {"nothing to do", 0, 0, Fit::kInside, Gravity::kCentre, false},
        {"inside, 17 times", 9, 9, Fit::kInside, Gravity::kCentre, true},
        {"fill, 17 times one way", 9, 1000, Fit::kFill, Gravity::kCentre, true},
    };
    for (const Picture& stored : pictures) {
        for (int orientation = 0; orientation <= 9; ++orientation) {
            for (const auto& f : fits) {
                if (f.even_sides_only && (stored.width % 2 != 0 || stored.height % 2 != 0)) continue;
                SCOPED_TRACE(std::to_string(stored.width) + " x " + std::to_string(stored.height) + ", orientation " +
                             std::to_string(orientation) + ", " + f.name);
                ravik::RgbaImage turned = to_image(stored);
                ASSERT_TRUE(ravik::apply_orientation(turned, orientation));
                ravik::FitPlan shown, plan;
                const bool resized =
                    ravik::plan_fit(turned.width, turned.height, f.box_w, f.box_h, f.fit, f.gravity, shown);
                ASSERT_EQ(ravik::plan_fit_stored(stored.width, stored.height, orientation, f.box_w, f.box_h, f.fit,
                                                 f.gravity, plan),
                          resized);
                if (!resized) continue;
                const Picture want = fit(to_picture(turned), f.box_w, f.box_h, f.fit, f.gravity);
                ravik::RgbaImage small;
                ASSERT_TRUE(ravik::resize_rgba(to_image(stored), plan.width, plan.height, small, Filter::kMitchell,
                                               &plan.region));
                ASSERT_TRUE(ravik::apply_orientation(small, orientation));
                const Picture got = to_picture(small);
                ASSERT_EQ(got.width, want.width);
                ASSERT_EQ(got.height, want.height);
                EXPECT_LE(testutil::max_abs_diff(got, want), 1);
            }
        }
    }
}

// ---- filters against float implementations of their kernels ----

double kernel(Filter f, double x) {
    x = std::fabs(x);
    switch (f) {
        case Filter::kMitchell:
        case Filter::kCatmullRom: {
            const double b = f == Filter::kMitchell ? 1.0 / 3 : 0, c = f == Filter::kMitchell ? 1.0 / 3 : 0.5;
            if (x < 1) return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
            if (x < 2)
                return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) /
                       6;
            return 0;
        }
        case Filter::kLanczos3: {
            if (x < 1e-9) return 1;
            if (x >= 3) return 0;
            const double px = M_PI * x;
            return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
        }
        case Filter::kBilinear: return x < 1 ? 1 - x : 0;
        case Filter::kBox: return 0;  // by area, below
    }
    return 0;
}

// Weights of the source pixels for each output pixel of one axis: the
// region [start, start + length) of `size` pixels into `out` pixels, edges
// clamped.
std::vector<std::vector<std::pair<int, double>>> weights(Filter f, int size, double start, double length, int out) {
    std::vector<std::vector<std::pair<int, double>>> all(out);
    const double scale = length / out;
    for (int o = 0; o < out; ++o) {
        if (length == out && start == std::floor(start)) {  // a kept axis is copied, not filtered
            all[o].push_back({static_cast<int>(start) + o, 1.0});
            continue;
        }
        std::map<int, double> w;
        if (f == Filter::kBox) {
            const double a = start + o * scale, b = a + scale;
            for (int i = static_cast<int>(std::floor(a)); i < b; ++i)
                w[std::clamp(i, 0, size - 1)] += std::min(b, i + 1.0) - std::max(a, static_cast<double>(i));
        } else {
            const double centre = start + (o + 0.5) * scale, reach = 3 * std::max(1.0, scale);
            for (int i = static_cast<int>(std::floor(centre - reach)); i <= centre + reach; ++i)
                w[std::clamp(i, 0, size - 1)] += kernel(f, (i + 0.5 - centre) / std::max(1.0, scale));
        }
        double sum = 0;
        for (auto& kv : w) sum += kv.second;
        for (auto& kv : w) all[o].push_back({kv.first, kv.second / sum});
    }
    return all;
}

// Linear light, alpha-weighted, separable, in double.
Picture reference(const Picture& p, Filter f, int w, int h, const ravik::Region& r) {
    const auto wx = weights(f, p.width, r.left, r.width, w), wy = weights(f, p.height, r.top, r.height, h);
    auto lin = [](uint8_t v) { return srgb_to_linear(v / 255.0); };
    auto enc = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        return static_cast<uint8_t>(std::lround(v * 255));
    };
    Picture out = testutil::solid(w, h, 0, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (auto [sy, ky] : wy[y])
                for (auto [sx, kx] : wx[x]) {
                    const uint8_t* px = p.at(sx, sy);
                    const double a = px[3] / 255.0, k = kx * ky;
                    for (int c = 0; c < 3; ++c) acc[c] += k * lin(px[c]) * a;
                    acc[3] += k * a;
                }
            uint8_t* o = out.at(x, y);
            const double a = std::clamp(acc[3], 0.0, 1.0);
            for (int c = 0; c < 3; ++c) o[c] = a > 0 ? enc(acc[c] / acc[3]) : 0;
            o[3] = static_cast<uint8_t>(std::lround(a * 255));
        }
    return out;
}

struct FilterCase {
    const char* name;
    Filter filter;
};

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, MatchTheirKernelWithinTwoLevels) {
    const Filter f = GetParam().filter;
    struct Shape {
        int w, h, out_w, out_h;
        ravik::Region region;
        bool opaque;
    };
    const Shape shapes[] = {
        {97, 61, 40, 25, {0, 0, 97, 61}, true},        // whole, odd ratio
        {97, 61, 31, 20, {0, 0, 97, 61}, false},       // with alpha
        {120, 80, 30, 30, {22.5, 0, 80, 80}, false},   // a cover crop, mid-pixel edge
        {80, 120, 30, 30, {0, 37.5, 80, 80}, true},    // the same down the picture
        {64, 64, 64, 20, {0, 0, 64, 64}, true},        // one axis kept
    };
    for (const Shape& s : shapes) {
        const Picture p = testutil::photo(s.w, s.h, s.opaque);
        ravik::RgbaImage out;
        ASSERT_TRUE(ravik::resize_rgba(to_image(p), s.out_w, s.out_h, out, f, &s.region));
        const Picture got = to_picture(out);
        const Picture want = reference(p, f, s.out_w, s.out_h, s.region);
        int worst = 0;
        for (size_t i = 0; i < got.rgba.size(); i += 4) {
            if (want.rgba[i + 3] == 0) continue;
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(got.rgba[i + c] - want.rgba[i + c]));
        }
        EXPECT_LE(worst, 2) << s.w << "x" << s.h << " to " << s.out_w << "x" << s.out_h;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Filters, ::testing::Values(
    FilterCase{"mitchell", Filter::kMitchell}, FilterCase{"catmull_rom", Filter::kCatmullRom},
    FilterCase{"lanczos3", Filter::kLanczos3}, FilterCase{"bilinear", Filter::kBilinear},
    FilterCase{"box", Filter::kBox}),
    [](const ::testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

// ---- background ----

TEST(Background, HalfTransparentPixelsBlendInLinearLight) {
    Picture p = testutil::solid(4, 1, 0, 0, 0, 0);
    const uint8_t px[4][4] = {{255, 0, 0, 128}, {10, 200, 90, 0}, {30, 60, 250, 255}, {255, 255, 255, 64}};
    for (int i = 0; i < 4; ++i) std::copy(px[i], px[i] + 4, p.at(i, 0));
    const uint8_t back[3] = {0, 128, 255};
    ravik::RgbaImage img = to_image(p);
    ravik::composite_onto(img, back[0], back[1], back[2]);
    for (int i = 0; i < 4; ++i) {
        const double a = px[i][3] / 255.0;
        for (int c = 0; c < 3; ++c) {
            const double v = srgb_to_linear(px[i][c] / 255.0) * a + srgb_to_linear(back[c] / 255.0) * (1 - a);
            const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            EXPECT_EQ(img.data()[i * 4 + c], std::lround(s * 255)) << "pixel " << i << " channel " << c;
        }
        EXPECT_EQ(img.data()[i * 4 + 3], 255);
    }
}

// Row by row through one Background, every alpha with every sample on
// each channel (rows of 256 pixels, alphas in a different order on each
// row, so that later rows meet alphas seen before): the bytes of blending
// each pixel on its own, in the same float arithmetic.
TEST(Background, RowsGiveTheBytesOfThePerPixelBlend) {
    const uint8_t backs[][3] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 97}};
    for (const auto& back : backs) {
        ravik::Background blend(back[0], back[1], back[2]);
        int differ = 0;
        for (int row = 0; row < 256; ++row) {
            std::vector<uint8_t> px(256 * 4), want(256 * 4);
            for (int i = 0; i < 256; ++i) {
                const uint8_t a = static_cast<uint8_t>((i * 7 + row * 13) & 255);
                const uint8_t v[3] = {static_cast<uint8_t>(row), static_cast<uint8_t>(i),
                                      static_cast<uint8_t>(255 - row)};
                for (int c = 0; c < 3; ++c) {
                    px[i * 4 + c] = v[c];
                    const float af = a * (1.0f / 255.0f);
                    want[i * 4 + c] =
                        a == 255 ? v[c]
                                 : ravik::linear_to_srgb_sample(ravik::srgb_to_linear_sample(v[c]) * af +
                                                                ravik::srgb_to_linear_sample(back[c]) * (1.0f - af));
                }
                px[i * 4 + 3] = a;
                want[i * 4 + 3] = 255;
            }
            blend.composite(px.data(), 256);
            differ += px != want;
        }
        EXPECT_EQ(differ, 0) << "rows differing over background " << int(back[0]) << "," << int(back[1]) << ","
                             << int(back[2]);
    }
}

// ---- metadata ----

using testutil::exiftool;

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A 64 x 48 picture stored turned, tagged to be turned upright, with a
// copyright, a date, a GPS position in EXIF and XMP, an XMP creator, a
// comment and an embedded thumbnail.
void tag_picture(const std::string& path, const TempDir& dir) {
    testutil::save_jpeg(dir.file("thumb.jpg"), testutil::solid(16, 12, 0, 200, 0));
    run("exiftool -q -overwrite_original -n -Orientation=6 '-Copyright=(c) Ravik Test' "
        "'-DateTimeOriginal=2020:01:02 03:04:05' -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 "
        "-GPSLongitudeRef=E -XMP-dc:Creator=Ann -XMP-exif:GPSLatitude=48.85 -XMP-exif:GPSLongitude=2.35 "
        "-XMP-tiff:Orientation=6 '-Comment=hello there' -ExifImageWidth=64 -ExifImageHeight=48 "
        "'-ThumbnailImage<=" + dir.file("thumb.jpg") + "' '" + path + "'");
}

// Converts a file into the box 32 x 32 with its metadata kept, as one
// conversion of the core does it.
void write_with_metadata(const std::string& in, const std::string& out, bool keep_gps) {
    ravik::Options o;
    o.max_width = o.max_height = 32;
    o.keep_metadata = true;
    o.keep_gps = keep_gps;
    const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
    ASSERT_TRUE(r.ok) << r.message << ": " << r.reason;
}

struct MetadataCase {
    const char* name;
    ravik::FormatCode format;
    const char* ext;
};

class KeptMetadata : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(KeptMetadata, UprightWithoutThumbnailAndGpsUnlessAsked) {
    const MetadataCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.jpg");
    testutil::save_jpeg(in, testutil::photo(64, 48, true));
    tag_picture(in, dir);
    for (bool keep_gps : {false, true}) {
        SCOPED_TRACE(keep_gps ? "keep_gps" : "no gps");
        const std::string out = dir.file(std::string("out.") + c.ext);
        write_with_metadata(in, out, keep_gps);
        auto tags = exiftool(out);
        EXPECT_EQ(tags["ExifTool:Validate"], "0 0 0");  // no error, warning or minor fault
        EXPECT_EQ(tags["IFD0:Orientation"], "1");
        EXPECT_EQ(tags["IFD0:Copyright"], "(c) Ravik Test");
        EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"], "2020:01:02 03:04:05");
        EXPECT_EQ(tags["ExifIFD:ColorSpace"], "1");
        EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], "24");  // the upright output, halved
        EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], "32");
        EXPECT_EQ(tags.count("IFD1:ThumbnailImage"), 0u);
        EXPECT_EQ(tags.count("IFD1:Compression"), 0u);
        EXPECT_EQ(tags["XMP-dc:Creator"], "Ann");
        EXPECT_EQ(tags["XMP-tiff:Orientation"], "1");
        if (c.format == ravik::kFormatJpeg) {
            EXPECT_EQ(tags["File:Comment"], "hello there");
        } else if (c.format == ravik::kFormatPng) {
            EXPECT_EQ(tags["PNG:Comment"], "hello there");
        }
        EXPECT_EQ(tags.count("GPS:GPSLatitude"), keep_gps ? 1u : 0u);
        EXPECT_EQ(tags.count("XMP-exif:GPSLatitude"), keep_gps ? 1u : 0u);
        EXPECT_EQ(tags.count("Composite:GPSPosition"), keep_gps ? 1u : 0u);
        if (keep_gps) {
            EXPECT_EQ(tags["GPS:GPSLatitude"], "48.85");
        }
        const Picture p = testutil::load(out);
        EXPECT_EQ(p.width, 24);
        EXPECT_EQ(p.height, 32);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, KeptMetadata, ::testing::Values(
    MetadataCase{"jpeg", ravik::kFormatJpeg, "jpg"},
    MetadataCase{"png", ravik::kFormatPng, "png"},
    MetadataCase{"webp", ravik::kFormatWebp, "webp"}),
    [](const ::testing::TestParamInfo<MetadataCase>& i) { return std::string(i.param.name); });

TEST(KeptMetadata, ReadBackFromEveryContainer) {
    // XMP and EXIF as each decoder finds them, from files exiftool wrote.
    TempDir dir;
    const Picture p = testutil::photo(20, 10, false);
    const std::string files[] = {dir.file("a.png"), dir.file("a.webp"), dir.file("a.jpg")};
    testutil::save_png(files[0], p);
    testutil::save_webp(files[1], p);
    testutil::save_jpeg(files[2], p);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        run("exiftool -q -overwrite_original -XMP-dc:Creator=Bea '-IFD0:Copyright=(c) B' '" + f + "'");
        const std::string out = dir.file("out.jpg");
        write_with_metadata(f, out, false);
        auto tags = exiftool(out);
        EXPECT_EQ(tags["XMP-dc:Creator"], "Bea");
        EXPECT_EQ(tags["IFD0:Copyright"], "(c) B");
    }
}

// Each face: the CLI's flags, the C interface's strip flag; by default
// nothing is carried, as before.
TEST(KeptMetadata, FromTheCliAndTheCInterface) {
    TempDir dir;
    const std::string in = dir.file("in.jpg");
    testutil::save_jpeg(in, testutil::photo(64, 48, true));
    tag_picture(in, dir);
    struct Run {
        std::vector<std::string> flags;
        bool exif, gps;
    };
    const Run runs[] = {{{}, false, false}, {{"--keep-metadata"}, true, false}, {{"--keep-metadata", "--keep-gps"}, true, true}};
    for (const Run& run : runs) {
        std::vector<std::string> args = run.flags;
        args.insert(args.end(), {"-r", "32", in, dir.file("cli.jpg")});
        const testutil::CliResult r = testutil::run_cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto tags = exiftool(dir.file("cli.jpg"));
        EXPECT_EQ(tags.count("IFD0:Copyright"), run.exif ? 1u : 0u);
        EXPECT_EQ(tags.count("XMP-dc:Creator"), run.exif ? 1u : 0u);
        EXPECT_EQ(tags.count("GPS:GPSLatitude"), run.gps ? 1u : 0u);
    }
    for (int strip : {1, 0}) {
        ravik_init();
        ravik_set_strip_metadata(strip);
        ASSERT_EQ(ravik_process_file(in.c_str(), dir.file("c.webp").c_str()), 1) << ravik_last_error();
        auto tags = exiftool(dir.file("c.webp"));
        EXPECT_EQ(tags.count("IFD0:Copyright"), strip ? 0u : 1u);
        EXPECT_EQ(tags.count("IFD0:Orientation"), strip ? 0u : 1u);
        EXPECT_EQ(tags.count("GPS:GPSLatitude"), 0u);
        ravik_cleanup();
    }
}

TEST(ExifRewrite, HostileBlocksGiveNothingOrSomethingBounded) {
    // A directory pointing at itself as its Exif directory, entries running
    // off the block, and a value far outside it.
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t n, uint32_t v) {
        const uint8_t e[12] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), uint8_t(type >> 8),
                               uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24),
                               uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        b.insert(b.end(), e, e + 12);
    };
    entry(0x0112, 3, 1, 8);          // orientation 8
    entry(0x8769, 4, 1, 8);          // Exif directory: the first one again
    entry(0x8298, 2, 100000, 4000);  // copyright far outside
    b.insert(b.end(), {0, 0, 0, 0});
    std::vector<uint8_t> out;
    ASSERT_TRUE(ravik::rewrite_exif(b.data(), b.size(), {}, out));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ravik::exif_orientation(out.data(), out.size()), 1);
    EXPECT_LE(out.size(), 2 * b.size());
    for (size_t cut = 0; cut < b.size(); ++cut) {
        ASSERT_TRUE(ravik::rewrite_exif(b.data(), cut, {}, out));
        EXPECT_LE(out.size(), 2 * b.size());
    }
}

}  // namespace

namespace {

TEST(CliOptions, FitGravityFilterBackground) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, marked_corners());
    struct Run {
        std::vector<std::string> flags;
        int w, h;
        const char* corners;
    };
    const Run runs[] = {
        {{"--fit", "cover", "--gravity", "east"}, 40, 40, ".g.y"},
        {{"--fit", "cover", "--gravity", "north-west"}, 40, 40, "r.b."},
        {{"--fit", "fill"}, 40, 40, "rgby"},
        {{"--filter", "lanczos3"}, 40, 27, "rgby"},
        {{"--filter", "box", "--fit", "inside"}, 40, 27, "rgby"},
    };
    for (const Run& run : runs) {
        std::vector<std::string> args = run.flags;
        args.insert(args.end(), {"-r", "40x40", in, dir.file("out.png")});
        const testutil::CliResult r = testutil::run_cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Picture out = testutil::load(dir.file("out.png"));
        EXPECT_EQ(out.width, run.w);
        EXPECT_EQ(out.height, run.h);
        EXPECT_EQ(corners_shown(out), run.corners);
    }
    // Transparency in a JPEG becomes the background.
    testutil::save_png(dir.file("clear.png"), testutil::solid(16, 16, 255, 0, 0, 0));
    for (const char* colour : {"white", "#ffffff", "#FFFFFF"}) {
        const testutil::CliResult r = testutil::run_cli({"--background", colour, dir.file("clear.png"), dir.file("c.jpg")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Picture out = testutil::load(dir.file("c.jpg"));
        EXPECT_LE(testutil::max_abs_diff(out, testutil::solid(16, 16, 255, 255, 255)), 1) << colour;
    }
    const testutil::CliResult r = testutil::run_cli({dir.file("clear.png"), dir.file("c.jpg")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(testutil::max_abs_diff(testutil::load(dir.file("c.jpg")), testutil::solid(16, 16, 0, 0, 0)), 1);
}

TEST(CliOptions, BadValuesAreUsageErrors) {
    TempDir dir;
    const struct {
        const char* flag;
        const char* value;
        const char* expected;
    } cases[] = {
        {"--fit", "crop", "inside, cover, fill or contain"},
        {"--gravity", "up",
         "centre, north, north-east, east, south-east, south, south-west, west, north-west, attention or entropy"},
        {"--filter", "lanczos", "mitchell, catmull-rom, lanczos3, bilinear or box"},
        {"--background", "#12345", "a colour name such as white or black, or #rrggbb"},
        {"--background", "blurple", "a colour name such as white or black, or #rrggbb"},
    };
    for (const auto& c : cases) {
        const testutil::CliResult r = testutil::run_cli({c.flag, c.value, "a.png", dir.file("b.png")});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, std::string("ravik: invalid ") + c.flag + " '" + c.value + "' (expected " + c.expected +
                             ")\nTry 'ravik --help' for more information.\n");
    }
}

}  // namespace

namespace {

// -t names the output folder first, so that xargs can append the inputs.
TEST(CliOptions, TargetDirectoryWithXargs) {
    TempDir dir;
    run("mkdir -p '" + dir.file("in/sub") + "'");
    testutil::save_png(dir.file("in/a.png"), testutil::solid(8, 8, 1, 2, 3));
    testutil::save_png(dir.file("in/sub/b c.png"), testutil::solid(8, 8, 4, 5, 6));
    const std::string cmd = "find '" + dir.file("in") + "' -name '*.png' -print0 | xargs -0 '" RAVIK_CLI_PATH
                            "' -f jpeg -t '" + dir.file("out") + "' 2>&1";
    run(cmd);
    EXPECT_EQ(testutil::load(dir.file("out/a.jpg")).width, 8);
    EXPECT_EQ(testutil::load(dir.file("out/b c.jpg")).width, 8);
    // One input is a run too: into the folder, never to a file named like it.
    const testutil::CliResult one = testutil::run_cli({"-t", dir.file("one"), dir.file("in/a.png")});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(testutil::load(dir.file("one/a.png")).width, 8);
    const testutil::CliResult none = testutil::run_cli({"-t", dir.file("one")});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.err, "ravik: missing INPUT\nTry 'ravik --help' for more information.\n");
}

}  // namespace

namespace {

TEST(NameTemplate, NamesOutputsAndIsChecked) {
    const struct {
        const char* name;
        ravik::FormatCode format;
        const char* pattern;
        const char* out;
    } names[] = {
        {"photo.JPEG", ravik::kFormatNone, "tn_%s.%e", "tn_photo.jpg"},
        {"photo.JPEG", ravik::kFormatWebp, "%s-800w.%e", "photo-800w.webp"},
        {"a.b.png", ravik::kFormatNone, "%s", "a.b"},
        {".hidden.png", ravik::kFormatNone, "100%%_%s.%e", "100%_.hidden.png"},
        {"x.png", ravik::kFormatNone, "", "x.png"},
    };
    for (const auto& n : names) EXPECT_EQ(ravik::output_name(n.name, n.format, n.pattern), n.out) << n.pattern;
    std::string why;
    EXPECT_TRUE(ravik::valid_name_template("tn_%s.%e", why));
    EXPECT_FALSE(ravik::valid_name_template("a/%s", why));
    EXPECT_EQ(why, "contains a '/'");
    EXPECT_FALSE(ravik::valid_name_template("%s%", why));
    EXPECT_FALSE(ravik::valid_name_template("..", why));

    TempDir dir;
    run("mkdir -p '" + dir.file("in") + "'");
    testutil::save_png(dir.file("in/a.png"), testutil::solid(8, 8, 1, 2, 3));
    testutil::save_png(dir.file("in/b.png"), testutil::solid(8, 8, 4, 5, 6));
    testutil::CliResult r = testutil::run_cli({"-o", "tn_%s.%e", "-f", "webp", dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testutil::load(dir.file("out/tn_a.webp")).width, 8);
    EXPECT_EQ(testutil::load(dir.file("out/tn_b.webp")).width, 8);
    // Names that clash are refused like any other: the first keeps it.
    r = testutil::run_cli({"-o", "same.%e", dir.file("in/a.png"), dir.file("in/b.png"), dir.file("clash")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: run: output name already taken " + dir.file("clash/same.png") +
                         "\nravik: run: 1 of 2 files failed\n");
    r = testutil::run_cli({"-o", "x_%s.%e", dir.file("in/a.png"), dir.file("x.png")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ravik: --name needs a folder or several inputs\nTry 'ravik --help' for more information.\n");
}

}  // namespace

namespace {

// -R: the tree mirrored, hidden folders and links to folders left out, the
// clash rule per output folder, shards cut over the whole tree.
TEST(CliOptions, RecursiveRunMirrorsTheTree) {
    TempDir dir;
    run("mkdir -p '" + dir.file("in/sub/deep") + "' '" + dir.file("in/.hidden") + "' '" + dir.file("elsewhere") + "'");
    const Picture p = testutil::solid(8, 8, 10, 20, 30);
    for (const char* name : {"in/a.png", "in/sub/a.png", "in/sub/a.PNG", "in/sub/deep/b.png", "in/.hidden/h.png",
                             "elsewhere/e.png"})
        testutil::save_png(dir.file(name), p);
    run("ln -s ../elsewhere '" + dir.file("in/link") + "'");
    testutil::write_file(dir.file("in/sub/notes.txt"), "not a picture");
    testutil::CliResult r = testutil::run_cli({"-R", "-f", "jpeg", dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.exit_code, 1);
    // What was skipped, and why, before the run; each name with --verbose,
    // the hidden folder too.
    const std::string conversions = "ravik: run: output name already taken " + dir.file("out/sub/a.jpg") +
                                    "\nravik: run: 1 of 4 files failed\n";
    EXPECT_EQ(r.err, "ravik: skipped 2: 1 link to a folder (not followed), 1 not a picture\n" + conversions);
    r = testutil::run_cli({"-R", "--verbose", "-f", "jpeg", dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.err,
              "ravik: skipped .hidden: hidden\nravik: skipped link: a link to a folder (not followed)\n"
              "ravik: skipped sub/notes.txt: not a picture\n"
              "ravik: skipped 3: 1 link to a folder (not followed), 1 not a picture, 1 hidden\n" + conversions);
    for (const char* name : {"out/a.jpg", "out/sub/a.jpg", "out/sub/deep/b.jpg"})
        EXPECT_EQ(testutil::load(dir.file(name)).width, 8) << name;
    EXPECT_FALSE(testutil::exists(dir.file("out/.hidden")));
    EXPECT_FALSE(testutil::exists(dir.file("out/link")));
    // Two shards together convert each picture of the tree once.
    for (const char* shard : {"1/2", "2/2"}) {
        r = testutil::run_cli({"-R", "--shard", shard, dir.file("in/sub"), dir.file("sharded")});
        EXPECT_NE(r.exit_code, 2) << r.err;
    }
    EXPECT_TRUE(testutil::exists(dir.file("sharded/a.png")));
    EXPECT_TRUE(testutil::exists(dir.file("sharded/deep/b.png")));
}

}  // namespace

namespace {

TEST(CliOptions, UpdateLeavesNewerOutputsUntouched) {
    TempDir dir;
    run("mkdir -p '" + dir.file("in") + "' '" + dir.file("out") + "'");
    testutil::save_png(dir.file("in/new.png"), testutil::solid(8, 8, 1, 2, 3));
    testutil::save_png(dir.file("in/old.png"), testutil::solid(8, 8, 4, 5, 6));
    // out/new.png is newer than its input (and not even a picture); out/old.png is older.
    testutil::write_file(dir.file("out/new.png"), "kept as it is");
    testutil::write_file(dir.file("out/old.png"), "to be replaced");
    run("touch -d '2001-01-01' '" + dir.file("out/old.png") + "' && touch -d '2001-01-02' '" + dir.file("in/old.png") +
        "' '" + dir.file("in/new.png") + "'");
    const testutil::CliResult r = testutil::run_cli({"--update", dir.file("in"), dir.file("out")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "ravik: skipped 1: 1 up to date (--update)\n");
    EXPECT_EQ(testutil::read_file(dir.file("out/new.png")), "kept as it is");
    EXPECT_EQ(testutil::load(dir.file("out/old.png")).width, 8);
    // The nightly run with --quiet: nothing to do, nothing said.
    const testutil::CliResult again = testutil::run_cli({"--quiet", "--update", dir.file("in"), dir.file("out")});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "");
}

}  // namespace

namespace {

// A picture wide enough to be resampled in strips: a region of it, far in,
// comes out as the same region cut out first would (but at its two edge
// columns, where the region sees the neighbouring pixels and the cut-out
// its own). Hard edges show any shift of the region.
TEST(FitModes, RegionOfAPictureResampledInStrips) {
    // 30 rows into 2 keep 64 input rows in zimg's ring: rows of more than
    // 32768 samples (no block averaging at a ratio of 10) make strips.
    const int w = 200000, h = 30, left = 50000, width = 100000, out_w = 10000, out_h = 2;
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(x / 800), px[1] = static_cast<uint8_t>((x / 977) * 7), px[2] = static_cast<uint8_t>(y * 4);
            px[3] = 255;
        }
    Picture cut{width, h, std::vector<uint8_t>(static_cast<size_t>(width) * h * 4)};
    for (int y = 0; y < h; ++y) std::copy(p.at(left, y), p.at(left + width, y), cut.at(0, y));
    const ravik::Region region{left, 0, width, h};
    ravik::RgbaImage a, b;
    ASSERT_TRUE(ravik::resize_rgba(to_image(p), out_w, out_h, a, Filter::kMitchell, &region));
    ASSERT_TRUE(ravik::resize_rgba(to_image(cut), out_w, out_h, b));
    const Picture got = to_picture(a), want = to_picture(b);
    int worst = 0;
    for (int y = 0; y < out_h; ++y)
        for (int x = 1; x + 1 < out_w; ++x)
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(got.at(x, y)[c] - want.at(x, y)[c]));
    EXPECT_LE(worst, 1);
}

}  // namespace
