// Several outputs from one decode (convert_outputs): each the bytes of its
// own conversion, the input decoded once, a failing output failing alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "testutil.h"

namespace {

using ravik::ResizeBox;
using ravik::Destination;
using ravik::FormatCode;
using ravik::Options;
using ravik::Result;
using ravik::RowsTo;
using ravik::Source;
using testutil::TempDir;

constexpr FormatCode kJpeg = ravik::kFormatJpeg, kPng = ravik::kFormatPng, kWebp = ravik::kFormatWebp,
                     kAvif = ravik::kFormatAvif;

// How the outputs' decode is shared; kAlone: each output decodes on its own.
enum class Shared { kRows, kGathered, kWhole, kAlone };

struct Case {
    const char* name;
    std::string input;  // a fixture's name, or one the test writes
    std::vector<ResizeBox> sizes;
    std::vector<FormatCode> formats;
    bool fast;
    Shared shared;
    int decodes;  // decoders started for all the outputs
    void (*shape)(Options&) = nullptr;  // the geometry besides the sizes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // Every size resampled from the one row decoder; 90x90 a cover crop.
    {"Rows", "photo.jpg", {{400, 400}, {160, 0}, {90, 90}}, {kJpeg, kWebp, kPng, kAvif}, false, Shared::kRows, 1},
    // A size the picture is not shrunk to needs it whole: gathered from the rows.
    {"RowsAndTheWholePicture", "photo.jpg", {{0, 0}, {300, 300}}, {kJpeg, kWebp}, false, Shared::kGathered, 1},
    // No row decoder, and transparency: the picture decoded whole.
    {"Whole", "alpha.png", {{0, 0}, {250, 250}, {0, 70}}, {kPng, kWebp, kJpeg}, false, Shared::kWhole, 1},
    // Shown 32x16: the small results are turned.
    {"Turned", "metadata/orient-6.jpg", {{20, 20}, {0, 9}}, {kJpeg, kPng}, false, Shared::kRows, 1},
    {"TurnedWhole", "metadata/orient-6.jpg", {{0, 0}, {20, 20}}, {kWebp, kPng}, false, Shared::kGathered, 1},
    // Shrinking on load, each factor decodes once: 1/4 for 200, 1/2 for 400 and 350.
    {"Fast", "photo.jpg", {{200, 200}, {400, 400}, {350, 350}}, {kJpeg, kWebp}, true, Shared::kRows, 2},
    // The geometry around the fit: a region, a turn, a sharpen and contain's
    // padding on each size; a smart crop on the whole picture's sizes.
    {"Shaped", "photo.jpg", {{300, 300}, {500, 0}, {150, 0}}, {kJpeg, kPng}, false, Shared::kRows, 1,
     [](Options& o) {
         o.extract = ravik::Box{100, 50, 900, 600};
         o.rotate = 90;
         o.flop = true;
         o.sharpen = 0.8;
         o.fit = ravik::Fit::kContain;
         o.background = {20, 200, 90};
     }},
    {"ShapedWhole", "photo.jpg", {{0, 0}, {300, 300}}, {kWebp}, false, Shared::kGathered, 1,
     [](Options& o) {
         o.extract = ravik::Box{100, 50, 900, 600};
         o.rotate = 270;
         o.fit = ravik::Fit::kContain;
     }},
    {"SmartCrop", "alpha.png", {{120, 120}, {200, 90}}, {kWebp, kPng}, false, Shared::kWhole, 1,
     [](Options& o) {
         o.fit = ravik::Fit::kCover;
         o.smart_crop = ravik::SmartCrop::kAttention;
     }},
    // A trim is found on each output's whole picture: converted one by one.
    {"Trimmed", "alpha.png", {{100, 100}, {50, 50}}, {kWebp}, false, Shared::kAlone, 2,
     [](Options& o) { o.trim = true; }},
};

class OutputsFromOneDecode : public testing::TestWithParam<Case> {};

// Each output is byte for byte its own conversion's, and the independent
// decoder sees the size the result reports.
TEST_P(OutputsFromOneDecode, AreTheBytesOfTheirOwnConversions) {
    const Case& c = GetParam();
    TempDir t;
    testutil::save_jpeg(t.file("photo.jpg"), testutil::photo(1800, 1200, true), 90);
    testutil::save_png(t.file("alpha.png"), testutil::photo(500, 700, false));
    const std::string input = testutil::exists(t.file(c.input)) ? t.file(c.input) : testutil::fixture(c.input);
    Options o;
    o.sizes = c.sizes;
    o.formats = c.formats;
    o.fast = c.fast;
    o.fit = ravik::Fit::kInside;
    if (c.shape) c.shape(o);
    const std::vector<Options> variants = ravik::output_variants(o);
    ASSERT_EQ(variants.size(), c.sizes.size() * c.formats.size());
    std::vector<ravik::OutputTarget> targets;
    for (size_t i = 0; i < variants.size(); ++i)
        targets.push_back({&variants[i], Destination::file(t.file("many" + std::to_string(i)))});
    std::vector<ravik::Route> routes;
    int decodes = 0;
    ravik::ConvertControl control;
    control.routes = &routes;
    control.decodes = &decodes;
    const std::vector<Result> results = ravik::convert_outputs(targets, Source::file(input), control);
    ASSERT_EQ(results.size(), variants.size());
    EXPECT_EQ(decodes, c.decodes);
    uint64_t input_bytes = 0;
    for (size_t i = 0; i < variants.size(); ++i) {
        const Options& v = variants[i];
        SCOPED_TRACE(std::to_string(v.max_width) + "x" + std::to_string(v.max_height) + " format " +
                     std::to_string(v.format));
        ASSERT_TRUE(results[i].ok) << ravik::describe(results[i]);
        EXPECT_EQ(results[i].format, v.format);
        input_bytes += results[i].input_bytes;
        const ravik::Route& r = routes[i];
        if (c.shared != Shared::kAlone) {
            EXPECT_EQ(r.rows, c.shared != Shared::kWhole);
        }
        if (c.shared == Shared::kRows) {
            EXPECT_EQ(r.rows_to, RowsTo::kResampler);
        }
        // The same settings alone.
        int alone_decodes = 0;
        ravik::ConvertControl alone;
        alone.decodes = &alone_decodes;
        const Result single =
            ravik::convert_with(alone, v, Source::file(input), Destination::file(t.file("single")));
        ASSERT_TRUE(single.ok) << ravik::describe(single);
        EXPECT_GE(alone_decodes, 1);
        EXPECT_EQ(results[i].width, single.width);
        EXPECT_EQ(results[i].height, single.height);
        EXPECT_EQ(results[i].output_bytes, single.output_bytes);
        EXPECT_TRUE(testutil::read_file(targets[i].destination.name()) == testutil::read_file(t.file("single")));
        if (v.format != kAvif) {
            const testutil::Picture p = testutil::load(targets[i].destination.name());
            EXPECT_EQ(p.width, results[i].width);
            EXPECT_EQ(p.height, results[i].height);
        }
    }
    // The input counts once.
    uint64_t size = 0;
    ravik::file_size(input.c_str(), size);
    EXPECT_EQ(input_bytes, size);
}

INSTANTIATE_TEST_SUITE_P(Routes, OutputsFromOneDecode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Outputs into buffers: the bytes of buffers converted one by one.
TEST(Outputs, IntoBuffers) {
    TempDir t;
    testutil::save_jpeg(t.file("photo.jpg"), testutil::photo(640, 480, true), 90);
    const std::string data = testutil::read_file(t.file("photo.jpg"));
    Options o;
    o.sizes = {{320, 0}, {100, 100}};
    o.formats = {kWebp, ravik::kFormatNone};  // automatic: the input's content
    const std::vector<Options> variants = ravik::output_variants(o);
    std::vector<std::vector<uint8_t>> many(variants.size());
    std::vector<ravik::OutputTarget> targets;
    for (size_t i = 0; i < variants.size(); ++i) targets.push_back({&variants[i], Destination::buffer(&many[i])});
    const Source source = Source::memory(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    const std::vector<Result> results = ravik::convert_outputs(targets, source);
    for (size_t i = 0; i < variants.size(); ++i) {
        ASSERT_TRUE(results[i].ok) << ravik::describe(results[i]);
        std::vector<uint8_t> one;
        ASSERT_TRUE(ravik::convert(variants[i], source, Destination::buffer(&one)).ok);
        EXPECT_TRUE(many[i] == one) << i;
    }
    EXPECT_EQ(results[1].format, kJpeg);
    EXPECT_EQ(results[3].width, 100);
    EXPECT_EQ(results[3].height, 75);
}

// An output that fails (its folder missing, its logo unreadable) fails
// alone with its own message; the others are written. A failure of the
// input fails every output with the same message.
TEST(Outputs, AFailureIsThatOutputsOwn) {
    TempDir t;
    testutil::save_jpeg(t.file("photo.jpg"), testutil::photo(600, 400, true), 90);
    Options plain;
    plain.max_width = plain.max_height = 200;
    plain.format = kWebp;
    Options logo = plain;
    logo.watermark.image = t.file("missing-logo.png");
    Options wide = plain;
    wide.max_width = wide.max_height = 0;
    wide.format = kJpeg;
    const std::vector<ravik::OutputTarget> targets = {
        {&plain, Destination::file(t.file("a.webp"))},
        {&plain, Destination::file(t.file("no/such/folder/b.webp"))},
        {&logo, Destination::file(t.file("c.webp"))},
        {&wide, Destination::file(t.file("d.jpg"))},
    };
    const std::vector<Result> results = ravik::convert_outputs(targets, Source::file(t.file("photo.jpg")));
    ASSERT_TRUE(results[0].ok) << ravik::describe(results[0]);
    EXPECT_EQ(ravik::describe(results[1]),
              "process_file: cannot write " + t.file("no/such/folder/b.webp") + ": No such file or directory");
    EXPECT_EQ(ravik::describe(results[2]),
              "watermark: cannot read " + t.file("missing-logo.png") + ": No such file or directory");
    ASSERT_TRUE(results[3].ok) << ravik::describe(results[3]);
    EXPECT_EQ(testutil::load(t.file("a.webp")).width, 200);
    EXPECT_EQ(testutil::load(t.file("d.jpg")).width, 600);
    EXPECT_FALSE(testutil::exists(t.file("c.webp")));

    const std::vector<Result> unread = ravik::convert_outputs(targets, Source::file(t.file("missing.jpg")));
    for (const Result& r : unread)
        EXPECT_EQ(ravik::describe(r), "process_file: cannot read " + t.file("missing.jpg") + ": No such file or directory");
}

// The outputs are held against the memory limit together: each fits
// alone, all of them at once do not, and none is written.
TEST(Outputs, TheLimitHoldsForAllOfThemTogether) {
    TempDir t;
    testutil::save_png(t.file("big.png"), testutil::photo(2000, 1500, false));
    Options o;
    o.sizes = {{0, 0}, {1999, 0}, {1998, 0}};
    o.formats = {kPng};
    std::vector<Options> variants = ravik::output_variants(o);
    // A limit between the costliest output alone and all of them.
    const std::string data = testutil::read_file(t.file("big.png"));
    ravik::HeaderFacts facts;
    ASSERT_TRUE(ravik::read_header_facts(reinterpret_cast<const uint8_t*>(data.data()), data.size(), facts));
    std::vector<const Options*> each;
    for (const Options& v : variants) each.push_back(&v);
    const ravik::OutputsRoute plan =
        ravik::plan_outputs(*ravik::format_record(kPng), facts, data.size(), {kPng, kPng, kPng}, each);
    uint64_t most = 0;
    for (const ravik::Route& r : plan.routes) most = std::max(most, r.peak);
    ASSERT_GT(plan.peak, most + (8u << 20));
    for (Options& v : variants) v.limits.max_memory = most + (plan.peak - most) / 2;

    std::vector<ravik::OutputTarget> targets;
    for (size_t i = 0; i < variants.size(); ++i)
        targets.push_back({&variants[i], Destination::file(t.file("o" + std::to_string(i) + ".png"))});
    for (const Options& v : variants) {
        const Result alone = ravik::convert(v, Source::file(t.file("big.png")), Destination::file(t.file("x.png")));
        ASSERT_TRUE(alone.ok) << ravik::describe(alone);
    }
    const std::vector<Result> results = ravik::convert_outputs(targets, Source::file(t.file("big.png")));
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].message, "process_file: cannot decode " + t.file("big.png"));
        EXPECT_NE(results[i].reason.find("memory limit"), std::string::npos) << results[i].reason;
        EXPECT_FALSE(testutil::exists(targets[i].destination.name()));
    }
}

}  // namespace
