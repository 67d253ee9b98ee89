// Hostile inputs: small files whose headers ask for far more memory or time
// than a conversion may spend, and kinds the decoders do not read. Each is
// refused with its reason before anything large is allocated, or converted
// as if its hostile part were not there. (How much memory and time each
// costs is measured by bench/hostile_bench.sh, not here.) Also the budget's
// arithmetic for real photos and the CLI's limit options.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "fixture_writers.h"
#include "formats/formats.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "text.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

// The generator's files in dir, by name.
std::vector<std::string> make_hostile_files(const std::string& dir) {
    const std::string command = "python3 " + testutil::fixture("hostile_files.py") + " " + dir;
    std::vector<std::string> names;
    FILE* list = popen(command.c_str(), "r");
    if (!list) return names;
    char line[512];
    while (std::fgets(line, sizeof line, list)) names.push_back(std::string(line).substr(0, std::string(line).find('\t')));
    EXPECT_EQ(pclose(list), 0);
    return names;
}

ravik::Result convert(const std::string& in, const std::string& out, int max_width = 0, int max_height = 0,
                      const ravik::Limits& limits = ravik::Limits(), ravik::Frames frames = ravik::Frames::kFirst) {
    ravik::Options o;
    o.max_width = max_width;
    o.max_height = max_height;
    o.limits = limits;
    o.frames = frames;
    return ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
}

const std::string kOverMemory = ", over the 2 GiB memory limit";
const std::string kArithmetic = "arithmetic-coded JPEG is not read";
const std::string kBmpDepth33 = "BMP of bit depth 33 and compression 4294967295 is not read";

struct Refusal {
    const char* file;
    const char* output;
    int max_width, max_height;
    std::string reason;  // "needs ..." is checked by its end
    uint64_t max_memory = 0;  // 0: the default
    const char* stage = "cannot decode";
    ravik::Frames frames = ravik::Frames::kFirst;
};

// Refused with the reason, and before anything large is allocated (the
// picture, or a decoder's buffers for it).
TEST(HostileFiles, RefusedWithTheirReasonAndNothingWritten) {
    TempDir dir;
    const std::vector<std::string> names = make_hostile_files(dir.path());
    ASSERT_GE(names.size(), 10u);
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const Refusal kRefusals[] = {
        // 8 bytes a pixel to decode (libwebp's own copy), 26 more to encode.
        {"webp-lossless-16383.webp", "out.webp", 0, 0, kOverMemory},
        {"webp-lossless-16383-fit.webp", "out.jpg", 1000, 1000, kOverMemory},
        {"jpeg-arith-16384.jpg", "out.jpg", 0, 0, kArithmetic},
        {"jpeg-arith-truncated.jpg", "out.png", 0, 0, kArithmetic},
        {"jpeg-arith-progressive-cmyk.jpg", "out.jpg", 0, 0, kArithmetic},
        // 8 bytes a pixel of coefficients besides the picture.
        {"jpeg-progressive-cmyk-16384.jpg", "out.jpg", 0, 0, kOverMemory},
        // Refused by the scan guard while reading, with no reason of its own.
        {"jpeg-500-scans.jpg", "out.jpg", 0, 0, ""},
        {"bmp-depth-33.bmp", "out.png", 0, 0, kBmpDepth33},
        {"bmp-depth-33-8x8.bmp", "out.png", 0, 0, kBmpDepth33},
        // The picture, its strip as stored and the turned copy.
        {"tiff-deflate-12000-turned.tif", "out.png", 0, 0, "needs 1.2 GB, over the 700 MiB memory limit", 700 * kMiB},
        // 1 GiB of picture and the PNG writer's sample strips.
        {"tiff-fax-blank-16384.tif", "out.png", 0, 0, "needs 1.4 GB, over the 1100 MiB memory limit", 1100 * kMiB},
        // The grid's canvas, not its one small tile.
        {"heif-grid-16000.heic", "out.jpg", 0, 0, "needs 2.1 GB, over the 256 MiB memory limit", 256 * kMiB},
        {"gif-screen-12000.gif", "out.png", 0, 0, "needs 794.5 MB, over the 700 MiB memory limit", 700 * kMiB},
        // The canvas, and the demuxing decoder's two.
        {"webp-animation-canvas-12000.webp", "out.jpg", 0, 0, "needs 1.7 GB, over the 1 GiB memory limit",
         1024 * kMiB},
        // An animation's screen no more than its bytes can draw; its frames
        // counted (in the head read) and their canvases together.
        {"gif-animation-screen-12000.gif", "out.webp", 0, 0, "GIF screen of 12000x12000 is more than its 85 bytes can draw"},
        {"gif-animation-screen-12000.gif", "out.webp", 0, 0, "GIF screen of 12000x12000 is more than its 85 bytes can draw",
         0, "cannot decode", ravik::Frames::kAll},
        {"gif-100000-frames.gif", "out.webp", 0, 0, "at least 2847 frames, over the 1000-frame limit", 0,
         "cannot decode", ravik::Frames::kAll},
        {"gif-300-frames-1000.gif", "out.gif", 0, 0, "300 frames of 1000x1000 are over the 16384x16384-pixel limit", 0,
         "cannot decode", ravik::Frames::kAll},
        // What the encoder cannot write is known from the header.
        {"png-16384-into-webp.png", "out.webp", 0, 0, "WebP pictures are at most 16383 pixels wide", 0,
         "cannot write"},
        // Twenty bytes of JPEG XL header, sides of 64 K: over the pixel
        // limit, or at it and over the memory.
        {"jxl-65536x65536.jxl", "out.png", 0, 0, "65536x65536 is over the 16384x16384-pixel limit"},
        {"jxl-65536x4096.jxl", "out.png", 0, 0, kOverMemory},
    };
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.file);
        const std::string in = dir.file(c.file), out = dir.file(c.output);
        ravik::Limits limits;
        if (c.max_memory) limits.max_memory = c.max_memory;
        alloc_shim_arm(0);
        const ravik::Result r = convert(in, out, c.max_width, c.max_height, limits, c.frames);
        const alloc_shim_stats st = alloc_shim_disarm();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "process_file: " + std::string(c.stage) + " " + (c.stage[7] == 'w' ? out : in));
        if (c.reason == kOverMemory) {
            EXPECT_EQ(r.reason.rfind("needs ", 0), 0u) << r.reason;
            ASSERT_GE(r.reason.size(), kOverMemory.size());
            EXPECT_EQ(r.reason.substr(r.reason.size() - kOverMemory.size()), kOverMemory);
        } else {
            EXPECT_EQ(r.reason, c.reason);
        }
        EXPECT_FALSE(testutil::exists(out));
        if (c.reason != "") {
            EXPECT_LT(st.largest, size_t{16} << 20) << "largest allocation";
        }
    }
}

// 100,000 frames within a limit that takes them are converted one by one:
// the peak holds the input and a frame or two, however many frames.
TEST(HostileFiles, AHundredThousandFramesAreConvertedInBoundedMemory) {
    TempDir dir;
    make_hostile_files(dir.path());
    const std::string in = dir.file("gif-100000-frames.gif");
    ravik::Limits limits;
    limits.max_frames = 100000;
    alloc_shim_arm(0);
    const ravik::Result r = convert(in, dir.file("out.gif"), 0, 0, limits, ravik::Frames::kAll);
    const alloc_shim_stats st = alloc_shim_disarm();
    ASSERT_TRUE(r.ok) << ravik::describe(r);
    EXPECT_LT(st.peak_bytes, testutil::read_file(in).size() + (size_t{8} << 20));
    limits.max_frames = 99999;
    EXPECT_EQ(convert(in, dir.file("out.gif"), 0, 0, limits, ravik::Frames::kAll).reason,
              "100000 frames, over the 99999-frame limit");
}

// The animated WebP frame decoder costs the canvas (983041 x 1044 here)
// from the demuxed header before libwebp's decoder allocates two of it,
// as a conversion's route does from the header.
TEST(HostileFiles, AnAnimationsCanvasIsCostedBeforeItIsAllocated) {
    TempDir dir;
    const std::string in = testutil::fixture("crash/webp-animation-canvas-before-its-cost.webp");
    const std::string bytes = testutil::read_file(in);
    ravik::Status status;
    alloc_shim_arm(0);
    EXPECT_FALSE(ravik::open_webp_frames(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         ravik::Limits(), nullptr, status));
    const alloc_shim_stats st = alloc_shim_disarm();
    EXPECT_EQ(status.reason, "983041x1044 is over the 16384x16384-pixel limit");
    EXPECT_LT(st.largest, size_t{16} << 20);
    const ravik::Result r = convert(in, dir.file("out.webp"), 0, 0, ravik::Limits(), ravik::Frames::kAll);
    EXPECT_EQ(r.reason, status.reason);
}

// The profile's pipeline of 10,000 stages is not used: the picture comes
// out as its stored pixels.
TEST(HostileFiles, ProfileOfTenThousandStagesIsIgnored) {
    TempDir dir;
    make_hostile_files(dir.path());
    const ravik::Result r = convert(dir.file("png-icc-10000-stages.png"), dir.file("out.png"));
    ASSERT_TRUE(r.ok) << r.message;
    const testutil::Picture got = testutil::load(dir.file("out.png"));
    ASSERT_EQ(got.width, 8);
    EXPECT_EQ(testutil::max_abs_diff(got, testutil::solid(8, 8, 0x80, 0x40, 0x20)), 0);
}

// A 16 x 16 JPEG XL picture whose one layer is 2048 x 2048, placed mostly
// outside it: libjxl decodes the whole layer (16 MB and more for 256
// pixels shown), so the decoder counts it from the layer's header and
// refuses it under a limit, before decoding it.
TEST(HostileFiles, JxlLayerFarOutsideItsCanvasIsCounted) {
    TempDir dir;
    testutil::JxlKind layer;
    layer.canvas_width = layer.canvas_height = 16;
    layer.x = layer.y = -1000;
    layer.effort = 1;
    const std::string in = dir.file("layer.jxl"), out = dir.file("out.png");
    testutil::save_jxl(in, testutil::solid(2048, 2048, 200, 100, 50), layer);
    ASSERT_LT(testutil::read_file(in).size(), 4096u);
    ravik::Limits limits;
    limits.max_memory = uint64_t{16} << 20;
    alloc_shim_arm(0);
    ravik::Result r = convert(in, out, 0, 0, limits);
    const alloc_shim_stats st = alloc_shim_disarm();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "process_file: cannot decode " + in);
    EXPECT_EQ(r.reason, "needs 24.1 MB, over the 16 MiB memory limit");
    EXPECT_LT(st.peak_bytes, size_t{4} << 20);
    limits = ravik::Limits();
    limits.max_pixels = 1000 * 1000;
    r = convert(in, out, 0, 0, limits);
    EXPECT_EQ(r.reason, "a layer of 2048x2048 is over the 1000x1000-pixel limit");
    EXPECT_FALSE(testutil::exists(out));
    // Within the limits it is decoded: the 256 pixels of the layer shown.
    r = convert(in, out);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_LE(testutil::max_abs_diff(testutil::load(out), testutil::solid(16, 16, 200, 100, 50)), 3);
}

// 16777216 x 2 pixels fitted into a height of 1: the resampler works in
// strips, so the conversion needs a few hundred MB; under a smaller limit
// it is refused with what it would need.
TEST(HostileFiles, VeryWidePictureIsJudgedWithTheResamplersRows) {
    TempDir dir;
    make_hostile_files(dir.path());
    const std::string in = dir.file("png-16777216x2.png");
    ravik::Limits small;
    small.max_memory = uint64_t{100} << 20;
    const ravik::Result r = convert(in, dir.file("out.png"), 0, 1, small);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason.rfind("needs ", 0), 0u) << r.reason;
    EXPECT_NE(r.reason.find(" MB, over the 100 MiB memory limit"), std::string::npos) << r.reason;
    ravik::HeaderFacts facts;
    const std::string bytes = testutil::read_file(in);
    ASSERT_TRUE(ravik::read_header_facts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), facts));
    ravik::Options fitted;
    fitted.max_height = 1;
    const ravik::Route route =
        ravik::plan_route(*ravik::format_record(ravik::kFormatPng), facts, bytes.size(), ravik::kFormatPng, fitted);
    EXPECT_EQ(route.width, int64_t{1} << 23);
    EXPECT_EQ(route.height, 1);
    // Whole rows in float would be over 200 bytes a pixel (7 GB); in strips
    // the rows are a few MB and the rest is the picture, libpng's two rows
    // and the encoder's.
    EXPECT_LT(route.peak, 20 * facts.pixels());
}

// Real photos at their largest stay within the default limits, whatever
// they are converted into; the smallest bombs do not. The JPEGs are read
// as rows where their route allows it: a progressive file then holds its
// coefficients, not the picture.
TEST(Budget, RealPhotosFitTheDefaultsBombsDoNot) {
    // Progressive 4:2:0: 3 bytes of coefficients a pixel; 4:4:4: 6.
    const uint64_t k444 = 6, k420 = 3;
    struct Case {
        const char* what;
        ravik::FormatCode input;
        uint64_t width, height, decoder_bytes_per_pixel;
        int32_t box;  // 0: not resized
        ravik::FormatCode format;
        bool fits;
    } kCases[] = {
        {"24 MP progressive to WebP, fit 1600", ravik::kFormatJpeg, 6000, 4000, k420, 1600, ravik::kFormatWebp, true},
        {"100 MP progressive 4:4:4 to JPEG", ravik::kFormatJpeg, 11648, 8736, k444, 0, ravik::kFormatJpeg, true},
        {"100 MP progressive 4:4:4 to WebP, fit 4096", ravik::kFormatJpeg, 11648, 8736, k444, 4096, ravik::kFormatWebp,
         true},
        {"150 MP to PNG", ravik::kFormatJpeg, 14204, 10652, 0, 0, ravik::kFormatPng, true},
        {"50 MP to WebP, whole", ravik::kFormatJpeg, 8688, 5792, k420, 0, ravik::kFormatWebp, true},
        {"16384^2 baseline to JPEG", ravik::kFormatJpeg, 16384, 16384, 0, 0, ravik::kFormatJpeg, true},
        // 1.6 GB of coefficients, the rows resampled as they come.
        {"16384^2 progressive 4:4:4, fit 1000", ravik::kFormatJpeg, 16384, 16384, k444, 1000, ravik::kFormatJpeg,
         true},
        {"16384^2 progressive 4:4:4 to WebP, whole", ravik::kFormatJpeg, 16383, 16383, k444, 0, ravik::kFormatWebp,
         false},
        {"16384^2 to WebP, whole", ravik::kFormatJpeg, 16383, 16383, 0, 0, ravik::kFormatWebp, false},
        {"16384^2 lossless WebP (own copy)", ravik::kFormatWebp, 16383, 16383, 4, 1000, ravik::kFormatJpeg, false},
    };
    for (const Case& c : kCases) {
        ravik::HeaderFacts facts;
        facts.width = c.width;
        facts.height = c.height;
        facts.opaque = c.input == ravik::kFormatJpeg;
        facts.rows = c.input == ravik::kFormatJpeg;
        facts.decoder_bytes = c.width * c.height * c.decoder_bytes_per_pixel;
        facts.row_bytes = facts.decoder_bytes + (64 << 10);
        ravik::Options o;
        o.max_width = o.max_height = c.box;
        const uint64_t input = c.width * c.height / 4;  // a generous photo file
        const ravik::Route route = ravik::plan_route(*ravik::format_record(c.input), facts, input, c.format, o);
        EXPECT_EQ(route.refusal.empty() && route.encoder_refusal.empty(), c.fits)
            << c.what << ": " << route.refusal << " (" << ravik::byte_count_text(route.peak) << ")";
    }
    ravik::HeaderFacts big;
    big.width = 20000;
    big.height = 15000;
    EXPECT_EQ(ravik::limits_reason(big, 0, ravik::Limits()), "20000x15000 is over the 16384x16384-pixel limit");
}

TEST(Budget, ByteCountsReadAndWritten) {
    const struct {
        const char* text;
        uint64_t bytes;  // 0: refused
    } kCases[] = {
        {"2G", uint64_t{2} << 30},   {"2GiB", uint64_t{2} << 30}, {"2gb", 2000000000}, {"1.5g", uint64_t{3} << 29},
        {"512M", uint64_t{512} << 20}, {"300000000", 300000000}, {"64k", 65536},      {"1T", uint64_t{1} << 40},
        {"", 0}, {"0", 0}, {"-1G", 0}, {"2 G", 0}, {"2X", 0}, {"G", 0}, {".5G", 0}, {"9999999T", 0},
    };
    for (const auto& c : kCases) {
        uint64_t got = 0;
        EXPECT_EQ(ravik::parse_byte_count(c.text, got), c.bytes != 0) << c.text;
        if (c.bytes != 0) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
    EXPECT_EQ(ravik::byte_count_text(uint64_t{2} << 30), "2 GiB");
    EXPECT_EQ(ravik::byte_count_text(uint64_t{100} << 20), "100 MiB");
    EXPECT_EQ(ravik::byte_count_text(3100000000), "3.1 GB");
    EXPECT_EQ(ravik::byte_count_text(52400000), "52.4 MB");
}

TEST(Cli, LimitOptionsRefusePicturesAndBadValues) {
    TempDir dir;
    testutil::save_png(dir.file("in.png"), testutil::solid(300, 200, 1, 2, 3));
    // 60000 pixels: over a limit of 50000, within one of 60000.
    testutil::CliResult r = testutil::run_cli({"--max-pixels", "50000", dir.file("in.png"), dir.file("out.png")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot decode " + dir.file("in.png")), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir.file("out.png")));
    r = testutil::run_cli({"--max-pixels", "60000", "--max-memory", "1G", dir.file("in.png"), dir.file("out.png")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testutil::load(dir.file("out.png")).width, 300);
    r = testutil::run_cli({"--max-memory", "1M", dir.file("in.png"), dir.file("out2.png")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(testutil::exists(dir.file("out2.png")));
    const std::map<std::string, std::string> kBad = {
        {"--max-pixels", "invalid --max-pixels '0' (expected a whole number of pixels, at least 1)"},
        {"--max-memory", "invalid --max-memory '0' (expected a size such as 2G, 512M or 3000000000)"},
    };
    for (const auto& [option, message] : kBad) {
        r = testutil::run_cli({option, "0", dir.file("in.png"), dir.file("out3.png")});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ravik: " + message);
    }
}

}  // namespace
