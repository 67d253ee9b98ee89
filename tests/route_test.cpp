// The route of a conversion, planned from a header's facts and the options
// alone: no file is read. Which decoder, where its rows go, the shrink on
// load, the downscale and the turn, the encoder, the output's size, and
// what refuses the route before anything is decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "geometry/geometry.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"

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
     "needs 11.8 GB, over the 2 GiB memory limit", ""},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ravik::HeaderFacts header_facts(uint64_t width, uint64_t height, int orientation, bool opaque, bool rows) {
    ravik::HeaderFacts facts;
    facts.width = width;
    facts.height = height;
    facts.orientation = orientation;
    facts.opaque = opaque;
    facts.rows = rows;
    facts.row_bytes = 64 << 10;
    return facts;
}

Decode decode_of(const ravik::Route& r) {
    return !r.rows                            ? kWhole
           : r.rows_to == RowsTo::kResampler ? kResampler
           : r.rows_to == RowsTo::kEncoder   ? kEncoder
                                             : kGathered;
}

class RoutePlan : public testing::TestWithParam<Case> {};

TEST_P(RoutePlan, FromTheFactsAlone) {
    const Case& c = GetParam();
    const ravik::HeaderFacts facts = header_facts(c.width, c.height, c.orientation, c.opaque, c.rows);
    ravik::Options o;
    o.max_width = o.max_height = c.box;
    o.fast = c.fast;
    const ravik::Route r =
        ravik::plan_route(*ravik::format_record(c.input), facts, c.width * c.height, c.output, o,
                          c.whole ? ravik::RouteOverride::kWholePictures : ravik::RouteOverride::kNone);
    const Decode got = decode_of(r);
    if (c.refusal.empty()) {
        EXPECT_EQ(got, c.decode);
    }
    EXPECT_EQ(r.encoder_rows, got == kEncoder);
    EXPECT_EQ(r.shrink, c.shrink);
    EXPECT_EQ(r.geometry.resized, c.box != 0);
    EXPECT_EQ(r.geometry.orientation, c.orientation);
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
    const ravik::Route resized = ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, boxed);
    EXPECT_EQ(resized.encoder_refusal, keeps + "the resize to 1067x1600 would change it");
    // Named as the size asked for (several sizes' outputs are named by it).
    EXPECT_EQ(resized.width, 1067);
    EXPECT_EQ(resized.height, 1600);
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, marked).encoder_refusal,
              keeps + "the watermark would change it");
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, kWebp, o).encoder_refusal,
              "a lossless transcoding writes JPEG XL, not WebP");
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, small).refusal.rfind("needs ", 0), 0u);
    // A box the picture fits is no resize.
    boxed.max_width = boxed.max_height = 6000;
    EXPECT_TRUE(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, boxed).encoder_refusal.empty());
    // Every geometric step that would change the pixels; the EXIF turn is
    // carried over, not applied, so the user's turn is one of them.
    const struct {
        const char* change;
        void (*set)(ravik::Options&);
    } steps[] = {
        {"the turn", [](ravik::Options& p) { p.rotate = 90; }},
        {"the turn", [](ravik::Options& p) { p.flop = true; }},
        {"the extract", [](ravik::Options& p) { p.extract = ravik::Box{0, 0, 100, 100}; }},
        {"the trim", [](ravik::Options& p) { p.trim = true; }},
        {"the sharpen", [](ravik::Options& p) { p.sharpen = 1.0; }},
        {"the resize to 8000x12000", [](ravik::Options& p) {
             p.max_width = p.max_height = 12000;
             p.enlarge = true;
         }},
        {"the resize to 2000x3000", [](ravik::Options& p) { p.resize_percent = 50; }},
        {"the padding to 5000x6000", [](ravik::Options& p) {
             p.max_width = 5000;
             p.max_height = 6000;
             p.fit = ravik::Fit::kContain;
         }},
    };
    for (const auto& s : steps) {
        ravik::Options changed = o;
        s.set(changed);
        EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, changed).encoder_refusal,
                  keeps + s.change + " would change it");
    }
    ravik::Options outside = o;
    outside.extract = ravik::Box{0, 0, 5000, 5000};
    EXPECT_EQ(ravik::plan_route(jpeg, facts, input, ravik::kFormatJxl, outside).geometry_refusal,
              "the region 0,0,5000,5000 is not inside the 4000x6000 picture");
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
    const ravik::Route to_gif = ravik::plan_route(png, facts, 1000, ravik::kFormatGif, ravik::Options());
    const ravik::Route to_jxl = ravik::plan_route(png, facts, 1000, ravik::kFormatJxl, ravik::Options());
    EXPECT_LT(to_jpeg.peak, to_any.peak);
    EXPECT_EQ(to_any.peak, std::max({to_webp.peak, to_gif.peak, to_jxl.peak}));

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

// Several outputs from one decode: one row decoder into a resampler per
// size when every output's rows go into one, else the picture whole; each
// size resampled once for its formats; the peak of them all together; an
// output its own route refuses left out.
struct OutputsCase {
    const char* name;
    FormatCode input;
    uint64_t width, height;
    bool opaque;
    std::vector<int> boxes;  // a side each (0: none)
    std::vector<FormatCode> formats;
    Decode decode;  // kResampler, kGathered or kWhole
    size_t sizes;   // resampled (or copied) once each
    size_t refused;
};

void PrintTo(const OutputsCase& c, std::ostream* os) { *os << c.name; }

const OutputsCase kOutputsCases[] = {
    {"JpegSrcset", kJpeg, 6000, 4000, true, {1600, 800, 400}, {kWebp, kJpeg}, kResampler, 3, 0},
    {"JpegWithItsOwnSize", kJpeg, 6000, 4000, true, {0, 800}, {kWebp, kJpeg}, kGathered, 2, 0},
    {"TransparentPng", kPng, 5000, 5000, false, {800, 400}, {kPng, kWebp}, kWhole, 2, 0},
    {"TooWideForWebpAlone", kPng, 20000, 100, true, {0, 1000}, {kWebp, kPng}, kWhole, 2, 1},
};

class OutputsPlan : public testing::TestWithParam<OutputsCase> {};

TEST_P(OutputsPlan, FromTheFactsAlone) {
    const OutputsCase& c = GetParam();
    ravik::HeaderFacts facts;
    facts.width = c.width;
    facts.height = c.height;
    facts.opaque = c.opaque;
    facts.rows = true;
    facts.row_bytes = 64 << 10;
    std::vector<ravik::Options> options;
    std::vector<FormatCode> formats;
    for (int side : c.boxes)
        for (FormatCode f : c.formats) {
            ravik::Options o;
            o.max_width = o.max_height = side;
            options.push_back(o);
            formats.push_back(f);
        }
    std::vector<const ravik::Options*> each;
    for (const ravik::Options& o : options) each.push_back(&o);
    const ravik::OutputsRoute r =
        ravik::plan_outputs(*ravik::format_record(c.input), facts, c.width * c.height, formats, each);
    ASSERT_EQ(r.routes.size(), options.size());
    const Decode got = !r.rows ? kWhole : r.rows_to == RowsTo::kResampler ? kResampler : kGathered;
    EXPECT_EQ(got, c.decode);
    size_t sizes = 0, refused = 0;
    uint64_t most = 0;
    for (size_t i = 0; i < r.routes.size(); ++i) {
        const bool runs = r.routes[i].refusal.empty() && r.routes[i].encoder_refusal.empty();
        refused += runs ? 0 : 1;
        sizes += runs && r.sizes[i] == i ? 1 : 0;
        // The same route as alone.
        EXPECT_EQ(r.routes[i].width, ravik::plan_route(*ravik::format_record(c.input), facts, c.width * c.height,
                                                       formats[i], options[i]).width);
        if (runs) most = std::max(most, r.routes[i].peak);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(refused, c.refused);
    EXPECT_TRUE(r.refusal.empty()) << r.refusal;
    // Together they hold at least what the costliest holds alone; from
    // rows, less than the picture.
    EXPECT_GE(r.peak, most);
    if (got == kResampler) {
        EXPECT_LT(r.peak, c.width * c.height * 4);
    } else {
        EXPECT_GE(r.peak, c.width * c.height * 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, OutputsPlan, testing::ValuesIn(kOutputsCases),
                         [](const testing::TestParamInfo<OutputsCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using ravik::RunsOn;
using ravik::StepKind;

// Options from the tool's words, "name=value" or "name".
ravik::Options options_of(const std::vector<std::string>& words) {
    ravik::Settings s;
    for (const std::string& w : words) {
        const size_t eq = w.find('=');
        const ravik::OptionRow& row = *ravik::find_option(w.substr(0, eq));
        const std::string text = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        std::string why;
        EXPECT_TRUE(ravik::apply_option(
            row, ravik::option_text_value(row, eq == std::string::npos ? nullptr : text.c_str()), s, why))
            << w;
    }
    const ravik::OptionRow* blamed = nullptr;
    std::string shown, why;
    EXPECT_TRUE(ravik::settle_geometry(s, blamed, shown, why)) << why;
    return s.options;
}

struct Planned {
    StepKind kind;
    RunsOn on;
};

struct GeometryRouteCase {
    const char* name;
    FormatCode input, output;
    uint64_t width, height;
    int orientation;
    bool opaque;
    std::vector<std::string> options;
    Decode decode;
    std::vector<Planned> steps;  // in the order they run
    int64_t out_width, out_height;
    std::string refusal;  // the geometry's
};

constexpr RunsOn kOnRows = RunsOn::kRows, kOnSmall = RunsOn::kSmallPicture, kOnWhole = RunsOn::kWholePicture;

const GeometryRouteCase kGeometryCases[] = {
    // Cut, mirrored, sharpened and padded on the rows on their way into
    // JPEG's encoder.
    {"ExtractOnRows", kJpeg, kJpeg, 6000, 4000, 1, true, {"extract=100,200,3000,2000"}, kEncoder,
     {{StepKind::kExtract, kOnRows}}, 3000, 2000, ""},
    {"FlopSharpenPadOnRows", kJpeg, kJpeg, 6000, 4000, 1, true,
     {"flop", "sharpen", "fit=contain", "resize=7000x7000"}, kEncoder,
     {{StepKind::kTurn, kOnRows}, {StepKind::kSharpen, kOnRows}, {StepKind::kPad, kOnRows}}, 7000, 7000, ""},
    // A cover crop that needs no scaling is a crop of the rows too.
    {"CoverCropOnRows", kJpeg, kJpeg, 6000, 4000, 1, true, {"resize=3000x4000^"}, kEncoder, {}, 3000, 4000, ""},
    // Turned after the resampler, on the small picture; the extract is the
    // region it reads, in the stored picture's pixels.
    {"ExtractTurnedDownscaled", kJpeg, kJpeg, 6000, 4000, 6, true, {"extract=0,0,2000,3000", "rotate=90", "resize=800"},
     kResampler, {{StepKind::kExtract, kOnRows}, {StepKind::kResize, kOnRows}, {StepKind::kTurn, kOnSmall}}, 800, 533,
     ""},
    // A quarter turn without a downscale needs the whole picture.
    {"RotateWhole", kJpeg, kJpeg, 6000, 4000, 1, true, {"rotate=270"}, kGathered, {{StepKind::kTurn, kOnWhole}}, 4000,
     6000, ""},
    {"FlipWhole", kJpeg, kJpeg, 6000, 4000, 1, true, {"flip"}, kGathered, {{StepKind::kTurn, kOnWhole}}, 6000, 4000,
     ""},
    // The trim's box is found on the whole picture.
    {"TrimDownscaled", kJpeg, kJpeg, 6000, 4000, 1, true, {"trim", "resize=800"}, kGathered,
     {{StepKind::kTrim, kOnWhole}, {StepKind::kResize, kOnWhole}}, 800, 533, ""},
    // A smart crop chooses on the small picture at the cover's size...
    {"AttentionDownscaled", kJpeg, kJpeg, 6000, 4000, 1, true, {"resize=800x800^", "gravity=attention"}, kResampler,
     {{StepKind::kResize, kOnRows}, {StepKind::kSmartCrop, kOnSmall}}, 800, 800, ""},
    // ...and on the whole picture when it is not scaled.
    {"EntropyWhole", kJpeg, kJpeg, 6000, 4000, 1, true, {"resize=3000x4000^", "gravity=entropy"}, kGathered,
     {{StepKind::kSmartCrop, kOnWhole}}, 3000, 4000, ""},
    {"ContainSharpenDownscaled", kPng, kPng, 5000, 5000, 1, true,
     {"resize=800x600", "fit=contain", "sharpen=0.8", "enlarge"}, kResampler,
     {{StepKind::kResize, kOnRows}, {StepKind::kSharpen, kOnSmall}, {StepKind::kPad, kOnSmall}}, 800, 600, ""},
    {"PercentEnlarged", kJpeg, kJpeg, 1000, 500, 1, true, {"resize=150%", "enlarge"}, kResampler,
     {{StepKind::kResize, kOnRows}}, 1500, 750, ""},
    // The extract is of the picture as shown: 4000 wide once turned.
    {"ExtractOutside", kJpeg, kJpeg, 6000, 4000, 6, true, {"extract=0,0,4001,10"}, kWhole, {}, 0, 0,
     "the region 0,0,4001,10 is not inside the 4000x6000 picture"},
};

void PrintTo(const GeometryRouteCase& c, std::ostream* os) { *os << c.name; }

class GeometryRoute : public testing::TestWithParam<GeometryRouteCase> {};

TEST_P(GeometryRoute, SaysWhereEachStepRuns) {
    const GeometryRouteCase& c = GetParam();
    const ravik::HeaderFacts facts = header_facts(c.width, c.height, c.orientation, c.opaque, true);
    const ravik::Route r =
        ravik::plan_route(*ravik::format_record(c.input), facts, c.width * c.height, c.output, options_of(c.options));
    EXPECT_EQ(r.geometry_refusal, c.refusal);
    if (!c.refusal.empty()) return;
    EXPECT_EQ(decode_of(r), c.decode);
    EXPECT_EQ(r.width, c.out_width);
    EXPECT_EQ(r.height, c.out_height);
    ASSERT_EQ(r.step_count, c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(r.steps[i].kind, c.steps[i].kind) << i;
        EXPECT_EQ(r.steps[i].on, c.steps[i].on) << i;
        // Every step holds something, and none more than the route's peak.
        EXPECT_GT(r.steps[i].bytes, 0u) << i;
        EXPECT_LE(r.steps[i].bytes, r.peak) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, GeometryRoute, testing::ValuesIn(kGeometryCases),
                         [](const testing::TestParamInfo<GeometryRouteCase>& info) {
                             return std::string(info.param.name);
                         });

// What the steps hold is costed: the small picture of a smart crop, the
// sharpen's rows, the canvas of contain.
TEST(GeometryRoute, CostsTheStepsItAdds) {
    const ravik::HeaderFacts facts = header_facts(6000, 4000, 1, true, true);
    const ravik::FormatRecord& jpeg = *ravik::format_record(kJpeg);
    const auto peak = [&](const std::vector<std::string>& words) {
        return ravik::plan_route(jpeg, facts, 1 << 20, kJpeg, options_of(words)).peak;
    };
    const uint64_t plain = peak({"resize=800x800^"});
    // The whole picture at the cover's size (1200 x 800), not 800 x 800.
    EXPECT_GE(peak({"resize=800x800^", "gravity=attention"}), plain + 400 * 800 * 4);
    const ravik::Route sharpened = ravik::plan_route(jpeg, facts, 1 << 20, kJpeg, options_of({"resize=800x800^", "sharpen=3"}));
    ASSERT_NE(sharpened.step(StepKind::kSharpen), nullptr);
    EXPECT_EQ(sharpened.step(StepKind::kSharpen)->bytes,
              uint64_t{800} * 800 * 4 + ravik::SharpenedRows::working_bytes(800, 3) + ravik::slack_bytes(800));
    // A canvas of 4000 x 4000 beside the picture fitted in it.
    EXPECT_GE(peak({"resize=4000x4000", "fit=contain"}), uint64_t{4000} * 4000 * 4 + uint64_t{4000} * 2667 * 4);
}

}  // namespace
