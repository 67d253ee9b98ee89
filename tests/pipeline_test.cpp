// The core's conversion call: files and memory in, files and buffers out,
// results with their reasons, and many threads converting at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "pipeline/pipeline.h"
#include "testutil.h"

namespace {

using ravik::Destination;
using ravik::Options;
using ravik::Result;
using ravik::Source;
using testutil::Picture;
using testutil::TempDir;

// Every picture decoded whole: the route the formats without a row decoder take.
ravik::ConvertControl whole_pictures() {
    ravik::ConvertControl c;
    c.route_override = ravik::RouteOverride::kWholePictures;
    return c;
}
const ravik::ConvertControl kWhole = whole_pictures();

// Reads the whole file as a string and copies it into a byte vector, the type that buffer
// destinations fill, so that a file and a buffer can be compared with a plain ==.
std::vector<uint8_t> bytes_of(const std::string& path) {
    const std::string s = testutil::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A side of 0 sets no bound: box(0, 0) keeps the picture's size and box(320, 0) limits the width
// alone. With kFormatNone the format is left to be chosen from a name or from the content. The
// quality is written in every case, so callers that leave it out get 90 and not whatever Options
// starts with.
Options box(int w, int h, ravik::FormatCode format = ravik::kFormatNone, int quality = 90) {
    Options o;
    o.max_width = w;
    o.max_height = h;
    o.format = format;
    o.quality = quality;
    return o;
}

// Several pictures, each with options of its own: every encoder, resizing,
// a watermark and colour profiles among them.
struct Job {
    // A full path, while the output is a bare name, so that the sequential run and each thread can
    // put a prefix of their own before it.
    std::string input;
    std::string output;  // file name; its extension chooses the format in automatic mode
    Options options;
};

// Writes the inputs into the caller's folder and returns their paths, so the folder has to outlive
// the jobs. The progressive JPEG is a fixture and is read where it stands.
std::vector<Job> mixed_jobs(const TempDir& t) {
    testutil::save_png(t.file("a.png"), testutil::photo(640, 400, false));
    testutil::save_jpeg(t.file("b.jpg"), testutil::photo(500, 700, true));
    testutil::save_webp(t.file("c.webp"), testutil::gradient(300, 300, false));
    testutil::save_bmp(t.file("d.bmp"), testutil::photo(129, 67, true));
    Options watermarked = box(320, 0, ravik::kFormatNone, 70);
    watermarked.watermark.text = "ravik (c) 2026";
    watermarked.watermark.size = 24;
    watermarked.watermark.opacity = 0.8f;
    // The name c2.out does not say which format is meant, so that job states WebP in its options.
    // Apart from e2.jpg, which states JPEG, the others leave the format to the extension, and
    // several inputs serve two jobs, so that threads also read the same file at once.
    return {
        {t.file("a.png"), "a1.jpg", box(200, 200)},
        {t.file("a.png"), "a2.webp", box(0, 100, ravik::kFormatNone, 40)},
        {t.file("b.jpg"), "b1.png", box(150, 150)},
        {t.file("b.jpg"), "b2.jpg", watermarked},
        {t.file("c.webp"), "c1.bmp", box(64, 64)},
        {t.file("c.webp"), "c2.out", box(100, 0, ravik::kFormatWebp, 100)},
        {t.file("d.bmp"), "d1.png", watermarked},
        {testutil::fixture("progressive.jpg"), "e1.webp", box(0, 0)},
        {testutil::fixture("progressive.jpg"), "e2.jpg", box(90, 90, ravik::kFormatJpeg, 5)},
    };
}

// Threads converting different files with different options write exactly
// the bytes that one conversion after the other writes, to files and to
// buffers alike.
TEST(Convert, ThreadsWriteTheBytesOfSequentialRuns) {
    TempDir t;
    const std::vector<Job> jobs = mixed_jobs(t);
    std::vector<std::vector<uint8_t>> expected;
    for (const Job& j : jobs) {
        const Result r = ravik::convert(j.options, Source::file(j.input), Destination::file(t.file("seq-" + j.output)));
        // An ASSERT leaves the test at once. That does no harm here, as no thread has been started
        // yet that would still need joining.
        ASSERT_TRUE(r.ok) << r.message;
        expected.push_back(bytes_of(t.file("seq-" + j.output)));
    }
    // With nine jobs and two conversions for each, to a file and to a buffer, this makes 6 x 3 x 9
    // x 2 = 324 conversions.
    constexpr int kThreads = 6, kRounds = 3;
    // Failures are counted and checked after the join: an ASSERT inside the lambda would leave
    // just that thread's function, not the test. The counter is atomic because all threads may add
    // to it.
    std::atomic<int> failures{0};
    // Both outer levels get their full size before the first thread starts and do not grow later.
    // Each thread writes to its own row, buffers[th], so the rows need no lock.
    std::vector<std::vector<std::vector<uint8_t>>> buffers(kThreads, std::vector<std::vector<uint8_t>>(jobs.size()));
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
        // th is captured by value because the loop goes on changing it while the thread runs.
        // Everything else is captured by reference and lives until after the join.
        threads.emplace_back([&, th] {
            for (int round = 0; round < kRounds; ++round) {
                // The six threads start at jobs 0, 2, 4, 6, 8 and, for thread 5, 10 % 9 = 1. The
                // remainder carries each of them round the whole list once in a round.
                for (size_t k = 0; k < jobs.size(); ++k) {
                    // Each thread starts elsewhere in the list, so that different jobs overlap.
                    const size_t i = (k + static_cast<size_t>(th) * 2) % jobs.size();
                    const Job& j = jobs[i];
                    // The thread number keeps two threads from writing the same file. The name
                    // does not hold the round, so a later round overwrites an earlier one and the
                    // comparison at the end sees the last.
                    const std::string out = t.file("t" + std::to_string(th) + "-" + j.output);
                    if (!ravik::convert(j.options, Source::file(j.input), Destination::file(out)).ok) ++failures;
                    std::vector<uint8_t>& buffer = buffers[static_cast<size_t>(th)][i];
                    // A buffer destination appends, so without this the second round would leave
                    // two pictures one after the other and the comparison would fail.
                    buffer.clear();
                    // The jobs are shared by all threads and const, so the format is set on a
                    // copy. It has to be set because a buffer has no name: a1.jpg made from a.png
                    // would otherwise come out as a PNG, after its input, and differ from the
                    // expected JPEG.
                    Options o = j.options;
                    if (o.format == ravik::kFormatNone) o.format = ravik::fmt_from_ext(j.output.c_str());
                    if (!ravik::convert(o, Source::file(j.input), Destination::buffer(&buffer)).ok) ++failures;
                }
            }
        });
    }
    // The files and buffers may be read only once their writers are done. A std::thread destroyed
    // without being joined would also end the program.
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    for (int th = 0; th < kThreads; ++th) {
        for (size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE("thread " + std::to_string(th) + ", " + jobs[i].output);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing picture bytes; the trace
            // above says which thread and job it was.
            EXPECT_TRUE(bytes_of(t.file("t" + std::to_string(th) + "-" + jobs[i].output)) == expected[i]);
            EXPECT_TRUE(buffers[static_cast<size_t>(th)][i] == expected[i]);
        }
    }
}

// Bytes in memory convert as the file holding them does; a buffer receives
// what a file would; the result describes the output.
TEST(Convert, MemoryAndBuffersMatchFiles) {
    TempDir t;
    const Picture p = testutil::photo(300, 200, false);
    testutil::save_png(t.file("in.png"), p);
    const std::vector<uint8_t> input = bytes_of(t.file("in.png"));
    const Options o = box(150, 150, ravik::kFormatNone, 80);

    // The name f.webp chooses the format, as the options leave it open. Fitting 300x200 into
    // 150x150 takes the smaller of the scales 0.5 and 0.75, which gives the 150x100 expected
    // below.
    const Result from_file = ravik::convert(o, Source::file(t.file("in.png")), Destination::file(t.file("f.webp")));
    ASSERT_TRUE(from_file.ok) << from_file.message;
    EXPECT_EQ(from_file.input_bytes, input.size());
    EXPECT_EQ(from_file.output_bytes, bytes_of(t.file("f.webp")).size());
    EXPECT_EQ(from_file.width, 150);
    EXPECT_EQ(from_file.height, 100);
    EXPECT_EQ(from_file.format, ravik::kFormatWebp);
    EXPECT_TRUE(from_file.message.empty());

    const Result from_memory =
        ravik::convert(o, Source::memory(input.data(), input.size()), Destination::file(t.file("m.webp")));
    ASSERT_TRUE(from_memory.ok) << from_memory.message;
    EXPECT_EQ(from_memory.input_bytes, input.size());
    EXPECT_TRUE(bytes_of(t.file("m.webp")) == bytes_of(t.file("f.webp")));

    // A buffer has no name: the format is the input name's, else its content's.
    struct Case {
        const char* label;
        Source source;
        ravik::FormatCode format;
    };
    // The same PNG bytes under a name without an extension, so that the signature is all there is
    // to tell the format by.
    testutil::write_file(t.file("noext"), testutil::read_file(t.file("in.png")));
    // The entry named photo.jpg holds PNG bytes, yet JPEG is expected and the conversion has to
    // succeed: the name chooses the output format, while the decoder goes by the content.
    const Case cases[] = {
        {"memory, no name: the content", Source::memory(input.data(), input.size()), ravik::kFormatPng},
        {"memory named .jpg", Source::memory(input.data(), input.size(), "photo.jpg"), ravik::kFormatJpeg},
        {"file: its extension", Source::file(t.file("in.png")), ravik::kFormatPng},
        {"file without extension: the content", Source::file(t.file("noext")), ravik::kFormatPng},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> out = {1, 2, 3};  // a buffer grows at its end
        const Result r = ravik::convert(o, c.source, Destination::buffer(&out));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.format, c.format);
        // output_bytes counts what this conversion added and not the three bytes already there. As
        // an ASSERT it also stops the test before the reads below could run past a buffer that is
        // too short.
        ASSERT_EQ(out.size(), 3 + r.output_bytes);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), (std::vector<uint8_t>{1, 2, 3}));
        // Looks at the signature of the encoded bytes themselves, after the three old ones, so a
        // result that merely reports the right format is not enough.
        EXPECT_EQ(ravik::detect_format(out.data() + 3, out.size() - 3), c.format);
    }
    std::vector<uint8_t> png;
    ASSERT_TRUE(ravik::convert(o, Source::file(t.file("in.png")), Destination::buffer(&png)).ok);
    ASSERT_TRUE(ravik::convert(o, Source::file(t.file("in.png")), Destination::file(t.file("f.png"))).ok);
    EXPECT_TRUE(png == bytes_of(t.file("f.png")));
}

// Failures keep the messages of the C interface, add the reason where it is
// known, and leave a buffer as it was.
TEST(Convert, FailuresNameTheInputAndSayWhy) {
    TempDir t;
    testutil::save_png(t.file("ok.png"), testutil::solid(4, 4, 1, 2, 3));
    testutil::write_file(t.file("empty.png"), "");
    testutil::write_file(t.file("text.png"), "just some words");
    testutil::write_file(t.file("noext"), testutil::read_file(t.file("ok.png")));
    std::string huge = testutil::read_file(t.file("ok.png"));
    huge.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x3a\x98", 8));  // 20000 x 15000 in the header
    testutil::write_file(t.file("huge.png"), huge);
    // Cut in the middle of their pictures.
    testutil::save_png(t.file("full.png"), testutil::photo(64, 64, true));
    testutil::save_webp(t.file("full.webp"), testutil::photo(64, 64, true));
    for (const char* name : {"full.png", "full.webp"}) {
        const std::string whole = testutil::read_file(t.file(name));
        testutil::write_file(t.file(std::string("cut") + (name + 4)), whole.substr(0, whole.size() / 2));
    }
    const std::string jpeg = testutil::read_file(testutil::fixture("progressive.jpg"));
    testutil::write_file(t.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
    // A baseline JPEG cut below the rows a crop at the top needs: refused
    // all the same, as when the picture is decoded whole.
    testutil::save_jpeg(t.file("tall.jpg"), testutil::photo(64, 512, true));
    const std::string tall = testutil::read_file(t.file("tall.jpg"));
    testutil::write_file(t.file("cut-tall.jpg"), tall.substr(0, tall.size() * 3 / 4));
    Options top_crop = box(64, 32);
    top_crop.fit = ravik::Fit::kCover;
    top_crop.gravity = ravik::Gravity::kNorth;
    // Formats ravik does not read, by their signatures.
    testutil::write_file(t.file("x.jp2"), std::string("\0\0\0\x0cjP  \r\n\x87\n\0\0\0\x14" "ftypjp2 ", 20));
    // A JPEG XL container that ends after its signature and type boxes.
    testutil::write_file(t.file("x.jxl"), std::string("\0\0\0\x0cJXL \r\n\x87\n\0\0\0\x14" "ftypjxl ", 20));
    testutil::write_file(t.file("x.pgm"), std::string("P5\n2 2\n255\n\1\2\3\4", 15));
    testutil::write_file(t.file("x.psd"), std::string("8BPS\0\1\0\0\0\0\0\0\0\3", 14));
    const std::string formats = "JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL";
    const std::string reads = "(ravik reads " + formats + ")";
    Options small_limit;
    small_limit.limits.max_pixels = 4000;
    const std::string garbage = "\xFF\xD8 not really";
    const auto* g = reinterpret_cast<const uint8_t*>(garbage.data());

    struct Case {
        const char* label;
        Source source;
        std::string output;  // empty: a buffer
        Options options;
        std::string message;
        std::string reason;  // "*": any
    };
    const std::string wide_out = t.file("wide.webp");
    testutil::save_png(t.file("wide.png"), testutil::solid(16384, 1, 9, 9, 9));
    const Case cases[] = {
        {"missing file", Source::file(t.file("none.png")), t.file("o.png"), Options(),
         "process_file: cannot read " + t.file("none.png"), "No such file or directory"},
        {"folder", Source::file(t.path()), t.file("o.png"), Options(), "process_file: cannot read " + t.path(),
         "Is a directory"},
        {"empty file", Source::file(t.file("empty.png")), t.file("o.png"), Options(),
         "process_file: cannot read " + t.file("empty.png"), "empty file"},
        {"not a picture", Source::file(t.file("text.png")), t.file("o.png"), Options(),
         "process_file: unsupported image format: " + t.file("text.png"),
         "not a picture ravik reads (" + formats + ")"},
        {"JPEG 2000", Source::file(t.file("x.jp2")), t.file("o.png"), Options(),
         "process_file: unsupported image format: " + t.file("x.jp2"), "a JPEG 2000 picture " + reads},
        {"JPEG XL cut short", Source::file(t.file("x.jxl")), t.file("o.png"), Options(),
         "process_file: cannot decode " + t.file("x.jxl"), "truncated"},
        {"PGM", Source::file(t.file("x.pgm")), t.file("o.png"), Options(),
         "process_file: unsupported image format: " + t.file("x.pgm"), "a PNM picture " + reads},
        {"Photoshop", Source::file(t.file("x.psd")), t.file("o.png"), Options(),
         "process_file: unsupported image format: " + t.file("x.psd"), "a Photoshop picture " + reads},
        {"damaged bytes in memory", Source::memory(g, garbage.size()), "", Options(),
         "process_file: cannot decode -", "*"},
        {"over the pixel limit", Source::file(t.file("huge.png")), t.file("o.png"), Options(),
         "process_file: cannot decode " + t.file("huge.png"), "20000x15000 is over the 16384x16384-pixel limit"},
        {"over a lower pixel limit", Source::file(t.file("full.png")), t.file("o.png"), small_limit,
         "process_file: cannot decode " + t.file("full.png"), "64x64 is over the 4000-pixel limit"},
        {"truncated JPEG", Source::file(t.file("cut.jpg")), t.file("o.png"), Options(),
         "process_file: cannot decode " + t.file("cut.jpg"), "truncated"},
        {"JPEG cut below a crop", Source::file(t.file("cut-tall.jpg")), t.file("o.png"), top_crop,
         "process_file: cannot decode " + t.file("cut-tall.jpg"), "truncated"},
        {"truncated PNG", Source::file(t.file("cut.png")), t.file("o.png"), Options(),
         "process_file: cannot decode " + t.file("cut.png"), "truncated"},
        {"truncated WebP", Source::file(t.file("cut.webp")), t.file("o.png"), Options(),
         "process_file: cannot decode " + t.file("cut.webp"), "truncated"},
        {"no folder to write in", Source::file(t.file("ok.png")), t.file("no/such/dir/o.png"), Options(),
         "process_file: cannot write " + t.file("no/such/dir/o.png"), "No such file or directory"},
        {"full device", Source::file(t.file("ok.png")), "/dev/full", box(0, 0, ravik::kFormatPng),
         "process_file: cannot write /dev/full", "No space left on device"},
        {"too wide for WebP", Source::file(t.file("wide.png")), wide_out, Options(),
         "process_file: cannot write " + wide_out, "WebP pictures are at most 16383 pixels wide"},
        {"no format to choose", Source::file(t.file("noext")), t.file("o"), Options(),
         "process_file: cannot determine output format from " + t.file("o"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> buffer = {7, 7};
        const Destination d = c.output.empty() ? Destination::buffer(&buffer) : Destination::file(c.output);
        const Result r = ravik::convert(c.options, c.source, d);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        if (c.reason != "*") {
            EXPECT_EQ(r.reason, c.reason);
        }
        EXPECT_EQ(buffer, (std::vector<uint8_t>{7, 7}));
        EXPECT_FALSE(testutil::exists(wide_out));
    }
}

// Rows flowing from decoder to encoder write the bytes of the picture
// decoded whole first: every input the row decoders take (and one they
// leave to the whole decoder), into every encoder, with and without a
// downscale, a cover crop, an EXIF turn, a colour profile and a watermark.
TEST(Convert, RowsWriteTheBytesOfWholePictures) {
    TempDir t;
    testutil::save_jpeg(t.file("photo.jpg"), testutil::photo(360, 240, true));
    testutil::save_png(t.file("opaque.png"), testutil::photo(300, 200, true));
    testutil::save_png(t.file("alpha.png"), testutil::photo(200, 300, false));
    testutil::save_bmp(t.file("photo.bmp"), testutil::photo(129, 67, true));
    const std::string inputs[] = {
        t.file("photo.jpg"), t.file("opaque.png"), t.file("alpha.png"), t.file("photo.bmp"),
        testutil::fixture("progressive.jpg"), testutil::fixture("metadata/adobe.jpg"),
        testutil::fixture("metadata/orient-6.jpg"), testutil::fixture("metadata/orient-7.png"),
        testutil::fixture("metadata/orient-5.jpg"), testutil::fixture("gray8.png"),
    };
    struct Shape {
        const char* label;
        Options options;
    };
    std::vector<Shape> shapes = {{"as it is", box(0, 0)}, {"fit 100", box(100, 100)}, {"fit 64x0", box(64, 0)}};
    Options cover = box(90, 40);
    cover.fit = ravik::Fit::kCover;
    cover.gravity = ravik::Gravity::kNorthEast;
    shapes.push_back({"cover north-east", cover});
    Options marked = box(0, 0);
    marked.watermark.text = "ravik rows";
    marked.watermark.size = 12;
    marked.background = ravik::Rgb{200, 30, 60};
    shapes.push_back({"watermark", marked});
    Options marked_small = box(120, 120);
    marked_small.watermark = marked.watermark;
    marked_small.keep_metadata = true;
    shapes.push_back({"watermark, fit 120, metadata", marked_small});
    for (const std::string& input : inputs) {
        for (const Shape& shape : shapes) {
            for (const char* ext : {"jpg", "png", "webp"}) {
                SCOPED_TRACE(input + " " + shape.label + " " + ext);
                const Options& o = shape.options;
                const std::string a = t.file(std::string("rows.") + ext), b = t.file(std::string("whole.") + ext);
                const Result ra = ravik::convert(o, Source::file(input), Destination::file(a));
                const Result rb = ravik::convert_with(kWhole, o, Source::file(input), Destination::file(b));
                ASSERT_TRUE(ra.ok) << ravik::describe(ra);
                ASSERT_TRUE(rb.ok) << ravik::describe(rb);
                EXPECT_EQ(ra.width, rb.width);
                EXPECT_EQ(ra.height, rb.height);
                EXPECT_TRUE(testutil::read_file(a) == testutil::read_file(b));
            }
        }
    }
}

// A large PNG is read as rows: into PNG through the encoder's two passes
// (the input decoded twice, never held), with and without a watermark and
// metadata, and, opaque, into the resampler; the bytes of the picture
// decoded whole every time.
TEST(Convert, LargePngIntoPngFromRowsWritesTheWholePicturesBytes) {
    TempDir t;
    // Over 64 MiB decoded, with transparency and more than 256 colours.
    Picture p = testutil::solid(4160, 4100, 30, 90, 200, 255);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; x += 7) {
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(x * 3 + y);
            px[3] = static_cast<uint8_t>(128 + (y & 127));
        }
    testutil::save_png(t.file("large.png"), p);
    Options plain = box(0, 0), marked = box(0, 0);
    marked.watermark.text = "rows";
    marked.watermark.size = 40;
    marked.keep_metadata = true;
    for (const Options& o : {plain, marked}) {
        const Result a = ravik::convert(o, Source::file(t.file("large.png")), Destination::file(t.file("rows.png")));
        const Result b =
            ravik::convert_with(kWhole, o, Source::file(t.file("large.png")), Destination::file(t.file("whole.png")));
        ASSERT_TRUE(a.ok && b.ok) << ravik::describe(a) << ravik::describe(b);
        EXPECT_TRUE(testutil::read_file(t.file("rows.png")) == testutil::read_file(t.file("whole.png")));
    }
    // Opaque, the rows go into the resampler.
    for (size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
    testutil::save_png(t.file("opaque.png"), p);
    const Options fitted = box(500, 500);
    const Result a = ravik::convert(fitted, Source::file(t.file("opaque.png")), Destination::file(t.file("rows.jpg")));
    const Result b =
        ravik::convert_with(kWhole, fitted, Source::file(t.file("opaque.png")), Destination::file(t.file("whole.jpg")));
    ASSERT_TRUE(a.ok && b.ok) << ravik::describe(a) << ravik::describe(b);
    EXPECT_TRUE(testutil::read_file(t.file("rows.jpg")) == testutil::read_file(t.file("whole.jpg")));
}

// The box is met by the picture as shown and the small result is turned:
// within a level of turning the large picture first, for every EXIF
// orientation.
TEST(Convert, TurningAfterTheDownscaleMatchesTurningFirst) {
    TempDir t;
    const Picture upright = testutil::load(testutil::fixture("metadata/upright.png"));
    // EXIF orientations run from 1 to 8, and 5 to 8 also swap width and height.
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE("orientation " + std::to_string(n));
        const std::string in = testutil::fixture("metadata/orient-" + std::to_string(n) + ".png");
        const Result r = ravik::convert(box(24, 24), Source::file(in), Destination::file(t.file("o.png")));
        ASSERT_TRUE(r.ok) << ravik::describe(r);
        const Result u = ravik::convert(box(24, 24), Source::file(testutil::fixture("metadata/upright.png")),
                                        Destination::file(t.file("u.png")));
        ASSERT_TRUE(u.ok);
        const Picture turned_after = testutil::load(t.file("o.png")), turned_first = testutil::load(t.file("u.png"));
        // The upright picture is twice as wide as high. For orientations 5 to 8 the stored picture
        // is the other way round, so fitting it without regard to the turn would show here as a
        // wrong size.
        ASSERT_EQ(turned_after.width, 24);
        ASSERT_EQ(turned_after.height, 12);
        EXPECT_LE(testutil::max_abs_diff(turned_after, turned_first), 1);
    }
    (void)upright;
}

// Shrink on load: the output has the exact path's size and stays close to
// it on a smooth picture (fine detail is where the two part: the decoder
// averages blocks in gamma space); a PNG is not affected.
TEST(Convert, FastDecodesJpegsSmallerForTheSameOutput) {
    TempDir t;
    testutil::save_jpeg(t.file("big.jpg"), testutil::gradient(1600, 1200, true), 92);
    testutil::save_png(t.file("big.png"), testutil::photo(1600, 1200, true));
    // PNG output is lossless, so the differences measured below come from decoding and resampling
    // and not from a second compression.
    Options exact = box(200, 200, ravik::kFormatPng), fast = exact;
    fast.fast = true;
    for (const char* name : {"big.jpg", "big.png"}) {
        SCOPED_TRACE(name);
        const Result a = ravik::convert(exact, Source::file(t.file(name)), Destination::file(t.file("exact.png")));
        const Result b = ravik::convert(fast, Source::file(t.file(name)), Destination::file(t.file("fast.png")));
        ASSERT_TRUE(a.ok && b.ok) << ravik::describe(a) << ravik::describe(b);
        const Picture pa = testutil::load(t.file("exact.png")), pb = testutil::load(t.file("fast.png"));
        ASSERT_EQ(pb.width, 200);
        // 1600x1200 fitted into 200x200 is a scale of 1/8, hence 200x150. The exact and the fast
        // result must agree on it before their pixels are compared.
        ASSERT_EQ(pb.height, 150);
        ASSERT_EQ(pa.width, pb.width);
        ASSERT_EQ(pa.height, pb.height);
        if (std::string(name) == "big.png") {
            EXPECT_EQ(testutil::max_abs_diff(pa, pb), 0);
        } else {
            // The mean is limited and not the maximum, so single pixels may be further off. The
            // check after it needs at least one difference, as equal pictures would mean that the
            // fast option had no effect.
            EXPECT_LE(testutil::mean_abs_diff(pa, pb), 1.0);
            EXPECT_GT(testutil::max_abs_diff(pa, pb), 0);  // it did decode smaller
        }
    }
}

}  // namespace

namespace {

// A big picture's rows read on a second thread, ahead of the resampler,
// give the bytes of rows read on one; a file cut short is refused the same
// way, also where the resampler stops above the cut (a cover crop at the
// top), the rows below it still read.
TEST(ReadAhead, SameBytesAndRefusalsAsOneThread) {
    TempDir t;
    testutil::save_jpeg(t.file("big.jpg"), testutil::photo(4096, 2048, false), 85);
    const std::string whole = testutil::read_file(t.file("big.jpg"));
    testutil::write_file(t.file("cut.jpg"), whole.substr(0, whole.size() * 3 / 4));
    // Rows 0 to 1365 of 2048; the cut comes at about 1536.
    Options cover = box(300, 100, ravik::kFormatJpeg);
    cover.fit = ravik::Fit::kCover;
    cover.gravity = ravik::Gravity::kNorth;
    const struct {
        const char* input;
        Options options;
        bool ok;
    } cases[] = {
        {"big.jpg", box(300, 300, ravik::kFormatJpeg), true},
        {"big.jpg", cover, true},
        {"cut.jpg", box(300, 300, ravik::kFormatJpeg), false},
        {"cut.jpg", cover, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.options.fit == ravik::Fit::kCover ? " cover" : " inside"));
        Result results[2];
        std::string outputs[2];
        for (int threads : {1, 2}) {
            Options o = c.options;
            o.threads = threads;
            ravik::Route route;
            ravik::ConvertControl control;
            control.route = &route;
            const std::string out = t.file("out" + std::to_string(threads) + ".jpg");
            results[threads - 1] = ravik::convert_with(control, o, Source::file(t.file(c.input)), Destination::file(out));
            EXPECT_EQ(route.read_ahead, threads == 2);
            if (results[threads - 1].ok) outputs[threads - 1] = testutil::read_file(out);
        }
        EXPECT_EQ(results[0].ok, c.ok);
        EXPECT_EQ(results[1].ok, c.ok);
        EXPECT_EQ(results[1].message, results[0].message);
        EXPECT_EQ(results[1].reason, results[0].reason);
        EXPECT_TRUE(outputs[1] == outputs[0]);
        if (c.ok) {
            const testutil::Picture p = testutil::load(t.file("out2.jpg"));
            EXPECT_EQ(p.width, 300);
            EXPECT_EQ(p.height, c.options.fit == ravik::Fit::kCover ? 100 : 150);
        } else {
            EXPECT_EQ(results[1].reason, "truncated");
        }
    }
}

}  // namespace
