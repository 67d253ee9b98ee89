// Hostile and damaged inputs: every reproducer in fixtures/crash (fuzz
// findings and crafted headers) and the fuzz corpora replayed through the
// whole conversion, and palette pictures whose indices point past their
// palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Picture;

const char* const kOutputs[] = {"out.png", "out.jpg", "out.bmp", "out.webp"};

std::vector<std::string> reproducers() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(testutil::fixture("crash"))) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void set_up(bool resize_and_watermark) {
    ravik_reset();
    if (resize_and_watermark) {
        ravik_set_resize(16, 16);
        ravik_set_watermark("Hi", 26, 0.5f);
    }
}

struct Outcome {
    int result;
    std::string error;
    std::string bytes;
};

Outcome convert(const std::string& in, const std::string& out) {
    std::remove(out.c_str());
    const int result = ravik_process_file(in.c_str(), out.c_str());
    return {result, ravik_last_error(), testutil::exists(out) ? testutil::read_file(out) : std::string()};
}

// Every reproducer, under plain settings and with a downscale and a
// watermark, into every output format, twice: each call ends with a result
// and no message or with no result and a message, and both calls agree.
TEST(CrashReplay, EveryReproducerEndsCleanlyAndTheSameWayTwice) {
    const std::vector<std::string> files = reproducers();
    ASSERT_FALSE(files.empty());
    testutil::TempDir dir;
    for (const std::string& in : files) {
        for (bool resize_and_watermark : {false, true}) {
            for (const char* name : kOutputs) {
                SCOPED_TRACE(in + " -> " + name + (resize_and_watermark ? " resized, watermarked" : ""));
                set_up(resize_and_watermark);
                const Outcome first = convert(in, dir.file(name));
                const Outcome second = convert(in, dir.file(name));
                ASSERT_TRUE(first.result == 0 || first.result == 1);
                EXPECT_EQ(first.error.empty(), first.result == 1) << first.error;
                EXPECT_EQ(second.result, first.result);
                EXPECT_EQ(second.error, first.error);
                if (first.result == 1) {
                    EXPECT_EQ(second.bytes, first.bytes);
                }
            }
        }
    }
}

// Every reproducer with every frame kept, into each animation writer,
// plainly and downscaled: each conversion ends with a result or a
// message, never both, and the same twice.
TEST(CrashReplay, EveryReproducerKeptAnimatedEndsCleanly) {
    testutil::TempDir dir;
    for (const std::string& in : reproducers()) {
        for (const int box : {0, 16}) {
            for (const char* name : {"out.gif", "out.webp"}) {
                SCOPED_TRACE(in + " -> " + name + " box " + std::to_string(box));
                ravik::Options o;
                o.frames = ravik::Frames::kAll;
                o.max_width = o.max_height = box;
                std::vector<uint8_t> first, second;
                const ravik::Result a = ravik::convert(o, ravik::Source::file(in), ravik::Destination::buffer(&first));
                const ravik::Result b = ravik::convert(o, ravik::Source::file(in), ravik::Destination::buffer(&second));
                EXPECT_EQ(a.message.empty(), a.ok) << ravik::describe(a);
                EXPECT_EQ(a.ok, b.ok);
                EXPECT_EQ(a.message, b.message);
                EXPECT_TRUE(first == second);
            }
        }
    }
}

// Findings whose input the library now refuses before (or instead of)
// handing it to the codec.
TEST(CrashReplay, RefusedFindingsFailAsUndecodable) {
    const char* const kRefused[] = {
        "bmp-zero-height.bmp",          // a picture without rows
        "bmp-header-cut-short.bmp",     // the file ends inside its header
        "jpeg-dht-over-256-codes-a.jpg",  // Huffman tables longer than the decoder's arrays
        "jpeg-dht-over-256-codes-b.jpg",
        "jpeg-progressive-501-scans.jpg",  // more scans than the decoder reads
        "jpeg-progressive-2048-100-scans.jpg",  // scans costing far more than the file's size
    };
    testutil::TempDir dir;
    for (const char* name : kRefused) {
        const std::string in = testutil::fixture(std::string("crash/") + name);
        ravik_reset();
        EXPECT_EQ(ravik_process_file(in.c_str(), dir.file("out.png").c_str()), 0) << name;
        EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + in);
        EXPECT_FALSE(testutil::exists(dir.file("out.png")));
    }
}

// The fuzz targets' corpora, replayed through the conversion: each input of
// the conversion target with the settings its header gives (as the target
// reads them), each input of the identification target plainly into every
// output format. Every call ends with a result and no message or with no
// result and a message. As in the conversion target, files whose header
// claims more than a megapixel but no more than the decoders take are left
// out: they are only slow.
bool only_slow(const std::string& bytes) {
    ravik::HeaderFacts facts;
    return ravik::read_header_facts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), facts) &&
           facts.pixels() > (uint64_t{1} << 20) && facts.pixels() <= ravik::kMaxDecodePixels;
}

std::vector<std::string> corpus(const char* target) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(std::string(RAVIK_FUZZ_DIR) + "/" + target + "/corpus")) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void expect_clean_end(const std::string& in, const std::string& out) {
    std::remove(out.c_str());
    const int result = ravik_process_file(in.c_str(), out.c_str());
    ASSERT_TRUE(result == 0 || result == 1);
    EXPECT_EQ(std::string(ravik_last_error()).empty(), result == 1) << ravik_last_error();
}

TEST(CorpusReplay, ConversionCorpusWithItsSettings) {
    const char* const kInputNames[] = {"in", "in.jpg", "in.png", "in.bmp", "in.webp"};
    const char* const kAutoOutputs[] = {"out.jpg", "out.png", "out.bmp", "out.webp", "out"};
    const std::vector<std::string> files = corpus("convert");
    ASSERT_FALSE(files.empty());
    testutil::TempDir dir;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::string bytes = testutil::read_file(path);
        if (bytes.size() < 7) continue;
        const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
        const size_t text_len = at(6) % 17;
        if (bytes.size() < 7 + text_len) continue;
        const std::string text = bytes.substr(7, text_len);
        const std::string file = bytes.substr(7 + text_len);
        if (only_slow(file)) continue;
        const std::string in = dir.file(kInputNames[(at(0) >> 3) % 5]);
        testutil::write_file(in, file);
        const int output = at(0) & 7;
        ravik_reset();
        ravik_set_format(output <= 4 ? -1 : output - 5);
        ravik_set_resize(at(1), at(2));
        ravik_set_quality(at(3) % 101);
        if (at(4) != 0) ravik_set_watermark(text.c_str(), at(4) * 2, at(5) / 255.0f);
        expect_clean_end(in, dir.file(output <= 4 ? kAutoOutputs[output] : "out"));
        std::remove(in.c_str());
    }
}

TEST(CorpusReplay, IdentificationCorpusIntoEveryFormat) {
    const std::vector<std::string> files = corpus("format");
    ASSERT_FALSE(files.empty());
    testutil::TempDir dir;
    for (const std::string& in : files) {
        if (only_slow(testutil::read_file(in))) continue;
        for (const char* name : kOutputs) {
            SCOPED_TRACE(in + " -> " + name);
            ravik_reset();
            expect_clean_end(in, dir.file(name));
        }
    }
}

struct OverrunCase {
    const char* fixture;
    uint8_t missing_alpha;  // what the decoder gives for an index past the palette
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.fixture; }

class PaletteOverrun : public ::testing::TestWithParam<OverrunCase> {};

// Indices 0 1 2 255 / 3 0 128 254 against a palette holding only entry 0
// (colour 80 40 20): the missing entries come out as zeros, on every run.
TEST_P(PaletteOverrun, MissingEntriesDecodeAsZeros) {
    const std::string in = testutil::fixture(GetParam().fixture);
    testutil::TempDir dir;
    ravik_reset();
    const Outcome first = convert(in, dir.file("a.png"));
    ASSERT_EQ(first.result, 1) << first.error;
    const Picture got = testutil::load(dir.file("a.png"));
    ASSERT_EQ(got.width, 4);
    ASSERT_EQ(got.height, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool defined = (x == 0 && y == 0) || (x == 1 && y == 1);
            const std::vector<uint8_t> want = defined ? std::vector<uint8_t>{0x80, 0x40, 0x20, 0xFF}
                                                      : std::vector<uint8_t>{0, 0, 0, GetParam().missing_alpha};
            EXPECT_EQ(std::vector<uint8_t>(got.at(x, y), got.at(x, y) + 4), want) << "pixel " << x << "," << y;
        }
    }
    for (const char* name : kOutputs) {
        const Outcome a = convert(in, dir.file(name));
        const Outcome b = convert(in, dir.file(name));
        ASSERT_EQ(a.result, 1) << a.error;
        EXPECT_EQ(a.bytes, b.bytes) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PaletteOverrun,
                         ::testing::Values(OverrunCase{"palette_overrun.bmp", 0xFF},
                                           OverrunCase{"palette_overrun.png", 0x00}),
                         [](const ::testing::TestParamInfo<OverrunCase>& info) {
                             return std::string(info.param.fixture).substr(16);  // after "palette_overrun."
                         });

}  // namespace
