// The encoder controls, each through the tool down to its encoder: what the
// written file's own headers say (JPEG's frame marker, sampling factors and
// Huffman tables, WebP's chunk, AV1's chroma sampling as heif-info reads
// it), the bytes libwebp writes itself with the same settings, the pixels
// an independent decoder reads back; and the values a format cannot take,
// refused with the option's words.
#include <gtest/gtest.h>

#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::CliResult;
using testutil::Picture;
using testutil::TempDir;

// What a JPEG file's headers say: the frame marker, the luma sampling
// factors, and the bytes of its Huffman table segments.
struct JpegHeaders {
    unsigned frame = 0;  // 0xC0 baseline, 0xC2 progressive
    unsigned luma_h = 0, luma_v = 0;
    size_t table_bytes = 0;
};

JpegHeaders jpeg_headers(const std::string& bytes) {
    JpegHeaders j;
    const auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    size_t pos = 2;
    while (pos + 4 <= bytes.size() && at(pos) == 0xFF) {
        const unsigned marker = at(pos + 1);
        const size_t length = at(pos + 2) << 8 | at(pos + 3);
        if (marker == 0xC4) j.table_bytes += length;
        if ((marker == 0xC0 || marker == 0xC2) && pos + 12 <= bytes.size()) {
            j.frame = marker;
            j.luma_h = at(pos + 11) >> 4;
            j.luma_v = at(pos + 11) & 15;
        }
        if (marker == 0xDA) break;
        pos += 2 + length;
    }
    return j;
}

// libjpeg's standard tables: a segment for each of the four, 2 + 1 + 16
// bytes and their 12 (DC) or 162 (AC) values.
constexpr size_t kStandardTableBytes = 2 * (19 + 12) + 2 * (19 + 162);

CliResult convert(const std::vector<std::string>& options, const std::string& in, const std::string& out) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {in, out});
    return testutil::run_cli(args);
}

// A picture with detail everywhere, so that every control shows in the
// bytes: ramps, grain and hard edges, with or without alpha.
Picture picture(bool opaque) { return testutil::photo(96, 64, opaque); }

// Progressive scans and fitted tables code the same coefficients as the
// standard baseline: the pixels decode the same. Chroma follows --chroma,
// or the quality (halved up to 90); the C interface writes the standard
// tables.
TEST(EncoderControls, JpegControlsReachTheEncoder) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, picture(true));
    struct Case {
        std::vector<std::string> options;
        unsigned frame, luma;
        bool fitted;
    } cases[] = {
        {{}, 0xC0, 2, true},
        {{"--huffman", "standard"}, 0xC0, 2, false},
        {{"--huffman", "OPTIMIZED"}, 0xC0, 2, true},
        {{"--progressive"}, 0xC2, 2, true},
        {{"--progressive", "--huffman", "standard"}, 0xC2, 2, true},
        {{"--chroma", "444"}, 0xC0, 1, true},
        {{"-q", "91"}, 0xC0, 1, true},
        {{"-q", "91", "--chroma", "auto"}, 0xC0, 1, true},
        {{"-q", "95", "--chroma", "420"}, 0xC0, 2, true},
        {{"-q", "60", "--chroma", "4:4:4", "--progressive"}, 0xC2, 1, true},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        const std::string out = dir.file("out.jpg");
        const CliResult r = convert(c.options, in, out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = testutil::read_file(out);
        const JpegHeaders j = jpeg_headers(bytes);
        EXPECT_EQ(j.frame, c.frame);
        EXPECT_EQ(j.luma_h, c.luma);
        EXPECT_EQ(j.luma_v, c.luma);
        if (c.fitted)
            EXPECT_LT(j.table_bytes, kStandardTableBytes);
        else
            EXPECT_EQ(j.table_bytes, kStandardTableBytes);

        // The same picture as the standard baseline of the same quality and chroma.
        std::vector<std::string> plain = {"--huffman", "standard"};
        for (size_t i = 0; i + 1 < c.options.size(); ++i)
            if (c.options[i] == "-q" || c.options[i] == "--chroma") plain.insert(plain.end(), {c.options[i], c.options[i + 1]});
        const std::string ref = dir.file("ref.jpg");
        ASSERT_EQ(convert(plain, in, ref).exit_code, 0);
        const Picture got = testutil::load(out), want = testutil::load(ref);
        ASSERT_EQ(got.width, 96);
        EXPECT_EQ(got.rgba, want.rgba);
    }

    ravik_init();
    ASSERT_EQ(ravik_process_file(in.c_str(), dir.file("c.jpg").c_str()), 1) << ravik_last_error();
    const JpegHeaders c = jpeg_headers(testutil::read_file(dir.file("c.jpg")));
    EXPECT_EQ(c.frame, 0xC0u);
    EXPECT_EQ(c.table_bytes, kStandardTableBytes);
    ravik_cleanup();
}

// The bytes libwebp writes from the same pixels with the settings each
// control stands for: the effort as its method, the sharp conversion, the
// lossless presets, near-lossless.
TEST(EncoderControls, WebpControlsAreLibwebpsOwnSettings) {
    TempDir dir;
    const Picture p = picture(false);
    const std::string in = dir.file("in.png");
    testutil::save_png(in, p);
    const auto libwebp = [&](const std::function<void(WebPConfig&)>& set) {
        WebPConfig config;
        WebPPicture pic;
        WebPMemoryWriter written;
        EXPECT_TRUE(WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 90) && WebPPictureInit(&pic));
        set(config);
        pic.width = p.width;
        pic.height = p.height;
        pic.use_argb = config.lossless || config.use_sharp_yuv;
        WebPMemoryWriterInit(&written);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &written;
        EXPECT_TRUE(WebPPictureImportRGBA(&pic, p.rgba.data(), p.width * 4) && WebPEncode(&config, &pic));
        const std::string bytes(reinterpret_cast<const char*>(written.mem), written.size);
        WebPPictureFree(&pic);
        WebPMemoryWriterClear(&written);
        return bytes;
    };
    const auto lossless = [](WebPConfig& c, int method, float search) {
        c.lossless = 1;
        c.method = method;
        c.quality = search;
        c.exact = 1;
    };
    struct Case {
        std::vector<std::string> options;
        std::function<void(WebPConfig&)> set;
        const char* chunk;
    } cases[] = {
        {{}, [](WebPConfig&) {}, "VP8X"},
        {{"--effort", "0"}, [](WebPConfig& c) { c.method = 0; }, "VP8X"},
        {{"--effort", "6"}, [](WebPConfig& c) { c.method = 6; }, "VP8X"},
        {{"--sharp-yuv"}, [](WebPConfig& c) { c.use_sharp_yuv = 1; }, "VP8X"},
        {{"--lossless"}, [&](WebPConfig& c) { lossless(c, 4, 75); }, "VP8L"},
        {{"--lossless", "--effort", "1"}, [&](WebPConfig& c) { lossless(c, 1, 20); }, "VP8L"},
        {{"--near-lossless", "60", "--effort", "6"},
         [&](WebPConfig& c) {
             lossless(c, 6, 100);
             c.near_lossless = 60;
             c.exact = 0;
         },
         "VP8L"},
    };
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& o : c.options) name += o + " ";
        SCOPED_TRACE(name);
        const std::string out = dir.file("out.webp");
        const CliResult r = convert(c.options, in, out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = testutil::read_file(out);
        EXPECT_EQ(bytes.substr(12, 4), c.chunk);
        EXPECT_TRUE(bytes == libwebp(c.set));
        for (const std::string& other : seen) EXPECT_NE(bytes, other);
        seen.push_back(bytes);
    }
    // Lossless keeps every pixel, the colour under transparency too.
    ASSERT_EQ(convert({"--lossless"}, in, dir.file("exact.webp")).exit_code, 0);
    EXPECT_EQ(testutil::load(dir.file("exact.webp")).rgba, p.rgba);
}

// Whether heif-info reads the AV1 configuration of an opaque picture (its
// only one) as chroma halved both ways.
bool halves_chroma(const std::string& avif) {
    const std::string report = testutil::command_output("heif-info -d '" + avif + "' 2>&1");
    EXPECT_NE(report.find("Box: av1C"), std::string::npos) << report;
    return report.find("chroma_subsampling_x: 1") != std::string::npos &&
           report.find("chroma_subsampling_y: 1") != std::string::npos;
}

// Chroma halved by default and whole on asking; lossless coding keeps it
// whole and decodes back exactly, alpha and odd sizes included; each
// effort writes bytes of its own.
TEST(EncoderControls, AvifControlsReachTheEncoder) {
    TempDir dir;
    const std::string in = dir.file("in.png"), with_alpha = dir.file("alpha.png");
    testutil::save_png(in, testutil::photo(61, 37, true));
    const Picture p = testutil::photo(61, 37, false);
    testutil::save_png(with_alpha, p);
    const std::string plain = dir.file("plain.avif"), whole = dir.file("whole.avif"), exact = dir.file("exact.avif");
    ASSERT_EQ(convert({}, in, plain).exit_code, 0);
    ASSERT_EQ(convert({"--chroma", "444"}, in, whole).exit_code, 0);
    ASSERT_EQ(convert({"--lossless"}, in, exact).exit_code, 0);
    EXPECT_TRUE(halves_chroma(plain));
    EXPECT_FALSE(halves_chroma(whole));
    EXPECT_FALSE(halves_chroma(exact));
    ASSERT_EQ(convert({"--lossless"}, with_alpha, exact).exit_code, 0);
    const Picture back = testutil::decode_with_heif_convert(exact, dir);
    ASSERT_EQ(back.width, 61);
    EXPECT_EQ(back.rgba, p.rgba);

    std::vector<std::string> seen = {testutil::read_file(plain)};
    for (const char* effort : {"0", "4"}) {
        const std::string out = dir.file(std::string("effort") + effort + ".avif");
        ASSERT_EQ(convert({"--effort", effort}, in, out).exit_code, 0);
        const std::string bytes = testutil::read_file(out);
        for (const std::string& other : seen) EXPECT_NE(bytes, other) << effort;
        seen.push_back(bytes);
        EXPECT_EQ(testutil::decode_with_heif_convert(out, dir).width, 61);
    }
    ASSERT_EQ(convert({"--effort", "3"}, in, dir.file("default.avif")).exit_code, 0);
    EXPECT_EQ(testutil::read_file(dir.file("default.avif")), seen[0]);
}

// A value the option does not take, or one the named format cannot take,
// is bad usage (status 2) in the option's words; a format known only from
// the output's name refuses it there, as a failed conversion (status 1).
// Nothing is written either way.
TEST(EncoderControls, ValuesAFormatCannotTakeAreRefused) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, picture(true));
    const std::string usage = "\nTry 'ravik --help' for more information.\n";
    struct Case {
        std::vector<std::string> options;
        const char* output;
        int status;
        std::string err;
    } cases[] = {
        {{"--effort", "10"}, "a.webp", 2, "ravik: invalid --effort '10' (expected an integer from 0 to 9)" + usage},
        {{"--near-lossless", "101"}, "a.webp", 2,
         "ravik: invalid --near-lossless '101' (expected an integer from 0 to 100)" + usage},
        {{"--chroma", "422"}, "a.jpg", 2, "ravik: invalid --chroma '422' (expected auto, 420 or 444)" + usage},
        {{"--huffman", "fast"}, "a.jpg", 2, "ravik: invalid --huffman 'fast' (expected optimised or standard)" + usage},
        {{"-f", "webp", "--effort", "7"}, "a.webp", 2,
         "ravik: invalid --effort '7' (WebP takes an effort of 0 to 6)" + usage},
        {{"-f", "webp", "--chroma", "444"}, "a.webp", 2,
         "ravik: invalid --chroma '444' (lossy WebP always halves chroma; lossless keeps it whole)" + usage},
        {{"-f", "jpeg", "--lossless"}, "a.jpg", 2, "ravik: invalid --lossless (JPEG has no lossless coding)" + usage},
        {{"--effort", "8"}, "b.webp", 1, "ravik: process_file: cannot write B: WebP takes an effort of 0 to 6\n"},
        {{"--lossless"}, "b.jpg", 1, "ravik: process_file: cannot write B: JPEG has no lossless coding\n"},
        {{"-f", "jxl", "--effort", "0"}, "a.jxl", 2,
         "ravik: invalid --effort '0' (JPEG XL takes an effort of 1 to 9)" + usage},
        {{"--effort", "0"}, "b.jxl", 1, "ravik: process_file: cannot write B: JPEG XL takes an effort of 1 to 9\n"},
        {{"--colours", "1"}, "a.png", 2, "ravik: invalid --colours '1' (expected an integer from 2 to 256)" + usage},
        {{"-f", "png", "--colours", "16", "--lossless"}, "a.png", 2,
         "ravik: invalid --colours '16' (a PNG of few colours is not lossless)" + usage},
        {{"--colours", "16", "--lossless"}, "b.png", 1,
         "ravik: process_file: cannot write B: a PNG of few colours is not lossless\n"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file(c.output);
        SCOPED_TRACE(c.err);
        const CliResult r = convert(c.options, in, out);
        EXPECT_EQ(r.exit_code, c.status);
        std::string err = c.err;
        const size_t b = err.find(" B:");
        if (b != std::string::npos) err.replace(b + 1, 1, out);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(testutil::exists(out));
    }
    // What the format can take goes through: 4:4:4 with lossless WebP, an
    // effort of 9 for AVIF, --lossless for PNG.
    EXPECT_EQ(convert({"-f", "webp", "--chroma", "444", "--lossless"}, in, dir.file("c.webp")).exit_code, 0);
    EXPECT_EQ(convert({"--effort", "9"}, in, dir.file("c.avif")).exit_code, 0);
    EXPECT_EQ(convert({"--lossless"}, in, dir.file("c.png")).exit_code, 0);
    // A format that does not use a control ignores it.
    ASSERT_EQ(convert({"--colours", "16"}, in, dir.file("colours.jpg")).exit_code, 0);
    ASSERT_EQ(convert({}, in, dir.file("plain.jpg")).exit_code, 0);
    EXPECT_EQ(testutil::read_file(dir.file("colours.jpg")), testutil::read_file(dir.file("plain.jpg")));
}

// The colours of a PNG's palette and of the pixels an independent decoder
// reads are at most --colours, whether the picture is resized or not, in
// the tool's own process or in its confined workers.
TEST(EncoderControls, PngColoursReachTheEncoder) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, picture(false));
    struct Case {
        std::vector<std::string> options;
        size_t colours;
        int width;
    } cases[] = {
        {{"--colours", "16", "--sandbox", "off"}, 16, 96},
        {{"--colours", "16"}, 16, 96},
        {{"--colours", "5", "-r", "48"}, 5, 48},
    };
    std::string unconfined;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1] + " " + std::to_string(c.width));
        const std::string out = dir.file("out.png");
        const CliResult r = convert(c.options, in, out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string bytes = testutil::read_file(out);
        const size_t plte = bytes.find("PLTE");
        ASSERT_EQ(bytes[25], 3);  // IHDR's colour type: a palette
        ASSERT_NE(plte, std::string::npos);
        const size_t entries = (static_cast<size_t>(static_cast<unsigned char>(bytes[plte - 2])) << 8 |
                                static_cast<unsigned char>(bytes[plte - 1])) / 3;
        EXPECT_LE(entries, c.colours);
        const Picture got = testutil::load(out);
        EXPECT_EQ(got.width, c.width);
        std::vector<uint32_t> seen(got.rgba.size() / 4);
        std::memcpy(seen.data(), got.rgba.data(), got.rgba.size());
        std::sort(seen.begin(), seen.end());
        EXPECT_LE(static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin()), c.colours);
        if (unconfined.empty()) {
            unconfined = bytes;
        } else if (c.width == 96) {
            EXPECT_EQ(bytes, unconfined);
        }
    }
}

}  // namespace
