// What a file says about showing its pixels: the EXIF orientation and the
// embedded colour profile are applied to the picture, since the outputs
// carry no metadata. End to end on fixtures made by ImageMagick, exiftool
// and cwebp (tests/fixtures/make_metadata.sh), and on pictures made here.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "io/io.h"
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
