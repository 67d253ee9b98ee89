// The route of a conversion, planned from a header's facts and the options
// alone: no file is read. Which decoder, where its rows go, the shrink on
// load, the downscale and the turn, the encoder, the output's size, and
// what refuses the route before anything is decoded.
#include <gtest/gtest.h>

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

// A JPEG transcoded losslessly into JPEG XL: nothing decoded, the output
// the JPEG as shown; the transcoding and the input costed; refused where
// the options would change the picture or write another format, or the
// limits; the option changes nothing for another input.
TEST(RoutePlan, LosslessTranscoding) {
    const ravik::FormatRecord& jpeg = *ravik::format_record(kJpeg);
    ravik::HeaderFacts facts;
    facts.width = 6000;
    facts.height = 4000;
    facts.orientation = 6;
    facts.opaque = facts.rows = true;
    ravik::Options o;
    o.lossless_jpeg = true;
    const uint64_t input = 6000 * 4000 / 4;
    const ravik::Route r = ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, o);
    EXPECT_TRUE(r.transcode);
    EXPECT_FALSE(r.rows);
    EXPECT_EQ(r.width, 4000);
    EXPECT_EQ(r.height, 6000);
    EXPECT_TRUE(r.refusal.empty() && r.encoder_refusal.empty()) << r.refusal << r.encoder_refusal;
    const ravik::Transcoder& t = *ravik::transcoder_from(kJpeg);
    EXPECT_EQ(r.peak, input + facts.pixels() * t.bytes_per_pixel + t.fixed_bytes + ravik::slack_bytes(6000));

    const std::string keeps = "a lossless transcoding keeps the JPEG as it is: ";
    ravik::Options boxed = o, marked = o, small = o;
    boxed.max_width = boxed.max_height = 1600;
    marked.watermark.text = "x";
    small.limits.max_memory = r.peak - 1;
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, boxed).encoder_refusal,
              keeps + "the resize to 1067x1600 would change it");
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, marked).encoder_refusal,
              keeps + "the watermark would change it");
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, kWebp, o).encoder_refusal,
              "a lossless transcoding writes JPEG XL, not WebP");
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, small).refusal.rfind("needs ", 0), 0u);
    // A box the picture fits is no resize.
    boxed.max_width = boxed.max_height = 6000;
    EXPECT_TRUE(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, boxed).encoder_refusal.empty());
    EXPECT_FALSE(ravik::plan_route(*ravik::format_record(kPng), facts, input, ravik::kFormatJxl, o).transcode);
}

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
    const ravik::Route to_jxl = ravik::plan_route(png, facts, 1000, ravik::kFormatJxl, ravik::Options());
    EXPECT_LT(to_jpeg.peak, to_any.peak);
    EXPECT_LT(to_webp.peak, to_any.peak);
    EXPECT_EQ(to_any.peak, to_jxl.peak);

    facts.refusal = "truncated";
    EXPECT_EQ(ravik::plan_route(png, facts, 1000, kJpeg, ravik::Options()).refusal, "truncated");
}

}  // namespace
