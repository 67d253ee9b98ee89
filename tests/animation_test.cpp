// Animations kept whole: every frame of a GIF or WebP read as viewers show
// it (disposal, transparency, frames past the screen), each made exactly
// as a still picture of it is, and written as animated WebP or GIF whose
// frames, canvas, delays and loop count ImageMagick and webpmux read back;
// an animation refused for a format that holds one picture. Frames are
// compared with ImageMagick's own coalescing of the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_writers.h"
#include "formats/formats.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "testutil.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The frames as ImageMagick coalesces them, each the whole canvas, its
// fully transparent pixels (0, 0, 0, 0) as ravik's decoders give them
// (ImageMagick keeps their colour) and saved so as "TAG-still-N.png".
std::vector<Picture> coalesced(const std::string& path, const TempDir& dir, const std::string& tag) {
    const std::string pattern = dir.file(tag + "-%03d.png");
    EXPECT_EQ(std::system(("/usr/bin/convert " + path + " -coalesce " + pattern).c_str()), 0);
    std::vector<Picture> frames;
    for (int i = 0;; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "-%03d.png", i);
        if (!testutil::exists(dir.file(tag + name))) break;
        Picture p = testutil::load(dir.file(tag + name));
        for (size_t at = 0; at < p.rgba.size(); at += 4)
            if (p.rgba[at + 3] == 0) p.rgba[at] = p.rgba[at + 1] = p.rgba[at + 2] = 0;
        std::snprintf(name, sizeof name, "-still-%03d.png", i);
        testutil::save_png(dir.file(tag + name), p);
        frames.push_back(std::move(p));
    }
    return frames;
}

// What a viewer is told of an animation: its canvas, each frame's delay,
// and how many times it plays (0: for ever).
struct Shown {
    int width = 0, height = 0;
    std::vector<int> delays_ms;
    int loops = -1;
};

// webpmux's reading of an animated WebP.
Shown webpmux_info(const std::string& path) {
    Shown s;
    std::istringstream lines(output_of("webpmux -info " + path));
    std::string line;
    while (std::getline(lines, line)) {
        int a = 0, b = 0;
        if (std::sscanf(line.c_str(), "Canvas size: %d x %d", &a, &b) == 2) s.width = a, s.height = b;
        const size_t loop = line.find("Loop Count : ");
        if (loop != std::string::npos) s.loops = std::atoi(line.c_str() + loop + 13);
        int number = 0, w = 0, h = 0, x = 0, y = 0, duration = 0;
        char alpha[8];
        if (std::sscanf(line.c_str(), " %d: %d %d %7s %d %d %d", &number, &w, &h, alpha, &x, &y, &duration) == 7)
            s.delays_ms.push_back(duration);
    }
    return s;
}

// ImageMagick's reading of a GIF: the screen, the delays, and its
// "Iterations", the times it plays.
Shown identify_gif(const std::string& path) {
    Shown s;
    std::istringstream frames(output_of("identify -format '%W %H %T\\n' " + path));
    std::string line;
    while (std::getline(frames, line)) {
        int delay = 0;
        if (std::sscanf(line.c_str(), "%d %d %d", &s.width, &s.height, &delay) == 3) s.delays_ms.push_back(delay * 10);
    }
    const std::string verbose = output_of("identify -verbose " + path + " | grep -m1 Iterations");
    const size_t at = verbose.find("Iterations: ");
    s.loops = at == std::string::npos ? 1 : std::atoi(verbose.c_str() + at + 12);
    return s;
}

Picture from(const ravik::RgbaImage& img) {
    Picture p;
    p.width = img.width;
    p.height = img.height;
    p.rgba.assign(img.data(), img.data() + img.byte_size());
    return p;
}

Picture from(const ravik::Frame& f) {
    Picture p;
    p.width = f.width;
    p.height = f.height;
    p.rgba.assign(f.pixels, f.pixels + static_cast<size_t>(f.width) * f.height * 4);
    return p;
}

// Five frames on a 16 x 12 screen, in colours the fixture's palette holds
// exactly: a red screen; a green square with a transparent hole, cleared
// after it; a blue square put back after it; a white square reaching past
// the screen; a square wholly outside it. Delays of 0, 1, 7, 8 and 9
// hundredths; played three times.
std::string gif_fixture(const TempDir& dir) {
    std::vector<testutil::GifFrame> f(5);
    f[0].picture = testutil::solid(16, 12, 255, 0, 0);
    f[0].delay_cs = 0;
    f[1].picture = testutil::solid(6, 6, 0, 255, 0);
    for (int y = 2; y < 4; ++y)
        for (int x = 2; x < 4; ++x) f[1].picture.at(x, y)[3] = 0;
    f[1].left = f[1].top = 2;
    f[1].disposal = 2;
    f[1].delay_cs = 1;
    f[2].picture = testutil::solid(4, 4, 0, 0, 255);
    f[2].left = 10;
    f[2].top = 6;
    f[2].disposal = 3;
    f[2].delay_cs = 7;
    f[3].picture = testutil::solid(8, 8, 255, 255, 255);
    f[3].left = 12;
    f[3].top = 8;
    f[3].delay_cs = 8;
    f[4].picture = testutil::solid(4, 4, 0, 255, 0);
    f[4].left = f[4].top = 40;
    f[4].delay_cs = 9;
    const std::string path = dir.file("in.gif");
    testutil::save_gif_animation(path, f, 16, 12, 2);
    return path;
}

// A lossless animated WebP of the GIF fixture's first four frames as
// ImageMagick coalesces them, 70 ms each, played twice; libwebp's encoder
// keeps of each only what changes, blended over or replacing the one
// before (and would join the fifth, the same as the fourth, to it).
std::string webp_fixture(const TempDir& dir) {
    const std::string path = dir.file("in.webp");
    std::vector<Picture> frames = coalesced(gif_fixture(dir), dir, "webp-source");
    frames.pop_back();
    testutil::save_webp_frames(path, frames, 70, 2, true);
    return path;
}

struct Fixture {
    const char* name;
    std::string (*make)(const TempDir&);
    std::vector<int> delays_ms;  // as the file says them, one a frame
    int loops;
};

const Fixture kFixtures[] = {
    {"Gif", gif_fixture, {0, 10, 70, 80, 90}, 3},
    {"Webp", webp_fixture, {70, 70, 70, 70}, 2},
};

// The frame decoder of the bytes' format, through its record, over them.
std::unique_ptr<ravik::FrameSource> open_frames(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const ravik::FormatRecord* record = ravik::format_record(ravik::detect_format(data, bytes.size()));
    if (!record || !record->open_frames) return nullptr;
    ravik::InputStream in;
    in.open_memory(data, bytes.size());
    ravik::Status status;
    std::unique_ptr<ravik::FrameSource> source = record->open_frames(in, ravik::Limits(), nullptr, status);
    EXPECT_TRUE(source) << status.reason;
    return source;
}

// The frame decoders against ImageMagick's coalescing: the same canvases,
// frame for frame, counted before the first, with the file's delays and
// loop count; a GIF's first frame is its still decoder's picture.
TEST(FrameDecoders, CoalesceAsViewersShowThem) {
    for (const Fixture& fx : kFixtures) {
        SCOPED_TRACE(fx.name);
        TempDir dir;
        const std::string path = fx.make(dir);
        const std::string bytes = testutil::read_file(path);
        const std::vector<Picture> want = coalesced(path, dir, "want");
        ASSERT_EQ(want.size(), fx.delays_ms.size());
        const std::unique_ptr<ravik::FrameSource> source = open_frames(bytes);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->count(), fx.delays_ms.size());
        EXPECT_EQ(source->loops(), fx.loops);
        EXPECT_EQ(std::make_pair(source->width(), source->height()), std::make_pair(16, 12));
        std::vector<Picture> got;
        std::vector<int> delays;
        ravik::Frame frame;
        while (source->next(frame)) {
            got.push_back(from(frame));
            delays.push_back(frame.delay_ms);
        }
        EXPECT_FALSE(source->failed()) << source->reason();
        EXPECT_EQ(delays, fx.delays_ms);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(testutil::max_abs_diff(got[i], want[i]), 0) << "frame " << i;
        if (std::string(fx.name) == "Gif") {
            ravik::RgbaImage still;
            ASSERT_TRUE(ravik::decode_gif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                          ravik::Limits(), still));
            EXPECT_EQ(testutil::max_abs_diff(from(still), got[0]), 0);
        }
    }
}

// A frame cut short refuses the animation as "truncated"; the frames
// before it were handed over.
TEST(FrameDecoders, AFrameCutShortIsTruncated) {
    TempDir dir;
    const std::string whole = testutil::read_file(gif_fixture(dir));
    const std::string cut = whole.substr(0, whole.size() - 12);
    ravik::Status status;
    const auto source = ravik::open_gif_frames(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(),
                                               ravik::Limits(), status);
    ASSERT_TRUE(source) << status.reason;
    ravik::Frame frame;
    int frames = 0;
    while (source->next(frame)) ++frames;
    EXPECT_EQ(frames, 4);
    EXPECT_TRUE(source->failed());
    EXPECT_EQ(source->reason(), "truncated");
}

struct Case {
    const char* name;
    const char* output;  // extension
    int box;
    ravik::Fit fit;
    bool watermark;
    void (*geometry)(ravik::Options&);  // more steps, or nullptr
};

const Case kCases[] = {
    {"IntoWebp", "webp", 0, ravik::Fit::kInside, false, nullptr},
    {"IntoGif", "gif", 0, ravik::Fit::kInside, false, nullptr},
    {"FittedIntoWebp", "webp", 10, ravik::Fit::kInside, true, nullptr},
    {"CroppedIntoGif", "gif", 8, ravik::Fit::kCover, true, nullptr},
    // Every frame through the same steps: turned and sharpened after the
    // downscale; a region of the canvas kept whole, flopped and padded to
    // the box.
    {"TurnedAndSharpenedIntoWebp", "webp", 10, ravik::Fit::kInside, true,
     [](ravik::Options& o) {
         o.rotate = 90;
         o.sharpen = 1.0;
     }},
    {"ExtractedAndPaddedIntoGif", "gif", 16, ravik::Fit::kContain, false,
     [](ravik::Options& o) {
         o.extract = ravik::Box{3, 1, 12, 9};
         o.flop = true;
     }},
};

ravik::Options options_of(const Case& c) {
    ravik::Options o;
    o.max_width = o.max_height = c.box;
    o.fit = c.fit;
    if (c.watermark) {
        o.watermark.text = "ab";
        o.watermark.size = 5;
        o.watermark.opacity = 1.0f;
    }
    if (c.geometry) c.geometry(o);
    return o;
}

// Every frame handed to the writer is the still path's picture of that
// frame (ImageMagick's coalesced frame as a PNG, converted alone with the
// same options), byte for byte; delays of 10 ms or less become 100 ms.
// What was written holds as many frames, on the canvas of the fitted
// picture, with those delays and the loop count, read back by webpmux or
// ImageMagick; a GIF without a downscale keeps every frame's pixels.
TEST(Animations, EveryFrameIsMadeAsAStillPictureOfIt) {
    for (const Fixture& fx : kFixtures)
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(fx.name) + c.name);
            TempDir dir;
            const std::string in = fx.make(dir);
            const size_t frames = coalesced(in, dir, "frame").size();
            ASSERT_EQ(frames, fx.delays_ms.size());
            ravik::Options o = options_of(c);
            o.frames = ravik::Frames::kAll;
            std::vector<std::pair<ravik::RgbaImage, int>> given;
            ravik::ConvertControl control;
            control.frames = &given;
            const std::string out = dir.file(std::string("out.") + c.output);
            const ravik::Result r = ravik::convert_with(control, o, ravik::Source::file(in), ravik::Destination::file(out));
            ASSERT_TRUE(r.ok) << ravik::describe(r);
            ASSERT_EQ(given.size(), frames);
            std::vector<int> delays;
            for (size_t i = 0; i < given.size(); ++i) {
                ravik::Options still = options_of(c);
                ravik::RgbaImage encoded;
                ravik::ConvertControl just;
                just.encoded = &encoded;
                char name[64];
                std::snprintf(name, sizeof name, "frame-still-%03zu.png", i);
                std::vector<uint8_t> ignored;
                ASSERT_TRUE(ravik::convert_with(just, still, ravik::Source::file(dir.file(name)),
                                                ravik::Destination::buffer(&ignored))
                                .ok);
                EXPECT_EQ(testutil::max_abs_diff(from(given[i].first), from(encoded)), 0) << "frame " << i;
                delays.push_back(given[i].second);
            }
            std::vector<int> shown = fx.delays_ms;
            for (int& d : shown) d = d <= 10 ? 100 : d;
            EXPECT_EQ(delays, shown);

            const Shown read = std::string(c.output) == "webp" ? webpmux_info(out) : identify_gif(out);
            EXPECT_EQ(std::make_pair(read.width, read.height), std::make_pair(r.width, r.height));
            EXPECT_EQ(std::make_pair(given[0].first.width, given[0].first.height), std::make_pair(r.width, r.height));
            EXPECT_EQ(read.loops, fx.loops);
            // libwebp's encoder joins a frame to the one before when they
            // are the same, adding up their delays.
            if (std::string(c.output) == "gif") {
                EXPECT_EQ(read.delays_ms, shown);
            }
            int total = 0, read_total = 0;
            for (int d : shown) total += d;
            for (int d : read.delays_ms) read_total += d;
            EXPECT_EQ(read_total, total);
            const std::vector<Picture> written = coalesced(out, dir, "written");
            ASSERT_EQ(written.size(), read.delays_ms.size());
            if (std::string(c.output) == "gif" && c.box == 0) {
                ASSERT_EQ(written.size(), frames);
                for (size_t i = 0; i < written.size(); ++i)
                    EXPECT_EQ(testutil::max_abs_diff(written[i], from(given[i].first)), 0) << "frame " << i;
            }
        }
}

// The first frame, as today: --frames first (the default) writes the same
// bytes as the first frame's own still picture would.
TEST(Animations, TheFirstFrameIsTheStillPicture) {
    for (const Fixture& fx : kFixtures) {
        SCOPED_TRACE(fx.name);
        TempDir dir;
        const std::string in = fx.make(dir);
        coalesced(in, dir, "frame");
        for (const ravik::FormatCode code : {ravik::kFormatWebp, ravik::kFormatPng, ravik::kFormatGif}) {
            ravik::Options o;
            o.max_width = o.max_height = 10;
            o.format = code;
            std::vector<uint8_t> first, alone;
            ASSERT_TRUE(ravik::convert(o, ravik::Source::file(in), ravik::Destination::buffer(&first)).ok);
            ASSERT_TRUE(
                ravik::convert(o, ravik::Source::file(dir.file("frame-still-000.png")), ravik::Destination::buffer(&alone))
                    .ok);
            EXPECT_TRUE(first == alone) << ravik::format_title(code);
        }
    }
}

// A GIF's frames in the first frame's palette where it holds their
// colours, else in their own: a frame of a new colour between two of the
// first one's, each written only where it changes, every frame as shown.
TEST(Animations, GifFramesInTheFilesPaletteOrTheirOwn) {
    TempDir dir;
    std::vector<testutil::GifFrame> f(3);
    f[0].picture = testutil::solid(8, 8, 255, 0, 0);
    for (int x = 0; x < 8; ++x) f[0].picture.at(x, 0)[2] = 255;
    f[1].picture = f[0].picture;
    f[1].picture.at(3, 3)[1] = 255;
    f[2].picture = f[0].picture;
    const std::string in = dir.file("in.gif"), out = dir.file("out.gif");
    testutil::save_gif_animation(in, f, 8, 8);
    ravik::Options o;
    o.frames = ravik::Frames::kAll;
    const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
    ASSERT_TRUE(r.ok) << ravik::describe(r);
    const std::vector<Picture> want = coalesced(in, dir, "want"), got = coalesced(out, dir, "got");
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(testutil::max_abs_diff(got[i], want[i]), 0) << "frame " << i;
    EXPECT_EQ(output_of("identify -format '%wx%h%X%Y ' " + out), "8x8+0+0 1x1+3+3 1x1+3+3 ");
}

// A trim and a smart crop would give every frame a box of its own: with
// every frame kept they are refused, with nothing written.
TEST(Animations, NoBoxOfItsOwnForEachFrame) {
    TempDir dir;
    const std::string in = gif_fixture(dir), out = dir.file("out.gif");
    const struct {
        void (*set)(ravik::Options&);
        const char* reason;
    } kRefused[] = {
        {[](ravik::Options& o) { o.trim = true; }, "the frames of an animation are not trimmed"},
        {[](ravik::Options& o) {
             o.max_width = o.max_height = 8;
             o.fit = ravik::Fit::kCover;
             o.smart_crop = ravik::SmartCrop::kAttention;
         },
         "the frames of an animation are not cropped by their content"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.reason);
        ravik::Options o;
        o.frames = ravik::Frames::kAll;
        c.set(o);
        const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "process_file: cannot decode " + in);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_FALSE(testutil::exists(out));
        o.frames = ravik::Frames::kFirst;
        EXPECT_TRUE(ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(dir.file("first.gif"))).ok);
    }
}

// An animation is written only where the format holds one: into PNG or
// JPEG it is refused, with nothing written; a still picture with every
// frame asked for is converted as it would be without. In automatic mode a
// GIF then stays GIF, by its name and by its content.
TEST(Animations, RefusedForAFormatOfOnePicture) {
    TempDir dir;
    const std::string in = gif_fixture(dir);
    ravik::Options o;
    o.frames = ravik::Frames::kAll;
    for (const char* name : {"out.png", "out.jpg"}) {
        const std::string out = dir.file(name);
        const ravik::Result r = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(out));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "process_file: cannot write " + out);
        EXPECT_EQ(r.reason, std::string(name[4] == 'p' ? "PNG" : "JPEG") + " holds no animation (WebP and GIF do)");
        EXPECT_FALSE(testutil::exists(out));
    }
    const std::string png = dir.file("still.png");
    testutil::save_png(png, testutil::gradient(8, 6, false));
    std::vector<uint8_t> all, first;
    ASSERT_TRUE(ravik::convert(o, ravik::Source::file(png), ravik::Destination::buffer(&all)).ok);
    ASSERT_TRUE(ravik::convert(ravik::Options(), ravik::Source::file(png), ravik::Destination::buffer(&first)).ok);
    EXPECT_TRUE(all == first);

    const ravik::Result kept = ravik::convert(o, ravik::Source::file(in), ravik::Destination::file(dir.file("kept")));
    ASSERT_TRUE(kept.ok) << ravik::describe(kept);
    EXPECT_EQ(kept.format, ravik::kFormatGif);
    std::vector<uint8_t> bytes;
    const std::string data = testutil::read_file(in);
    ASSERT_TRUE(ravik::convert(o, ravik::Source::memory(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                               ravik::Destination::buffer(&bytes))
                    .ok);
    EXPECT_EQ(ravik::detect_format(bytes.data(), bytes.size()), ravik::kFormatGif);
    EXPECT_EQ(identify_gif(dir.file("kept")).delays_ms.size(), 5u);
    EXPECT_EQ(ravik::output_name("a.gif", ravik::kFormatNone, "", 0, 0, ravik::Frames::kAll), "a.gif");
    EXPECT_EQ(ravik::output_name("a.gif", ravik::kFormatNone, "", 0, 0, ravik::Frames::kFirst), "a.png");
    EXPECT_EQ(ravik::output_name("a.webp", ravik::kFormatGif, "", 0, 0, ravik::Frames::kFirst), "a.gif");
}

}  // namespace
