// The cost budget and the reasons of refusals, over every input format: a
// picture of each over the pixel limit, over the memory limit, cut short
// and of a kind the decoders do not read is refused with its reason; one
// that is accepted peaks (as the allocation shim measures it) at most at
// its route's estimate and within a tenth of it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "fixture_writers.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "testutil.h"
#include "text.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

// Large enough that the picture, not the libraries' fixed state, makes the
// peak, as in real photos.
constexpr int kWidth = 2400, kHeight = 1800;

// The first occurrence of `from` in the file replaced by `to` (as long).
void patch(const std::string& path, const std::string& from, const std::string& to) {
    std::string bytes = testutil::read_file(path);
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, from.size(), to);
    testutil::write_file(path, bytes);
}

// The byte at `at` of the file set to v.
void set_byte(const std::string& path, size_t at, uint8_t v) {
    std::string bytes = testutil::read_file(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(v);
    testutil::write_file(path, bytes);
}

struct Kind {
    const char* name;
    const char* extension;
    std::function<void(const std::string&, const Picture& opaque, const Picture& alpha)> write;
    // Makes the written file a kind the decoders do not read (null: the
    // format has none such), with the reason it is refused with.
    std::function<void(const std::string&)> unsupported;
    std::string unsupported_reason;
};

const Kind kKinds[] = {
    {"Jpeg", "jpg", [](const std::string& f, const Picture& p, const Picture&) { testutil::save_jpeg(f, p, 90); },
     [](const std::string& f) { patch(f, "\xFF\xC0", "\xFF\xC9"); }, "arithmetic-coded JPEG is not read"},
    {"Png", "png", [](const std::string& f, const Picture&, const Picture& a) { testutil::save_png(f, a); },
     [](const std::string& f) {
         set_byte(f, 24, 4);  // 4-bit RGB
         set_byte(f, 25, 2);
     },
     "PNG of bit depth 4 and colour type 2 is not read"},
    {"Bmp", "bmp", [](const std::string& f, const Picture&, const Picture& a) { testutil::save_bmp(f, a); },
     [](const std::string& f) { set_byte(f, 28, 33); }, "BMP of bit depth 33 and compression 3 is not read"},
    {"Webp", "webp", [](const std::string& f, const Picture&, const Picture& a) { testutil::save_webp(f, a, 80); },
     nullptr, ""},
    {"Heic", "heic", [](const std::string& f, const Picture& p, const Picture&) { testutil::save_heif(f, p); },
     [](const std::string& f) { patch(f, "hvc1", "jpeg"); },
     "HEIC/HEIF of a codec other than HEVC and AV1 is not read"},
    {"Avif", "avif",
     [](const std::string& f, const Picture&, const Picture& a) {
         testutil::HeifKind k;
         k.avif = true;
         testutil::save_heif(f, a, k);
     },
     [](const std::string& f) { patch(f, "av01", "jpeg"); }, "AVIF of a codec other than HEVC and AV1 is not read"},
    {"Gif", "gif",
     [](const std::string& f, const Picture& p, const Picture&) { testutil::save_gif(f, p, kWidth, kHeight); },
     // The code size follows the descriptor (13 + 768 + 8 bytes in) and its 10 bytes.
     [](const std::string& f) { set_byte(f, 13 + 768 + 8 + 10, 12); }, "GIF of LZW code size 12 is not read"},
    {"Tiff", "tif",
     [](const std::string& f, const Picture& p, const Picture&) {
         testutil::TiffKind k;
         k.rows_per_strip = 64;
         testutil::save_tiff(f, p, k);
     },
     [](const std::string& f) {
         testutil::TiffKind floats;
         floats.sample_format = 3;
         testutil::save_tiff(f, testutil::photo(64, 48, true), floats);
     },
     "TIFF of floating-point or complex samples is not read"},
    {"AnimatedWebp", "webp",
     [](const std::string& f, const Picture&, const Picture& a) { testutil::save_webp_animation(f, a); }, nullptr,
     ""},
    // Lossy with alpha, the costliest to decode; and lossless.
    {"Jxl", "jxl", [](const std::string& f, const Picture&, const Picture& a) { testutil::save_jxl(f, a); },
     [](const std::string& f) {
         testutil::JxlKind k;
         k.cmyk = true;
         testutil::save_jxl(f, testutil::photo(64, 48, true), k);
     },
     "JPEG XL in CMYK is not read"},
    {"LosslessJxl", "jxl",
     [](const std::string& f, const Picture& p, const Picture&) {
         testutil::JxlKind k;
         k.distance = 0;
         k.effort = 1;
         testutil::save_jxl(f, p, k);
     },
     nullptr, ""},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class FormatBudget : public testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite() {
        opaque_ = new Picture(testutil::photo(kWidth, kHeight, true));
        alpha_ = new Picture(testutil::photo(kWidth, kHeight, false));
    }
    static void TearDownTestSuite() {
        delete opaque_;
        delete alpha_;
    }

    // Converts in into BMP, whose encoder adds nothing to the peak.
    ravik::Result convert(const std::string& in, const ravik::Limits& limits, ravik::Route* route = nullptr,
                          alloc_shim_stats* measured = nullptr) {
        ravik::Options o;
        o.limits = limits;
        ravik::ConvertControl control;
        control.route = route;
        if (measured) alloc_shim_arm(0);
        const ravik::Result r =
            ravik::convert_with(control, o, ravik::Source::file(in), ravik::Destination::file(dir_.file("out.bmp")));
        if (measured) *measured = alloc_shim_disarm();
        return r;
    }

    TempDir dir_;
    static Picture* opaque_;
    static Picture* alpha_;
};

Picture* FormatBudget::opaque_ = nullptr;
Picture* FormatBudget::alpha_ = nullptr;

TEST_P(FormatBudget, RefusalsSayWhyAndPeaksHoldTheirEstimate) {
    const Kind& k = GetParam();
    const std::string in = dir_.file(std::string("in.") + k.extension);
    k.write(in, *opaque_, *alpha_);

    // Accepted: the measured peak at most the estimate, and within a tenth of it.
    ravik::Route route;
    alloc_shim_stats st{};
    const ravik::Result ok = convert(in, ravik::Limits(), &route, &st);
    ASSERT_TRUE(ok.ok) << ravik::describe(ok);
    EXPECT_EQ(ok.width, kWidth);
    EXPECT_EQ(ok.height, kHeight);
    const testutil::Picture out = testutil::load(dir_.file("out.bmp"));
    EXPECT_EQ(out.width, kWidth);
    EXPECT_EQ(out.height, kHeight);
    EXPECT_LE(st.peak_bytes, route.peak) << "estimate " << ravik::byte_count_text(route.peak);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer's own operator new passes the shim by: C++
    // libraries' allocations are not all seen there.)
    EXPECT_LE(route.peak, st.peak_bytes * 11 / 10) << "measured " << ravik::byte_count_text(st.peak_bytes);
#endif
    // And under a limit of exactly the estimate.
    ravik::Limits exact;
    exact.max_memory = route.peak;
    const ravik::Result at_limit = convert(in, exact);
    EXPECT_TRUE(at_limit.ok) << ravik::describe(at_limit);

    const std::string cannot = "process_file: cannot decode " + in;
    ravik::Limits pixels;
    pixels.max_pixels = uint64_t{kWidth} * kHeight - 1;
    ravik::Result r = convert(in, pixels);
    EXPECT_EQ(r.message, cannot);
    EXPECT_EQ(r.reason, "2400x1800 is over the 4319999-pixel limit");

    ravik::Limits memory;
    memory.max_memory = route.peak - 1;
    r = convert(in, memory);
    EXPECT_EQ(r.message, cannot);
    EXPECT_EQ(r.reason, "needs " + ravik::byte_count_text(route.peak) + ", over the " +
                            ravik::byte_count_text(route.peak - 1) + " memory limit");

    const std::string whole = testutil::read_file(in);
    testutil::write_file(in, whole.substr(0, whole.size() / 2));
    r = convert(in, ravik::Limits());
    EXPECT_EQ(r.message, cannot);
    EXPECT_EQ(r.reason, "truncated");

    if (!k.unsupported) return;
    testutil::write_file(in, whole);
    k.unsupported(in);
    r = convert(in, ravik::Limits());
    EXPECT_EQ(r.message, cannot);
    EXPECT_EQ(r.reason, k.unsupported_reason);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, FormatBudget, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// One conversion, the allocation shim counting: its peak, and the route
// it ran; the conversion succeeds. The peak is at most the estimate and,
// where `costliest` (the encoder's costliest case), the estimate within
// twice the peak.
void expect_peak_within_estimate(const ravik::Options& o, const std::string& in, const std::string& out,
                                 bool costliest, ravik::Route& route) {
    ravik::ConvertControl control;
    control.route = &route;
    alloc_shim_arm(0);
    const ravik::Result r = ravik::convert_with(control, o, ravik::Source::file(in), ravik::Destination::file(out));
    const alloc_shim_stats st = alloc_shim_disarm();
    ASSERT_TRUE(r.ok) << ravik::describe(r);
    EXPECT_LE(st.peak_bytes, route.peak) << "estimate " << ravik::byte_count_text(route.peak);
#ifndef __SANITIZE_ADDRESS__
    if (costliest) {
        EXPECT_LE(route.peak, st.peak_bytes * 2) << "measured " << ravik::byte_count_text(st.peak_bytes);
    }
#endif
}

// An animation kept whole: its frames decoded one by one into the
// animation writer, never all at once. Each input format into each
// animation writer, full size and downscaled, within the estimate; the
// costliest frames are a WebP's, of fine grain and translucency, which the
// GIF writer quantises.
TEST(AnimationBudget, PeaksHoldTheirEstimate) {
    constexpr int kW = 1200, kH = 900, kFrames = 6;
    TempDir dir;
    const Picture base = testutil::photo(kW + kFrames * 8, kH, false);
    std::vector<testutil::GifFrame> gif_frames(kFrames);
    std::vector<Picture> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        Picture& p = frames[f];
        p.width = kW;
        p.height = kH;
        p.rgba.resize(size_t{kW} * kH * 4);
        for (int y = 0; y < kH; ++y) std::memcpy(p.at(0, y), base.at(f * 8, y), size_t{kW} * 4);
        gif_frames[f].picture = p;
    }
    const std::string gif = dir.file("in.gif"), webp = dir.file("in.webp");
    testutil::save_gif_animation(gif, gif_frames, kW, kH);
    testutil::save_webp_frames(webp, frames, 80);
    for (const std::string& in : {gif, webp})
        for (const char* out : {"out.webp", "out.gif"})
            for (const int box : {0, 400}) {
                SCOPED_TRACE(in + " -> " + out + " box " + std::to_string(box));
                ravik::Options o;
                o.frames = ravik::Frames::kAll;
                o.max_width = o.max_height = box;
                ravik::Route route;
                expect_peak_within_estimate(o, in, dir.file(out), in == webp, route);
                EXPECT_TRUE(route.animation);
                EXPECT_EQ(route.frames, uint64_t{kFrames});
            }
}

// The GIF encoder, which quantises (PNG in N colours: EncoderPeak), on its costliest
// picture, fine grain with translucency, within the estimate.
TEST(QuantisingBudget, PeaksHoldTheirEstimate) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, testutil::photo(1200, 900, false));
    for (const char* out : {"out.gif"}) {
        SCOPED_TRACE(out);
        ravik::Options o;
        o.encoder.colours = 200;
        ravik::Route route;
        expect_peak_within_estimate(o, in, dir.file(out), true, route);
        EXPECT_FALSE(route.encoder_rows);
    }
}

// Several outputs from one decode: the measured peak of them all at most
// the estimate of them together, from rows and from the picture whole
// (into JPEG and BMP, whose encoders' estimates hold for these pictures).
TEST(OutputsBudget, PeaksHoldTheEstimateOfAllTheOutputs) {
    TempDir t;
    testutil::save_jpeg(t.file("in.jpg"), testutil::photo(kWidth, kHeight, true), 90);
    testutil::save_png(t.file("in.png"), testutil::photo(kWidth, kHeight, false));
    struct Case {
        const char* input;
        std::vector<ravik::ResizeBox> sizes;
        std::vector<ravik::FormatCode> formats;
        bool shaped;  // a turn, a sharpen and contain's padding on each size
    };
    const Case cases[] = {
        {"in.jpg", {{1200, 1200}, {600, 600}, {300, 300}}, {ravik::kFormatJpeg, ravik::kFormatBmp}, false},
        {"in.png", {{0, 0}, {1200, 1200}}, {ravik::kFormatBmp, ravik::kFormatJpeg}, false},
        {"in.jpg", {{1200, 1200}, {600, 0}}, {ravik::kFormatJpeg, ravik::kFormatBmp}, true},
        {"in.png", {{0, 0}, {1200, 1200}}, {ravik::kFormatBmp}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.shaped ? " shaped" : ""));
        ravik::Options o;
        o.sizes = c.sizes;
        o.formats = c.formats;
        if (c.shaped) {
            o.rotate = 90;
            o.sharpen = 1.0;
            o.fit = ravik::Fit::kContain;
        }
        const std::vector<ravik::Options> variants = ravik::output_variants(o);
        std::vector<ravik::OutputTarget> targets;
        std::vector<const ravik::Options*> each;
        std::vector<ravik::FormatCode> formats;
        for (size_t i = 0; i < variants.size(); ++i) {
            targets.push_back({&variants[i], ravik::Destination::file(t.file("out" + std::to_string(i)))});
            each.push_back(&variants[i]);
            formats.push_back(variants[i].format);
        }
        const std::string data = testutil::read_file(t.file(c.input));
        ravik::HeaderFacts facts;
        ASSERT_TRUE(ravik::read_header_facts(reinterpret_cast<const uint8_t*>(data.data()), data.size(), facts));
        const ravik::FormatRecord& format = *ravik::format_record(ravik::detect_format(
            reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        const uint64_t estimate = ravik::plan_outputs(format, facts, data.size(), formats, each).peak;
        alloc_shim_arm(0);
        const std::vector<ravik::Result> results = ravik::convert_outputs(targets, ravik::Source::file(t.file(c.input)));
        const alloc_shim_stats st = alloc_shim_disarm();
        for (const ravik::Result& r : results) ASSERT_TRUE(r.ok) << ravik::describe(r);
        EXPECT_LE(st.peak_bytes, estimate) << "estimate " << ravik::byte_count_text(estimate);
        std::printf("%s: measured %s, estimate %s\n", c.input, ravik::byte_count_text(st.peak_bytes).c_str(),
                    ravik::byte_count_text(estimate).c_str());
    }
}

// What an encoder holds while it writes, under its controls: at most its
// record's figure (with the slack every route counts beside it) on the
// costliest pictures, noise opaque and with alpha, and not more than 2.5
// times what it holds (the figures are envelopes over sizes from 0.06 to
// 8.6 MP and over the qualities).
struct Control {
    const char* name;
    ravik::FormatCode format;
    void (*set)(ravik::Options&);
};

const Control kControls[] = {
    {"JpegStandard", ravik::kFormatJpeg, [](ravik::Options& o) { o.encoder.fit_huffman = false; }},
    {"JpegFitted", ravik::kFormatJpeg, [](ravik::Options&) {}},
    {"JpegFitted444", ravik::kFormatJpeg, [](ravik::Options& o) { o.encoder.chroma = ravik::Chroma::k444; }},
    {"JpegProgressiveAbove90", ravik::kFormatJpeg,
     [](ravik::Options& o) {
         o.encoder.progressive = true;
         o.quality = 95;
     }},
    {"WebpQuality100", ravik::kFormatWebp, [](ravik::Options& o) { o.quality = 100; }},
    {"WebpEffort0", ravik::kFormatWebp,
     [](ravik::Options& o) {
         o.encoder.effort = 0;
         o.quality = 100;
     }},
    {"WebpEffort6", ravik::kFormatWebp, [](ravik::Options& o) { o.encoder.effort = 6; }},
    {"WebpSharpYuv", ravik::kFormatWebp,
     [](ravik::Options& o) {
         o.encoder.sharp_yuv = true;
         o.quality = 100;
     }},
    {"WebpLossless", ravik::kFormatWebp, [](ravik::Options& o) { o.encoder.lossless = true; }},
    {"WebpLosslessEffort6", ravik::kFormatWebp,
     [](ravik::Options& o) {
         o.encoder.lossless = true;
         o.encoder.effort = 6;
     }},
    {"WebpNearLossless", ravik::kFormatWebp, [](ravik::Options& o) { o.encoder.near_lossless = 60; }},
    {"AvifQuality100", ravik::kFormatAvif, [](ravik::Options& o) { o.quality = 100; }},
    {"Avif444", ravik::kFormatAvif, [](ravik::Options& o) { o.encoder.chroma = ravik::Chroma::k444; }},
    {"AvifLossless", ravik::kFormatAvif, [](ravik::Options& o) { o.encoder.lossless = true; }},
    {"AvifEffort5", ravik::kFormatAvif, [](ravik::Options& o) { o.encoder.effort = 5; }},
    {"PngColours", ravik::kFormatPng, [](ravik::Options& o) { o.encoder.colours = 64; }},
};

void PrintTo(const Control& c, std::ostream* os) { *os << c.name; }

// Takes the bytes and keeps none.
class CountingSink final : public ravik::Sink {
public:
    void write(const void*, size_t size) noexcept override { bytes += size; }
    bool finish() noexcept override { return bytes > 0; }
    size_t bytes = 0;
};

Picture noise(int w, int h, bool opaque) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < p.rgba.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        p.rgba[i] = static_cast<uint8_t>(state >> 56);
        if (opaque && i % 4 == 3) p.rgba[i] = 255;
    }
    return p;
}

class EncoderPeak : public testing::TestWithParam<Control> {};

TEST_P(EncoderPeak, HoldsItsRecordsFigure) {
    const Control& c = GetParam();
    ravik::Options options = ravik::face_defaults();
    c.set(options);
    const ravik::FormatEncoder& encoder = *ravik::format_record(c.format)->encoder;
    constexpr int w = 1200, h = 800;
    for (const bool opaque : {true, false}) {
        if (!encoder.alpha && !opaque) continue;
        SCOPED_TRACE(opaque ? "opaque" : "alpha");
        const ravik::RgbaImage img = testutil::to_image(noise(w, h, opaque));
        CountingSink sink;
        alloc_shim_arm(0);
        const bool ok = encoder.write(img, options, sink, nullptr);
        const alloc_shim_stats st = alloc_shim_disarm();
        ASSERT_TRUE(ok);
        const uint64_t estimate = ravik::encoder_bytes(encoder, options, w, h, opaque, false);
        EXPECT_LE(st.peak_bytes, estimate + ravik::slack_bytes(w)) << "estimate " << ravik::byte_count_text(estimate);
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LE(estimate, st.peak_bytes * 5 / 2) << "measured " << ravik::byte_count_text(st.peak_bytes);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(EveryControl, EncoderPeak, testing::ValuesIn(kControls),
                         [](const testing::TestParamInfo<Control>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What a route reading rows holds, against its estimate: a BMP and a PNG
// too large for the whole decoder of 16.8 MP (67 MB decoded) into PNG,
// compressed in bands on four threads, and into BMP, each row at its
// offset; a JPEG into JPEG, rows into rows.
TEST(RowRouteBudget, PeaksHoldTheirEstimate) {
    constexpr int kSide = 4100;
    TempDir dir;
    const std::string bmp = dir.file("in.bmp"), png = dir.file("in.png"), jpg = dir.file("in.jpg");
    {
        const Picture p = testutil::photo(kSide, kSide, false);
        testutil::save_bmp(bmp, p);
        ravik::RgbaImage img;
        ASSERT_TRUE(ravik::new_picture(kSide, kSide, img));
        std::memcpy(img.data(), p.rgba.data(), p.rgba.size());
        ravik::FileSink sink(png.c_str());
        ASSERT_TRUE(ravik::write_png(img, 1, sink) && sink.commit());
        testutil::save_jpeg(jpg, testutil::photo(2400, 1800, true), 90);
    }
    const struct {
        const char* in;
        const char* out;
        ravik::RowsTo rows_to;
    } cases[] = {{"in.bmp", "out.png", ravik::RowsTo::kEncoder},
                 {"in.png", "out.bmp", ravik::RowsTo::kEncoder},
                 {"in.png", "out.png", ravik::RowsTo::kEncoder},
                 {"in.jpg", "out.jpg", ravik::RowsTo::kEncoder}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " into " + c.out);
        ravik::Options o;
        o.threads = 4;
        ravik::Route route;
        ravik::ConvertControl control;
        control.route = &route;
        alloc_shim_arm(0);
        const ravik::Result r = ravik::convert_with(control, o, ravik::Source::file(dir.file(c.in)),
                                                    ravik::Destination::file(dir.file(c.out)));
        const alloc_shim_stats st = alloc_shim_disarm();
        ASSERT_TRUE(r.ok) << ravik::describe(r);
        EXPECT_TRUE(route.rows && route.rows_to == c.rows_to);
        const Picture out = testutil::load(dir.file(c.out));
        EXPECT_EQ(out.width, r.width);
        EXPECT_EQ(out.height, r.height);
        EXPECT_LE(st.peak_bytes, route.peak) << "estimate " << ravik::byte_count_text(route.peak);
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LE(route.peak, st.peak_bytes * 11 / 10) << "measured " << ravik::byte_count_text(st.peak_bytes);
#endif
    }
}

}  // namespace

namespace {

struct NullSink final : ravik::Sink {
    size_t bytes = 0;
    void write(const void*, size_t size) noexcept override { bytes += size; }
    bool finish() noexcept override { return true; }
};

// What the PNG writer holds, against png_encoder_bytes, for big pictures of
// every kind at the levels that write them differently: a photo, a drawing
// of a few colours, grey of two levels stored in two bits (whose rows are
// not filtered); at level 0 nothing is filtered. Each is written from one
// candidate, in bands, never from two held whole.
TEST(PngWriterBudget, BigPicturesAreHeldWithinTheirEstimate) {
    constexpr int kSide = 3000;
    const auto picture = [](int kind) {
        Picture p = testutil::photo(kSide, kSide, kind != 0);
        for (size_t i = 0; kind != 0 && i < p.rgba.size(); i += 4) {
            const size_t x = i / 4 % kSide, y = i / 4 / kSide;
            const uint8_t v = kind == 1 ? static_cast<uint8_t>((x / 50 + y / 70) % 3 * 100) : (x + y) % 7 ? 0 : 85;
            p.rgba[i] = v;
            p.rgba[i + 1] = kind == 1 ? static_cast<uint8_t>(255 - v) : v;
            p.rgba[i + 2] = v;
        }
        return p;
    };
    for (int kind : {0, 1, 2}) {
        const Picture p = picture(kind);
        ravik::RgbaImage img;
        ASSERT_TRUE(ravik::new_picture(kSide, kSide, img));
        std::memcpy(img.data(), p.rgba.data(), p.rgba.size());
        for (int level : {0, 6}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", level " + std::to_string(level) + ", " +
                             std::to_string(threads) + " threads");
                NullSink sink;
                alloc_shim_arm(0);
                EXPECT_TRUE(ravik::write_png(img, level, sink, threads));
                const alloc_shim_stats st = alloc_shim_disarm();
                ravik::EncoderLoad load;
                load.width = load.height = kSide;
                load.opaque = kind != 0;
                load.threads = threads;
                load.level = level;
                EXPECT_LE(st.peak_bytes, ravik::png_encoder_bytes(load));
                EXPECT_GT(sink.bytes, 0u);
            }
        }
    }
}

// The geometry's steps are costed too: a conversion with them peaks at most
// at its route's estimate, and within a tenth of it where the picture is
// held whole. From rows into the resampler the resampler's estimate is the
// larger part, an upper bound (a plain 800 px fit of the same JPEG peaks
// at 0.71 of its estimate, measured).
struct GeometryBudget {
    const char* name;
    bool alpha;  // a PNG with transparency, else a JPEG
    void (*set)(ravik::Options&);
    double within = 1.1;  // the estimate at most this many times the peak
};

const GeometryBudget kGeometryBudgets[] = {
    {"QuarterTurnWhole", false, [](ravik::Options& o) { o.rotate = 90; }},
    {"ExtractFlopRows", false, [](ravik::Options& o) { o.extract = ravik::Box{100, 50, 2000, 1500}, o.flop = true; }},
    {"TrimThenFit", true, [](ravik::Options& o) { o.trim = true, o.max_width = o.max_height = 800; }},
    {"AttentionCover", false,
     [](ravik::Options& o) {
         o.max_width = o.max_height = 800;
         o.fit = ravik::Fit::kCover;
         o.smart_crop = ravik::SmartCrop::kAttention;
     },
     1.5},
    {"EntropyUnscaled", true,
     [](ravik::Options& o) {
         o.max_width = 1200, o.max_height = 1800;
         o.fit = ravik::Fit::kCover;
         o.smart_crop = ravik::SmartCrop::kEntropy;
     }},
    {"ContainEnlarged", false,
     [](ravik::Options& o) {
         o.max_width = o.max_height = 3000;
         o.fit = ravik::Fit::kContain;
         o.enlarge = true;
     }},
    {"SharpenWhole", true, [](ravik::Options& o) { o.sharpen = 2; }},
    {"SharpenRows", false, [](ravik::Options& o) { o.sharpen = 2; }},
};

void PrintTo(const GeometryBudget& g, std::ostream* os) { *os << g.name; }

// A conversion of in into out, its route and its allocations' peak.
ravik::Result measured_conversion(const ravik::Options& o, const std::string& in, const std::string& out,
                                  ravik::Route& route, alloc_shim_stats& st) {
    ravik::ConvertControl control;
    control.route = &route;
    alloc_shim_arm(0);
    const ravik::Result r = ravik::convert_with(control, o, ravik::Source::file(in), ravik::Destination::file(out));
    st = alloc_shim_disarm();
    return r;
}

// The measured peak at most the estimate, and the estimate at most
// `within` times the peak.
void expect_within_estimate(const alloc_shim_stats& st, const ravik::Route& route, double within) {
    EXPECT_LE(st.peak_bytes, route.peak) << "estimate " << ravik::byte_count_text(route.peak);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(route.peak, st.peak_bytes * within) << "measured " << ravik::byte_count_text(st.peak_bytes);
#else
    (void)within;  // the sanitizer's own allocations make the peak larger
#endif
}

// A PNG of the picture with transparency, else a JPEG.
void save_input(const std::string& path, const Picture& picture, bool alpha) {
    if (alpha)
        testutil::save_png(path, picture);
    else
        testutil::save_jpeg(path, picture, 90);
}

class StepBudget : public testing::TestWithParam<GeometryBudget> {};

TEST_P(StepBudget, PeaksHoldTheirEstimate) {
    const GeometryBudget& g = GetParam();
    TempDir dir;
    const std::string in = dir.file(g.alpha ? "in.png" : "in.jpg");
    const Picture picture = testutil::photo(kWidth, kHeight, !g.alpha);
    save_input(in, picture, g.alpha);
    ravik::Options o;
    g.set(o);
    ravik::Route route;
    alloc_shim_stats st{};
    const ravik::Result r = measured_conversion(o, in, dir.file("out.bmp"), route, st);
    ASSERT_TRUE(r.ok) << ravik::describe(r);
    expect_within_estimate(st, route, g.within);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepBudget, testing::ValuesIn(kGeometryBudgets),
                         [](const testing::TestParamInfo<GeometryBudget>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The JPEG XL encoder's costs, by effort and coding, and the lossless
// transcoding's: a conversion into JPEG XL peaks at most at its route's
// estimate, and within a quarter of it (most codings). Noise is the costliest content
// for most codings, a plain colour for libjxl's patches (off).
enum class Content { kPhoto, kNoise, kPlain };

struct EncoderBudget {
    const char* name;
    bool alpha;  // a PNG with transparency, else a JPEG (opaque)
    Content content;
    void (*set)(ravik::Options&);
    double within = 1.25;  // the estimate at most this many times the peak
};

const EncoderBudget kEncoderBudgets[] = {
    {"Lossy", false, Content::kPhoto, [](ravik::Options&) {}},
    {"LossyPlain", false, Content::kPlain, [](ravik::Options&) {}},
    {"LossyAlphaEffort3Noise", true, Content::kNoise, [](ravik::Options& o) { o.encoder.effort = 3; }},
    {"LossyEffort8", false, Content::kPhoto, [](ravik::Options& o) { o.encoder.effort = 8; }},
    {"LosslessNoise", false, Content::kNoise, [](ravik::Options& o) { o.encoder.lossless = true, o.encoder.effort = 5; }},
    // (A plain colour is coded losslessly in half what noise takes.)
    {"LosslessPlain", true, Content::kPlain, [](ravik::Options& o) { o.encoder.lossless = true; }, 2.5},
    {"LosslessAlphaEffort1", true, Content::kPhoto, [](ravik::Options& o) { o.encoder.lossless = true, o.encoder.effort = 1; }},
    {"LosslessEffort8", true, Content::kNoise, [](ravik::Options& o) { o.encoder.lossless = true, o.encoder.effort = 8; }},
    {"LosslessJpegNoise", false, Content::kNoise, [](ravik::Options& o) { o.lossless_jpeg = true; }},
};

void PrintTo(const EncoderBudget& e, std::ostream* os) { *os << e.name; }

Picture content_picture(Content content, int w, int h, bool opaque) {
    if (content == Content::kPlain) return testutil::solid(w, h, 10, 200, 30, opaque ? 255 : 100);
    return content == Content::kNoise ? noise(w, h, opaque) : testutil::photo(w, h, opaque);
}

class JxlEncoderBudget : public testing::TestWithParam<EncoderBudget> {};

TEST_P(JxlEncoderBudget, PeaksHoldTheirEstimate) {
    const EncoderBudget& e = GetParam();
    TempDir dir;
    const std::string in = dir.file(e.alpha ? "in.png" : "in.jpg"), out = dir.file("out.jxl");
    const Picture picture = content_picture(e.content, 1200, 900, !e.alpha);
    save_input(in, picture, e.alpha);
    ravik::Options o;
    e.set(o);
    ravik::Route route;
    alloc_shim_stats st{};
    const ravik::Result r = measured_conversion(o, in, out, route, st);
    ASSERT_TRUE(r.ok) << ravik::describe(r);
    EXPECT_EQ(r.width, 1200);
    EXPECT_GT(testutil::read_file(out).size(), 0u);
    expect_within_estimate(st, route, e.within);
}

INSTANTIATE_TEST_SUITE_P(Codings, JxlEncoderBudget, testing::ValuesIn(kEncoderBudgets),
                         [](const testing::TestParamInfo<EncoderBudget>& info) { return std::string(info.param.name); });

}  // namespace
