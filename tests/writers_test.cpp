// The PNG and BMP writers: the colour type, depth and chunks each kind of
// picture is written with, its pixels read back by an independent decoder
// (stb_image), every compression level, and the BMP writer's bytes against
// the packaged stb_image_write.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "formats/deflate_bands.h"
#include "formats/formats.h"
#include "io/io.h"
#include "options.h"
#include "stb_reference.h"
#include "testutil.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

std::string write_png(const TempDir& dir, const Picture& p, int level = -1) {
    const std::string path = dir.file("out.png");
    ravik::FileSink sink(path.c_str());
    EXPECT_TRUE(ravik::write_png(to_image(p), level, sink));
    EXPECT_TRUE(sink.commit());
    return testutil::read_file(path);
}

uint32_t be32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
                                 static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]));
}

// CRC-32 of PNG chunks, bit by bit.
uint32_t crc32(const std::string& s, size_t at, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at; i < at + size; ++i) {
        crc ^= static_cast<uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

struct PngLayout {
    int type = -1;
    int depth = -1;
    std::vector<std::string> chunks;  // types in order, IDATs merged into one
    size_t palette = 0;               // PLTE entries
    size_t trns = 0;                  // tRNS bytes
};

PngLayout layout_of(const std::string& f) {
    PngLayout l;
    EXPECT_EQ(f.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    for (size_t pos = 8; pos + 12 <= f.size();) {
        const uint32_t length = be32(f, pos);
        const std::string type = f.substr(pos + 4, 4);
        EXPECT_EQ(crc32(f, pos + 4, 4 + length), be32(f, pos + 8 + length)) << type;
        if (type == "IHDR") {
            l.depth = static_cast<uint8_t>(f[pos + 16]);
            l.type = static_cast<uint8_t>(f[pos + 17]);
        }
        if (type == "PLTE") l.palette = length / 3;
        if (type == "tRNS") l.trns = length;
        if (l.chunks.empty() || type != "IDAT" || l.chunks.back() != "IDAT") l.chunks.push_back(type);
        pos += 12 + length;
        if (type == "IEND") {
            EXPECT_EQ(pos, f.size());
        }
    }
    return l;
}

// Pictures with exactly n colours, colour i from make(i), scattered as in
// a dithered drawing, so that a palette pays off.
Picture with_colours(int w, int h, int n, const std::function<std::array<uint8_t, 4>(int)>& make) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    uint32_t state = 7;
    for (int i = 0; i < w * h; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::array<uint8_t, 4> c = make(i < n ? i : static_cast<int>((state >> 8) % static_cast<uint32_t>(n)));
        std::memcpy(&p.rgba[static_cast<size_t>(i) * 4], c.data(), 4);
    }
    return p;
}

std::array<uint8_t, 4> colourful(int i) {
    return {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 91 + 7), static_cast<uint8_t>(i / 2 + 3), 255};
}

Picture grey_photo(bool opaque) {
    Picture p = testutil::photo(61, 37, opaque);
    for (size_t i = 0; i < p.rgba.size(); i += 4) p.rgba[i + 1] = p.rgba[i + 2] = p.rgba[i];
    return p;
}

struct WriterCase {
    const char* name;
    std::function<Picture()> make;
    int type;   // colour type expected in IHDR
    int depth;  // bits per sample expected
    size_t trns;
    int other_type = -1;  // also right: a palette may or may not come out smaller
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

const WriterCase kCases[] = {
    {"Rgba", [] { return testutil::photo(61, 37, false); }, 6, 8, 0},
    {"Rgb", [] { return testutil::photo(61, 37, true); }, 2, 8, 0},
    {"OnePixelOfAlpha254", [] {
         Picture p = testutil::photo(61, 37, true);
         p.at(60, 36)[3] = 254;
         return p;
     }, 6, 8, 0},
    {"FullyTransparentPixelsKeepTheirColour", [] {
         Picture p = testutil::photo(61, 37, false);
         for (size_t i = 3; i < p.rgba.size(); i += 8) p.rgba[i] = 0;
         return p;
     }, 6, 8, 0},
    {"Grey", [] { return grey_photo(true); }, 0, 8, 0},
    {"GreyAlpha", [] { return grey_photo(false); }, 4, 8, 0},
    {"GreyWithOneOffPixel", [] {
         Picture p = grey_photo(true);
         p.at(30, 20)[2] ^= 1;
         return p;
     }, 2, 8, 0, 3},
    {"Grey4", [] { return with_colours(45, 13, 16, [](int i) { return std::array<uint8_t, 4>{
                                                          uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 255}; }); },
     0, 4, 0},
    {"Grey2", [] { return with_colours(45, 13, 4, [](int i) { return std::array<uint8_t, 4>{
                                                         uint8_t(i * 85), uint8_t(i * 85), uint8_t(i * 85), 255}; }); },
     0, 2, 0},
    {"Grey1", [] { return with_colours(45, 13, 2, [](int i) { return std::array<uint8_t, 4>{
                                                         uint8_t(i * 255), uint8_t(i * 255), uint8_t(i * 255), 255}; }); },
     0, 1, 0},
    {"Palette1", [] { return with_colours(45, 13, 2, colourful); }, 3, 1, 0},
    {"Palette2", [] { return with_colours(45, 13, 3, colourful); }, 3, 2, 0},
    {"Palette4", [] { return with_colours(45, 13, 16, colourful); }, 3, 4, 0},
    {"Palette8With17Colours", [] { return with_colours(45, 13, 17, colourful); }, 3, 8, 0},
    {"Palette256", [] { return with_colours(256, 64, 256, colourful); }, 3, 8, 0},
    // Rows of one colour each, 300 of them: flat, so also tried unfiltered.
    {"FlatDrawing", [] {
         Picture p = testutil::solid(40, 300, 0, 0, 0);
         for (int y = 0; y < 300; ++y) {
             for (int x = 0; x < 40; ++x) {
                 p.at(x, y)[0] = static_cast<uint8_t>(y);
                 p.at(x, y)[1] = static_cast<uint8_t>(y / 256 + 1);
             }
         }
         return p;
     }, 2, 8, 0},
    {"Colours257", [] { return with_colours(256, 64, 257, [](int i) {
                            return std::array<uint8_t, 4>{uint8_t(i), uint8_t(i >> 8), 9, 255}; }); },
     2, 8, 0},
    // Translucent entries go first, so tRNS lists only those two.
    {"PaletteWithTrns", [] { return with_colours(45, 13, 6, [](int i) {
                                 std::array<uint8_t, 4> c = colourful(i);
                                 c[3] = i == 2 ? 0 : i == 4 ? 128 : 255;
                                 return c; }); },
     3, 4, 2},
    // A palette's own chunks outweigh what it saves on one pixel.
    {"OnePixel", [] { return testutil::solid(1, 1, 10, 20, 30, 40); }, 6, 8, 0},
};

class PngWriter : public ::testing::TestWithParam<WriterCase> {};

// The smallest colour type that keeps every pixel, only the critical
// chunks, and stb_image's pixels equal to the picture's.
TEST_P(PngWriter, WritesTheSmallestLosslessColourType) {
    TempDir dir;
    const Picture p = GetParam().make();
    const std::string file = write_png(dir, p);
    const PngLayout l = layout_of(file);
    if (l.type != GetParam().other_type) {
        EXPECT_EQ(l.type, GetParam().type);
        EXPECT_EQ(l.depth, GetParam().depth);
    }
    EXPECT_EQ(l.trns, GetParam().trns);
    const std::vector<std::string> chunks =
        l.type == 3 ? (l.trns ? std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}
                              : std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"})
                    : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
    EXPECT_EQ(l.chunks, chunks);
    const Picture got = testutil::load(dir.file("out.png"));
    ASSERT_EQ(got.width, p.width);
    ASSERT_EQ(got.height, p.height);
    EXPECT_TRUE(got.rgba == p.rgba);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriter, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

// Every level gives the same pixels; level 0 stores, the default is
// level 6, and higher levels are not larger on a photo.
TEST(PngWriterLevels, EveryLevelKeepsThePixels) {
    TempDir dir;
    const Picture p = testutil::photo(300, 200, false);
    std::vector<size_t> sizes;
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        sizes.push_back(write_png(dir, p, level).size());
        EXPECT_TRUE(testutil::load(dir.file("out.png")).rgba == p.rgba);
    }
    EXPECT_GT(sizes[0], p.rgba.size());
    EXPECT_LT(sizes[9], sizes[1]);
    EXPECT_EQ(write_png(dir, p, -1), write_png(dir, p, 6));
}

// Pictures whose data spans several IDAT chunks, with rows of every filter.
TEST(PngWriterLevels, LargePicturesRoundTrip) {
    TempDir dir;
    for (bool opaque : {true, false}) {
        const Picture p = testutil::photo(1500, 900, opaque);
        const std::string file = write_png(dir, p);
        EXPECT_EQ(layout_of(file).type, opaque ? 2 : 6);
        EXPECT_GT(file.size(), size_t{1} << 20);
        EXPECT_TRUE(testutil::load(dir.file("out.png")).rgba == p.rgba);
    }
}

// --png-level reaches the writer: level 0 stores, 9 is not larger than
// the default, the pixels are the same at every level.
TEST(PngWriterLevels, TheCommandLineLevelReachesTheWriter) {
    TempDir dir;
    const Picture p = testutil::photo(200, 120, false);
    testutil::save_png(dir.file("in.png"), p);
    std::vector<size_t> sizes;
    for (const char* level : {"0", "6", "9"}) {
        SCOPED_TRACE(level);
        const std::string out = dir.file(std::string("out") + level + ".png");
        const testutil::CliResult r = testutil::run_cli({"--png-level", level, dir.file("in.png"), out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        sizes.push_back(testutil::read_file(out).size());
        EXPECT_TRUE(testutil::load(out).rgba == p.rgba);
    }
    EXPECT_GT(sizes[0], p.rgba.size());
    EXPECT_LE(sizes[2], sizes[1]);
    const testutil::CliResult r = testutil::run_cli({dir.file("in.png"), dir.file("default.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("default.png")), testutil::read_file(dir.file("out6.png")));
}

// ---- PNG from passes over rows.

// A picture handed out a row at a time through the caller's scratch,
// pass after pass, counting both; pass fail_pass gives no source
// (fail_row < 0) or fails at row fail_row.
class CountedPasses final : public ravik::RowPasses {
public:
    explicit CountedPasses(const ravik::RgbaImage& img, int fail_pass = 0, int fail_row = -1, bool opaque = false)
        : img_(img), fail_pass_(fail_pass), fail_row_(fail_row), opaque_(opaque) {}
    int32_t width() const override { return img_.width; }
    int32_t height() const override { return img_.height; }
    std::unique_ptr<ravik::RowSource> pass() override {
        rows.push_back(0);
        const bool failing = static_cast<int>(rows.size()) == fail_pass_;
        if (failing && fail_row_ < 0) return nullptr;
        return std::unique_ptr<ravik::RowSource>(new Rows(*this, failing ? fail_row_ : -1));
    }

    std::vector<int> rows;  // rows given, one entry per pass

private:
    class Rows final : public ravik::RowSource {
    public:
        Rows(CountedPasses& owner, int fail_row) : owner_(owner), fail_row_(fail_row) {
            width_ = owner.img_.width;
            height_ = owner.img_.height;
            opaque_ = owner.opaque_;
        }
        const uint8_t* row(uint8_t* scratch) override {
            int& y = owner_.rows.back();
            if (y == fail_row_ || y >= height_) return nullptr;
            std::memcpy(scratch, owner_.img_.data() + static_cast<size_t>(y++) * owner_.img_.stride(),
                        owner_.img_.stride());
            return scratch;
        }

    private:
        CountedPasses& owner_;
        int fail_row_;
    };

    const ravik::RgbaImage& img_;
    int fail_pass_, fail_row_;
    bool opaque_;  // what the rows say of themselves
};

struct MemorySink final : ravik::Sink {
    std::string bytes;
    int finished = 0;
    void write(const void* data, size_t size) noexcept override {
        bytes.append(static_cast<const char*>(data), size);
    }
    bool finish() noexcept override {
        ++finished;
        return true;
    }
};

// Hard-edged bands of five colours with slow ramps inside: a drawing, flat
// enough to be tried unfiltered.
Picture drawing(int w, int h, bool opaque) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int c = (x / 37 + y / 23) % 5;
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(c * 40 + y / 50);
            px[1] = static_cast<uint8_t>(c * 13 + x / 100);
            px[2] = static_cast<uint8_t>(200 - c * 20);
            px[3] = opaque || c ? 255 : 0;
        }
    }
    return p;
}

// A photo with grain enough that zlib's runs beat libdeflate's searches.
Picture grainy(int w, int h) {
    Picture p = testutil::photo(w, h, false);
    uint32_t state = 1;
    for (uint8_t& v : p.rgba) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(v + (state >> 28));
    }
    return p;
}

struct RowsCase {
    const char* name;
    std::function<Picture()> make;
    int type;  // the colour type at the default level; -1: either
};

void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

const RowsCase kRowsCases[] = {
    {"RgbPhoto", [] { return testutil::photo(61, 37, true); }, 2},
    {"RgbaPhoto", [] { return testutil::photo(61, 37, false); }, 6},
    {"Grey", [] { return grey_photo(true); }, 0},
    {"GreyAlpha", [] { return grey_photo(false); }, 4},
    {"PaletteWins", [] { return with_colours(256, 64, 256, colourful); }, 3},
    // 256 colours in even steps: the filtered rows are all but free, the
    // palette's own chunks are not.
    {"PaletteLoses", [] {
         Picture p = testutil::solid(16, 16, 0, 0, 100);
         for (int y = 0; y < 16; ++y) {
             for (int x = 0; x < 16; ++x) {
                 p.at(x, y)[0] = static_cast<uint8_t>(x * 16);
                 p.at(x, y)[1] = static_cast<uint8_t>(y * 16);
             }
         }
         return p;
     }, 2},
    {"Grey1", [] { return with_colours(45, 13, 2, [](int i) { return std::array<uint8_t, 4>{
                                                         uint8_t(i * 255), uint8_t(i * 255), uint8_t(i * 255), 255}; }); },
     0},
    {"Grey2", [] { return with_colours(45, 13, 4, [](int i) { return std::array<uint8_t, 4>{
                                                         uint8_t(i * 85), uint8_t(i * 85), uint8_t(i * 85), 255}; }); },
     0},
    {"Grey4", [] { return with_colours(45, 13, 16, [](int i) { return std::array<uint8_t, 4>{
                                                          uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 255}; }); },
     0},
    {"Drawing", [] { return drawing(90, 80, true); }, 3},
    // Above the size at which each layout is tried whole: the compressor is
    // chosen on sample strips, and the rows are read twice.
    {"BigRgbPhoto", [] { return testutil::photo(600, 500, true); }, 2},
    {"BigRgbaPhoto", [] { return testutil::photo(600, 500, false); }, 6},
    {"BigGrainyPhoto", [] { return grainy(600, 500); }, 6},
    {"BigGreyPhoto", [] {
         Picture p = testutil::photo(600, 500, true);
         for (size_t i = 0; i < p.rgba.size(); i += 4) p.rgba[i + 1] = p.rgba[i + 2] = p.rgba[i];
         return p;
     }, 0},
    {"BigDrawing", [] { return drawing(600, 500, true); }, 2},
    {"BigDrawingWithHoles", [] { return drawing(600, 500, false); }, 6},
    {"BigPalette", [] { return with_colours(600, 500, 200, colourful); }, 3},
    // PaletteLoses tiled over a big picture: both layouts are sampled, and
    // the filtered rows' sample is the smaller.
    {"BigPaletteLoses", [] {
         Picture p = testutil::solid(600, 500, 0, 0, 100);
         for (int y = 0; y < 500; ++y) {
             for (int x = 0; x < 600; ++x) {
                 p.at(x, y)[0] = static_cast<uint8_t>(x % 16 * 16);
                 p.at(x, y)[1] = static_cast<uint8_t>(y % 16 * 16);
             }
         }
         return p;
     }, 2},
    // Fewer rows than sample strips (strips share rows); and a picture kept
    // whole whose RGBA rows are still sampled.
    {"TwoLongRows", [] { return testutil::photo(70000, 2, false); }, 6},
    {"ThreeLongRows", [] { return testutil::photo(30000, 3, false); }, 6},
};

class PngFromRows : public ::testing::TestWithParam<RowsCase> {};

// Rows through scratch give write_png's bytes at every level, in at most
// two passes (one for a picture small enough to keep), each reading every
// row once; an independent decoder reads the pixels back.
TEST_P(PngFromRows, GivesTheBytesOfThePicture) {
    TempDir dir;
    const Picture p = GetParam().make();
    const ravik::RgbaImage img = to_image(p);
    const bool small = (static_cast<size_t>(p.width) + 1) * p.height <= size_t{256} << 10;
    for (int level : {0, 1, 6, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string whole = write_png(dir, p, level);
        CountedPasses passes(img);
        MemorySink sink;
        ASSERT_TRUE(ravik::write_png_rows(passes, level, sink));
        EXPECT_EQ(sink.finished, 1);
        EXPECT_TRUE(sink.bytes == whole);
        EXPECT_EQ(passes.rows, std::vector<int>(small ? 1 : 2, p.height));
        if (level == 6 && GetParam().type >= 0) {
            EXPECT_EQ(layout_of(sink.bytes).type, GetParam().type);
        }
        testutil::write_file(dir.file("rows.png"), sink.bytes);
        const Picture got = testutil::load(dir.file("rows.png"));
        ASSERT_EQ(got.width, p.width);
        ASSERT_EQ(got.height, p.height);
        EXPECT_TRUE(got.rgba == p.rgba);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngFromRows, ::testing::ValuesIn(kRowsCases),
                         [](const ::testing::TestParamInfo<RowsCase>& info) { return info.param.name; });

struct IdatChunks {
    std::vector<size_t> sizes;
    std::string data;
};

IdatChunks idat_chunks(const std::string& f) {
    IdatChunks c;
    for (size_t pos = 8; pos + 12 <= f.size(); pos += 12 + be32(f, pos)) {
        if (f.compare(pos + 4, 4, "IDAT") != 0) continue;
        c.sizes.push_back(be32(f, pos));
        c.data += f.substr(pos + 8, be32(f, pos));
    }
    return c;
}

std::string inflate_all(const std::string& data, size_t size) {
    std::string out(size, '\0');
    uLongf got = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &got, reinterpret_cast<const Bytef*>(data.data()),
                         data.size()),
              Z_OK);
    out.resize(got);
    return out;
}

// zlib's run-length stream of the rows, made as they come and written in
// chunks as they fill, is the stream made in one call over all the rows;
// every chunk but the last holds exactly 1 MiB.
TEST(PngFromRowsStream, TheStreamedRowsAreZlibsOneCallStream) {
    const Picture p = grainy(1500, 900);
    const ravik::RgbaImage img = to_image(p);
    CountedPasses passes(img);
    MemorySink sink;
    ASSERT_TRUE(ravik::write_png_rows(passes, 6, sink));
    EXPECT_EQ(passes.rows, std::vector<int>(2, 900));
    const IdatChunks idat = idat_chunks(sink.bytes);
    ASSERT_GE(idat.sizes.size(), 2u);
    for (size_t i = 0; i + 1 < idat.sizes.size(); ++i) EXPECT_EQ(idat.sizes[i], size_t{1} << 20);
    EXPECT_GT(idat.sizes.back(), 0u);
    const size_t row = 1500 * 4 + 1;
    const std::string rows = inflate_all(idat.data, row * 900 + 1);
    ASSERT_EQ(rows.size(), row * 900);

    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
    std::string once(deflateBound(&zs, rows.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
    zs.avail_in = static_cast<uInt>(rows.size());
    zs.next_out = reinterpret_cast<Bytef*>(&once[0]);
    zs.avail_out = static_cast<uInt>(once.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    once.resize(zs.total_out);
    deflateEnd(&zs);
    EXPECT_TRUE(idat.data == once) << idat.data.size() << " " << once.size();
}

// Rows of more than 32 MiB that libdeflate compresses go into the file as
// they are filtered, compressed in bands: the same bytes on one thread and
// on three, one zlib stream that zlib inflates to the filtered rows, every
// IDAT chunk but the last of 1 MiB, the pixels read back by stb_image.
TEST(PngFromRowsStream, BandsOnAnyThreadsGiveOneStream) {
    TempDir dir;
    const Picture p = drawing(3000, 2900, false);  // 34.8 MB of RGBA rows
    const ravik::RgbaImage img = to_image(p);
    std::string one;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        CountedPasses passes(img);
        MemorySink sink;
        ASSERT_TRUE(ravik::write_png_rows(passes, 6, sink, threads));
        EXPECT_EQ(sink.finished, 1);
        if (threads == 1) one = sink.bytes;
        EXPECT_TRUE(sink.bytes == one);
        const PngLayout l = layout_of(sink.bytes);
        EXPECT_EQ(l.type, 6);
        const IdatChunks idat = idat_chunks(sink.bytes);
        for (size_t i = 0; i + 1 < idat.sizes.size(); ++i) EXPECT_EQ(idat.sizes[i], size_t{1} << 20);
        const size_t row = 3000 * 4 + 1;
        EXPECT_EQ(inflate_all(idat.data, row * 2900 + 1).size(), row * 2900);
        testutil::write_file(dir.file("bands.png"), sink.bytes);
        const Picture got = testutil::load(dir.file("bands.png"));
        ASSERT_EQ(got.width, p.width);
        EXPECT_TRUE(got.rgba == p.rgba);
    }
}

// Bytes of every kind deflate has blocks for (runs, text-like repeats,
// noise that is stored as it is) in bands of every length around a band's
// edge: zlib inflates the stream to the input, whose checksum it checks,
// and the stream does not depend on the threads.
TEST(DeflateBands, JoinedBandsInflateToTheInput) {
    constexpr size_t kBand = ravik::DeflateBands::kBandBytes;
    std::string input(3 * kBand + 5000, '\0');
    uint32_t state = 3;
    for (size_t i = 0; i < input.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const size_t part = i / 700000 % 3;
        input[i] = static_cast<char>(part == 0 ? i / 5000 : part == 1 ? "deflate bands "[i % 14] : state >> 24);
    }
    for (size_t size : {size_t{1}, size_t{1000}, kBand - 1, kBand, kBand + 1, 2 * kBand + 17, input.size()}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string first;
        for (int threads : {1, 2, 4}) {
            std::string out;
            ravik::DeflateBands bands;
            ASSERT_TRUE(bands.start(6, threads, [](void* user, const uint8_t* data, size_t n) {
                static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), n);
            }, &out));
            // In pieces that do not line up with the bands.
            for (size_t at = 0; at < size; at += 999983)
                ASSERT_TRUE(bands.add(reinterpret_cast<const uint8_t*>(input.data()) + at, std::min<size_t>(999983, size - at)));
            ASSERT_TRUE(bands.finish());
            if (threads == 1) first = out;
            EXPECT_TRUE(out == first) << threads << " threads";
        }
        EXPECT_TRUE(inflate_all(first, size + 1) == input.substr(0, size));
    }
}

// text compressed by zlib as a raw deflate stream; a block ends after its
// first `block` bytes when given.
std::string raw_deflate(const std::string& text, int level, int strategy, size_t block = 0) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    if (block > 0) {
        zs.avail_in = static_cast<uInt>(block);
        EXPECT_EQ(deflate(&zs, Z_BLOCK), Z_OK);
    }
    zs.avail_in = static_cast<uInt>(text.size() - block);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Bytes that repeat every 10 KB (each period noise) compress in bands as
// in one stream: each band reaches back into the band before, so that none
// starts with a period of noise stored as it is (10 KB a band).
TEST(DeflateBands, BandsReachBackIntoTheBandBefore) {
    constexpr size_t kPeriod = 10000;
    std::string period(kPeriod, '\0');
    uint32_t state = 11;
    for (char& c : period) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    std::string input;
    while (input.size() < 3 * ravik::DeflateBands::kBandBytes + 12345) input += period;
    std::string banded;
    ravik::DeflateBands bands;
    ASSERT_TRUE(bands.start(6, 2, [](void* user, const uint8_t* data, size_t n) {
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), n);
    }, &banded));
    ASSERT_TRUE(bands.add(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    ASSERT_TRUE(bands.finish());
    EXPECT_TRUE(inflate_all(banded, input.size() + 1) == input);
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    std::string whole(deflateBound(&zs, input.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(&input[0]);
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = reinterpret_cast<Bytef*>(&whole[0]);
    zs.avail_out = static_cast<uInt>(whole.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    deflateEnd(&zs);
    EXPECT_LT(banded.size(), zs.total_out + 3 * 100) << "zlib's one stream: " << zs.total_out;
}

// A raw deflate stream inflated by zlib after the bytes of `window`: what
// it gives, and whether it ended in a final block.
std::pair<std::string, bool> inflate_after(const std::string& stream, const std::string& window) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    if (!window.empty()) {
        EXPECT_EQ(inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()),
                                       static_cast<uInt>(window.size())),
                  Z_OK);
    }
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    zs.avail_in = static_cast<uInt>(stream.size());
    int ret = Z_OK;
    while (ret == Z_OK) {
        char piece[1 << 16];
        zs.next_out = reinterpret_cast<Bytef*>(piece);
        zs.avail_out = sizeof piece;
        ret = inflate(&zs, Z_NO_FLUSH);
        out.append(piece, sizeof piece - zs.avail_out);
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    const bool ended = ret == Z_STREAM_END && zs.avail_in == 0;
    EXPECT_TRUE(ended || (ret == Z_BUF_ERROR && zs.avail_in == 0)) << ret;
    inflateEnd(&zs);
    return {out, ended};
}

// Streams of every kind of block (dynamic, fixed, stored; run-length,
// whose codes hold few lengths; matches into the block before, whose codes
// hold no literals) rebased on either side of their blocks' edges and
// inside their matches give, after the bytes before, the bytes from there
// on: ended by their final block, or (not last) by an empty stored block
// on a byte. The end of a match across the edge goes into the block's own
// codes as a match or as literals, or, where they have neither, into a
// stored block.
TEST(DeflateBands, RebasedStreamsGiveTheRest) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i * 7 % 1000) + ";";
    std::string runs;
    for (int i = 0; i < 300; ++i) runs += std::string(static_cast<size_t>(100 + i * 37 % 900), static_cast<char>('a' + i % 5));
    std::string twice(20000, '\0');
    uint32_t state = 7;
    for (char& c : twice) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    twice += twice.substr(0, 20000) + twice.substr(0, 20000);
    const struct {
        const char* name;
        const std::string& bytes;
        std::string stream;
        std::vector<size_t> skips;
    } cases[] = {
        {"dynamic", text, raw_deflate(text, 6, Z_DEFAULT_STRATEGY),
         {0, 1, 1000, 65535, 65536, text.size() / 2, text.size() - 1, text.size()}},
        {"fixed", text, raw_deflate(text, 6, Z_FIXED), {0, 1, 1000, 65536, text.size() - 1, text.size()}},
        {"stored", text, raw_deflate(text, 0, Z_DEFAULT_STRATEGY), {0, 1, 65535, 65536, 65537, text.size()}},
        {"run-length", runs, raw_deflate(runs, 6, Z_RLE), {1, 150, 1000, 5001, runs.size() - 1}},
        {"matches into the block before", twice, raw_deflate(twice, 6, Z_DEFAULT_STRATEGY, 20000),
         {19999, 20000, 20001, 21000, 45678, twice.size() - 1}},
    };
    for (const auto& c : cases) {
        const auto* d = reinterpret_cast<const uint8_t*>(c.stream.data());
        const auto* decoded = reinterpret_cast<const uint8_t*>(c.bytes.data());
        for (size_t skip : c.skips) {
            for (bool last : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(skip) + (last ? ", last" : ""));
                std::string out(c.stream.size() + 1000, '\0');
                const size_t n = ravik::rebase_deflate(d, c.stream.size(), skip, decoded, c.bytes.size(), last,
                                                       reinterpret_cast<uint8_t*>(&out[0]), out.size());
                ASSERT_GT(n, 0u);
                out.resize(n);
                const auto got = inflate_after(out, c.bytes.substr(0, skip));
                EXPECT_TRUE(got.first == c.bytes.substr(skip)) << got.first.size();
                EXPECT_EQ(got.second, last);
                if (!last) {
                    EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xFF\xFF", 4));
                }
            }
        }
    }
}

// The rebase refuses what is no deflate stream, cut short or not, a skip
// past its end, a result that does not fit, and never reads past the
// stream's end.
TEST(DeflateBands, TheRebaseRefusesBrokenStreams) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i * 7 % 1000) + ";";
    const auto* decoded = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t out[1 << 16];
    const auto rebase = [&](const uint8_t* d, size_t size, size_t skip, size_t room = sizeof out) {
        return ravik::rebase_deflate(d, size, skip, decoded, text.size(), false, out, room);
    };
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        for (int level : {0, 6}) {
            const std::string s = raw_deflate(text, level, strategy);
            // Copied into a buffer of its own size, so that a read past its
            // end shows under the address sanitizer.
            const std::unique_ptr<uint8_t[]> exact(new uint8_t[s.size()]);
            std::memcpy(exact.get(), s.data(), s.size());
            if (level > 0) {
                EXPECT_GT(rebase(exact.get(), s.size(), 100), 0u);
            }
            EXPECT_EQ(rebase(exact.get(), s.size() / 2, 100), 0u);
            EXPECT_EQ(rebase(exact.get(), s.size() - 1, 100), 0u);
            EXPECT_EQ(rebase(exact.get(), s.size(), text.size() + 1), 0u);
            EXPECT_EQ(rebase(exact.get(), s.size(), 100, 8), 0u);
        }
    }
    const uint8_t kType3[] = {0x07, 0x00};
    const uint8_t kStoredLengthsDiffer[] = {0x01, 0x05, 0x00, 0xFA, 0xF0, 1, 2, 3, 4, 5};
    const uint8_t kNoEndOfBlock[] = {0x05, 0x00};
    EXPECT_EQ(rebase(kType3, sizeof kType3, 0), 0u);
    EXPECT_EQ(rebase(kStoredLengthsDiffer, sizeof kStoredLengthsDiffer, 0), 0u);
    EXPECT_EQ(rebase(kNoEndOfBlock, sizeof kNoEndOfBlock, 0), 0u);
    EXPECT_EQ(rebase(nullptr, 0, 0), 0u);
}

// Each pass decodes a PNG file anew, a row at a time.
class PngFilePasses final : public ravik::RowPasses {
public:
    explicit PngFilePasses(const std::string& file) : file_(file) {}
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    std::unique_ptr<ravik::RowSource> pass() override {
        std::unique_ptr<Pass> p(new Pass(file_));
        if (!p->rows) return nullptr;
        width_ = p->width();
        height_ = p->height();
        ++passes;
        return p;
    }

    int passes = 0;

private:
    struct Pass final : ravik::RowSource {
        explicit Pass(const std::string& file) {
            in.open_memory(reinterpret_cast<const uint8_t*>(file.data()), file.size());
            rows = ravik::open_png_rows(in, ravik::Limits{});
            if (rows) {
                width_ = rows->width();
                height_ = rows->height();
            }
        }
        const uint8_t* row(uint8_t* scratch) override { return rows->row(scratch); }

        ravik::InputStream in;
        std::unique_ptr<ravik::RowSource> rows;
    };

    const std::string& file_;
    int32_t width_ = 0, height_ = 0;
};

// PNG to PNG without the picture held: a file's rows decoded twice give
// the bytes of the picture decoded whole and written.
TEST(PngFromRowsStream, AFileDecodedRowByRowGivesTheWholePicturesBytes) {
    TempDir dir;
    for (const Picture& p : {grainy(600, 500), drawing(600, 500, false)}) {
        testutil::save_png(dir.file("in.png"), p);
        const std::string file = testutil::read_file(dir.file("in.png"));
        ravik::RgbaImage whole;
        ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(file.data()), file.size(), ravik::Limits{},
                                      whole));
        MemorySink expected;
        ASSERT_TRUE(ravik::write_png(whole, 6, expected));
        PngFilePasses passes(file);
        ASSERT_TRUE(passes.pass());
        MemorySink sink;
        ASSERT_TRUE(ravik::write_png_rows(passes, 6, sink));
        EXPECT_EQ(passes.passes, 3);  // the one that read the size, and two
        EXPECT_TRUE(sink.bytes == expected.bytes);
    }
}

// A pass that cannot be had, or a row that cannot be read, in either pass:
// false, the sink finished once, nothing left allocated.
TEST(PngFromRowsStream, AFailingPassOrRowFailsCleanly) {
    const ravik::RgbaImage small = to_image(testutil::photo(61, 37, false));
    const ravik::RgbaImage photo = to_image(grainy(600, 500));
    const ravik::RgbaImage drawn = to_image(drawing(600, 500, true));
    const struct {
        const char* name;
        const ravik::RgbaImage& img;
        int fail_pass, fail_row;
    } cases[] = {
        {"no first pass", small, 1, -1},
        {"first row", small, 1, 0},
        {"last row", small, 1, 36},
        {"no second pass", photo, 2, -1},
        {"the first pass's middle row", photo, 1, 250},
        {"streamed rows, the second pass's middle row", photo, 2, 250},
        {"held rows, the second pass's last row", drawn, 2, 499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPasses passes(c.img, c.fail_pass, c.fail_row);
        MemorySink sink;
        EXPECT_FALSE(ravik::write_png_rows(passes, 6, sink));
        EXPECT_EQ(sink.finished, 1);
        EXPECT_EQ(static_cast<int>(passes.rows.size()), c.fail_pass);
    }
}

// ---- BMP.

TEST(BmpWriter, OpaquePicturesTake24BitsOthers32) {
    TempDir dir;
    const std::string path = dir.file("out.bmp");
    for (int width : {1, 2, 3, 4, 5, 61}) {
        for (bool opaque : {true, false}) {
            SCOPED_TRACE(std::to_string(width) + (opaque ? " opaque" : " with alpha"));
            const Picture p = testutil::photo(width, 7, opaque);
            {
                ravik::FileSink sink(path.c_str());
                ASSERT_TRUE(ravik::write_bmp(to_image(p), sink));
                ASSERT_TRUE(sink.commit());
            }
            const std::string file = testutil::read_file(path);
            const int bits = static_cast<uint8_t>(file[28]);
            EXPECT_EQ(bits, opaque ? 24 : 32);
            const size_t row = (static_cast<size_t>(width) * (opaque ? 3 : 4) + 3) / 4 * 4;
            EXPECT_EQ(file.size(), (opaque ? 54u : 122u) + row * 7);
            const std::vector<unsigned char> want = reference::bmp(p.rgba.data(), p.width, p.height, opaque ? 3 : 4);
            EXPECT_TRUE(std::vector<unsigned char>(file.begin(), file.end()) == want);
            const Picture got = testutil::load(path);
            ASSERT_EQ(got.width, width);
            EXPECT_TRUE(got.rgba == p.rgba);
        }
    }
}

// ---- palettes: PNG in N colours, GIF ----

// The picture through a format's encoder with these options, as bytes.
std::string encoded(const Picture& p, ravik::FormatCode code, const ravik::Options& o, const TempDir& dir) {
    const std::string path = dir.file("quantised");
    ravik::FileSink sink(path.c_str());
    EXPECT_TRUE(ravik::format_record(code)->encoder->write(to_image(p), o, sink, nullptr));
    EXPECT_TRUE(sink.commit());
    return testutil::read_file(path);
}

size_t distinct_colours(const Picture& p) {
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        uint32_t c;
        std::memcpy(&c, &p.rgba[i], 4);
        seen.push_back(c);
    }
    std::sort(seen.begin(), seen.end());
    return static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// A drawing of smooth shapes on a gradient: soft edges and the gradient
// give it over a thousand colours.
Picture soft_drawing() {
    Picture p = testutil::solid(160, 100, 240, 240, 235);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const double d = std::hypot(x - 50.0, y - 50.0) - 30.0, e = std::hypot(x - 110.0, y - 45.0) - 25.0;
            const double a = std::min(1.0, std::max(0.0, 0.5 - d / 3)), b = std::min(1.0, std::max(0.0, 0.5 - e / 3));
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(180 + x * 3 / 8), px[1] = static_cast<uint8_t>(190 + y / 2);
            px[0] = static_cast<uint8_t>(px[0] * (1 - a) + 200 * a);
            px[1] = static_cast<uint8_t>(px[1] * (1 - a) * (1 - b) + 60 * b);
            px[2] = static_cast<uint8_t>(px[2] * (1 - b) + 30 * a + 220 * b);
        }
    return p;
}

// PNG in at most N colours: a palette of no more than N entries, the
// pixels within the dithering's reach of the picture's; a photo in fewer
// bytes than the lossless file (a smooth gradient, which the filters
// predict, may take more dithered); a picture of no more colours keeps
// them exactly.
TEST(PngColours, APaletteOfAtMostNColoursDithered) {
    TempDir dir;
    const Picture drawing = soft_drawing();
    ASSERT_GT(distinct_colours(drawing), 256u);
    const struct {
        int colours;
        double mean_diff;  // at most, over the bytes
    } cases[] = {{2, 40.0}, {16, 6.0}, {64, 3.0}, {256, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colours);
        ravik::Options o;
        o.encoder.colours = c.colours;
        const std::string bytes = encoded(drawing, ravik::kFormatPng, o, dir);
        const PngLayout l = layout_of(bytes);
        EXPECT_EQ(l.type, 3);
        EXPECT_LE(l.palette, static_cast<size_t>(c.colours));
        testutil::write_file(dir.file("q.png"), bytes);
        const Picture back = testutil::load(dir.file("q.png"));
        EXPECT_LE(distinct_colours(back), static_cast<size_t>(c.colours));
        EXPECT_LE(testutil::mean_abs_diff(back, drawing), c.mean_diff);
    }
    const Picture photo = testutil::photo(160, 100, true);
    ravik::Options o;
    o.encoder.colours = 64;
    EXPECT_LT(encoded(photo, ravik::kFormatPng, o, dir).size(),
              encoded(photo, ravik::kFormatPng, ravik::Options(), dir).size() / 2);
    const Picture few = with_colours(45, 13, 16, colourful);
    o.encoder.colours = 16;
    testutil::write_file(dir.file("few.png"), encoded(few, ravik::kFormatPng, o, dir));
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(dir.file("few.png")), few), 0);
}

// GIF of a still picture, read back by stb_image: its own colours exactly
// when it has at most 256, alpha below 128 transparent and the rest
// opaque; else 256 (or N) colours chosen and dithered.
TEST(GifWriter, ExactColoursOrAPaletteDithered) {
    TempDir dir;
    Picture few = with_colours(45, 13, 6, colourful);
    for (int i = 0; i < 6; ++i) few.rgba[static_cast<size_t>(i) * 4 + 3] = static_cast<uint8_t>(i * 50);
    Picture shown = few;
    for (size_t i = 0; i < shown.rgba.size(); i += 4) {
        uint8_t* px = &shown.rgba[i];
        if (px[3] < 128)
            px[0] = px[1] = px[2] = px[3] = 0;
        else
            px[3] = 255;
    }
    testutil::write_file(dir.file("few.gif"), encoded(few, ravik::kFormatGif, ravik::Options(), dir));
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(dir.file("few.gif")), shown), 0);

    const Picture drawing = soft_drawing();
    for (const int colours : {0, 8}) {
        SCOPED_TRACE(colours);
        ravik::Options o;
        o.encoder.colours = colours;
        const std::string bytes = encoded(drawing, ravik::kFormatGif, o, dir);
        EXPECT_EQ(bytes.compare(0, 6, "GIF89a"), 0);
        testutil::write_file(dir.file("drawing.gif"), bytes);
        const Picture back = testutil::load(dir.file("drawing.gif"));
        ASSERT_EQ(std::make_pair(back.width, back.height), std::make_pair(drawing.width, drawing.height));
        EXPECT_LE(distinct_colours(back), static_cast<size_t>(colours ? colours : 256));
        EXPECT_LE(testutil::mean_abs_diff(back, drawing), colours ? 4.0 : 1.5);
    }
}

// A buffer that takes bytes at any offset, as a file does.
struct SeekableSink final : ravik::Sink {
    std::string bytes;
    int finished = 0;
    void write(const void* data, size_t size) noexcept override {
        bytes.append(static_cast<const char*>(data), size);
    }
    bool seekable() noexcept override { return true; }
    void write_at(uint64_t offset, const void* data, size_t size) noexcept override {
        if (bytes.size() < offset + size) bytes.resize(offset + size, '\x55');
        bytes.replace(offset, size, static_cast<const char*>(data), size);
    }
    bool finish() noexcept override {
        ++finished;
        return true;
    }
};

// From rows, write_bmp's bytes, whether each row goes to its place in a
// seekable sink or the picture is gathered for one that is not. Rows that
// do not say they are opaque are read up to the first translucent one
// before the pass that writes them.
TEST(BmpFromRows, GivesTheBytesOfThePicture) {
    const auto last_pixel_254 = [] {
        Picture p = testutil::photo(5, 9, true);
        p.at(4, 8)[3] = 254;
        return p;
    };
    const struct {
        const char* name;
        Picture picture;
        bool says_opaque;
        std::vector<int> rows;  // read on each pass
    } cases[] = {
        {"opaque, said so", testutil::photo(61, 7, true), true, {7}},
        {"opaque, not said", testutil::photo(61, 7, true), false, {7, 7}},
        {"translucent from the first row", testutil::photo(61, 7, false), false, {1, 7}},
        {"translucent in the last pixel", last_pixel_254(), false, {9, 9}},
        {"one pixel wide", testutil::photo(1, 5, true), true, {5}},
        {"two pixels wide, translucent", testutil::photo(2, 3, false), false, {1, 3}},
        {"three pixels wide", testutil::photo(3, 4, true), true, {4}},
        {"one row", testutil::photo(64, 1, false), false, {1, 1}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ravik::RgbaImage img = to_image(c.picture);
        MemorySink whole;
        ASSERT_TRUE(ravik::write_bmp(img, whole));
        {
            CountedPasses passes(img, 0, -1, c.says_opaque);
            SeekableSink sink;
            ASSERT_TRUE(ravik::write_bmp_rows(passes, sink));
            EXPECT_EQ(sink.finished, 1);
            EXPECT_TRUE(sink.bytes == whole.bytes);
            EXPECT_EQ(passes.rows, c.rows);
        }
        {
            CountedPasses passes(img, 0, -1, c.says_opaque);
            MemorySink sink;
            ASSERT_TRUE(ravik::write_bmp_rows(passes, sink));
            EXPECT_EQ(sink.finished, 1);
            EXPECT_TRUE(sink.bytes == whole.bytes);
        }
        const std::string path = dir.file("rows.bmp");
        {
            CountedPasses passes(img, 0, -1, c.says_opaque);
            ravik::FileSink sink(path.c_str());
            ASSERT_TRUE(ravik::write_bmp_rows(passes, sink));
            ASSERT_TRUE(sink.commit());
        }
        EXPECT_TRUE(testutil::read_file(path) == whole.bytes);
        const Picture got = testutil::load(path);
        ASSERT_EQ(got.width, c.picture.width);
        EXPECT_TRUE(got.rgba == c.picture.rgba);
    }
}

// A pass or a row that cannot be had fails the writer, which finishes its
// sink once.
TEST(BmpFromRows, AFailingPassOrRowFailsCleanly) {
    const ravik::RgbaImage img = to_image(testutil::photo(20, 30, false));
    const struct {
        const char* name;
        int fail_pass, fail_row;
    } cases[] = {{"no first pass", 1, -1}, {"the first pass's first row", 1, 0}, {"no second pass", 2, -1},
                 {"the second pass's middle row", 2, 15}, {"the second pass's last row", 2, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool seekable : {true, false}) {
            CountedPasses passes(img, c.fail_pass, c.fail_row);
            SeekableSink on_offsets;
            MemorySink in_order;
            ravik::Sink& sink = seekable ? static_cast<ravik::Sink&>(on_offsets) : in_order;
            EXPECT_FALSE(ravik::write_bmp_rows(passes, sink));
            EXPECT_EQ(seekable ? on_offsets.finished : in_order.finished, 1);
        }
    }
}

// ---- PNG of few colours.

// The mean difference of the samples of two pictures' 8 x 8 blocks: what
// dithering keeps (each block's mean colour), not each pixel.
double block_difference(const Picture& a, const Picture& b) {
    double total = 0;
    int blocks = 0;
    for (int by = 0; by + 8 <= a.height; by += 8) {
        for (int bx = 0; bx + 8 <= a.width; bx += 8, ++blocks) {
            for (int k = 0; k < 4; ++k) {
                int sum = 0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) sum += a.rgba[(y * a.width + x) * 4 + k] - b.rgba[(y * b.width + x) * 4 + k];
                total += std::abs(sum) / 64.0;
            }
        }
    }
    return total / (blocks * 4);
}

// At most N colours, chosen for the picture and dithered: an indexed PNG
// whose palette holds at most N entries, which an independent decoder reads
// as at most N colours, each block of them near the picture's, alpha kept; from one
// pass over rows, the bytes of the picture's. A pass that fails fails the
// writer, which finishes its sink once.
TEST(PngColours, APaletteOfAtMostNFromRowsOrPicture) {
    TempDir dir;
    for (const bool opaque : {true, false}) {
        const Picture p = testutil::photo(96, 64, opaque);
        const ravik::RgbaImage img = to_image(p);
        // (colours, the largest mean difference of a block from the picture's)
        for (const auto& [n, error] : {std::pair{2, 35.0}, {16, 12.0}, {256, 2.0}}) {
            SCOPED_TRACE(std::to_string(n) + (opaque ? " opaque" : " alpha"));
            MemorySink whole, rows;
            ASSERT_TRUE(ravik::write_png_colours(img, n, 6, whole));
            CountedPasses passes(img);
            ASSERT_TRUE(ravik::write_png_colours_rows(passes, n, 6, rows));
            EXPECT_EQ(whole.finished, 1);
            EXPECT_EQ(rows.finished, 1);
            EXPECT_EQ(passes.rows, std::vector<int>{64});
            EXPECT_TRUE(rows.bytes == whole.bytes);
            const PngLayout l = layout_of(whole.bytes);
            EXPECT_EQ(l.type, 3);
            EXPECT_LE(l.palette, static_cast<size_t>(n));
            EXPECT_GE(l.palette, static_cast<size_t>(n) / 2);
            EXPECT_EQ(l.trns > 0, !opaque);

            testutil::write_file(dir.file("few.png"), whole.bytes);
            const Picture got = testutil::load(dir.file("few.png"));
            ASSERT_EQ(got.width, p.width);
            ASSERT_EQ(got.height, p.height);
            std::vector<uint32_t> seen(got.rgba.size() / 4);
            std::memcpy(seen.data(), got.rgba.data(), got.rgba.size());
            std::sort(seen.begin(), seen.end());
            EXPECT_LE(std::unique(seen.begin(), seen.end()) - seen.begin(), n);
            EXPECT_LT(block_difference(got, p), error);
        }
    }
    const Picture p = testutil::photo(96, 64, true);
    const ravik::RgbaImage img = to_image(p);
    for (const int fail_row : {-1, 10}) {
        CountedPasses passes(img, 1, fail_row);
        MemorySink sink;
        EXPECT_FALSE(ravik::write_png_colours_rows(passes, 16, 6, sink));
        EXPECT_EQ(sink.finished, 1);
    }
}

}  // namespace
