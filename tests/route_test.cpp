// The route of a conversion, planned from a header's facts and the options
// alone: no file is read. Which decoder, where its rows go, the shrink on
// load, the downscale and the turn, the encoder, the output's size, and
// what refuses the route before anything is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/formats.h"
#include "pipeline/pipeline.h"

namespace {

using ravik::FormatCode;
using ravik::RowsTo;

enum Decode { kWhole, kResampler, kEncoder, kGathered };

struct Case {
    const char* name;
    FormatCode input;
    uint64_t width, height;
    int orientation;
    bool opaque, rows;       // the header's facts
    FormatCode output;
    int box;                 // the fit-in-box downscale's side (0: none)
    bool fast, whole;        // shrink on load; every picture decoded whole
    // The route (decode: unless refused):
    Decode decode;
    int shrink;
    int64_t out_width, out_height;
    std::string refusal, encoder_refusal;
};

constexpr FormatCode kJpeg = ravik::kFormatJpeg, kPng = ravik::kFormatPng, kBmp = ravik::kFormatBmp,
                     kWebp = ravik::kFormatWebp, kTiff = ravik::kFormatTiff, kNone = ravik::kFormatNone;

const Case kCases[] = {
    {"JpegIntoJpeg", kJpeg, 6000, 4000, 1, true, true, kJpeg, 0, false, false, kEncoder, 1, 6000, 4000, "", ""},
    {"JpegDownscaled", kJpeg, 6000, 4000, 1, true, true, kJpeg, 1600, false, false, kResampler, 1, 1600, 1067, "",
     ""},
    // The turn needs the whole picture; downscaled, the small result is turned.
    {"JpegTurned", kJpeg, 6000, 4000, 6, true, true, kJpeg, 0, false, false, kGathered, 1, 4000, 6000, "", ""},
    {"JpegTurnedDownscaled", kJpeg, 6000, 4000, 6, true, true, kJpeg, 1600, false, false, kResampler, 1, 1067, 1600,
     "", ""},
    {"JpegIntoWebp", kJpeg, 6000, 4000, 1, true, true, kWebp, 0, false, false, kGathered, 1, 6000, 4000, "", ""},
    {"CmykJpegWhole", kJpeg, 6000, 4000, 1, true, false, kJpeg, 0, false, false, kWhole, 1, 6000, 4000, "", ""},
    // 6000 / 4 leaves twice the box of 500, 6000 / 8 does not.
    {"JpegFast", kJpeg, 6000, 4000, 1, true, true, kJpeg, 500, true, false, kResampler, 4, 500, 333, "", ""},
    {"JpegWholeOverride", kJpeg, 6000, 4000, 1, true, true, kJpeg, 1600, false, true, kWhole, 1, 1600, 1067, "", ""},
    {"JpegFastKeepsItsRows", kJpeg, 6000, 4000, 1, true, true, kJpeg, 500, true, true, kResampler, 4, 500, 333, "",
     ""},
    // Up to 64 MiB decoded the whole decoder is the faster.
    {"SmallPngWhole", kPng, 4000, 4000, 1, true, true, kPng, 0, false, false, kWhole, 1, 4000, 4000, "", ""},
    {"LargePngIntoPng", kPng, 5000, 5000, 1, false, true, kPng, 0, false, false, kEncoder, 1, 5000, 5000, "", ""},
    {"LargePngDownscaled", kPng, 5000, 5000, 1, true, true, kJpeg, 800, false, false, kResampler, 1, 800, 800, "",
     ""},
    // Transparency needs the resampler's alpha plane: the whole picture.
    {"LargeTransparentPngDownscaled", kPng, 5000, 5000, 1, false, true, kJpeg, 800, false, false, kWhole, 1, 800,
     800, "", ""},
    {"InterlacedPng", kPng, 5000, 5000, 1, true, false, kPng, 0, false, false, kWhole, 1, 5000, 5000, "", ""},
    // JPEG reads rows once: its decoding is not repeated for PNG's survey.
    {"JpegIntoPngGathered", kJpeg, 6000, 4000, 1, true, true, kPng, 0, false, false, kGathered, 1, 6000, 4000, "",
     ""},
    {"BmpIntoWebpWhole", kBmp, 6000, 4000, 1, true, true, kWebp, 0, false, false, kWhole, 1, 6000, 4000, "", ""},
    {"BmpIntoPng", kBmp, 6000, 4000, 1, true, true, kPng, 0, false, false, kEncoder, 1, 6000, 4000, "", ""},
    {"TiffWhole", kTiff, 6000, 4000, 1, true, false, kPng, 0, false, false, kWhole, 1, 6000, 4000, "", ""},
    // What the encoder cannot write is known before anything is decoded,
    // turned as it will be written.
    {"TooWideForWebp", kPng, 20000, 100, 1, true, true, kWebp, 0, false, false, kWhole, 1, 20000, 100, "",
     "WebP pictures are at most 16383 pixels wide"},
    {"TurnedTooWideForWebp", kJpeg, 100, 20000, 6, true, true, kWebp, 0, false, false, kGathered, 1, 20000, 100, "",
     "WebP pictures are at most 16383 pixels wide"},
    {"FitForWebp", kJpeg, 100, 20000, 6, true, true, kWebp, 16000, false, false, kResampler, 1, 16000, 80, "", ""},
    {"TooWideForJpeg", kPng, 70000, 10, 1, true, true, kJpeg, 0, false, false, kWhole, 1, 70000, 10, "",
     "JPEG pictures are at most 65500 pixels wide"},
    // The pixel limit comes before the encoder, the memory after it.
    {"OverThePixelLimit", kPng, 20000, 15000, 1, true, true, kWebp, 0, false, false, kEncoder, 1, 20000, 15000,
     "20000x15000 is over the 16384x16384-pixel limit", "WebP pictures are at most 16383 pixels wide"},
    {"OverTheMemoryLimit", kBmp, 16000, 16000, 1, false, true, kWebp, 0, false, false, kWhole, 1, 16000, 16000,
     "needs 7.7 GB, over the 2 GiB memory limit", ""},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoutePlan : public testing::TestWithParam<Case> {};

TEST_P(RoutePlan, FromTheFactsAlone) {
    const Case& c = GetParam();
    ravik::HeaderFacts facts;
    facts.width = c.width;
    facts.height = c.height;
    facts.orientation = c.orientation;
    facts.opaque = c.opaque;
    facts.rows = c.rows;
    facts.row_bytes = 64 << 10;
    ravik::Options o;
    o.max_width = o.max_height = c.box;
    o.fast = c.fast;
    const ravik::Route r =
        ravik::plan_route(*ravik::format_record(c.input), facts, c.width * c.height, c.output, o,
                          c.whole ? ravik::RouteOverride::kWholePictures : ravik::RouteOverride::kNone);
    const Decode got = !r.rows ? kWhole
                       : r.rows_to == RowsTo::kResampler ? kResampler
                       : r.rows_to == RowsTo::kEncoder   ? kEncoder
                                                         : kGathered;
    if (c.refusal.empty()) {
        EXPECT_EQ(got, c.decode);
    }
    EXPECT_EQ(r.encoder_rows, got == kEncoder);
    EXPECT_EQ(r.shrink, c.shrink);
    EXPECT_EQ(r.resized, c.box != 0);
    EXPECT_EQ(r.orientation, c.orientation);
    EXPECT_EQ(r.width, c.out_width);
    EXPECT_EQ(r.height, c.out_height);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(r.encoder_refusal, c.encoder_refusal);
    EXPECT_EQ(r.encoder, c.output);
    // A picture held whole costs at least its bytes; its rows straight into
    // JPEG's encoder far less.
    const uint64_t picture = c.width * c.height * 4;
    if (got == kWhole || got == kGathered) {
        EXPECT_GE(r.peak, picture / (r.shrink * r.shrink));
    }
    if (got == kEncoder && c.output == kJpeg) {
        EXPECT_LT(r.peak, picture / 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, RoutePlan, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Without the header's size (it could not be read) the picture is decoded
// whole and the route planned again from it: nothing refuses it yet. With
// the output not known yet, the costliest encoder is assumed.
TEST(RoutePlan, UnknownHeaderAndOutput) {
    const ravik::FormatRecord& png = *ravik::format_record(kPng);
    const ravik::Route unknown = ravik::plan_route(png, ravik::HeaderFacts(), 1000, kPng, ravik::Options());
    EXPECT_FALSE(unknown.rows);
    EXPECT_EQ(unknown.peak, 0u);
    EXPECT_TRUE(unknown.refusal.empty());

    ravik::HeaderFacts facts;
    facts.width = 3000;
    facts.height = 2000;
    const ravik::Route to_jpeg = ravik::plan_route(png, facts, 1000, kJpeg, ravik::Options());
    const ravik::Route to_any = ravik::plan_route(png, facts, 1000, kNone, ravik::Options());
    const ravik::Route to_webp = ravik::plan_route(png, facts, 1000, kWebp, ravik::Options());
    const ravik::Route to_gif = ravik::plan_route(png, facts, 1000, ravik::kFormatGif, ravik::Options());
    EXPECT_LT(to_jpeg.peak, to_any.peak);
    EXPECT_EQ(to_any.peak, std::max(to_webp.peak, to_gif.peak));

    facts.refusal = "truncated";
    EXPECT_EQ(ravik::plan_route(png, facts, 1000, kJpeg, ravik::Options()).refusal, "truncated");
}

// An animation with every frame asked for: its frames one by one into the
// encoder's animation writer, fitted as a still picture is; refused for a
// format of one picture, over the frame limit (the head's count said as
// "at least"), or when the frames' canvases together are over the pixel
// limit. With the first frame asked for, it is a still picture.
TEST(RoutePlan, Animations) {
    const ravik::FormatRecord& gif = *ravik::format_record(ravik::kFormatGif);
    const FormatCode kGif = ravik::kFormatGif;
    const struct {
        const char* name;
        uint64_t frames;
        bool more_frames;
        FormatCode output;
        ravik::Frames asked;
        bool animation;
        std::string refusal, encoder_refusal;
    } cases[] = {
        {"IntoWebp", 100, false, kWebp, ravik::Frames::kAll, true, "", ""},
        {"IntoGif", 100, false, kGif, ravik::Frames::kAll, true, "", ""},
        {"IntoAnyFormat", 100, false, kNone, ravik::Frames::kAll, true, "", ""},
        {"FirstFrame", 100, false, kWebp, ravik::Frames::kFirst, false, "", ""},
        {"OneFrame", 1, false, kWebp, ravik::Frames::kAll, false, "", ""},
        {"HeadEndsInTheFirstFrame", 1, true, kWebp, ravik::Frames::kAll, true, "", ""},
        {"IntoPng", 100, false, kPng, ravik::Frames::kAll, true, "", "PNG holds no animation (WebP and GIF do)"},
        {"OverTheFrameLimit", 1001, false, kWebp, ravik::Frames::kAll, true, "1001 frames, over the 1000-frame limit",
         ""},
        {"OverTheFrameLimitInTheHead", 1500, true, kWebp, ravik::Frames::kAll, true,
         "at least 1500 frames, over the 1000-frame limit", ""},
        {"OverThePixelLimit", 1000, false, kWebp, ravik::Frames::kAll, true,
         "1000 frames of 1000x500 are over the 16384x16384-pixel limit", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravik::HeaderFacts facts;
        facts.width = 1000;
        facts.height = c.frames == 1000 ? 500 : 250;
        facts.frames = c.frames;
        facts.more_frames = c.more_frames;
        facts.frames_bytes = facts.pixels() * 8;
        ravik::Options o;
        o.max_width = o.max_height = 200;
        o.frames = c.asked;
        const ravik::Route r = ravik::plan_route(gif, facts, 1 << 20, c.output, o);
        EXPECT_EQ(r.animation, c.animation);
        EXPECT_FALSE(r.rows);
        EXPECT_EQ(std::make_pair(r.width, r.height), std::make_pair(int64_t{200}, int64_t{c.frames == 1000 ? 100 : 50}));
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(r.encoder_refusal, c.encoder_refusal);
        if (c.animation) {
            EXPECT_EQ(r.frames, c.frames);
            // The decoder's state and the input, never the frames together.
            EXPECT_GE(r.peak, facts.frames_bytes + (1 << 20));
            EXPECT_LT(r.peak, facts.pixels() * 4 * 3 + (uint64_t{64} << 20));
        }
    }
}

// PNG in N colours is quantised whole: a picture large enough for the row
// encoder goes to it only without a number of colours.
TEST(RoutePlan, QuantisedPngTakesTheWholePicture) {
    ravik::HeaderFacts facts;
    facts.width = facts.height = 5000;
    facts.rows = true;
    facts.row_bytes = 64 << 10;
    ravik::Options o;
    const ravik::FormatRecord& png = *ravik::format_record(kPng);
    EXPECT_TRUE(ravik::plan_route(png, facts, 1 << 20, kPng, o).encoder_rows);
    o.colours = 64;
    const ravik::Route quantised = ravik::plan_route(png, facts, 1 << 20, kPng, o);
    EXPECT_FALSE(quantised.encoder_rows);
    EXPECT_GE(quantised.peak, facts.pixels() * 4 + ravik::quantise_bytes(facts.pixels()));
}

}  // namespace
