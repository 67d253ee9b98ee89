// The single-file conversion: every format pair, the fit-in-box downscale,
// special inputs, failures and their messages, counters and encoder choice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "capi/context.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

using testutil::Picture;
using testutil::TempDir;

namespace {

const char* const kZeroStats = "{\"processed\":0,\"failed\":0,\"total_input_bytes\":0,\"total_output_bytes\":0}";

uint64_t size_of(const std::string& path) { return testutil::read_file(path).size(); }

ravik::FormatCode written_format(const std::string& path) {
    const std::string bytes = testutil::read_file(path);
    return ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string stats_text(int processed, uint64_t in_bytes, uint64_t out_bytes) {
    return "{\"processed\":" + std::to_string(processed) + ",\"failed\":0,\"total_input_bytes\":" +
           std::to_string(in_bytes) + ",\"total_output_bytes\":" + std::to_string(out_bytes) + "}";
}

// Largest difference of one channel (0..3) over all pixels.
// The picture as an output without alpha shows it: composited onto black
// in linear light.
Picture on_black(const Picture& p) {
    Picture out = p;
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
        const double a = out.rgba[i + 3] / 255.0;
        for (int c = 0; c < 3; ++c) {
            const double v = out.rgba[i + c] / 255.0;
            const double lin = (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)) * a;
            const double s = lin <= 0.0031308 ? lin * 12.92 : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
            out.rgba[i + c] = static_cast<uint8_t>(std::lround(s * 255));
        }
        out.rgba[i + 3] = 255;
    }
    return out;
}

int channel_max_diff(const Picture& a, const Picture& b, int channel) {
    int m = 0;
    for (size_t i = static_cast<size_t>(channel); i < a.rgba.size(); i += 4)
        m = std::max(m, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
    return m;
}

// Largest difference where it can be seen: alpha everywhere, colour only
// where the reference is not fully transparent.
int visible_max_diff(const Picture& a, const Picture& ref) {
    int m = channel_max_diff(a, ref, 3);
    for (size_t i = 0; i < ref.rgba.size(); i += 4) {
        if (ref.rgba[i + 3] == 0) continue;
        for (size_t c = 0; c < 3; ++c) m = std::max(m, std::abs(int(a.rgba[i + c]) - int(ref.rgba[i + c])));
    }
    return m;
}

class Convert : public ::testing::Test {
protected:
    void SetUp() override { ravik_init(); }
    void TearDown() override { ravik_cleanup(); }
    TempDir dir;
};

// Input formats, written by the independent encoders in testutil.
enum class In { Jpeg, Png, Bmp, Webp };
const char* in_name(In f) {
    switch (f) {
        case In::Jpeg: return "jpeg";
        case In::Png: return "png";
        case In::Bmp: return "bmp";
        default: return "webp";
    }
}

std::string write_input(const TempDir& dir, In f, const Picture& p) {
    switch (f) {
        case In::Jpeg: {
            const std::string path = dir.file("in.jpg");
            testutil::save_jpeg(path, p, 95);
            return path;
        }
        case In::Png: {
            const std::string path = dir.file("in.png");
            testutil::save_png(path, p);
            return path;
        }
        case In::Bmp: {
            const std::string path = dir.file("in.bmp");
            testutil::save_bmp(path, p);
            return path;
        }
        default: {
            const std::string path = dir.file("in.webp");
            testutil::save_webp(path, p, 95);
            return path;
        }
    }
}

struct OutFormat {
    const char* ext;
    ravik::FormatCode code;
    bool keeps_alpha;
    int tolerance;  // largest colour difference after decoding
};
// PNG and BMP are lossless. JPEG and WebP at the default quality 90 stay
// within these bounds on a smooth gradient (seen: at most 7 and 10).
const OutFormat kOutFormats[] = {
    {"png", ravik::kFormatPng, true, 0},
    {"jpg", ravik::kFormatJpeg, false, 10},
    {"bmp", ravik::kFormatBmp, true, 0},
    {"webp", ravik::kFormatWebp, true, 14},
};

using PairParam = std::tuple<In, int, bool>;  // input, index into kOutFormats, opaque

class FormatPair : public Convert, public ::testing::WithParamInterface<PairParam> {};

TEST_P(FormatPair, PixelsSurvive) {
    const auto [in_format, out_index, opaque] = GetParam();
    const OutFormat& out = kOutFormats[out_index];
    const Picture original = testutil::gradient(48, 32, opaque);
    const std::string in_path = write_input(dir, in_format, original);
    const Picture decoded_in = testutil::load(in_path);
    ASSERT_EQ(decoded_in.width, 48);
    if (in_format == In::Png || in_format == In::Bmp) {
        ASSERT_EQ(testutil::max_abs_diff(decoded_in, original), 0);
    }

    const std::string out_path = dir.file(std::string("out.") + out.ext);
    ASSERT_EQ(ravik_process_file(in_path.c_str(), out_path.c_str()), 1) << ravik_last_error();
    EXPECT_EQ(written_format(out_path), out.code);
    const Picture result = testutil::load(out_path);
    ASSERT_EQ(result.width, 48);
    ASSERT_EQ(result.height, 32);

    // The reference decoder of a JPEG input rounds differently from the
    // library's (seen: at most 2 apart).
    const int decoder_spread = in_format == In::Jpeg ? 3 : 0;
    const int colour_diff = testutil::max_abs_diff(result, out.keeps_alpha ? decoded_in : on_black(decoded_in), true);
    EXPECT_LE(colour_diff, out.tolerance + decoder_spread);
    if (out.keeps_alpha) {
        EXPECT_EQ(channel_max_diff(result, decoded_in, 3), 0);
    } else {
        EXPECT_EQ(channel_max_diff(result, testutil::solid(48, 32, 0, 0, 0, 255), 3), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatPair,
                         ::testing::Combine(::testing::Values(In::Jpeg, In::Png, In::Bmp, In::Webp),
                                            ::testing::Range(0, 4), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<PairParam>& info) {
                             return std::string(in_name(std::get<0>(info.param))) + "_to_" +
                                    kOutFormats[std::get<1>(info.param)].ext +
                                    (std::get<2>(info.param) ? "_opaque" : "_alpha");
                         });

TEST(FitInBox, Sizes) {
    const struct {
        int w, h, mw, mh;
        bool changes;
        int new_w, new_h;
    } cases[] = {
        {800, 600, 200, 200, true, 200, 150},
        {800, 600, 200, 0, true, 200, 150},
        {800, 600, 0, 100, true, 133, 100},   // 133.33 rounds down
        {7, 3, 0, 2, true, 5, 2},             // 4.67 rounds up
        {3, 7, 2, 0, true, 2, 5},             // the height rounds the same way
        {800, 600, 1000, 300, true, 400, 300},
        {300, 200, 400, 400, false, 0, 0},   // never enlarged
        {800, 600, 800, 600, false, 0, 0},   // already fits
        {800, 600, 0, 0, false, 0, 0},       // no bound
        {3, 500, 500, 10, true, 1, 10},      // 0.56 truncates to 0, raised to 1
        {10000, 1, 100, 100, true, 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + std::to_string(c.mw) + "x" +
                     std::to_string(c.mh));
        ravik::Size out{-1, -1};
        EXPECT_EQ(ravik::fit_in_box(c.w, c.h, c.mw, c.mh, out), c.changes);
        if (c.changes) {
            EXPECT_EQ(out.width, c.new_w);
            EXPECT_EQ(out.height, c.new_h);
        }
    }
}

TEST_F(Convert, DownscaleEndToEnd) {
    const struct {
        int w, h, mw, mh, new_w, new_h;
    } cases[] = {
        {800, 600, 200, 200, 200, 150},
        {800, 600, 0, 100, 133, 100},
        {3, 500, 500, 10, 1, 10},
        {300, 200, 400, 400, 300, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const Picture p = testutil::gradient(c.w, c.h, false);
        const std::string in = dir.file("big.png"), out = dir.file("small.png");
        testutil::save_png(in, p);
        ravik_set_resize(c.mw, c.mh);
        ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
        const Picture r = testutil::load(out);
        EXPECT_EQ(r.width, c.new_w);
        EXPECT_EQ(r.height, c.new_h);
        if (c.new_w == c.w) {
            EXPECT_EQ(testutil::max_abs_diff(r, p), 0);  // left untouched
        }
    }
}

// Black and white average in linear light: 50% light is sRGB 188, not 128.
TEST_F(Convert, DownscaleIsGammaCorrect) {
    Picture board = testutil::solid(16, 16, 0, 0, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if ((x + y) % 2) std::fill(board.at(x, y), board.at(x, y) + 3, 255);
    const std::string in = dir.file("board.png"), out = dir.file("half.png");
    testutil::save_png(in, board);
    ravik_set_resize(8, 8);
    ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
    const Picture r = testutil::load(out);
    ASSERT_EQ(r.width, 8);
    ASSERT_EQ(r.height, 8);
    for (int y = 1; y < 7; ++y) {
        for (int x = 1; x < 7; ++x) {
            const uint8_t* px = r.at(x, y);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], 188, 3) << x << "," << y;
            EXPECT_EQ(px[3], 255);
        }
    }
}

// An axis whose size stays the same is point-sampled: in a 2-pixel strip
// shrunk along its length, a white line beside a red ramp stays pure white
// and the ramp takes nothing from it.
TEST_F(Convert, DownscaleLeavesAnUnchangedAxisUnfiltered) {
    for (const bool vertical : {true, false}) {
        SCOPED_TRACE(vertical ? "2x100 into 0x80" : "100x2 into 80x0");
        const int w = vertical ? 2 : 100, h = vertical ? 100 : 2;
        Picture p = testutil::solid(w, h, 0, 0, 0);
        for (int i = 0; i < 100; ++i) {
            uint8_t* ramp = vertical ? p.at(0, i) : p.at(i, 0);
            uint8_t* line = vertical ? p.at(1, i) : p.at(i, 1);
            ramp[0] = static_cast<uint8_t>(i * 2);
            std::fill(line, line + 3, 255);
        }
        const std::string in = dir.file("strip.png"), out = dir.file("short.png");
        testutil::save_png(in, p);
        ravik_set_resize(vertical ? 0 : 80, vertical ? 80 : 0);
        ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
        const Picture r = testutil::load(out);
        ASSERT_EQ(r.width, vertical ? 2 : 80);
        ASSERT_EQ(r.height, vertical ? 80 : 2);
        for (int i = 0; i < 80; ++i) {
            const uint8_t* ramp = vertical ? r.at(0, i) : r.at(i, 0);
            const uint8_t* line = vertical ? r.at(1, i) : r.at(i, 1);
            EXPECT_EQ(ramp[1], 0) << i;
            EXPECT_EQ(ramp[2], 0) << i;
            EXPECT_EQ(line[0], 255) << i;
            EXPECT_EQ(line[1], 255) << i;
            EXPECT_EQ(line[2], 255) << i;
        }
    }
}

// Transparent pixels carry no weight: transparent black beside opaque white
// leaves white, never a grey fringe.
TEST_F(Convert, DownscaleIsAlphaWeighted) {
    Picture stripes = testutil::solid(16, 16, 0, 0, 0, 0);  // odd columns opaque white
    Picture halves = testutil::solid(16, 16, 0, 0, 0, 0);   // right half opaque white
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (x % 2) std::fill(stripes.at(x, y), stripes.at(x, y) + 4, 255);
            if (x >= 8) std::fill(halves.at(x, y), halves.at(x, y) + 4, 255);
        }
    }
    ravik_set_resize(8, 8);
    for (const Picture* p : {&stripes, &halves}) {
        SCOPED_TRACE(p == &stripes ? "stripes" : "halves");
        const std::string in = dir.file("a.png"), out = dir.file("b.png");
        testutil::save_png(in, *p);
        ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
        const Picture r = testutil::load(out);
        ASSERT_EQ(r.width, 8);
        int partial = 0;
        for (int y = 0; y < r.height; ++y) {
            for (int x = 0; x < r.width; ++x) {
                const uint8_t* px = r.at(x, y);
                if (px[3] == 0) continue;
                if (px[3] < 255) ++partial;
                for (int c = 0; c < 3; ++c) EXPECT_GE(px[c], 250) << x << "," << y << " alpha " << int(px[3]);
            }
        }
        EXPECT_GT(partial, 0);  // the case is really about blended pixels
        if (p == &stripes) {
            EXPECT_NEAR(r.at(4, 4)[3], 128, 3);
        }
    }
}

// Pictures only an independent encoder makes, each compared with a reference.
TEST_F(Convert, SpecialInputs) {
    const Picture src24 = testutil::load(testutil::fixture("src24.png"));
    const Picture srca = testutil::load(testutil::fixture("srca.png"));
    const Picture rgba16_8bit = testutil::load(testutil::fixture("rgba16_8bit.png"));
    ASSERT_EQ(src24.width, 24);
    ASSERT_EQ(srca.width, 24);
    ASSERT_EQ(rgba16_8bit.width, 24);
    // The 24x16 vertical ramps the 16-bit RGB and grayscale fixtures hold;
    // their rows step by 17 from 0 to 255.
    Picture red_to_blue = testutil::solid(24, 16, 0, 0, 0), black_to_white = red_to_blue;
    Picture blue_red = testutil::solid(24, 16, 0, 0, 255);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) {
            uint8_t* rb = red_to_blue.at(x, y);
            rb[0] = static_cast<uint8_t>(17 * (15 - y));
            rb[2] = static_cast<uint8_t>(17 * y);
            std::fill(black_to_white.at(x, y), black_to_white.at(x, y) + 3, static_cast<uint8_t>(17 * y));
            if (x >= 12) {
                blue_red.at(x, y)[0] = 255;
                blue_red.at(x, y)[2] = 0;
            }
        }
    }
    const struct {
        const char* fixture;
        const Picture& reference;
        int tolerance;
    } cases[] = {
        {"progressive.jpg", src24, 3},
        {"lossless.webp", src24, 0},
        {"alpha.webp", srca, 3},
        {"rgb16.png", red_to_blue, 1},       // 16-bit values reduced to 8 bits
        {"rgba16.png", rgba16_8bit, 1},
        {"gray8.png", black_to_white, 0},    // grey spread to R, G and B
        {"palette.png", blue_red, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string out = dir.file("out.png");
        ASSERT_EQ(ravik_process_file(testutil::fixture(c.fixture).c_str(), out.c_str()), 1) << ravik_last_error();
        const Picture r = testutil::load(out);
        ASSERT_EQ(r.width, 24);
        ASSERT_EQ(r.height, 16);
        EXPECT_LE(visible_max_diff(r, c.reference), c.tolerance);
    }
}

// Failing conversions: the message names the path, nothing is counted, and a
// file already at the output path stays as it was.
TEST_F(Convert, Failures) {
    const std::string png = dir.file("good.png");
    testutil::save_png(png, testutil::gradient(16, 16, true));
    const std::string png_bytes = testutil::read_file(png);
    const std::string webp = dir.file("good.webp");
    testutil::save_webp(webp, testutil::gradient(16, 16, true));
    const std::string jpeg = dir.file("good.jpg");
    testutil::save_jpeg(jpeg, testutil::gradient(16, 16, true));

    auto file_with = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        testutil::write_file(path, bytes);
        return path;
    };
    const std::string missing_dir = dir.file("no/such/dir");
    const std::string existing_out = dir.file("existing.png");
    const std::string out_dir = dir.file("folder.png");
    ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
    const struct {
        const char* name;
        std::string input, output;
        std::string message;
        bool output_is_file = true;  // a file there beforehand must stay as it was
    } cases[] = {
        {"missing input", dir.file("absent.png"), existing_out, "process_file: cannot read " + dir.file("absent.png")},
        {"empty file", file_with("empty.png", ""), existing_out, "process_file: cannot read " + dir.file("empty.png")},
        {"directory as input", dir.path(), existing_out, "process_file: cannot read " + dir.path()},
        {"PPM", testutil::fixture("unsupported.ppm"), existing_out,
         "process_file: unsupported image format: " + testutil::fixture("unsupported.ppm")},
        {"one byte", file_with("one.bmp", "B"), existing_out,
         "process_file: unsupported image format: " + dir.file("one.bmp")},
        {"FF D8 alone", file_with("ffd8.jpg", "\xFF\xD8"), existing_out,
         "process_file: cannot decode " + dir.file("ffd8.jpg")},
        {"garbage after the JPEG marker", file_with("junk.jpg", "\xFF\xD8" + std::string(200, '\x5A')), existing_out,
         "process_file: cannot decode " + dir.file("junk.jpg")},
        {"truncated JPEG", file_with("cut.jpg", testutil::read_file(jpeg).substr(0, 150)), existing_out,
         "process_file: cannot decode " + dir.file("cut.jpg")},
        {"truncated PNG", file_with("cut.png", png_bytes.substr(0, png_bytes.size() / 2)), existing_out,
         "process_file: cannot decode " + dir.file("cut.png")},
        {"truncated WebP", file_with("cut.webp", testutil::read_file(webp).substr(0, 40)), existing_out,
         "process_file: cannot decode " + dir.file("cut.webp")},
        {"BMP header only", file_with("hdr.bmp", "BM" + std::string(30, '\0')), existing_out,
         "process_file: cannot decode " + dir.file("hdr.bmp")},
        // Decoding comes before the choice of the output format.
        {"undecodable, no extensions", file_with("blob", "\xFF\xD8\xFF"), dir.file("result"),
         "process_file: cannot decode " + dir.file("blob")},
        {"no extensions", file_with("picture", png_bytes), dir.file("result"),
         "process_file: cannot determine output format from " + dir.file("result")},
        {"output directory missing", png, missing_dir + "/out.png",
         "process_file: cannot write " + missing_dir + "/out.png", false},
        {"output is a directory", png, out_dir, "process_file: cannot write " + out_dir, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.output_is_file) testutil::write_file(c.output, "previous");
        EXPECT_EQ(ravik_process_file(c.input.c_str(), c.output.c_str()), 0);
        EXPECT_EQ(ravik_last_error(), c.message);
        EXPECT_STREQ(ravik_stats(), kZeroStats);
        if (c.output_is_file) {
            EXPECT_EQ(testutil::read_file(c.output), "previous");
        }
    }
    EXPECT_FALSE(testutil::exists(dir.file("no")));  // no directory is created

    EXPECT_EQ(ravik_process_file(nullptr, existing_out.c_str()), 0);
    EXPECT_STREQ(ravik_last_error(), "process_file: NULL input/output");
    EXPECT_EQ(ravik_process_file(png.c_str(), nullptr), 0);
    EXPECT_STREQ(ravik_last_error(), "process_file: NULL input/output");
    EXPECT_STREQ(ravik_stats(), kZeroStats);
}

// A 2 GiB input is refused from its size alone, before anything is read or
// allocated (the file is sparse, so this costs nothing).
TEST_F(Convert, InputOf2GiBIsRefused) {
    const std::string path = dir.file("huge.png");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
    close(fd);
    EXPECT_EQ(ravik_process_file(path.c_str(), dir.file("out.png").c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "process_file: input too large (2 GiB or more) " + path);
    EXPECT_FALSE(testutil::exists(dir.file("out.png")));
    EXPECT_STREQ(ravik_stats(), kZeroStats);
}

// WebP holds at most 16383 pixels per side: such a picture fails as WebP
// without creating or touching the output file, while PNG takes it.
TEST_F(Convert, WebpTooWide) {
    const std::string in = dir.file("wide.png");
    testutil::save_png(in, testutil::solid(16384, 10, 10, 200, 30));
    const std::string fresh = dir.file("wide.webp"), existing = dir.file("existing.webp");
    testutil::write_file(existing, "previous");
    for (const std::string& out : {fresh, existing}) {
        EXPECT_EQ(ravik_process_file(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(ravik_last_error(), "process_file: cannot write " + out);
    }
    EXPECT_FALSE(testutil::exists(fresh));
    EXPECT_EQ(testutil::read_file(existing), "previous");
    EXPECT_STREQ(ravik_stats(), kZeroStats);

    const std::string png = dir.file("wide_out.png");
    ASSERT_EQ(ravik_process_file(in.c_str(), png.c_str()), 1) << ravik_last_error();
    const Picture r = testutil::load(png);
    EXPECT_EQ(r.width, 16384);
    EXPECT_EQ(r.height, 10);
}

// A full disk is a write failure for every encoder, whether it shows on a
// write or only when the file is closed. /dev/full has no extension, so the
// encoder comes from the input's extension or the selector. The device is
// shared with everything else on the machine: where it is missing or is not
// a device (a writer running as root that once renamed a file over it), the
// test cannot say anything and skips.
TEST_F(Convert, FullDiskFailsEveryEncoder) {
    struct stat st;
    if (lstat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "/dev/full is not a character device on this machine";
    const struct {
        const char* name;
        const char* input;
        int selector;
    } encoders[] = {
        {"PNG", "in.png", -1},
        {"BMP", "in.bmp", -1},
        {"JPEG", "in.png", 1},
        {"WebP", "in.png", 2},
    };
    for (const int side : {2, 256}) {  // small: buffered until close; large: fails on write
        const Picture p = testutil::gradient(side, side, false);
        testutil::save_png(dir.file("in.png"), p);
        testutil::save_bmp(dir.file("in.bmp"), p);
        for (const auto& e : encoders) {
            SCOPED_TRACE(std::string(e.name) + " " + std::to_string(side));
            ravik_set_format(e.selector);
            EXPECT_EQ(ravik_process_file(dir.file(e.input).c_str(), "/dev/full"), 0);
            EXPECT_STREQ(ravik_last_error(), "process_file: cannot write /dev/full");
            EXPECT_STREQ(ravik_stats(), kZeroStats);
        }
    }
}

// Sizes are measured after writing, so converting a file onto itself counts
// the new file on both sides.
TEST_F(Convert, OntoItself) {
    const std::string path = dir.file("self.png");
    testutil::save_png(path, testutil::gradient(48, 32, false));
    const uint64_t before = size_of(path);
    ravik_set_resize(24, 0);
    ASSERT_EQ(ravik_process_file(path.c_str(), path.c_str()), 1) << ravik_last_error();
    const uint64_t after = size_of(path);
    EXPECT_NE(after, before);
    EXPECT_EQ(ravik_stats(), stats_text(1, after, after));
    EXPECT_EQ(testutil::load(path).width, 24);
}

// Counters and byte totals move only on success; a failure sets the error
// text, a later success empties it; direct calls never count as failed.
TEST_F(Convert, CountersAndErrorText) {
    const std::string in1 = dir.file("a.png"), in2 = dir.file("b.bmp");
    testutil::save_png(in1, testutil::gradient(20, 10, true));
    testutil::save_bmp(in2, testutil::gradient(30, 12, false));
    const std::string out1 = dir.file("a.webp"), out2 = dir.file("b.jpg");
    const std::string missing = dir.file("missing.png");

    EXPECT_EQ(ravik_process_file(missing.c_str(), out1.c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "process_file: cannot read " + missing);
    ASSERT_EQ(ravik_process_file(in1.c_str(), out1.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "");
    const uint64_t in_total = size_of(in1), out_total = size_of(out1);
    EXPECT_EQ(ravik_stats(), stats_text(1, in_total, out_total));

    EXPECT_EQ(ravik_process_file(testutil::fixture("unsupported.ppm").c_str(), out2.c_str()), 0);
    EXPECT_EQ(ravik_stats(), stats_text(1, in_total, out_total));
    EXPECT_EQ(ravik::s_ctx.failed, 0);
    ASSERT_EQ(ravik_process_file(in2.c_str(), out2.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "");
    EXPECT_EQ(ravik_stats(), stats_text(2, in_total + size_of(in2), out_total + size_of(out2)));
}

// The encoder follows the selector, else the output name, else the input
// name; never the content.
TEST_F(Convert, OutputFormatChoice) {
    const std::string png_bytes = [&] {
        testutil::save_png(dir.file("src.png"), testutil::gradient(20, 10, true));
        return testutil::read_file(dir.file("src.png"));
    }();
    const struct {
        const char* name;
        const char* input;
        const char* output;
        int selector;
        ravik::FormatCode written;
    } cases[] = {
        {"output extension", "in.png", "out.jpg", -1, ravik::kFormatJpeg},
        {"output extension, capitals", "in.png", "OUT.WEBP", -1, ravik::kFormatWebp},
        {"output extension bmp", "in.png", "out.bmp", -1, ravik::kFormatBmp},
        {"input extension as fallback", "in.png", "out", -1, ravik::kFormatPng},
        {"input extension, not content", "photo.jpg", "out", -1, ravik::kFormatJpeg},
        {"unknown output extension", "in.bmp", "out.tiff", -1, ravik::kFormatBmp},
        {"selector PNG over .jpg", "in.png", "x.jpg", 0, ravik::kFormatPng},
        {"selector JPEG over .bmp", "in.png", "x.bmp", 1, ravik::kFormatJpeg},
        {"selector WebP without extensions", "in", "x", 2, ravik::kFormatWebp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.input), out = dir.file(c.output);
        testutil::write_file(in, png_bytes);  // PNG content whatever the name says
        ravik_set_format(c.selector);
        ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
        EXPECT_EQ(written_format(out), c.written);
        EXPECT_EQ(testutil::load(out).width, 20);
    }
}

// A 32-bit BMP is stb_image_write's and WebP is libwebp's, with their own
// settings: the bytes equal what those libraries write for the same
// pixels, with quality 0 given to WebP as 0. (The JPEG writer's settings
// are checked in the written files by codecs_test, the PNG writer's by
// writers_test.)
TEST_F(Convert, SameBytesAsTheLibraries) {
    const std::string in = dir.file("in.png");
    testutil::save_png(in, testutil::gradient(40, 24, false));
    const Picture pixels = testutil::load(in);
    using Writer = std::function<void(const std::string&)>;
    const struct {
        const char* name;
        const char* output;
        int selector;
        int quality;
        Writer reference;
    } cases[] = {
        {"BMP", "o.bmp", -1, 90, [&](const std::string& p) { testutil::save_bmp(p, pixels); }},
        {"WebP default", "o.webp", -1, 90, [&](const std::string& p) { testutil::save_webp(p, pixels, 90); }},
        {"WebP quality 0", "o.webp", -1, 0, [&](const std::string& p) { testutil::save_webp(p, pixels, 0); }},
        {"WebP by selector", "o.png", 2, 55, [&](const std::string& p) { testutil::save_webp(p, pixels, 55); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravik_init();
        ravik_set_format(c.selector);
        if (c.quality != 90) ravik_set_quality(c.quality);
        const std::string out = dir.file(c.output), ref = dir.file("reference");
        ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
        c.reference(ref);
        const std::string got = testutil::read_file(out), want = testutil::read_file(ref);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

}  // namespace
