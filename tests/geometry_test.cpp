// The geometry users ask for: extract, rotate, flip and flop after the EXIF
// turn, the fits with ImageMagick's geometry words, contain's padding and
// enlarging, against ImageMagick on every orientation of four formats;
// the smart crops on generated photos with a known subject; the trim on
// noisy borders; the sharpen's gain and its halos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "geometry/geometry.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "testutil.h"

using testutil::Picture;
using testutil::TempDir;

namespace {

// Options from the tool's words, each "name=value" or "name", applied
// through the option table and settled as the faces settle them.
ravik::Options options_of(const std::vector<std::string>& words) {
    ravik::Settings s;
    for (const std::string& w : words) {
        const size_t eq = w.find('=');
        const ravik::OptionRow* row = ravik::find_option(w.substr(0, eq));
        EXPECT_NE(row, nullptr) << w;
        if (!row) continue;
        const std::string text = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        const ravik::OptionValue value = ravik::option_text_value(*row, eq == std::string::npos ? nullptr : text.c_str());
        std::string why;
        EXPECT_TRUE(ravik::apply_option(*row, value, s, why)) << w << ": " << why;
    }
    const ravik::OptionRow* blamed = nullptr;
    std::string shown, why;
    EXPECT_TRUE(ravik::settle_geometry(s, blamed, shown, why)) << why;
    ravik::settle_settings(s);
    return s.options;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

ravik::RgbaImage image_of(const Picture& p) { return testutil::to_image(p); }

Picture picture_of(const ravik::RgbaImage& img) {
    Picture p{img.width, img.height, std::vector<uint8_t>(img.data(), img.data() + img.byte_size())};
    return p;
}

// ---- every operation on every orientation, against ImageMagick ----

// metadata/orient-N.* hold the same 32x16 picture, one colour per quadrant
// (red, green / blue, light grey, each with a pattern), stored turned and
// tagged so that it shows upright: where each quadrant ends up marks where
// the operation put each corner.
struct GeometryCase {
    const char* name;
    std::vector<std::string> ravik;  // option table words
    const char* magick;              // ImageMagick's operators after -auto-orient
    int width, height;
    int tolerance;  // levels: 0 where nothing is resampled
};

const char* kLinear = "-colorspace RGB -filter Mitchell";
const char* kSrgb = "-colorspace sRGB";

std::string resampled(const std::string& op) { return std::string(kLinear) + " " + op + " " + kSrgb; }

// Measured against ImageMagick 6.9.11: 0 levels apart without a resample,
// at most 4 downscaled (its Mitchell weights and rounding are not ours) and
// 9 enlarged.
const std::vector<GeometryCase>& geometry_cases() {
    static const std::vector<GeometryCase> cases = {
        {"as_is", {}, "", 32, 16, 0},
        {"rotate_90", {"rotate=90"}, "-rotate 90", 16, 32, 0},
        {"rotate_180", {"rotate=180"}, "-rotate 180", 32, 16, 0},
        {"rotate_270_flip", {"rotate=270", "flip"}, "-rotate 270 -flip", 16, 32, 0},
        {"flop", {"flop"}, "-flop", 32, 16, 0},
        {"rotate_90_flip_flop", {"rotate=90", "flip", "flop"}, "-rotate 90 -flip -flop", 16, 32, 0},
        {"extract", {"extract=4,2,20,10"}, "-crop 20x10+4+2 +repage", 20, 10, 0},
        {"extract_rotate_flop", {"extract=4,2,20,10", "rotate=90", "flop"}, "-crop 20x10+4+2 +repage -rotate 90 -flop",
         10, 20, 0},
        {"fit", {"resize=16x16"}, "-resize 16x16", 16, 8, 4},
        {"shrink_only_word", {"resize=16x16>"}, "-resize '16x16>'", 16, 8, 4},
        {"cover_word", {"resize=12x12^"}, "-resize 12x12^ -gravity center -extent 12x12", 12, 12, 4},
        {"cover_north_east", {"resize=12x12", "fit=cover", "gravity=north-east"},
         "-resize 12x12^ -gravity NorthEast -extent 12x12", 12, 12, 4},
        {"cover_crop_only_flop", {"resize=20x16^", "flop", "gravity=east"}, "-flop -gravity East -extent 20x16", 20,
         16, 0},
        {"fill_word", {"resize=10x10!"}, "-resize 10x10!", 10, 10, 4},
        {"percent", {"resize=50%"}, "-resize 50%", 16, 8, 4},
        {"contain_west", {"resize=24x24", "fit=contain", "gravity=west"},
         "-resize 24x24 -background none -gravity West -extent 24x24", 24, 24, 4},
        {"contain_without_resize", {"resize=40x20", "fit=contain", "gravity=south-east"},
         "-background none -gravity SouthEast -extent 40x20", 40, 20, 0},
        {"enlarge", {"resize=64x64", "enlarge"}, "-resize 64x64", 64, 32, 9},
        {"fit_turned", {"resize=10x10", "rotate=90"}, "-rotate 90 -resize 10x10", 5, 10, 4},
        {"extract_cover", {"extract=2,0,28,16", "resize=8x8^", "rotate=270"},
         "-crop 28x16+2+0 +repage -rotate 270 -resize 8x8^ -gravity center -extent 8x8", 8, 8, 4},
    };
    return cases;
}

const char* const kOrientNames[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                    "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// ImageMagick's result, the tag's orientation given explicitly (so that
// its reading of each container's EXIF does not count).
Picture magick(const std::string& input, int orientation, const GeometryCase& c, const std::string& out) {
    std::string ops = c.magick;
    // Resampled in linear light with Mitchell, as ravik resamples.
    const bool resizes = ops.find("-resize") != std::string::npos;
    if (resizes) {
        const size_t at = ops.find("-resize");
        const size_t end = ops.find(' ', ops.find(' ', at) + 1);
        const std::string resize = ops.substr(at, end == std::string::npos ? std::string::npos : end - at);
        ops.replace(at, resize.size(), resampled(resize));
    }
    const std::string command = std::string("/usr/bin/convert ") + input + " -orient " + kOrientNames[orientation] +
                                " -auto-orient +repage " + ops + " PNG32:" + out + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testutil::load(out);
}

class Geometry : public ::testing::TestWithParam<GeometryCase> {
protected:
    TempDir dir;
};

TEST_P(Geometry, EveryOrientationAndFormatAsImageMagickHasIt) {
    const GeometryCase& c = GetParam();
    const ravik::Options options = options_of(c.ravik);
    for (const char* ext : {"png", "jpg", "webp", "jxl"}) {
        for (int n = 1; n <= 8; ++n) {
            const std::string input = testutil::fixture("metadata/orient-" + std::to_string(n) + "." + ext);
            // ImageMagick 6 has no JPEG XL: the PNG of the same pixels.
            const std::string magick_input = testutil::fixture(
                "metadata/orient-" + std::to_string(n) + "." + (ext == std::string("jxl") ? "png" : ext));
            SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(n) + ": " + join(c.ravik));
            const std::string out = dir.file("ravik.png");
            const ravik::Result r = ravik::convert(options, ravik::Source::file(input), ravik::Destination::file(out));
            ASSERT_TRUE(r.ok) << ravik::describe(r);
            const Picture got = testutil::load(out);
            const Picture want = magick(magick_input, n, c, dir.file("magick.png"));
            ASSERT_EQ(got.width, c.width);
            ASSERT_EQ(got.height, c.height);
            ASSERT_EQ(want.width, c.width);
            ASSERT_EQ(want.height, c.height);
            EXPECT_LE(testutil::max_abs_diff(got, want), c.tolerance);

            // The rows straight into an encoder, where the route allows it,
            // give the bytes of the whole picture.
            for (const ravik::FormatCode written : {ravik::kFormatJpeg, ravik::kFormatBmp}) {
                ravik::Options as = options;
                as.format = written;
                std::vector<uint8_t> rows, whole;
                ASSERT_TRUE(ravik::convert(as, ravik::Source::file(input), ravik::Destination::buffer(&rows)).ok);
                ravik::ConvertControl control;
                control.route_override = ravik::RouteOverride::kWholePictures;
                ASSERT_TRUE(ravik::convert_with(control, as, ravik::Source::file(input),
                                                ravik::Destination::buffer(&whole))
                                .ok);
                EXPECT_TRUE(rows == whole) << "format " << written;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Geometry, ::testing::ValuesIn(geometry_cases()),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

// contain's padding is transparent where the format has alpha, the
// background where it has none; the picture is the same either way.
TEST(Contain, PadsWithTransparencyOrTheBackground) {
    TempDir dir;
    const std::string in = testutil::fixture("metadata/orient-1.png");
    const ravik::Options o = options_of({"resize=32x32", "fit=contain", "background=#c08040"});
    Picture seen[3];
    const char* const names[] = {"out.png", "out.bmp", "out.jpg"};
    for (int i = 0; i < 3; ++i) {
        const std::string out = dir.file(names[i]);
        ASSERT_TRUE(ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out)).ok) << names[i];
        seen[i] = testutil::load(out);
        ASSERT_EQ(std::make_pair(seen[i].width, seen[i].height), std::make_pair(32, 32)) << names[i];
    }
    for (int y : {0, 7, 24, 31}) {
        EXPECT_EQ(seen[0].at(5, y)[3], 0);
        EXPECT_EQ(seen[1].at(5, y)[3], 0);
    }
    // In JPEG, away from the picture (whose blocks and chroma blur the rows
    // beside it).
    for (int y : {0, 31}) {
        const uint8_t* px = seen[2].at(5, y);
        EXPECT_LE(std::abs(px[0] - 0xc0) + std::abs(px[1] - 0x80) + std::abs(px[2] - 0x40), 12)
            << y << ": " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
    }
    const Picture upright = testutil::load(in);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) {
            EXPECT_EQ(std::vector<uint8_t>(seen[0].at(x, y + 8), seen[0].at(x, y + 8) + 4),
                      std::vector<uint8_t>(upright.at(x, y), upright.at(x, y) + 4));
            EXPECT_EQ(std::vector<uint8_t>(seen[1].at(x, y + 8), seen[1].at(x, y + 8) + 4),
                      std::vector<uint8_t>(upright.at(x, y), upright.at(x, y) + 4));
        }
}

// ---- smart crop ----

// A deterministic stream of numbers.
struct Random {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    double uniform() { return (next() >> 8) / 16777216.0; }
    double normal() {
        const double u = std::max(1e-9, uniform()), v = uniform();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255)); }

struct Scene {
    Picture picture;
    ravik::Box subject;
};

// A photo-like scene: a background (a sky, grass, a wall, a field under a
// sky) with grain, and one subject (a face, a ball, a striped sign, a
// flower) placed well off the centre along the picture's long side.
Scene scene(int index, bool portrait) {
    Random rnd{static_cast<uint32_t>(index * 7919 + (portrait ? 104729 : 1))};
    const int w = portrait ? 400 : 600, h = portrait ? 600 : 400;
    Scene s;
    s.picture = Picture{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    const int background = index % 4;
    // Grass: blobs of slightly different greens.
    std::vector<double> blob(static_cast<size_t>(w / 8 + 1) * (h / 8 + 1));
    for (double& b : blob) b = rnd.normal() * 12;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double r, g, b;
            const double t = static_cast<double>(y) / h;
            const double n = rnd.normal() * 4;
            switch (background) {
                case 0: r = 90 + 80 * t, g = 140 + 60 * t, b = 200 + 30 * t; break;  // sky
                case 1: {
                    const double v = blob[static_cast<size_t>(y / 8) * (w / 8 + 1) + x / 8];
                    r = 70 + v, g = 110 + v, b = 50 + v / 2;
                    break;
                }
                case 2: r = 150 + 10 * t, g = 145 + 10 * t, b = 140 + 10 * t; break;  // wall
                default:
                    // A horizon across the whole width.
                    if (portrait || y < h * 0.45) r = 120, g = 160, b = 210;
                    else r = 150, g = 130, b = 90;
                    break;
            }
            uint8_t* px = s.picture.at(x, y);
            px[0] = clamp8(r + n), px[1] = clamp8(g + n), px[2] = clamp8(b + n), px[3] = 255;
        }
    }
    const int size = 90 + static_cast<int>(rnd.uniform() * 40);
    const int along = portrait ? h : w, across = portrait ? w : h;
    const bool first_side = rnd.next() & 0x100;
    const double centre_along = (first_side ? 0.1 + 0.1 * rnd.uniform() : 0.8 + 0.1 * rnd.uniform()) * along;
    const double centre_across = (0.35 + 0.3 * rnd.uniform()) * across;
    const int cx = static_cast<int>(portrait ? centre_across : centre_along);
    const int cy = static_cast<int>(portrait ? centre_along : centre_across);
    const int kind = (index / 4) % 4;
    const double radius = size / 2.0;
    // The subject's box: of the pixels it paints.
    int x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (int y = cy - size / 2; y < cy - size / 2 + size; ++y) {
        for (int x = cx - size / 2; x < cx - size / 2 + size; ++x) {
            const double dx = (x - cx) / radius, dy = (y - cy) / radius, d = std::sqrt(dx * dx + dy * dy);
            double r = -1, g = 0, b = 0;
            switch (kind) {
                case 0:  // a face: skin, two eyes, a mouth
                    if (dx * dx / 0.64 + dy * dy > 1) break;
                    r = index % 8 < 4 ? 225 : 150, g = index % 8 < 4 ? 175 : 100, b = index % 8 < 4 ? 145 : 70;
                    if ((std::hypot(dx - 0.3, dy + 0.25) < 0.12) || (std::hypot(dx + 0.3, dy + 0.25) < 0.12))
                        r = g = b = 30;
                    if (std::fabs(dy - 0.45) < 0.07 && std::fabs(dx) < 0.35) r = 170, g = 40, b = 50;
                    break;
                case 1:  // a ball with rings
                    if (d > 1) break;
                    r = 230, g = (static_cast<int>(d * 6) % 2) ? 60 : 160, b = 20;
                    break;
                case 2:  // a striped sign
                    if (std::fabs(dx) > 0.9 || std::fabs(dy) > 0.9) break;
                    r = g = b = ((x - s.subject.left) / 6) % 2 ? 20 : 235;
                    break;
                default:  // a flower
                    if (d < 0.3) {
                        r = 250, g = 210, b = 30;
                    } else if (d < 1 && std::cos(6 * std::atan2(dy, dx)) > 0.2 - 0.8 * (1 - d)) {
                        r = 200, g = 40, b = 170;
                    }
                    break;
            }
            if (r < 0) continue;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
            uint8_t* px = s.picture.at(x, y);
            px[0] = clamp8(r + rnd.normal() * 4), px[1] = clamp8(g + rnd.normal() * 4), px[2] = clamp8(b + rnd.normal() * 4);
        }
    }
    s.subject = ravik::Box{x0, y0, x1 - x0, y1 - y0};
    return s;
}

bool contains(const ravik::Box& outer, const ravik::Box& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.left + inner.width <= outer.left + outer.width &&
           inner.top + inner.height <= outer.top + outer.height;
}

// The crop a smart crop keeps of the scene for a 200 x 200 cover, in the
// scene's pixels: chosen, as a conversion does, on the picture scaled to
// cover the box (300 x 200).
ravik::Box kept(const Scene& s, ravik::SmartCrop how) {
    const int scale = 2;
    ravik::RgbaImage small;
    EXPECT_TRUE(ravik::resize_rgba(image_of(s.picture), s.picture.width / scale, s.picture.height / scale, small));
    ravik::Box box;
    EXPECT_TRUE(ravik::smart_crop(small, 200, 200, how, box));
    return ravik::Box{box.left * scale, box.top * scale, box.width * scale, box.height * scale};
}

// Measured on these 48 scenes: attention keeps the subject's box whole in
// 47, entropy in 46, the centre crop in 12 (on 96 other scenes: 95, 94).
TEST(SmartCrop, KeepsTheSubjectOfNineScenesInTen) {
    int attention = 0, entropy = 0, centre = 0, scenes = 0;
    for (int portrait = 0; portrait < 2; ++portrait) {
        for (int i = 0; i < 24; ++i, ++scenes) {
            const Scene s = scene(i, portrait != 0);
            SCOPED_TRACE("scene " + std::to_string(i) + (portrait ? " portrait" : " landscape"));
            const ravik::Box a = kept(s, ravik::SmartCrop::kAttention), e = kept(s, ravik::SmartCrop::kEntropy);
            attention += contains(a, s.subject);
            entropy += contains(e, s.subject);
            const ravik::Box middle = portrait ? ravik::Box{0, 100, 400, 400} : ravik::Box{100, 0, 400, 400};
            centre += contains(middle, s.subject);
            // The same picture gives the same crop.
            const ravik::Box again = kept(s, ravik::SmartCrop::kAttention);
            EXPECT_EQ(std::make_pair(again.left, again.top), std::make_pair(a.left, a.top));
        }
    }
    EXPECT_GE(attention * 10, scenes * 9) << attention << " of " << scenes;
    EXPECT_GE(entropy * 10, scenes * 9) << entropy << " of " << scenes;
    EXPECT_LE(centre * 4, scenes) << centre << " of " << scenes;
}

// A conversion with --gravity attention gives the picture scaled to cover
// the box, cut where smart_crop says.
TEST(SmartCrop, AConversionCutsThePictureWhereItSays) {
    TempDir dir;
    const Scene s = scene(5, false);
    const std::string input = dir.file("scene.png");
    testutil::save_png(input, s.picture);
    for (const char* how : {"attention", "entropy"}) {
        SCOPED_TRACE(how);
        std::vector<uint8_t> cut, scaled;
        ASSERT_TRUE(ravik::convert(options_of({"resize=200x200^", std::string("gravity=") + how, "format=png"}),
                                   ravik::Source::file(input), ravik::Destination::buffer(&cut))
                        .ok);
        ASSERT_TRUE(ravik::convert(options_of({"resize=300x200", "format=png"}), ravik::Source::file(input),
                                   ravik::Destination::buffer(&scaled))
                        .ok);
        const std::string cut_path = dir.file("cut.png"), scaled_path = dir.file("scaled.png");
        testutil::write_file(cut_path, std::string(cut.begin(), cut.end()));
        testutil::write_file(scaled_path, std::string(scaled.begin(), scaled.end()));
        const Picture got = testutil::load(cut_path), whole = testutil::load(scaled_path);
        ASSERT_EQ(std::make_pair(got.width, got.height), std::make_pair(200, 200));
        ravik::RgbaImage picture = image_of(whole);
        ravik::Box box;
        ASSERT_TRUE(ravik::smart_crop(picture, 200, 200,
                                      std::string(how) == "attention" ? ravik::SmartCrop::kAttention
                                                                      : ravik::SmartCrop::kEntropy,
                                      box));
        ravik::crop_picture(picture, box);
        EXPECT_EQ(testutil::max_abs_diff(got, picture_of(picture)), 0);
        EXPECT_GT(box.left, 50);  // the subject is at the east
    }
}

// ---- trim ----

// A content picture on a border of one colour with grain and specks: the
// trim keeps exactly the content.
struct TrimCase {
    const char* name;
    uint8_t border[4];
    double grain;   // the border's noise, in levels
    int specks;     // single pixels of another colour on the border
    const char* threshold;  // --trim's value; nullptr: the default
};

TEST(Trim, KeepsTheContentOfNoisyBorders) {
    const TrimCase cases[] = {
        {"white with grain and specks", {250, 250, 250, 255}, 3, 40, nullptr},
        {"grey with heavy grain", {128, 128, 128, 255}, 6, 0, nullptr},
        {"black, a low threshold", {6, 6, 6, 255}, 2, 20, "1.5"},
        {"transparent of any colour", {0, 0, 0, 0}, 0, 0, nullptr},
    };
    TempDir dir;
    const Picture content = testutil::photo(100, 70, true);
    const int w = 160, h = 110, left = 23, top = 17;
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        Random rnd{42};
        Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* px = p.at(x, y);
                const double n = rnd.normal() * c.grain;
                for (int k = 0; k < 3; ++k) px[k] = c.border[3] ? clamp8(c.border[k] + n) : static_cast<uint8_t>(rnd.next() >> 24);
                px[3] = c.border[3];
            }
        for (int i = 0; i < c.specks; ++i) {
            uint8_t* px = p.at(static_cast<int>(rnd.uniform() * w), static_cast<int>(rnd.uniform() * (top - 2)));
            px[0] = px[1] = px[2] = static_cast<uint8_t>(255 - c.border[0]);
        }
        for (int y = 0; y < content.height; ++y)
            for (int x = 0; x < content.width; ++x) std::copy_n(content.at(x, y), 4, p.at(left + x, top + y));
        const std::string input = dir.file("bordered.png");
        testutil::save_png(input, p);
        const std::string out = dir.file("trimmed.png");
        const ravik::Options o = options_of({c.threshold ? std::string("trim=") + c.threshold : std::string("trim")});
        const ravik::Result r = ravik::convert(o, ravik::Source::file(input), ravik::Destination::file(out));
        ASSERT_TRUE(r.ok) << ravik::describe(r);
        const Picture got = testutil::load(out);
        ASSERT_EQ(std::make_pair(got.width, got.height), std::make_pair(content.width, content.height));
        EXPECT_EQ(testutil::max_abs_diff(got, content), 0);
    }
}

// The corner is the one shown top-left, and the box is cut from the
// picture as shown, before the turn and the fit the user asks for. A
// picture of one colour is left whole.
TEST(Trim, WorksOnThePictureAsShownAndLeavesAPlainOneWhole) {
    TempDir dir;
    // Grey on the left, white on the right, a blue square in the grey.
    Picture upright = testutil::solid(60, 40, 255, 255, 255);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 25; ++x) {
            uint8_t* px = upright.at(x, y);
            const bool square = x >= 10 && x < 20 && y >= 5 && y < 15;
            px[0] = px[1] = square ? 0 : 128;
            px[2] = square ? 255 : 128;
        }
    // Stored turned 90 degrees anticlockwise, tagged 6: shown upright. Its
    // stored top-left corner is white.
    ravik::RgbaImage stored = image_of(upright);
    ASSERT_TRUE(ravik::apply_orientation(stored, 8));
    const std::string input = dir.file("turned.webp");
    testutil::save_webp(input, picture_of(stored), 100, true);
    testutil::add_webp_metadata(input, "", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26));
    const std::string out = dir.file("out.png");
    // The grey columns up to the square are border; the white ones are not.
    ASSERT_TRUE(ravik::convert(options_of({"trim"}), ravik::Source::file(input), ravik::Destination::file(out)).ok);
    Picture got = testutil::load(out);
    ASSERT_EQ(std::make_pair(got.width, got.height), std::make_pair(50, 40));
    EXPECT_EQ(std::vector<uint8_t>(got.at(0, 5), got.at(0, 5) + 3), (std::vector<uint8_t>{0, 0, 255}));
    EXPECT_EQ(got.at(0, 0)[0], 128);
    EXPECT_EQ(got.at(49, 0)[0], 255);
    // Trimmed, then turned, then fitted.
    ASSERT_TRUE(ravik::convert(options_of({"trim", "rotate=90", "resize=25x20"}), ravik::Source::file(input),
                               ravik::Destination::file(out))
                    .ok);
    got = testutil::load(out);
    EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(16, 20));
    // An extract first: the grey half, trimmed to the square.
    ASSERT_TRUE(ravik::convert(options_of({"extract=0,0,25,40", "trim"}), ravik::Source::file(input),
                               ravik::Destination::file(out))
                    .ok);
    got = testutil::load(out);
    ASSERT_EQ(std::make_pair(got.width, got.height), std::make_pair(10, 10));
    EXPECT_EQ(got.at(9, 9)[2], 255);

    testutil::save_png(input, testutil::solid(30, 20, 9, 99, 199));
    ASSERT_TRUE(ravik::convert(options_of({"trim"}), ravik::Source::file(input), ravik::Destination::file(out)).ok);
    got = testutil::load(out);
    EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(30, 20));
}

// ---- sharpen ----

// Luminance in linear light.
std::vector<double> luminance(const Picture& p) {
    std::vector<double> l(static_cast<size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* px = p.at(x, y);
            l[static_cast<size_t>(y) * p.width + x] = 0.2126 * ravik::srgb_to_linear_sample(px[0]) +
                                                      0.7152 * ravik::srgb_to_linear_sample(px[1]) +
                                                      0.0722 * ravik::srgb_to_linear_sample(px[2]);
        }
    return l;
}

// The sum of squared differences between neighbours.
double edge_energy(const std::vector<double>& l, int w, int h) {
    double e = 0;
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const double v = l[static_cast<size_t>(y) * w + x];
            e += std::pow(l[static_cast<size_t>(y) * w + x + 1] - v, 2) + std::pow(l[static_cast<size_t>(y + 1) * w + x] - v, 2);
        }
    return e;
}

// Downscaled, the edges of discs and bars of several contrasts get
// steeper (edge energy x 1.79 at sigma 1, measured), and nowhere does the
// result go beyond the darkest or brightest luminance around it (3 x 3,
// unsharpened) by more than a tenth of their difference, give or take a
// level of rounding: at most 22 levels beyond here, where a mask without
// the limit goes 49 beyond. Flat areas stay as they are.
TEST(Sharpen, SteepensEdgesWithoutHalos) {
    TempDir dir;
    Picture p = testutil::solid(400, 400, 120, 120, 120);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* px = p.at(x, y);
            if (std::hypot(x - 120, y - 120) < 80) px[0] = px[1] = px[2] = 230;
            if (std::hypot(x - 280, y - 280) < 70) px[0] = 200, px[1] = 60, px[2] = 40;
            if (x > 40 && x < 360 && y > 330 && y < 370 && (x / 24) % 2) px[0] = px[1] = px[2] = 20;
        }
    const std::string input = dir.file("shapes.png");
    testutil::save_png(input, p);
    const auto convert = [&](const std::vector<std::string>& words) {
        const std::string out = dir.file("out.png");
        const ravik::Result r = ravik::convert(options_of(words), ravik::Source::file(input), ravik::Destination::file(out));
        EXPECT_TRUE(r.ok) << ravik::describe(r);
        return testutil::load(out);
    };
    const Picture plain = convert({"resize=100"}), sharp = convert({"resize=100", "sharpen"});
    ASSERT_EQ(std::make_pair(sharp.width, sharp.height), std::make_pair(100, 100));
    const std::vector<double> a = luminance(plain), b = luminance(sharp);
    const double gain = edge_energy(b, 100, 100) / edge_energy(a, 100, 100);
    EXPECT_GE(gain, 1.6);
    // How far beyond, in levels of sRGB-coded luminance.
    const auto level = [](double v) {
        v = std::clamp(v, 0.0, 1.0);
        return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    };
    double worst = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            double lo = 1, hi = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const double v = a[static_cast<size_t>(std::clamp(y + dy, 0, 99)) * 100 + std::clamp(x + dx, 0, 99)];
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
            const double v = b[static_cast<size_t>(y) * 100 + x], margin = ravik::kSharpenHalo * (hi - lo);
            worst = std::max({worst, level(v) - level(hi + margin), level(lo - margin) - level(v)});
        }
    // Within the margin, give or take the rounding to 8 bits.
    EXPECT_LE(worst, 1.0);
    EXPECT_EQ(std::vector<uint8_t>(plain.at(0, 50), plain.at(4, 50)), std::vector<uint8_t>(sharp.at(0, 50), sharp.at(4, 50)));
}

}  // namespace

// ---- the options in the tool ----

// Each refused with the option's message: a value the option does not take,
// or options that contradict each other (usage, exit 2), a region the
// picture does not have (the conversion fails, exit 1).
TEST(GeometryOptions, TheToolRefusesBadValuesWithTheOptionsWords) {
    TempDir dir;
    const std::string in = testutil::fixture("metadata/orient-6.jpg"), out = dir.file("out.png");
    const std::string marks = "N or WxH followed by ^ (cover), ! (fill) or > (shrink only), e.g. 800x600^, or N% above 0 "
                              "and at most 1000, e.g. 50%";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--rotate", "45"}, 2, "invalid --rotate '45' (expected 0, 90, 180 or 270)"},
        {{"--rotate", "360"}, 2, "invalid --rotate '360' (expected 0, 90, 180 or 270)"},
        {{"--extract", "1,2,3"}, 2,
         "invalid --extract '1,2,3' (expected X,Y,W,H of whole pixels, W and H at least 1, e.g. 100,50,800,600)"},
        {{"--extract", "1,2,0,4"}, 2,
         "invalid --extract '1,2,0,4' (expected X,Y,W,H of whole pixels, W and H at least 1, e.g. 100,50,800,600)"},
        {{"--extract", "-1,2,3,4"}, 2,
         "invalid --extract '-1,2,3,4' (expected X,Y,W,H of whole pixels, W and H at least 1, e.g. 100,50,800,600)"},
        {{"--trim=101"}, 2, "invalid --trim '101' (expected a number from 0 to 100)"},
        {{"--sharpen=0.1"}, 2, "invalid --sharpen '0.1' (expected a number from 0.3 to 10)"},
        {{"-r", "800x600^^"}, 2, "invalid --resize '800x600^^' (expected " + marks + ")"},
        {{"-r", "0%"}, 2, "invalid --resize '0%' (expected " + marks + ")"},
        {{"-r", "1001%"}, 2, "invalid --resize '1001%' (expected " + marks + ")"},
        {{"-r", "800x600^", "--fit", "inside"}, 2, "invalid --resize '800x600^' (^ asks for cover, but fit is inside)"},
        {{"--fit", "contain", "-r", "800x600!"}, 2, "invalid --resize '800x600!' (! asks for fill, but fit is contain)"},
        {{"-r", "800x600>", "--enlarge"}, 2, "invalid --resize '800x600>' (> only shrinks, but enlarge is given)"},
        {{"-r", "150%"}, 2, "invalid --resize '150%' (a share above 100% enlarges: it needs enlarge)"},
        {{"--gravity", "attention", "-r", "100"}, 2,
         "invalid --gravity 'attention' (attention chooses what cover keeps, but fit is inside)"},
        {{"--gravity", "entropy", "--fit", "contain"}, 2,
         "invalid --gravity 'entropy' (entropy chooses what cover keeps, but fit is contain)"},
        // The picture is 32x16 as shown, 16x32 as stored.
        {{"--extract", "0,0,20,20"}, 1,
         "process_file: cannot extract from " + in + ": the region 0,0,20,20 is not inside the 32x16 picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        std::vector<std::string> args = c.args;
        args.push_back(in);
        args.push_back(out);
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, "ravik: " + c.message + "\n" + (c.status == 2 ? "Try 'ravik --help' for more information.\n" : ""));
        EXPECT_FALSE(testutil::exists(out));
    }
    // Agreeing words are taken: ^ with cover, > alone, a share with enlarge.
    for (const std::vector<std::string>& ok :
         {std::vector<std::string>{"-r", "20x20^", "--fit", "cover"}, {"-r", "20x20>"}, {"-r", "150%", "--enlarge"},
          {"--trim", "--sharpen"}, {"--trim=4.5", "--sharpen=2"}}) {
        SCOPED_TRACE(join(ok));
        std::vector<std::string> args = ok;
        args.push_back(in);
        args.push_back(out);
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_EQ(testutil::load(out).width, 32);
}
