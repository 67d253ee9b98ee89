// What a file says about showing its pixels: the EXIF orientation and the
// embedded colour profile are applied to the picture, since the outputs
// carry no metadata by default. End to end on fixtures made by ImageMagick,
// exiftool and cwebp (tests/fixtures/make_metadata.sh), and on pictures made
// here. Then the metadata kept on request: the EXIF reader and rewrite, the
// XMP scrubber, and every container read into every one written, read back
// with exiftool.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

using testutil::Picture;
using testutil::TempDir;

namespace {

std::string meta_fixture(const std::string& name) { return testutil::fixture("metadata/" + name); }

double psnr(const Picture& a, const Picture& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.rgba.size(); i += 4)
        for (size_t c = 0; c < 3; ++c, ++n) {
            const double d = double(a.rgba[i + c]) - double(b.rgba[i + c]);
            sum += d * d;
        }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

class Metadata : public ::testing::Test {
protected:
    void SetUp() override { ravik_init(); }

    // Converts a fixture to PNG (optionally into a box) and decodes the result.
    Picture convert(const std::string& name, int box_w = 0, int box_h = 0) {
        ravik_set_resize(box_w, box_h);
        const std::string out = dir.file(name + ".png");
        EXPECT_EQ(ravik_process_file(meta_fixture(name).c_str(), out.c_str()), 1) << ravik_last_error();
        return testutil::load(out);
    }

    TempDir dir;
};

// Every file holds upright.png stored turned the other way and tagged with
// the turn that brings it back, so each must come out as upright.png.
struct OrientationCase {
    const char* ext;
    int max_diff;  // 0 for the lossless files; JPEG's own loss otherwise (measured: 3)
};

TEST_F(Metadata, EveryOrientationComesOutUpright) {
    const Picture upright = testutil::load(meta_fixture("upright.png"));
    ASSERT_EQ(upright.width, 32);
    ASSERT_EQ(upright.height, 16);
    const OrientationCase cases[] = {{"webp", 0}, {"png", 0}, {"jpg", 6}};
    for (const OrientationCase& c : cases) {
        for (int n = 1; n <= 8; ++n) {
            SCOPED_TRACE(std::string(c.ext) + " orientation " + std::to_string(n));
            const Picture out = convert("orient-" + std::to_string(n) + "." + c.ext);
            ASSERT_EQ(out.width, 32);
            ASSERT_EQ(out.height, 16);
            EXPECT_LE(testutil::max_abs_diff(out, upright), c.max_diff);
        }
    }
}

// An EXIF segment after the frame (here between the scans of a
// progressive file, found by fuzzing) is not the file's: its rows, read
// before it, and the whole picture alike are left as stored, with the same
// bytes.
TEST_F(Metadata, AnExifSegmentAfterTheFrameTurnsNothing) {
    const std::string in = testutil::fixture("crash/jpeg-exif-between-scans.jpg");
    ravik::Options o;
    o.format = ravik::kFormatBmp;
    std::vector<uint8_t> rows, whole;
    const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::buffer(&rows));
    ravik::ConvertControl control;
    control.route_override = ravik::RouteOverride::kWholePictures;
    const ravik::Result w = ravik::convert_with(control, o, ravik::Source::file(in), ravik::Destination::buffer(&whole));
    ASSERT_TRUE(r.ok && w.ok) << ravik::describe(r) << ravik::describe(w);
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(24, 16));
    EXPECT_TRUE(rows == whole);
}

TEST_F(Metadata, BoxAppliesToThePictureAsShown) {
    // orient-6 stores 16x32 and shows 32x16: into 16x24 that is 16x8 (the
    // stored layout would have given 12x24).
    const Picture out = convert("orient-6.webp", 16, 24);
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 8);
    const Picture upright = convert("upright.png", 16, 24);
    EXPECT_EQ(testutil::max_abs_diff(out, upright), 0);

    // A phone photo held upright: stored 800x600, tagged 6, shown 600x800;
    // fitted into 800x600 it becomes 450x600.
    const std::string phone = dir.file("phone.webp");
    testutil::save_webp(phone, testutil::gradient(800, 600, true), 80);
    testutil::add_webp_metadata(phone, "", std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26));
    ravik_set_resize(800, 600);
    ASSERT_EQ(ravik_process_file(phone.c_str(), dir.file("phone.png").c_str()), 1) << ravik_last_error();
    const Picture shown = testutil::load(dir.file("phone.png"));
    EXPECT_EQ(shown.width, 450);
    EXPECT_EQ(shown.height, 600);
}

// Pictures converted into another colour space with the profile embedded,
// against ImageMagick's conversion back to sRGB. Measured, PSNR and largest
// difference: Adobe RGB WebP and PNG 51.0 dB / 2, ProPhoto 50.9 / 2, Adobe
// RGB JPEG 51.3 / 1, grey PNG 49.9 / 1, CMYK JPEG through its profile
// 52.2 / 2, CMYK JPEG without one against the plain formula 56.0 / 1. The
// pictures made from colours.png come back to it at 47.4 and 45.9 dB; their
// stored pixels read as sRGB are 21 and 18 dB off. The bounds leave a
// margin for other Little CMS releases.
struct ProfileCase {
    const char* file;
    const char* reference;
    double min_psnr;
    int max_diff;
    bool from_colours;  // made from colours.png, which it must come back close to
};

TEST_F(Metadata, ProfilesConvertToSrgb) {
    const ProfileCase cases[] = {
        {"adobe.webp", "adobe-srgb.png", 45, 3, true},
        {"prophoto.webp", "prophoto-srgb.png", 45, 3, true},
        {"adobe.png", "adobe-srgb.png", 45, 3, true},
        {"adobe.jpg", "adobe-jpg-srgb.png", 45, 3, false},
        {"grey.png", "grey-srgb.png", 45, 3, false},
        {"cmyk.jpg", "cmyk-srgb.png", 45, 3, false},
        {"cmyk-plain.jpg", "cmyk-plain-srgb.png", 45, 3, false},
    };
    const Picture original = testutil::load(meta_fixture("colours.png"));
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const Picture ref = testutil::load(meta_fixture(c.reference));
        const Picture out = convert(c.file);
        ASSERT_EQ(out.width, ref.width);
        ASSERT_EQ(out.height, ref.height);
        EXPECT_GE(psnr(out, ref), c.min_psnr);
        EXPECT_LE(testutil::max_abs_diff(out, ref), c.max_diff);
        if (!c.from_colours) continue;
        EXPECT_GE(psnr(out, original), 38.0);
        // Without the profile the same file is visibly wrong.
        const Picture stored = testutil::load(meta_fixture(c.file));
        EXPECT_LT(psnr(stored, ref), 30.0);
    }
}

TEST_F(Metadata, SrgbBrokenAndMismatchedProfilesLeavePixelsAsStored) {
    const struct {
        const char* file;
        const char* plain;
    } cases[] = {{"srgb.webp", "colours.png"}, {"broken.webp", "colours.png"}, {"grey-rgb-profile.png", "grey-plain.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(testutil::max_abs_diff(convert(c.file), testutil::load(meta_fixture(c.plain))), 0);
    }
}

// The reader of the orientation tag, on blocks built here.
std::vector<uint8_t> exif_block(bool big_endian, uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
    auto u16 = [&](std::vector<uint8_t>& b, uint16_t v) {
        if (big_endian) {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        } else {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
    };
    auto u32 = [&](std::vector<uint8_t>& b, uint32_t v) {
        u16(b, uint16_t(big_endian ? v >> 16 : v));
        u16(b, uint16_t(big_endian ? v : v >> 16));
    };
    std::vector<uint8_t> b = big_endian ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
    u32(b, 8);
    u16(b, 2);  // two entries: another tag first, then the one asked for
    u16(b, 0x010f);
    u16(b, 2);
    u32(b, 4);
    u32(b, 0);
    u16(b, tag);
    u16(b, type);
    u32(b, count);
    u16(b, value);
    u16(b, 0);
    u32(b, 0);
    return b;
}

TEST(ExifOrientation, ReadsTheTagAndRefusesWhatIsNotOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        int expected;
    };
    std::vector<uint8_t> prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> be6 = exif_block(true, 0x0112, 3, 1, 6);
    prefixed.insert(prefixed.end(), be6.begin(), be6.end());
    std::vector<uint8_t> truncated = exif_block(false, 0x0112, 3, 1, 6);
    truncated.resize(8 + 2 + 12 + 9);
    std::vector<uint8_t> far_ifd = exif_block(false, 0x0112, 3, 1, 6);
    far_ifd[4] = 0xf0;
    far_ifd[7] = 0xff;
    std::vector<uint8_t> many_entries = exif_block(false, 0x0112, 3, 1, 6);
    many_entries[8] = 0xff;
    many_entries[9] = 0xff;
    many_entries[8 + 2 + 12] = 0x11;  // hides the tag: the walk must stop at the end
    std::vector<uint8_t> bad_magic = exif_block(false, 0x0112, 3, 1, 6);
    bad_magic[2] = 43;
    std::vector<uint8_t> oversize = exif_block(false, 0x0112, 3, 1, 6);
    oversize.resize(ravik::kMaxExifBytes + 1);

    const Case cases[] = {
        {"little-endian 6", exif_block(false, 0x0112, 3, 1, 6), 6},
        {"big-endian 8", exif_block(true, 0x0112, 3, 1, 8), 8},
        {"little-endian 2", exif_block(false, 0x0112, 3, 1, 2), 2},
        {"Exif prefix kept", prefixed, 6},
        {"no orientation tag", exif_block(false, 0x0110, 3, 1, 6), 1},
        {"value 0", exif_block(false, 0x0112, 3, 1, 0), 1},
        {"value 9", exif_block(true, 0x0112, 3, 1, 9), 1},
        {"not a SHORT", exif_block(false, 0x0112, 4, 1, 6), 1},
        {"two values", exif_block(false, 0x0112, 3, 2, 6), 1},
        {"entry cut short", truncated, 1},
        {"directory past the end", far_ifd, 1},
        {"entry count past the end", many_entries, 1},
        {"not a TIFF header", bad_magic, 1},
        {"larger than the cap", oversize, 1},
        {"empty", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ravik::exif_orientation(c.block.data(), c.block.size()), c.expected);
    }
}

ravik::RgbaImage labelled(int w, int h) {
    ravik::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(ravik::mem_alloc(img.byte_size())));
    for (int i = 0; i < w * h; ++i) {
        uint8_t* p = img.data() + size_t(i) * 4;
        p[0] = uint8_t(i);
        p[1] = uint8_t(i >> 8);
        p[2] = uint8_t(i * 7);
        p[3] = uint8_t(255 - i);
    }
    return img;
}

std::vector<int> labels(const ravik::RgbaImage& img) {
    std::vector<int> out;
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i)
        out.push_back(img.data()[i * 4] | img.data()[i * 4 + 1] << 8);
    return out;
}

TEST(ApplyOrientation, TheEightTurnsOfASmallPicture) {
    // Stored:  0 1 2
    //          3 4 5
    struct Case {
        int orientation;
        int width, height;
        std::vector<int> shown;
    };
    const Case cases[] = {
        {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
        {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
        {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {9, 3, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        ravik::RgbaImage img = labelled(3, 2);
        ASSERT_TRUE(ravik::apply_orientation(img, c.orientation));
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
        EXPECT_EQ(labels(img), c.shown);
        // Whole pixels move: alpha goes with its colour.
        for (size_t i = 0; i < c.shown.size(); ++i) EXPECT_EQ(img.data()[i * 4 + 3], uint8_t(255 - c.shown[i]));
    }
}

TEST(ApplyOrientation, TurnsUndoEachOtherAcrossManyTiles) {
    // 130 x 67 crosses the turn's tiles unevenly in both directions.
    const std::vector<int> original = labels(labelled(130, 67));
    const int pairs[][2] = {{6, 8}, {8, 6}, {5, 5}, {7, 7}, {3, 3}, {2, 2}, {4, 4}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::to_string(p[0]) + " then " + std::to_string(p[1]));
        ravik::RgbaImage img = labelled(130, 67);
        ASSERT_TRUE(ravik::apply_orientation(img, p[0]));
        ASSERT_TRUE(ravik::apply_orientation(img, p[1]));
        EXPECT_EQ(img.width, 130);
        EXPECT_EQ(img.height, 67);
        EXPECT_EQ(labels(img), original);
    }
}

// Profiles made here with Little CMS itself, saved as an embedded profile
// would be.
std::vector<uint8_t> saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    std::vector<uint8_t> bytes;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        cmsSaveProfileToMem(profile, bytes.data(), &size);
    }
    if (profile) cmsCloseProfile(profile);
    return bytes;
}

std::vector<uint8_t> linear_grey_profile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    std::vector<uint8_t> bytes = saved(cmsCreateGrayProfile(cmsD50_xyY(), linear));
    cmsFreeToneCurve(linear);
    return bytes;
}

std::vector<uint8_t> linear_srgb_primaries_profile() {
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    std::vector<uint8_t> bytes = saved(cmsCreateRGBProfile(&d65, &primaries, curves));
    cmsFreeToneCurve(linear);
    return bytes;
}

uint8_t srgb_encode(double linear) {
    const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return uint8_t(std::lround(v * 255));
}

ravik::RgbaImage grey_ramp() {
    ravik::RgbaImage img = labelled(256, 1);
    for (int i = 0; i < 256; ++i) {
        uint8_t* p = img.data() + i * 4;
        p[0] = p[1] = p[2] = uint8_t(i);
        p[3] = uint8_t(i * 3);
    }
    return img;
}

// A profile as a file would carry it, on a picture stored grey or in colour.
struct ProfileInput {
    const char* name;
    std::vector<uint8_t> icc;
    bool grey;
};

TEST(ConvertToSrgb, LinearCurvesGiveTheSrgbEncodingOfEachLevel) {
    // sRGB's own primaries with linear curves: the conversion is exactly
    // the sRGB tone curve, worked out here by its formula.
    const ProfileInput cases[] = {{"grey, linear", linear_grey_profile(), true},
                          {"RGB, sRGB primaries, linear", linear_srgb_primaries_profile(), false}};
    for (const ProfileInput& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.icc.empty());
        ravik::RgbaImage img = grey_ramp();
        ravik::PictureMetadata meta;
        meta.icc = c.icc;
        meta.grey = c.grey;
        EXPECT_TRUE(ravik::convert_to_srgb(img, meta));
        int worst = 0;
        for (int i = 0; i < 256; ++i) {
            const uint8_t* p = img.data() + i * 4;
            for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(p[ch] - srgb_encode(i / 255.0)));
            EXPECT_EQ(p[3], uint8_t(i * 3)) << "alpha changed at " << i;
        }
        EXPECT_LE(worst, 1);
        EXPECT_GT(img.data()[64 * 4], 64 + 60);  // and it did change
    }
}

TEST(ConvertToSrgb, ProfilesOutsideTheMatrixShortcutGoThroughLittleCms) {
    // A matrix profile whose black is not at zero needs black-point
    // compensation, so it takes Little CMS' own 8-bit transform; compared
    // with lcms' unoptimised 16-bit transform (measured: 2 levels at most),
    // and alpha stays.
    const double params[7] = {2.2, 0.95, 0.0, 0.0, 0.0, 0.04, 0.04};  // Y = (0.95 X)^2.2 + 0.04
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 5, params);
    ASSERT_NE(curve, nullptr);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM exact = cmsCreateTransform(profile, TYPE_RGB_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(exact, nullptr);
    ravik::RgbaImage img = labelled(64, 64);
    std::vector<uint16_t> in(64 * 64 * 3), out(64 * 64 * 3);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint16_t(img.data()[i / 3 * 4 + i % 3] * 257);
    cmsDoTransform(exact, in.data(), out.data(), 64 * 64);
    cmsDeleteTransform(exact);
    cmsCloseProfile(srgb);
    ravik::PictureMetadata meta;
    meta.icc = saved(profile);
    cmsFreeToneCurve(curve);
    EXPECT_TRUE(ravik::convert_to_srgb(img, meta));
    const ravik::RgbaImage before = labelled(64, 64);
    int worst = 0;
    for (size_t i = 0; i < size_t(64 * 64); ++i) {
        for (size_t c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(img.data()[i * 4 + c] - int(std::lround(out[i * 3 + c] / 257.0))));
        ASSERT_EQ(img.data()[i * 4 + 3], before.data()[i * 4 + 3]);
    }
    EXPECT_LE(worst, 3);
    EXPECT_NE(std::memcmp(img.data(), before.data(), img.byte_size()), 0);
}

// An RGB profile does not fit a CMYK picture: the file converts as it would
// without it, through the plain formula. The profile (Adobe RGB, made by
// Little CMS) goes into an APP2 marker right after the start of the file.
TEST_F(Metadata, RgbProfileOnCmykJpegIsIgnored) {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const std::vector<uint8_t> icc = saved(cmsCreateRGBProfile(&d65, &adobe, curves));
    cmsFreeToneCurve(gamma);
    ASSERT_FALSE(icc.empty());
    const std::string plain = testutil::read_file(meta_fixture("cmyk-plain.jpg"));
    const size_t length = 2 + 14 + icc.size();
    std::string app2 = {'\xFF', '\xE2', char(length >> 8), char(length)};
    app2 += std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(icc.begin(), icc.end());
    const std::string tagged = dir.file("cmyk-rgb-profile.jpg");
    testutil::write_file(tagged, plain.substr(0, 2) + app2 + plain.substr(2));

    const std::string out = dir.file("cmyk-rgb-profile.png");
    ASSERT_EQ(ravik_process_file(tagged.c_str(), out.c_str()), 1) << ravik_last_error();
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(out), convert("cmyk-plain.jpg")), 0);
}

// A matrix profile that also carries an A2B0 table, as some editors write
// them: the table is what Little CMS uses, so it decides the colours. The
// table here holds ProPhoto RGB (gamma 1.8), sampled from Little CMS' own
// ProPhoto-to-XYZ transform, so it is far from either matrix.
int sample_prophoto(const cmsUInt16Number in[], cmsUInt16Number out[], void* transform) {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), in, out, 1);
    return 1;
}

std::vector<uint8_t> matrix_and_prophoto_table_profile(const cmsCIExyYTRIPLE& matrix_primaries, double matrix_gamma) {
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, matrix_gamma);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &matrix_primaries, curves);
    cmsFreeToneCurve(gamma);

    cmsToneCurve* g18 = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* prophoto_curves[3] = {g18, g18, g18};
    const cmsCIExyYTRIPLE prophoto = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    cmsHPROFILE source = cmsCreateRGBProfile(cmsD50_xyY(), &prophoto, prophoto_curves);
    cmsFreeToneCurve(g18);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsHTRANSFORM to_xyz = cmsCreateTransform(source, TYPE_RGB_16, xyz, TYPE_XYZ_16, INTENT_RELATIVE_COLORIMETRIC,
                                              cmsFLAGS_NOOPTIMIZE);
    cmsToneCurve* identity[3] = {cmsBuildGamma(nullptr, 1.0), cmsBuildGamma(nullptr, 1.0), cmsBuildGamma(nullptr, 1.0)};
    cmsPipeline* table = cmsPipelineAlloc(nullptr, 3, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 3, 3, nullptr);
    cmsStageSampleCLut16bit(clut, sample_prophoto, to_xyz, 0);
    cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, identity));
    cmsPipelineInsertStage(table, cmsAT_END, clut);
    cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, identity));
    cmsWriteTag(profile, cmsSigAToB0Tag, table);
    cmsPipelineFree(table);
    for (cmsToneCurve* c : identity) cmsFreeToneCurve(c);
    cmsDeleteTransform(to_xyz);
    cmsCloseProfile(xyz);
    cmsCloseProfile(source);
    return saved(profile);
}

TEST(ConvertToSrgb, ATableBesidesTheMatrixDecidesTheColours) {
    const struct {
        const char* name;
        cmsCIExyYTRIPLE primaries;
        double gamma;
    } cases[] = {
        {"Adobe RGB matrix", {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, 2.2},
        {"sRGB matrix", {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}, 2.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> icc = matrix_and_prophoto_table_profile(c.primaries, c.gamma);
        ASSERT_FALSE(icc.empty());
        ravik::RgbaImage img = labelled(64, 64);
        uint8_t* first = img.data();
        first[0] = 100, first[1] = 150, first[2] = 60;
        std::vector<uint8_t> expected(img.data(), img.data() + img.byte_size());
        cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(profile, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_BLACKPOINTCOMPENSATION);
        ASSERT_NE(t, nullptr);
        cmsDoTransform(t, expected.data(), expected.data(), 64 * 64);
        cmsDeleteTransform(t);
        cmsCloseProfile(srgb);
        cmsCloseProfile(profile);
        // ProPhoto's wide green comes out more saturated than through the matrix.
        EXPECT_GT(expected[1], 165);
        EXPECT_LT(expected[2], 50);

        ravik::PictureMetadata meta;
        meta.icc = icc;
        EXPECT_TRUE(ravik::convert_to_srgb(img, meta));
        EXPECT_EQ(int(img.data()[0]), int(expected[0]));
        EXPECT_EQ(int(img.data()[1]), int(expected[1]));
        EXPECT_EQ(int(img.data()[2]), int(expected[2]));
        int worst = 0;
        for (size_t i = 0; i < img.byte_size(); ++i)
            if (i % 4 != 3) worst = std::max(worst, std::abs(img.data()[i] - int(expected[i])));
        EXPECT_LE(worst, 1);
        const ravik::RgbaImage before = labelled(64, 64);
        for (size_t i = 3; i < img.byte_size(); i += 4) ASSERT_EQ(img.data()[i], before.data()[i]);
    }
}

TEST(ConvertToSrgb, ProfilesThatDoNotApplyLeaveThePixelsAlone) {
    std::vector<uint8_t> damaged = linear_srgb_primaries_profile();
    for (size_t i = 128; i < damaged.size(); ++i) damaged[i] = uint8_t(i * 31);
    std::vector<uint8_t> huge = linear_srgb_primaries_profile();
    huge.resize(ravik::kMaxIccBytes + 1);
    std::vector<uint8_t> claims_gigabytes = saved(cmsCreate_sRGBProfile());
    claims_gigabytes[0] = 0xf0;
    const ProfileInput cases[] = {
        {"sRGB", saved(cmsCreate_sRGBProfile()), false},
        {"RGB profile on a grey picture", linear_srgb_primaries_profile(), true},
        {"grey profile on an RGB picture", linear_grey_profile(), false},
        {"Lab profile", saved(cmsCreateLab4Profile(nullptr)), false},
        {"damaged tags", damaged, false},
        {"larger than the cap", huge, false},
        {"sRGB whose header claims 4 GB", claims_gigabytes, false},
        {"not a profile", std::vector<uint8_t>(700, 0x5a), false},
        {"empty", {}, false},
    };
    for (const ProfileInput& c : cases) {
        SCOPED_TRACE(c.name);
        ravik::RgbaImage img = grey_ramp();
        ravik::PictureMetadata meta;
        meta.icc = c.icc;
        meta.grey = c.grey;
        EXPECT_TRUE(ravik::convert_to_srgb(img, meta));
        const ravik::RgbaImage ref = grey_ramp();
        EXPECT_EQ(std::memcmp(img.data(), ref.data(), img.byte_size()), 0);
        ravik::SrgbRows rows;
        EXPECT_TRUE(rows.prepare(meta));
        EXPECT_FALSE(rows.active());
    }
}

// The conversion a row at a time, as rows pass from a decoder, gives the
// bytes of the whole picture's, on each of its three ways: a grey table,
// the matrix-shaper tables, Little CMS' transform (a profile whose table
// decides). Rows of an odd width, with alpha that must stay.
TEST(ConvertToSrgb, RowByRowGivesTheWholePicturesBytes) {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    const std::vector<uint8_t> adobe_rgb = saved(cmsCreateRGBProfile(&d65, &adobe, curves));
    cmsFreeToneCurve(gamma);
    const ProfileInput cases[] = {
        {"grey table", linear_grey_profile(), true},
        {"matrix-shaper tables", adobe_rgb, false},
        {"Little CMS transform", matrix_and_prophoto_table_profile(adobe, 2.2), false},
    };
    const Picture photo = testutil::photo(61, 37, false);
    for (const ProfileInput& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.icc.empty());
        ravik::PictureMetadata meta;
        meta.icc = c.icc;
        meta.grey = c.grey;
        ravik::RgbaImage whole;
        whole.width = photo.width;
        whole.height = photo.height;
        whole.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(ravik::mem_alloc(whole.byte_size())));
        std::memcpy(whole.data(), photo.rgba.data(), whole.byte_size());
        ASSERT_TRUE(ravik::convert_to_srgb(whole, meta));

        ravik::SrgbRows rows;
        ASSERT_TRUE(rows.prepare(meta));
        ASSERT_TRUE(rows.active());
        std::vector<uint8_t> row(whole.stride());
        size_t changed = 0;
        for (int y = 0; y < photo.height; ++y) {
            const uint8_t* stored = photo.at(0, y);
            std::memcpy(row.data(), stored, row.size());
            rows.convert(row.data(), size_t(photo.width));
            ASSERT_EQ(std::memcmp(row.data(), whole.data() + whole.stride() * y, row.size()), 0) << "row " << y;
            for (size_t i = 0; i < row.size(); ++i) {
                if (i % 4 == 3)
                    ASSERT_EQ(row[i], stored[i]) << "alpha changed in row " << y;
                else
                    changed += row[i] != stored[i];
            }
        }
        EXPECT_GT(changed, row.size() * size_t(photo.height) / 4);
    }
}

}  // namespace

// ---- Metadata kept in outputs: what stays, and the place that goes.

namespace {

// A little-endian TIFF block of one directory, its entries as given (in
// tag order), each value in the entry or after the directory.
struct IfdEntry {
    uint16_t tag;
    uint16_t type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 7 UNDEFINED
    std::string value;
};

std::string tiff_block(const std::vector<IfdEntry>& entries) {
    std::string b("II*\0", 4), values;
    testutil::put_le32(b, 8);
    testutil::put_le16(b, uint32_t(entries.size()));
    const uint32_t values_at = uint32_t(8 + 2 + 12 * entries.size() + 4);
    for (const IfdEntry& e : entries) {
        const uint32_t unit = e.type == 3 ? 2 : e.type == 4 ? 4 : 1;
        testutil::put_le16(b, e.tag);
        testutil::put_le16(b, e.type);
        testutil::put_le32(b, uint32_t(e.value.size() / unit));
        if (e.value.size() <= 4) {
            b += e.value + std::string(4 - e.value.size(), '\0');
        } else {
            testutil::put_le32(b, values_at + uint32_t(values.size()));
            values += e.value;
            if (values.size() & 1) values += '\0';
        }
    }
    testutil::put_le32(b, 0);
    return b + values;
}

// The value of a tag in a block's first directory as tiff_block lays it
// out (little-endian); `found` false when the directory lacks it.
std::string first_directory_value(const std::vector<uint8_t>& b, uint16_t tag, bool& found, int* entries = nullptr) {
    auto u16 = [&](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    found = false;
    if (b.size() < 10) return "";
    const size_t dir = u32(4);
    const uint32_t count = u16(dir);
    if (entries) *entries = 0;
    std::string value;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = dir + 2 + 12 * i;
        if (u16(e) != tag) continue;
        const uint32_t type = u16(e + 2), unit = type == 3 ? 2 : type == 4 ? 4 : 1, n = u32(e + 4) * unit;
        const size_t at = n <= 4 ? e + 8 : u32(e + 8);
        if (!found) value.assign(reinterpret_cast<const char*>(b.data()) + at, n);
        found = true;
        if (entries) ++*entries;
    }
    return value;
}

// One IPTC-NAA dataset of the application record (2:N).
std::string iptc(uint8_t dataset, const std::string& text) {
    return std::string{'\x1c', '\x02', char(dataset), char(text.size() >> 8), char(text.size())} + text;
}

std::string xmp_packet(const std::string& namespaces, const std::string& attributes, const std::string& body) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "<rdf:Description rdf:about=\"\" " + namespaces + "\n " + attributes + ">\n" + body +
           "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

// As a drone writes it: the place as attributes of DJI's own namespace.
const std::string kDroneXmp = xmp_packet(
    "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"",
    "tiff:Make=\"DJI\" drone-dji:GpsLatitude=\"46.2\" drone-dji:GpsLongtitude=\"6.1\" "
    "drone-dji:AbsoluteAltitude=\"+415.43\" drone-dji:RelativeAltitude=\"+60.10\" drone-dji:LRFTargetLat=\"46.3\" "
    "drone-dji:FlightYawDegree=\"-84.10\"",
    "");
// The exif namespace under another prefix, the place as elements.
const std::string kPrefixedXmp = xmp_packet(
    "xmlns:e=\"http://ns.adobe.com/exif/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"", "",
    "<e:GPSLatitude>48,51.0N</e:GPSLatitude><e:GPSLongitude>2,21.0E</e:GPSLongitude>"
    "<e:ExposureTime>1/60</e:ExposureTime><dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>\n");
// A city as an attribute and a place in a nested structure.
const std::string kIptcXmp = xmp_packet(
    "xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"",
    "photoshop:City=\"Brest\" photoshop:Headline=\"Harbour\"",
    "<exif:GPSLatitude>48,23.0N</exif:GPSLatitude><dc:creator><rdf:Seq><rdf:li>Bea</rdf:li></rdf:Seq></dc:creator>"
    "<Iptc4xmpExt:LocationCreated><rdf:Bag><rdf:li rdf:parseType=\"Resource\"><Iptc4xmpExt:Sublocation>Quay"
    "</Iptc4xmpExt:Sublocation><Iptc4xmpExt:CountryName>France</Iptc4xmpExt:CountryName></rdf:li></rdf:Bag>"
    "</Iptc4xmpExt:LocationCreated>\n");

std::string utf16(const std::string& ascii, bool big, bool bom) {
    std::string out = bom ? (big ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
}

// A JPEG of a 64 x 48 photo with these APP1 segments (Exif or XMP) after
// its start.
std::string jpeg_with(const TempDir& dir, const std::string& exif, const std::string& xmp) {
    testutil::save_jpeg(dir.file("plain.jpg"), testutil::photo(64, 48, true));
    const std::string plain = testutil::read_file(dir.file("plain.jpg"));
    auto segment = [](const std::string& head, const std::string& body) {
        const size_t length = 2 + head.size() + body.size();
        return std::string{'\xFF', '\xE1', char(length >> 8), char(length)} + head + body;
    };
    std::string segments;
    if (!exif.empty()) segments += segment(std::string("Exif\0\0", 6), exif);
    if (!xmp.empty()) segments += segment(std::string("http://ns.adobe.com/xap/1.0/\0", 29), xmp);
    const std::string path = dir.file("in.jpg");
    testutil::write_file(path, plain.substr(0, 2) + segments + plain.substr(2));
    return path;
}

ravik::Result convert_kept(const std::string& in, const std::string& out, bool keep_metadata, bool keep_gps) {
    ravik::Options o;
    o.max_width = o.max_height = 32;
    o.keep_metadata = keep_metadata;
    o.keep_gps = keep_gps;
    return ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
}

// How many of the tags exiftool read are "Group:Name"; a group with a
// number after it counts too (IPTC2: IPTC records where a JPEG does not
// usually keep them).
size_t count_tag(const std::map<std::string, std::string>& tags, const std::string& tag) {
    const size_t colon = tag.find(':');
    const std::string group = tag.substr(0, colon);
    size_t n = 0;
    for (const auto& t : tags) {
        const size_t c = t.first.find(':');
        if (t.first.compare(c, std::string::npos, tag, colon, std::string::npos) != 0) continue;
        const std::string g = t.first.substr(0, c);
        n += g == group || (g.size() == group.size() + 1 && g.compare(0, group.size(), group) == 0 &&
                            std::isdigit(static_cast<unsigned char>(g.back())));
    }
    return n;
}

// The tags exiftool reads that name a place, in any group.
std::vector<std::string> place_tags(const std::map<std::string, std::string>& tags) {
    static const char* const kWords[] = {"gps", "latitude", "longitude", "longtitude", "altitude", "city",
                                         "country", "location", "province", "state", "targetlat"};
    std::vector<std::string> found;
    for (const auto& t : tags) {
        const std::string group = t.first.substr(0, t.first.find(':'));
        if (group == "ExifTool" || group == "System") continue;
        std::string name = t.first.substr(t.first.find(':') + 1);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const char* w : kWords) {
            if (name.find(w) == std::string::npos) continue;
            found.push_back(t.first);
            break;
        }
    }
    return found;
}

// The place in the five shapes real files hold it, into JPEG, PNG and
// WebP: without keep_gps no tag of exiftool's names a place, while the
// rest of the same blocks stays; with it the place is there.
struct PlaceCase {
    const char* name;
    std::string exif;  // the input's APP1 Exif block, empty: none
    std::string xmp;   // its APP1 XMP packet
    std::vector<std::string> kept;   // tags (group:name) in every output
    std::vector<std::string> place;  // tags only with keep_gps
};

TEST(KeptMetadataPlace, NoShapeOfTheLocationSurvivesWithoutKeepGps) {
    const std::string make = std::string("Cam") + '\0';
    const std::string iptc_records = iptc(25, "harbour") + iptc(80, "Ann Author") + iptc(90, "Brest") +
                                     iptc(92, "Quay") + iptc(95, "Finistere") + iptc(101, "France");
    // Photoshop writes these records as LONGs: padded to four bytes.
    const std::string iptc_long = iptc_records + std::string((4 - iptc_records.size() % 4) % 4, '\0');
    const PlaceCase cases[] = {
        {"drone XMP", "", kDroneXmp, {"XMP-drone-dji:FlightYawDegree", "XMP-tiff:Make"},
         {"XMP-drone-dji:GPSLatitude", "XMP-drone-dji:GPSLongtitude", "XMP-drone-dji:AbsoluteAltitude",
          "XMP-drone-dji:LRFTargetLat"}},
        {"exif namespace under another prefix", "", kPrefixedXmp, {"XMP-exif:ExposureTime", "XMP-dc:Creator"},
         {"XMP-exif:GPSLatitude", "XMP-exif:GPSLongitude"}},
        {"UTF-16 packet", "", utf16(kIptcXmp, false, true), {"XMP-dc:Creator", "XMP-photoshop:Headline"},
         {"XMP-exif:GPSLatitude", "XMP-photoshop:City", "XMP-iptcExt:LocationCreatedSublocation"}},
        {"XMP packet inside EXIF", tiff_block({{0x010F, 2, make}, {0x02BC, 1, kIptcXmp}}), "",
         {"IFD0:Make", "XMP-dc:Creator", "XMP-photoshop:Headline"},
         {"XMP-exif:GPSLatitude", "XMP-photoshop:City", "XMP-iptcExt:LocationCreatedCountryName"}},
        {"IPTC inside EXIF", tiff_block({{0x010F, 2, make}, {0x83BB, 4, iptc_long}}), "",
         {"IFD0:Make", "IPTC:Keywords", "IPTC:By-line"},
         {"IPTC:City", "IPTC:Sub-location", "IPTC:Province-State", "IPTC:Country-PrimaryLocationName"}},
    };
    for (const PlaceCase& c : cases) {
        TempDir dir;
        const std::string in = jpeg_with(dir, c.exif, c.xmp);
        // The input holds all of it, as exiftool reads it.
        const auto input = testutil::exiftool(in);
        for (const std::string& t : c.place) ASSERT_EQ(count_tag(input, t), 1u) << c.name << ": " << t;
        for (const char* ext : {"jpg", "png", "webp"}) {
            for (bool keep_gps : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " -> " + ext + (keep_gps ? ", keep_gps" : ""));
                const std::string out = dir.file(std::string("out.") + ext);
                const ravik::Result r = convert_kept(in, out, true, keep_gps);
                ASSERT_TRUE(r.ok) << r.message << ": " << r.reason;
                const auto tags = testutil::exiftool(out);
                for (const std::string& t : c.kept) EXPECT_EQ(count_tag(tags, t), 1u) << t;
                for (const std::string& t : c.place) EXPECT_EQ(count_tag(tags, t), keep_gps ? 1u : 0u) << t;
                if (!keep_gps) {
                    EXPECT_EQ(place_tags(tags), std::vector<std::string>());
                }
                const Picture p = testutil::load(out);
                EXPECT_EQ(p.width, 32);
                EXPECT_EQ(p.height, 24);
            }
        }
    }
}

}  // namespace

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string utf32(const std::string& ascii, bool big, bool bom) {
    std::string out = bom ? (big ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4)) : "";
    for (char c : ascii) out += big ? std::string{'\0', '\0', '\0', c} : std::string{c, '\0', '\0', '\0'};
    return out;
}

// The scrubber's packets: what must go, what must stay, and packets that
// are dropped whole. Every packet that comes out is UTF-8 and scrubs to
// itself again.
struct XmpCase {
    const char* name;
    std::string packet;
    bool keep_gps;
    std::vector<std::string> present;  // in the output; none: the packet is dropped
    std::vector<std::string> absent;
};

TEST(ScrubXmp, PlacesThumbnailsAndTurnsGoInEveryEncodingAndUnparsablePacketsGoWhole) {
    const std::string turned = xmp_packet(
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\" xmlns:p=\"urn:p\"",
        "tiff:Orientation=\"6\" p:note='say \"hi\"&#9;&amp; go' p:AltText=\"a view\" p:LRFTargetAlt=\"200\"",
        "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType=\"Resource\"><xmpGImg:image>/9j/4AAQSkZJRg</xmpGImg:image>"
        "</rdf:li></rdf:Alt></xmp:Thumbnails><tiff:Orientation>8</tiff:Orientation>"
        "<p:text><![CDATA[1 < 2 & 3]]>&#13;</p:text><p:empty></p:empty>\n");
    const std::string contact = xmp_packet(
        "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"",
        "photoshop:State=\"Bretagne\" photoshop:Credit=\"Ann\"",
        "<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrExtadr=\"1 Quay\" Iptc4xmpCore:CiAdrCtry=\"FR\" "
        "Iptc4xmpCore:CiEmailWork=\"ann@example.org\"/><Iptc4xmpCore:CountryCode>FR</Iptc4xmpCore:CountryCode>\n");
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 0; i < 9; ++i)
        laughs += "<!ENTITY " + std::string(1, char('b' + i)) + " \"" + std::string(10, '&') + "\">";
    laughs += "]><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&j;</x:xmpmeta>";
    const std::string creator = "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>";
    const XmpCase cases[] = {
        {"drone attributes", kDroneXmp, false, {"tiff:Make=\"DJI\"", "drone-dji:FlightYawDegree=\"-84.10\""},
         {"Gps", "Altitude", "LRFTarget", "46."}},
        {"prefixed elements", kPrefixedXmp, false, {"<e:ExposureTime>1/60</e:ExposureTime>", "Ann"},
         {"GPS", "48,51"}},
        {"attribute and nested structure", kIptcXmp, false, {"photoshop:Headline=\"Harbour\"", "Bea"},
         {"Brest", "Quay", "France", "LocationCreated", "48,23"}},
        {"kept place", kIptcXmp, true, {"photoshop:City=\"Brest\"", "<Iptc4xmpExt:Sublocation>Quay", "48,23.0N"}, {}},
        {"contact address and state", contact, false, {"photoshop:Credit", "ann@example.org"},
         {"Bretagne", "1 Quay", "CiAdrCtry", "CountryCode"}},
        {"turn, thumbnail, escapes", turned, true,
         {"tiff:Orientation=\"1\"", "<tiff:Orientation>1</tiff:Orientation>",
          "p:note=\"say &quot;hi&quot;&#x9;&amp; go\"", "<p:text>1 &lt; 2 &amp; 3&#xD;</p:text>", "<p:empty/>",
          "p:AltText=\"a view\"", "p:LRFTargetAlt"},
         {"Thumbnails", "4AAQ", "\"6\"", ">8<"}},
        {"drone abbreviations", turned, false, {"p:AltText"}, {"LRFTargetAlt"}},
        {"UTF-16BE with a mark", utf16(kPrefixedXmp, true, true), false, {"Ann", "<e:ExposureTime>"}, {"GPS"}},
        {"UTF-16LE without a mark, NUL-ended", utf16(kPrefixedXmp, false, false) + std::string(2, '\0'), false,
         {"Ann"}, {"GPS"}},
        {"UTF-32BE with a mark", utf32(kPrefixedXmp, true, true), false, {"Ann"}, {"GPS"}},
        {"UTF-32LE without a mark", utf32(kPrefixedXmp, false, false), false, {"Ann"}, {"GPS"}},
        {"UTF-8 ending in NULs", kPrefixedXmp + std::string(3, '\0'), false, {"Ann"}, {"GPS"}},
        {"entity expansion", laughs, true, {}, {}},
        {"a document type", "<!DOCTYPE x><x/>", true, {}, {}},
        {"an undefined entity", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&nbsp;</x:xmpmeta>", true, {}, {}},
        {"cut short", kPrefixedXmp.substr(0, kPrefixedXmp.size() / 2), true, {}, {}},
        {"UTF-16 of odd length", utf16(kPrefixedXmp, false, true) + "x", true, {}, {}},
        {"UTF-16 with a lone surrogate", utf16("<x>", false, true) + std::string("\x00\xD8", 2) + utf16("</x>", false, false),
         true, {}, {}},
        {"UTF-32 past the last character", utf32("<x>", true, true) + std::string("\0\x11\0\0", 4) +
                                               utf32("</x>", true, false), true, {}, {}},
        {"not XML", "GPSLatitude=48.85", true, {}, {}},
        {"its root a place", "<City xmlns=\"urn:x\">Brest</City>", false, {}, {}},
        {"over the cap", std::string(ravik::kMaxXmpBytes - 10, ' ') + kPrefixedXmp.substr(kPrefixedXmp.find("<x:")),
         true, {}, {}},
        {"empty", "", true, {}, {}},
    };
    for (const XmpCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out, again;
        ASSERT_TRUE(ravik::scrub_xmp(bytes(c.packet), c.keep_gps, out));
        if (c.present.empty()) {
            EXPECT_TRUE(out.empty()) << text(out);
            continue;
        }
        const std::string s = text(out);
        for (const std::string& p : c.present) EXPECT_NE(s.find(p), std::string::npos) << p << " in " << s;
        for (const std::string& a : c.absent) EXPECT_EQ(s.find(a), std::string::npos) << a << " in " << s;
        EXPECT_EQ(s.find('\0'), std::string::npos);
        ASSERT_TRUE(ravik::scrub_xmp(out, c.keep_gps, again));
        EXPECT_EQ(text(again), s);
    }
}

// IPTC records and an XMP packet in a block's first directory, the tags of
// a TIFF's pixel layout, and directories pointed to twice, through the
// rewrite: read back here entry by entry.
TEST(ExifRewrite, NestedBlocksLayoutTagsAndDirectoriesPointedToTwice) {
    const std::string make = std::string("Cam") + '\0';
    const std::string records = iptc(25, "harbour") + iptc(90, "Brest") + iptc(101, "France");
    // As LONGs: 23 bytes padded to 24, and what is kept (13) to 16.
    const std::string records_long = iptc(25, "harbours") + iptc(90, "Brest") + std::string(1, '\0');
    const std::string kept_long = iptc(25, "harbours") + std::string(3, '\0');
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::string extended =
        std::string("\x1c\x02\x78\x80\x02\x00\x05", 7) + "hello" + iptc(92, "Quay");  // a 2-byte length field
    struct Case {
        const char* name;
        std::vector<IfdEntry> entries;
        bool keep_gps;
        uint16_t tag;
        bool kept;
        std::string value;  // when kept
    };
    const Case cases[] = {
        {"IPTC without its place", {{0x010F, 2, make}, {0x83BB, 7, records}}, false, 0x83BB, true,
         iptc(25, "harbour")},
        {"IPTC as LONGs, padded", {{0x010F, 2, make}, {0x83BB, 4, records_long}}, false, 0x83BB, true, kept_long},
        {"IPTC with its place kept", {{0x010F, 2, make}, {0x83BB, 7, records}}, true, 0x83BB, true, records},
        {"IPTC with an extended length", {{0x83BB, 7, extended}}, false, 0x83BB, true, extended.substr(0, 12)},
        {"IPTC all place", {{0x010F, 2, make}, {0x83BB, 7, iptc(90, "Brest")}}, false, 0x83BB, false, ""},
        {"IPTC followed by junk", {{0x010F, 2, make}, {0x83BB, 7, records + "junk"}}, true, 0x83BB, false, ""},
        {"IPTC cut short", {{0x010F, 2, make}, {0x83BB, 7, records.substr(0, records.size() - 2)}}, true, 0x83BB,
         false, ""},
        {"XMP packet", {{0x010F, 2, make}, {0x02BC, 1, kPrefixedXmp}}, true, 0x02BC, false, ""},
        {"strip layout", {{0x0100, 3, u16(64)}, {0x0103, 3, u16(5)}, {0x010F, 2, make}, {0x0153, 3, u16(1)}}, true,
         0x0100, false, ""},
        {"Photoshop resources", {{0x010F, 2, make}, {0x8649, 7, "8BIM\x04\x04 iptc inside"}}, true, 0x8649, false, ""},
        {"GeoTIFF tie points", {{0x010F, 2, make}, {0x8482, 7, std::string(48, '\1')}}, true, 0x8482, false, ""},
        {"make", {{0x010F, 2, make}, {0x0153, 3, u16(1)}}, false, 0x010F, true, make},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string block = tiff_block(c.entries);
        ravik::ExifEdit edit;
        edit.keep_gps = c.keep_gps;
        std::vector<uint8_t> out;
        ASSERT_TRUE(ravik::rewrite_exif(reinterpret_cast<const uint8_t*>(block.data()), block.size(), edit, out));
        ASSERT_FALSE(out.empty());
        bool found = false;
        const std::string value = first_directory_value(out, c.tag, found);
        EXPECT_EQ(found, c.kept);
        if (c.kept) {
            EXPECT_EQ(value, c.value);
        }
        std::vector<uint8_t> again, nested;
        ASSERT_TRUE(ravik::rewrite_exif(out.data(), out.size(), edit, again));
        EXPECT_EQ(again, out);
        ASSERT_TRUE(ravik::exif_xmp(out.data(), out.size(), nested));
        EXPECT_TRUE(nested.empty());
    }
    // The nested packet is what the output's XMP is made from.
    const std::string with_xmp = tiff_block({{0x010F, 2, make}, {0x02BC, 1, kPrefixedXmp}});
    std::vector<uint8_t> nested;
    ASSERT_TRUE(ravik::exif_xmp(reinterpret_cast<const uint8_t*>(with_xmp.data()), with_xmp.size(), nested));
    EXPECT_EQ(text(nested), kPrefixedXmp);

    // Every entry pointing to the same Exif directory: it is written once.
    // (Pointed to 1780 times a level, a 64 KB block took the rewrite about
    // 10 s: each pointer walked the directories below it again.)
    std::string dup("II*\0\x08\0\0\0", 8);
    const uint32_t exif_at = 8 + 2 + 3 * 12 + 4;
    testutil::put_le16(dup, 3);
    for (int i = 0; i < 3; ++i) {
        testutil::put_le16(dup, 0x8769);
        testutil::put_le16(dup, 4);
        testutil::put_le32(dup, 1);
        testutil::put_le32(dup, exif_at);
    }
    testutil::put_le32(dup, 0);
    testutil::put_le16(dup, 1);
    dup += std::string("\x9a\x82\x05\0\1\0\0\0", 8);  // exposure time, a RATIONAL
    testutil::put_le32(dup, exif_at + 2 + 12 + 4);
    testutil::put_le32(dup, 0);
    testutil::put_le32(dup, 1);
    testutil::put_le32(dup, 60);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ravik::rewrite_exif(reinterpret_cast<const uint8_t*>(dup.data()), dup.size(), {}, out));
    bool found = false;
    int pointers = 0;
    first_directory_value(out, 0x8769, found, &pointers);
    EXPECT_EQ(pointers, 1);
    EXPECT_EQ(out.size(), 8 + 2 + 12 + 4 + 2 + 12 + 4 + 8u);
}

}  // namespace

namespace {

// Every container ravik reads metadata from, into every one it writes it
// to: a phone's or camera's tags as exiftool writes them into the input
// (date, camera, GPS in EXIF and XMP, an XMP creator, orientation 6) are
// kept with keep_metadata, without GPS unless keep_gps, with orientation 1;
// without keep_metadata none of it is written. HEIF's own transforms are
// what turn its pictures, so its EXIF orientation turns nothing, and so
// does JPEG XL's header; a TIFF's Orientation tag turns it, as EXIF turns
// the others.
struct ContainerCase {
    const char* name;
    const char* ext;
    bool turned;  // by orientation 6
};

class KeptMetadataContainers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(KeptMetadataContainers, TagsKeptGpsDroppedAndOrientationOneInEveryOutput) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.file(std::string("in.") + c.ext);
    const Picture photo = testutil::photo(48, 32, true);
    const std::string ext = c.ext;
    if (ext == "jpg") {
        testutil::save_jpeg(in, photo);
    } else if (ext == "png") {
        testutil::save_png(in, photo);
    } else if (ext == "webp") {
        testutil::save_webp(in, photo);
    } else if (ext == "avif") {
        testutil::save_png(dir.file("src.png"), photo);
        ASSERT_TRUE(convert_kept(dir.file("src.png"), in, false, false).ok);
    } else if (ext == "jxl") {
        // In the container, where exiftool puts its boxes after the codestream.
        testutil::save_png(dir.file("src.png"), photo);
        ASSERT_EQ(std::system(("cjxl --quiet --container=1 '" + dir.file("src.png") + "' '" + in + "'").c_str()), 0);
    } else {
        // 48 x 32 HEIC and TIFF from other encoders (heif-enc, ImageMagick).
        testutil::write_file(in, testutil::read_file(testutil::fixture(ext == "heic" ? "formats/plain.heic"
                                                                                     : "formats/lzw.tif")));
    }
    const std::string tag = "exiftool -q -overwrite_original -n -Orientation=6 -Make=Ravik '-Model=Test Cam' "
                            "'-DateTimeOriginal=2021:02:03 04:05:06' -GPSLatitude=48.85 -GPSLatitudeRef=N "
                            "-GPSLongitude=2.35 -GPSLongitudeRef=E -XMP-dc:Creator=Ann -XMP-exif:GPSLatitude=48.85 '" +
                            in + "'";
    ASSERT_EQ(std::system(tag.c_str()), 0) << tag;
    ASSERT_EQ(testutil::exiftool(in).count("GPS:GPSLatitude"), 1u);
    struct Run {
        const char* name;
        bool keep_metadata, keep_gps;
    };
    const Run runs[] = {{"dropped", false, false}, {"kept", true, false}, {"kept with GPS", true, true}};
    for (const char* out_ext : {"jpg", "png", "webp", "avif", "jxl"}) {
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string(c.name) + " -> " + out_ext + ", " + run.name);
            const std::string out = dir.file(std::string(run.name) + "." + out_ext);
            const ravik::Result r = convert_kept(in, out, run.keep_metadata, run.keep_gps);
            ASSERT_TRUE(r.ok) << r.message << ": " << r.reason;
            auto tags = testutil::exiftool(out);
            const size_t kept = run.keep_metadata ? 1u : 0u;
            EXPECT_EQ(tags.count("IFD0:Make"), kept);
            EXPECT_EQ(tags.count("XMP-dc:Creator"), kept);
            if (run.keep_metadata) {
                EXPECT_EQ(tags["IFD0:Make"], "Ravik");
                EXPECT_EQ(tags["IFD0:Model"], "Test Cam");
                EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"], "2021:02:03 04:05:06");
                EXPECT_EQ(tags["IFD0:Orientation"], "1");
                EXPECT_EQ(tags["XMP-dc:Creator"], "Ann");
            }
            EXPECT_EQ(tags.count("GPS:GPSLatitude"), run.keep_gps ? 1u : 0u);
            EXPECT_EQ(tags.count("XMP-exif:GPSLatitude"), run.keep_gps ? 1u : 0u);
            if (run.keep_gps) {
                EXPECT_EQ(tags["GPS:GPSLatitude"], "48.85");
            }
            EXPECT_EQ(tags["Composite:ImageSize"], c.turned ? "21 32" : "32 21");
        }
    }
    // Keeping the metadata changes no pixel.
    const Picture dropped = testutil::load(dir.file("dropped.png"));
    EXPECT_EQ(dropped.width, c.turned ? 21 : 32);
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(dir.file("kept with GPS.png")), dropped), 0);
}

// The credits asked for, in every output that carries metadata, as
// exiftool reads them: the only metadata when the input's is dropped (its
// own credits with it); in place of the input's own when it is kept, all
// else kept. XML's special characters are escaped in XMP.
TEST(Credits, WrittenIntoEveryOutputWithOrWithoutTheInputsMetadata) {
    TempDir dir;
    const std::string in = dir.file("in.jpg");
    testutil::save_jpeg(in, testutil::photo(48, 32, true));
    const std::string tag = "exiftool -q -overwrite_original -Make=Ravik -Copyright=Old -Artist=Old "
                            "-XMP-dc:Rights=Old -XMP-dc:Creator=Old -XMP-dc:Title=Kept '" + in + "'";
    ASSERT_EQ(std::system(tag.c_str()), 0) << tag;
    const std::string copyright = "\xC2\xA9 2026 \xC3\x89milie & <Dupr\xC3\xA9>";
    const std::string artist = "\xC3\x89milie Dupr\xC3\xA9";
    const struct {
        const char* name;
        bool keep;
        bool artist_only;
    } kRuns[] = {{"dropped", false, false}, {"kept", true, false}, {"kept, artist only", true, true}};
    for (const char* ext : {"jpg", "png", "webp", "avif", "jxl"}) {
        for (const auto& run : kRuns) {
            SCOPED_TRACE(std::string(ext) + ", " + run.name);
            const std::string out = dir.file(std::string(run.name) + "." + ext);
            ravik::Options o;
            o.keep_metadata = run.keep;
            o.artist = artist;
            if (!run.artist_only) o.copyright = copyright;
            const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
            ASSERT_TRUE(r.ok) << ravik::describe(r);
            auto tags = testutil::exiftool(out);
            EXPECT_EQ(tags["ExifTool:Validate"], "0 0 0");
            const std::string own = run.artist_only ? "Old" : copyright;
            EXPECT_EQ(tags["IFD0:Artist"], artist);
            EXPECT_EQ(tags["XMP-dc:Creator"], artist);
            EXPECT_EQ(tags["IFD0:Copyright"], own);
            EXPECT_EQ(tags["XMP-dc:Rights"], own);
            EXPECT_EQ(tags.count("IFD0:Make"), run.keep ? 1u : 0u);
            EXPECT_EQ(tags.count("XMP-dc:Title"), run.keep ? 1u : 0u);
        }
    }
    // A BMP carries no metadata: the same conversion, nothing more.
    ravik::Options o;
    o.copyright = copyright;
    EXPECT_TRUE(ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(dir.file("o.bmp"))).ok);
}

INSTANTIATE_TEST_SUITE_P(Inputs, KeptMetadataContainers, ::testing::Values(
    ContainerCase{"jpeg", "jpg", true}, ContainerCase{"png", "png", true}, ContainerCase{"webp", "webp", true},
    ContainerCase{"heic", "heic", false}, ContainerCase{"avif", "avif", false}, ContainerCase{"tiff", "tif", true},
    ContainerCase{"jxl", "jxl", false}),
    [](const ::testing::TestParamInfo<ContainerCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// cjxl keeps a transcoded JPEG's EXIF and XMP in Brotli-compressed boxes
// ("brob"), which exiftool does not read: decompressed, they are carried
// into the output, where exiftool reads them.
TEST(JxlMetadata, BrotliCompressedBoxesAreRead) {
    TempDir dir;
    const std::string in = testutil::fixture("formats/recon.jxl");
    ASSERT_EQ(testutil::exiftool(in).count("IFD0:Artist"), 0u);
    const std::string out = dir.file("out.png");
    const ravik::Result r = convert_kept(in, out, true, false);
    ASSERT_TRUE(r.ok) << r.message << ": " << r.reason;
    auto tags = testutil::exiftool(out);
    EXPECT_EQ(tags["IFD0:Artist"], "ravik");
    EXPECT_EQ(tags["XMP-dc:Title"], "A title");
}

}  // namespace
