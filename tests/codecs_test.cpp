// The JPEG and PNG codecs: decoded pixels against an independent decoder
// (stb_image) for every kind of JPEG and every PNG colour type and depth,
// the JPEG writer's settings read back from the files it writes, truncated
// and damaged files, the scan limit and metadata.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include "formats/formats.h"
#include "io/io.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

// A picture with gradients, edges and a little noise, so that every codec
// path (and every compressor path) has work to do.
Picture photo(int w, int h, bool opaque) {
    Picture p = testutil::gradient(w, h, opaque);
    uint32_t state = 12345;
    for (size_t i = 0; i < p.rgba.size(); ++i) {
        state = state * 1103515245u + 12345u;
        if (i % 4 == 3 && opaque) continue;
        const int noise = static_cast<int>((state >> 16) % 9) - 4;
        const int edge = (i / 4 % static_cast<size_t>(w)) > static_cast<size_t>(w / 2) ? 40 : 0;
        p.rgba[i] = static_cast<uint8_t>(std::min(255, std::max(0, p.rgba[i] + noise + (i % 4 == 0 ? edge : 0))));
    }
    return p;
}

// Converts in to out with default settings (or the given quality).
void convert_ok(const std::string& in, const std::string& out, int quality = -1) {
    ravik_reset();
    if (quality >= 0) ravik_set_quality(quality);
    ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
}

// ---- An independent JPEG writer: libjpeg's compressor, driven directly.

struct JpegKind {
    const char* name;
    J_COLOR_SPACE space;  // JCS_YCbCr, JCS_GRAYSCALE, JCS_CMYK (Adobe) or JCS_YCCK
    int luma_h, luma_v;   // sampling of the first component; the others are 1x1
    bool progressive;
    int restart_rows;  // restart markers every this many MCU rows (0: none)
};

void PrintTo(const JpegKind& k, std::ostream* os) { *os << k.name; }

struct JpegExtras {
    std::string exif;  // APP1 body after "Exif\0\0"
    std::string icc;   // written as ICC_PROFILE markers
};

std::string encode_jpeg(const Picture& p, const JpegKind& k, int quality, const JpegExtras& extras = {}) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(p.width);
    c.image_height = static_cast<JDIMENSION>(p.height);
    const bool ink = k.space == JCS_CMYK || k.space == JCS_YCCK;
    c.input_components = k.space == JCS_GRAYSCALE ? 1 : 4;
    c.in_color_space = k.space == JCS_GRAYSCALE ? JCS_GRAYSCALE : ink ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, k.space);
    jpeg_set_quality(&c, quality, TRUE);
    c.comp_info[0].h_samp_factor = k.luma_h;
    c.comp_info[0].v_samp_factor = k.luma_v;
    for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.restart_in_rows = k.restart_rows;
    if (k.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (!extras.exif.empty()) {
        const std::string body = std::string("Exif\0\0", 6) + extras.exif;
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(body.data()),
                          static_cast<unsigned>(body.size()));
    }
    if (!extras.icc.empty()) {
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(extras.icc.data()),
                               static_cast<unsigned>(extras.icc.size()));
    }
    // Grey takes one sample per pixel; inks take the colour as inverted
    // C, M, Y (as Adobe files store them) and a black from the alpha.
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * 4);
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* px = p.at(x, y);
            if (k.space == JCS_GRAYSCALE) {
                row[x] = px[1];
            } else {
                std::memcpy(&row[static_cast<size_t>(x) * 4], px, 4);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

const JpegKind kJpegKinds[] = {
    {"Baseline420", JCS_YCbCr, 2, 2, false, 0},
    {"Baseline422", JCS_YCbCr, 2, 1, false, 0},
    {"Baseline440", JCS_YCbCr, 1, 2, false, 0},
    {"Baseline444", JCS_YCbCr, 1, 1, false, 0},
    {"Progressive420", JCS_YCbCr, 2, 2, true, 0},
    {"Progressive444", JCS_YCbCr, 1, 1, true, 0},
    {"RestartMarkers420", JCS_YCbCr, 2, 2, false, 1},
    {"ProgressiveRestartMarkers", JCS_YCbCr, 2, 2, true, 2},
    {"Grey", JCS_GRAYSCALE, 1, 1, false, 0},
    {"GreyProgressive", JCS_GRAYSCALE, 1, 1, true, 0},
    {"AdobeCmyk", JCS_CMYK, 1, 1, false, 0},
    {"AdobeYcck", JCS_YCCK, 2, 2, false, 0},
    {"AdobeCmykProgressive", JCS_CMYK, 1, 1, true, 0},
};

class JpegDecode : public ::testing::TestWithParam<JpegKind> {};

// The library's pixels against stb_image's for the same file. The two
// decoders round their transforms and colour conversions differently (seen:
// at most 3 apart, 0.19 on average); the bounds leave a little room.
TEST_P(JpegDecode, PixelsMatchAnIndependentDecoder) {
    TempDir dir;
    const Picture original = photo(61, 45, false);  // odd sizes: partial MCUs at both edges
    const std::string in = dir.file("in.jpg"), out = dir.file("out.png");
    testutil::write_file(in, encode_jpeg(original, GetParam(), 92));
    convert_ok(in, out);
    const Picture got = testutil::load(out), want = testutil::load(in);
    ASSERT_EQ(want.width, 61);
    ASSERT_EQ(got.width, 61);
    ASSERT_EQ(got.height, 45);
    EXPECT_LE(testutil::max_abs_diff(got, want), 4);
    EXPECT_LE(testutil::mean_abs_diff(got, want), 0.5);
    EXPECT_LE(testutil::mean_abs_diff(got, want), 1.0);
    for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
            const uint8_t* px = got.at(x, y);
            ASSERT_EQ(px[3], 255);
            if (GetParam().space == JCS_GRAYSCALE) {
                ASSERT_EQ(px[0], px[1]);
                ASSERT_EQ(px[1], px[2]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegDecode, ::testing::ValuesIn(kJpegKinds),
                         [](const ::testing::TestParamInfo<JpegKind>& info) { return info.param.name; });

// ---- The JPEG writer's settings, read back from the file.

// The example tables of the JPEG standard, in natural order, which libjpeg
// scales by quality.
const uint8_t kLumaTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaTable[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                         41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                         30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A table as written for a quality: the IJG scaling, limited to 1..255.
std::vector<int> scaled_table(const uint8_t (&base)[64], int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> zigzag(64);
    for (int i = 0; i < 64; ++i) {
        const int v = (base[kZigzag[i]] * scale + 50) / 100;
        zigzag[i] = std::min(255, std::max(1, v));
    }
    return zigzag;
}

struct JpegLayout {
    std::vector<int> frame_markers;                // every SOFn seen
    std::vector<std::pair<int, int>> sampling;     // per component
    std::vector<std::vector<int>> tables{4};       // DQT contents by table id, in file order
    std::vector<size_t> scan_starts;               // offset of every SOS marker
    bool ends_with_eoi = false;
};

JpegLayout read_layout(const std::string& f) {
    JpegLayout l;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(f[i]); };
    size_t pos = 2;
    while (pos + 4 <= f.size()) {
        if (byte(pos) != 0xFF) {
            ++pos;  // entropy-coded data
            continue;
        }
        const int m = byte(pos + 1);
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7) || m == 0xFF) {
            pos += m == 0xFF ? 1 : 2;
            continue;
        }
        const size_t length = size_t{byte(pos + 2)} << 8 | byte(pos + 3);
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            l.frame_markers.push_back(m);
            for (int c = 0; c < byte(pos + 9); ++c) {
                const uint8_t s = byte(pos + 11 + c * 3);
                l.sampling.emplace_back(s >> 4, s & 15);
            }
        } else if (m == 0xDB) {
            for (size_t q = pos + 4; q < pos + 2 + length; q += 65) {
                std::vector<int>& t = l.tables.at(byte(q) & 3);
                EXPECT_EQ(byte(q) >> 4, 0) << "8-bit table";
                t.clear();
                for (int i = 0; i < 64; ++i) t.push_back(byte(q + 1 + i));
            }
        } else if (m == 0xDA) {
            l.scan_starts.push_back(pos);
        }
        pos += 2 + length;
    }
    l.ends_with_eoi = f.size() >= 2 && byte(f.size() - 2) == 0xFF && byte(f.size() - 1) == 0xD9;
    return l;
}

class JpegQuality : public ::testing::TestWithParam<int> {};

// Baseline, 4:2:0 up to quality 90 and 4:4:4 above, the IJG tables for the
// quality, and the picture back within what the quality allows.
TEST_P(JpegQuality, WritesTheSamplingAndTablesOfTheQuality) {
    const int quality = GetParam();
    TempDir dir;
    const Picture original = photo(64, 48, true);
    const std::string in = dir.file("in.png"), out = dir.file("out.jpg");
    testutil::save_png(in, original);
    convert_ok(in, out, quality);
    const std::string file = testutil::read_file(out);
    const JpegLayout l = read_layout(file);
    EXPECT_EQ(l.frame_markers, std::vector<int>{0xC0});
    const int luma = quality > 90 ? 1 : 2;
    const std::vector<std::pair<int, int>> sampling = {{luma, luma}, {1, 1}, {1, 1}};
    EXPECT_EQ(l.sampling, sampling);
    EXPECT_EQ(l.tables[0], scaled_table(kLumaTable, quality));
    EXPECT_EQ(l.tables[1], scaled_table(kChromaTable, quality));
    EXPECT_EQ(l.scan_starts.size(), 1u);
    EXPECT_TRUE(l.ends_with_eoi);

    const Picture back = testutil::load(out);
    ASSERT_EQ(back.width, 64);
    ASSERT_EQ(back.height, 48);
    if (quality >= 90) {
        EXPECT_LE(testutil::mean_abs_diff(back, original, true), 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Qualities, JpegQuality, ::testing::Values(1, 90, 91, 100),
                         [](const ::testing::TestParamInfo<int>& info) { return "Q" + std::to_string(info.param); });

// The format stores each side in 16 bits and libjpeg writes at most 65500:
// a larger picture fails before a byte is written; 65500 itself converts.
TEST(JpegWriter, SidesPastTheLimitAreRefusedWithoutAFile) {
    TempDir dir;
    const struct {
        int w, h;
        bool ok;
    } cases[] = {{65536, 1, false}, {1, 65536, false}, {70000, 2, false}, {65500, 1, true}, {1, 65500, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string in = dir.file("wide.png"), out = dir.file("wide.jpg");
        testutil::save_png(in, testutil::solid(c.w, c.h, 10, 200, 30));
        std::remove(out.c_str());
        ravik_reset();
        EXPECT_EQ(ravik_process_file(in.c_str(), out.c_str()), c.ok ? 1 : 0);
        if (c.ok) {
            const Picture back = testutil::load(out);
            EXPECT_EQ(back.width, c.w);
            EXPECT_EQ(back.height, c.h);
        } else {
            EXPECT_EQ(ravik_last_error(), "process_file: cannot write " + out);
            EXPECT_FALSE(testutil::exists(out));
        }
    }
}

// ---- Truncated and damaged files.

struct Damage {
    std::string name;
    std::string bytes;
    bool converts;  // and then to exactly the pixels of the whole file
};

// Each damaged file is refused as undecodable, or converts to the same PNG
// bytes as the undamaged one.
void check_damage(const std::string& whole, const std::vector<Damage>& cases, const char* ext) {
    TempDir dir;
    const std::string good = dir.file(std::string("good.") + ext), good_out = dir.file("good.png");
    testutil::write_file(good, whole);
    convert_ok(good, good_out);
    const std::string reference = testutil::read_file(good_out);
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const std::string in = dir.file(std::string("damaged.") + ext), out = dir.file("out.png");
        testutil::write_file(in, d.bytes);
        std::remove(out.c_str());
        ravik_reset();
        const int ok = ravik_process_file(in.c_str(), out.c_str());
        if (d.converts) {
            ASSERT_EQ(ok, 1) << ravik_last_error();
            EXPECT_TRUE(testutil::read_file(out) == reference);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + in);
            EXPECT_FALSE(testutil::exists(out));
        }
    }
}

TEST(JpegDamage, TruncatedScansAreRefusedAMissingEndMarkerIsNot) {
    const Picture p = photo(64, 64, true);
    const std::string base = encode_jpeg(p, kJpegKinds[0], 90);
    const std::string progressive = encode_jpeg(p, kJpegKinds[4], 90);
    const std::string restarts = encode_jpeg(p, kJpegKinds[6], 90);
    const JpegLayout bl = read_layout(base), pl = read_layout(progressive);
    ASSERT_EQ(bl.scan_starts.size(), 1u);
    ASSERT_GT(pl.scan_starts.size(), 2u);
    ASSERT_TRUE(bl.ends_with_eoi && pl.ends_with_eoi);
    const size_t last_scan = pl.scan_starts.back();
    const std::vector<Damage> baseline_cases = {
        {"without its end marker", base.substr(0, base.size() - 2), true},
        {"cut inside the scan", base.substr(0, (bl.scan_starts[0] + base.size()) / 2), false},
        {"cut a few bytes into the scan", base.substr(0, bl.scan_starts[0] + 20), false},
        {"cut at the scan header", base.substr(0, bl.scan_starts[0]), false},
        {"cut in the headers", base.substr(0, 300), false},
    };
    check_damage(base, baseline_cases, "jpg");
    const std::vector<Damage> progressive_cases = {
        {"without its end marker", progressive.substr(0, progressive.size() - 2), true},
        {"cut before its last scan", progressive.substr(0, last_scan), false},
        {"cut inside its last scan", progressive.substr(0, (last_scan + progressive.size()) / 2), false},
        {"cut inside its first scan", progressive.substr(0, pl.scan_starts[0] + 30), false},
    };
    check_damage(progressive, progressive_cases, "jpg");
    const std::vector<Damage> restart_cases = {
        {"without its end marker", restarts.substr(0, restarts.size() - 2), true},
        {"cut between restart intervals", restarts.substr(0, restarts.size() * 2 / 3), false},
    };
    check_damage(restarts, restart_cases, "jpg");
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body +
           be32(libdeflate_crc32(0, body.data(), body.size()));
}

struct PngChunkAt {
    std::string type;
    size_t pos;  // of its length field
    size_t length;
};

std::vector<PngChunkAt> png_chunks(const std::string& f) {
    std::vector<PngChunkAt> chunks;
    for (size_t pos = 8; pos + 12 <= f.size();) {
        const size_t length = static_cast<uint8_t>(f[pos]) << 24 | static_cast<uint8_t>(f[pos + 1]) << 16 |
                              static_cast<uint8_t>(f[pos + 2]) << 8 | static_cast<uint8_t>(f[pos + 3]);
        chunks.push_back({f.substr(pos + 4, 4), pos, length});
        pos += 12 + length;
    }
    return chunks;
}

TEST(PngDamage, MissingRowsAndBadCriticalChunksAreRefused) {
    TempDir dir;
    testutil::save_png(dir.file("p.png"), photo(40, 30, false));
    const std::string whole = testutil::read_file(dir.file("p.png"));
    const std::vector<PngChunkAt> chunks = png_chunks(whole);
    ASSERT_EQ(chunks.front().type, "IHDR");
    ASSERT_EQ(chunks[1].type, "IDAT");
    ASSERT_EQ(chunks.back().type, "IEND");
    const PngChunkAt& idat = chunks[1];
    auto flipped = [&](size_t at) {
        std::string s = whole;
        s[at] = static_cast<char>(s[at] ^ 0x20);
        return s;
    };
    const std::string after_ihdr = whole.substr(0, idat.pos), from_idat = whole.substr(idat.pos);
    const std::vector<Damage> cases = {
        {"without its end chunk", whole.substr(0, chunks.back().pos), true},
        {"an empty first IDAT", after_ihdr + png_chunk("IDAT", "") + from_idat, true},
        {"an ancillary chunk with a bad CRC", after_ihdr + png_chunk("tEXt", std::string("a\0b", 3)).substr(0, 11) + "XXXX" + from_idat,
         true},
        {"a text chunk and a time", after_ihdr + png_chunk("tEXt", std::string("Title\0x", 7)) +
                                        png_chunk("tIME", std::string(7, '\1')) + from_idat,
         true},
        {"cut inside the pixel data", whole.substr(0, idat.pos + 8 + idat.length / 2), false},
        {"cut after the pixel data's header", whole.substr(0, idat.pos + 8), false},
        {"half the pixel data, closed properly",
         after_ihdr + png_chunk("IDAT", whole.substr(idat.pos + 8, idat.length / 2)) + png_chunk("IEND", ""), false},
        {"pixel data with a bad CRC", flipped(idat.pos + 8 + idat.length / 2), false},
        {"header with a bad CRC", flipped(chunks[0].pos + 8 + 13), false},
        {"header with a bad size", flipped(chunks[0].pos + 8 + 2), false},
    };
    check_damage(whole, cases, "png");
}

// ---- PNG of every colour type and depth, against stb_image.

struct PngKind {
    const char* name;
    int colour;  // PNG_COLOR_TYPE_*
    int depth;
    bool trns;
    bool interlaced;
};

void PrintTo(const PngKind& k, std::ostream* os) { *os << k.name; }

void append_to_string(png_structp png, png_bytep data, size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}

struct PngExtras {
    std::string icc;
    std::string exif;
    int filter = 0;  // PNG_FILTER_*: that filter on every row; 0: libpng's choice
};

// Writes a w x h picture of the kind with libpng; the samples follow a
// fixed pseudo-random sequence, the palette has 2^depth entries unless
// palette_entries says otherwise (entries from 200 on are 1 2 3), tRNS gives
// part of the palette alpha, or marks the first pixel's colour as
// transparent.
std::string encode_png(const PngKind& k, int w, int h, const PngExtras& extras = {}, int palette_entries = 0) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_to_string, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), k.depth, k.colour,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (extras.filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, extras.filter);
    const int channels = k.colour == PNG_COLOR_TYPE_RGB ? 3 : k.colour == PNG_COLOR_TYPE_RGBA ? 4
                         : k.colour == PNG_COLOR_TYPE_GA ? 2 : 1;
    const int max = (1 << k.depth) - 1;
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    if (k.colour == PNG_COLOR_TYPE_PALETTE) {
        const int entries = palette_entries > 0 ? palette_entries : 1 << k.depth;
        for (int i = 0; i < entries; ++i) {
            palette.push_back(i >= 200 ? png_color{1, 2, 3}
                                       : png_color{static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i),
                                                   static_cast<png_byte>(i * 5)});
        }
        png_set_PLTE(png, info, palette.data(), entries);
        png_set_check_for_invalid_index(png, 0);  // indices past the palette are written as they are
        if (k.trns) {
            for (int i = 0; i < (entries + 1) / 2; ++i) alphas.push_back(static_cast<png_byte>(i * 60));
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        }
    }
    std::vector<std::vector<png_byte>> rows(static_cast<size_t>(h));
    std::vector<int> first_pixel;
    uint32_t state = 99;
    for (auto& row : rows) {
        std::vector<int> samples;
        for (int i = 0; i < w * channels; ++i) {
            state = state * 1664525u + 1013904223u;
            samples.push_back(static_cast<int>(state >> 8) & max);
        }
        // Repeat the first pixel now and then, so that tRNS colours match.
        if (first_pixel.empty()) first_pixel.assign(samples.begin(), samples.begin() + channels);
        for (int x = 3; x < w; x += 5) std::copy(first_pixel.begin(), first_pixel.end(), samples.begin() + x * channels);
        row.assign((static_cast<size_t>(w) * channels * k.depth + 7) / 8, 0);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (k.depth == 16) {
                row[i * 2] = static_cast<png_byte>(samples[i] >> 8);
                row[i * 2 + 1] = static_cast<png_byte>(samples[i]);
            } else {
                const size_t bit = i * static_cast<size_t>(k.depth);
                row[bit / 8] |= static_cast<png_byte>(samples[i] << (8 - k.depth - bit % 8));
            }
        }
    }
    if (k.trns && k.colour != PNG_COLOR_TYPE_PALETTE) {
        png_color_16 colour{};
        if (k.colour == PNG_COLOR_TYPE_GRAY) {
            colour.gray = static_cast<png_uint_16>(first_pixel[0]);
        } else {
            colour.red = static_cast<png_uint_16>(first_pixel[0]);
            colour.green = static_cast<png_uint_16>(first_pixel[1]);
            colour.blue = static_cast<png_uint_16>(first_pixel[2]);
        }
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (!extras.icc.empty()) {
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE,
                     reinterpret_cast<png_const_bytep>(extras.icc.data()), static_cast<png_uint_32>(extras.icc.size()));
    }
    if (!extras.exif.empty()) {
        std::string exif = extras.exif;
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), reinterpret_cast<png_bytep>(&exif[0]));
    }
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

const PngKind kPngKinds[] = {
    {"Grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
    {"Grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
    {"Grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
    {"Grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
    {"Grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
    {"Grey1Trns", PNG_COLOR_TYPE_GRAY, 1, true, false},
    {"Grey4Trns", PNG_COLOR_TYPE_GRAY, 4, true, false},
    {"Grey8Trns", PNG_COLOR_TYPE_GRAY, 8, true, false},
    {"Grey16Trns", PNG_COLOR_TYPE_GRAY, 16, true, false},
    {"Rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
    {"Rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
    {"Rgb8Trns", PNG_COLOR_TYPE_RGB, 8, true, false},
    {"Rgb16Trns", PNG_COLOR_TYPE_RGB, 16, true, false},
    {"Palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
    {"Palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
    {"Palette4", PNG_COLOR_TYPE_PALETTE, 4, false, false},
    {"Palette8", PNG_COLOR_TYPE_PALETTE, 8, false, false},
    {"Palette2Trns", PNG_COLOR_TYPE_PALETTE, 2, true, false},
    {"Palette8Trns", PNG_COLOR_TYPE_PALETTE, 8, true, false},
    {"GreyAlpha8", PNG_COLOR_TYPE_GA, 8, false, false},
    {"GreyAlpha16", PNG_COLOR_TYPE_GA, 16, false, false},
    {"Rgba8", PNG_COLOR_TYPE_RGBA, 8, false, false},
    {"Rgba16", PNG_COLOR_TYPE_RGBA, 16, false, false},
    {"Grey2Adam7", PNG_COLOR_TYPE_GRAY, 2, false, true},
    {"Grey16TrnsAdam7", PNG_COLOR_TYPE_GRAY, 16, true, true},
    {"Rgb8Adam7", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"Palette4TrnsAdam7", PNG_COLOR_TYPE_PALETTE, 4, true, true},
    {"Palette8Adam7", PNG_COLOR_TYPE_PALETTE, 8, false, true},
    {"GreyAlpha8Adam7", PNG_COLOR_TYPE_GA, 8, false, true},
    {"Rgba16Adam7", PNG_COLOR_TYPE_RGBA, 16, false, true},
};

class PngDecode : public ::testing::TestWithParam<PngKind> {};

// Exactly stb_image's pixels: palettes, low depths and tRNS expanded to
// 8-bit RGBA, 16-bit samples reduced to their high byte. Sizes not a
// multiple of 8 leave Adam7 passes partly empty.
TEST_P(PngDecode, PixelsMatchAnIndependentDecoder) {
    TempDir dir;
    for (const auto& size : {std::pair<int, int>{37, 21}, {1, 1}, {3, 9}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        const std::string in = dir.file("in.png"), out = dir.file("out.png");
        testutil::write_file(in, encode_png(GetParam(), size.first, size.second));
        convert_ok(in, out);
        const Picture want = testutil::load(in), got = testutil::load(out);
        ASSERT_EQ(want.width, size.first);
        ASSERT_EQ(got.width, size.first);
        ASSERT_EQ(got.height, size.second);
        EXPECT_EQ(testutil::max_abs_diff(got, want), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngDecode, ::testing::ValuesIn(kPngKinds),
                         [](const ::testing::TestParamInfo<PngKind>& info) { return info.param.name; });

// A palette index past the palette has no colour: transparent black. The
// reference is the same picture with the palette filled up to 256 entries
// of 1 2 3, decoded by stb_image.
TEST(PngDecode, IndicesPastThePaletteAreTransparentBlack) {
    TempDir dir;
    const PngKind& kind = kPngKinds[16];  // 8-bit palette
    const std::string short_palette = encode_png(kind, 37, 21, {}, 200);
    testutil::write_file(dir.file("full.png"), encode_png(kind, 37, 21, {}, 256));
    Picture want = testutil::load(dir.file("full.png"));
    ASSERT_EQ(want.width, 37);
    int past = 0;
    for (size_t i = 0; i < want.rgba.size(); i += 4) {
        if (std::memcmp(&want.rgba[i], "\1\2\3\xff", 4) == 0) {
            std::memset(&want.rgba[i], 0, 4);
            ++past;
        }
    }
    EXPECT_GT(past, 0);
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(short_palette.data()), short_palette.size(), ravik::Limits(), img));
    ASSERT_EQ(img.byte_size(), want.rgba.size());
    EXPECT_EQ(std::memcmp(img.data(), want.rgba.data(), want.rgba.size()), 0);
}

// The IDAT data of a PNG, joined, and the file rebuilt around other IDAT
// data cut into chunks of the given sizes (the rest in one last chunk).
std::string idat_data(const std::string& png) {
    std::string data;
    for (const PngChunkAt& c : png_chunks(png))
        if (c.type == "IDAT") data += png.substr(c.pos + 8, c.length);
    return data;
}

std::string with_idat(const std::string& png, const std::string& data, const std::vector<size_t>& sizes = {}) {
    const std::vector<PngChunkAt> chunks = png_chunks(png);
    std::string out = png.substr(0, 8);
    bool placed = false;
    for (const PngChunkAt& c : chunks) {
        if (c.type != "IDAT") {
            out += png.substr(c.pos, c.length + 12);
        } else if (!placed) {
            size_t at = 0;
            for (size_t n : sizes) {
                out += png_chunk("IDAT", data.substr(at, n));
                at += std::min(n, data.size() - at);
            }
            out += png_chunk("IDAT", data.substr(at));
            placed = true;
        }
    }
    return out;
}

// The rows of a PNG (filter byte and samples each) and a zlib stream of
// any bytes.
std::string inflated(const std::string& zlib, size_t size) {
    std::string out(size, '\0');
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t got = 0;
    EXPECT_EQ(libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), &out[0], size, &got), LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
    out.resize(got);
    return out;
}

std::string deflated(const std::string& bytes) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_zlib_compress_bound(c, bytes.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, bytes.data(), bytes.size(), &out[0], out.size()));
    libdeflate_free_compressor(c);
    return out;
}

void expect_pixels_of(const std::string& png, const std::string& reference_path) {
    const Picture want = testutil::load(reference_path);
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size(), ravik::Limits{}, img));
    ASSERT_EQ(img.width, want.width);
    ASSERT_EQ(img.height, want.height);
    EXPECT_EQ(std::memcmp(img.data(), want.rgba.data(), want.rgba.size()), 0);
}

// Each filter alone on every size of pixel the filters work in (1 byte:
// packed and 8-bit grey and palette samples; 2, 3 and 4), with the data in
// one IDAT chunk and spread over many, some empty: the pixels are
// stb_image's.
TEST(PngDecode, EveryFilterOnEveryPixelSizeMatchesAnIndependentDecoder) {
    TempDir dir;
    const char* kinds[] = {"Grey2", "Grey8", "Palette4", "Palette8Trns", "GreyAlpha8", "Rgb8", "Rgba8"};
    const struct {
        int flag;
        char byte;
    } filters[] = {{PNG_FILTER_NONE, 0}, {PNG_FILTER_SUB, 1}, {PNG_FILTER_UP, 2}, {PNG_FILTER_AVG, 3},
                   {PNG_FILTER_PAETH, 4}};
    for (const char* name : kinds) {
        const PngKind& kind = *std::find_if(std::begin(kPngKinds), std::end(kPngKinds),
                                            [&](const PngKind& k) { return std::strcmp(k.name, name) == 0; });
        for (const auto& f : filters) {
            SCOPED_TRACE(std::string(name) + " filter " + std::to_string(f.byte));
            PngExtras extras;
            extras.filter = f.flag;
            const int w = 37, h = 21;
            const std::string png = encode_png(kind, w, h, extras);
            const std::string rows = inflated(idat_data(png), 1 << 20);
            ASSERT_EQ(rows.size() % h, 0u);
            for (size_t y = 0; y < rows.size(); y += rows.size() / h) ASSERT_EQ(rows[y], f.byte);
            const std::string path = dir.file("in.png");
            testutil::write_file(path, png);
            expect_pixels_of(png, path);
            expect_pixels_of(with_idat(png, idat_data(png), {1, 0, 5, 0, 17}), path);
        }
    }
}

// Past the chunks before the pixels, what libpng does not accept is not
// accepted: a bad CRC in a later IDAT chunk, a row of an unknown filter,
// a stream without its last rows or with a bad checksum. Data past the
// last row is ignored.
TEST(PngDamage, RowsAreJudgedAsLibpngJudgesThem) {
    TempDir dir;
    testutil::save_png(dir.file("p.png"), photo(40, 30, false));
    const std::string whole = testutil::read_file(dir.file("p.png"));
    const std::string data = idat_data(whole), rows = inflated(data, 1 << 20);
    ASSERT_EQ(rows.size(), 30u * (40 * 4 + 1));
    std::string unknown_filter = rows;
    unknown_filter[5 * (40 * 4 + 1)] = 5;
    std::string bad_checksum = data;
    bad_checksum[bad_checksum.size() - 1] ^= 1;
    std::string later_bad_crc = with_idat(whole, data, {100});
    const std::vector<PngChunkAt> chunks = png_chunks(later_bad_crc);
    later_bad_crc[chunks[2].pos + 8 + 3] ^= 1;
    ASSERT_EQ(chunks[2].type, "IDAT");
    const std::vector<Damage> cases = {
        {"pixel data in many chunks", with_idat(whole, data, {1, 2, 3, 0, 100}), true},
        {"surplus rows in the stream", with_idat(whole, deflated(rows + rows.substr(0, 500))), true},
        {"a bad checksum at the end of the stream", with_idat(whole, bad_checksum), false},
        {"a bad CRC in the second pixel chunk", later_bad_crc, false},
        {"a row of an unknown filter", with_idat(whole, deflated(unknown_filter)), false},
        {"the last row missing", with_idat(whole, deflated(rows.substr(0, rows.size() - 40 * 4 - 1))), false},
    };
    check_damage(whole, cases, "png");
}

// ---- PNG read a row at a time.

struct RowsRead {
    bool opened = false;
    bool complete = false;
    bool opaque = false;
    std::vector<uint8_t> rgba;
    std::string reason;
};

RowsRead read_png_rows(ravik::InputStream& in, ravik::PictureMetadata* meta = nullptr,
                       const ravik::Limits& limits = ravik::Limits()) {
    RowsRead r;
    const std::unique_ptr<ravik::RowSource> rows = ravik::open_png_rows(in, limits, meta);
    if (!rows) return r;
    r.opened = true;
    r.opaque = rows->opaque();
    r.complete = testutil::read_rows(*rows, r.rgba);
    r.reason = rows->reason();
    return r;
}

RowsRead read_png_rows(const std::string& png, ravik::PictureMetadata* meta = nullptr,
                       const ravik::Limits& limits = ravik::Limits()) {
    ravik::InputStream in;
    in.open_memory(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    return read_png_rows(in, meta, limits);
}

// The rows of a file the whole decoder takes are its pixels, byte for byte
// (read from `in` when given, else from png in memory).
void expect_rows_of_whole(const std::string& png, ravik::InputStream* in = nullptr) {
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size(), ravik::Limits(), img));
    const RowsRead r = in ? read_png_rows(*in) : read_png_rows(png);
    ASSERT_TRUE(r.opened);
    ASSERT_TRUE(r.complete) << r.reason;
    ASSERT_EQ(r.rgba.size(), img.byte_size());
    EXPECT_EQ(std::memcmp(r.rgba.data(), img.data(), img.byte_size()), 0);
}

// Every kind not interlaced gives the whole decoder's pixels a row at a
// time, and says it is opaque exactly when it has neither alpha nor tRNS
// (and, a palette, an entry for every index); interlaced files are left to
// the whole decoder.
TEST_P(PngDecode, RowsEqualTheWholePicture) {
    const PngKind& kind = GetParam();
    for (const auto& size : {std::pair<int, int>{37, 21}, {1, 1}, {3, 9}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        const std::string png = encode_png(kind, size.first, size.second);
        if (kind.interlaced) {
            EXPECT_FALSE(read_png_rows(png).opened);
            continue;
        }
        expect_rows_of_whole(png);
        EXPECT_EQ(read_png_rows(png).opaque, !(kind.colour & PNG_COLOR_MASK_ALPHA) && !kind.trns);
    }
}

// Files whose pixels the whole decoder reads without libpng (every filter,
// the data in many chunks, surplus data, indices past the palette), and a
// file read from disk in many pieces, through chunks of rows.
TEST(PngRows, EqualTheWholePictureWhateverTheLayout) {
    const PngKind& rgba8 = kPngKinds[21];
    const PngKind& palette8 = kPngKinds[16];
    ASSERT_STREQ(rgba8.name, "Rgba8");
    ASSERT_STREQ(palette8.name, "Palette8");
    for (int filter : {PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH}) {
        SCOPED_TRACE("filter " + std::to_string(filter));
        PngExtras extras;
        extras.filter = filter;
        for (const PngKind* kind : {&rgba8, &palette8, &kPngKinds[0], &kPngKinds[9]}) expect_rows_of_whole(encode_png(*kind, 37, 21, extras));
    }
    const std::string png = encode_png(rgba8, 37, 21);
    const std::string rows = inflated(idat_data(png), 1 << 20);
    {
        SCOPED_TRACE("many chunks, some empty");
        expect_rows_of_whole(with_idat(png, idat_data(png), {1, 0, 5, 0, 17}));
    }
    {
        SCOPED_TRACE("surplus rows");
        expect_rows_of_whole(with_idat(png, deflated(rows + rows.substr(0, 100))));
    }
    {
        SCOPED_TRACE("indices past the palette");
        const std::string short_palette = encode_png(palette8, 37, 21, {}, 200);
        expect_rows_of_whole(short_palette);
        EXPECT_FALSE(read_png_rows(short_palette).opaque);  // those pixels are transparent
    }

    TempDir dir;
    const std::string big = encode_png(kPngKinds[10], 301, 203);  // 16-bit RGB of noise, ~360 KB
    ASSERT_GT(big.size(), 4 * ravik::InputStream::kFirstHead);
    ravik::InputStream in;
    ASSERT_TRUE(testutil::open_written(dir.file("big.png"), big, in));
    expect_rows_of_whole(big, &in);
}

// Damaged files: what the whole decoder takes gives its pixels; what it
// refuses gives no rows, said to be truncated when the data ran out.
TEST(PngRows, DamageFailsTheRowsAndTellsATruncatedFile) {
    TempDir dir;
    testutil::save_png(dir.file("p.png"), photo(40, 30, false));
    const std::string whole = testutil::read_file(dir.file("p.png"));
    const std::string data = idat_data(whole), rows = inflated(data, 1 << 20);
    const std::vector<PngChunkAt> chunks = png_chunks(whole);
    const PngChunkAt& idat = chunks[1];
    ASSERT_EQ(idat.type, "IDAT");
    std::string bad_crc = with_idat(whole, data, {100});
    bad_crc[png_chunks(bad_crc)[2].pos + 8 + 3] ^= 1;
    std::string bad_checksum = data;
    bad_checksum.back() ^= 1;
    std::string unknown_filter = rows;
    unknown_filter[5 * (40 * 4 + 1)] = 5;
    const std::string after_ihdr = whole.substr(0, idat.pos);
    const struct {
        const char* name;
        std::string bytes;
        bool decodes;
        const char* reason;  // of the rows that fail
    } cases[] = {
        {"without its end chunk", whole.substr(0, chunks.back().pos), true, ""},
        {"a text chunk before the pixels", after_ihdr + png_chunk("tEXt", std::string("Title\0x", 7)) +
                                               whole.substr(idat.pos), true, ""},
        {"cut inside the pixel data", whole.substr(0, idat.pos + 8 + idat.length / 2), false, "truncated"},
        {"half the pixel data, closed properly",
         after_ihdr + png_chunk("IDAT", data.substr(0, data.size() / 2)) + png_chunk("IEND", ""), false, "truncated"},
        {"a bad CRC in the second pixel chunk", bad_crc, false, ""},
        {"a bad checksum at the end of the stream", with_idat(whole, bad_checksum), false, ""},
        {"a row of an unknown filter", with_idat(whole, deflated(unknown_filter)), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravik::RgbaImage img;
        const bool decodes = ravik::decode_png(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                               ravik::Limits(), img);
        if (c.decodes) {
            ASSERT_TRUE(decodes);
            expect_rows_of_whole(c.bytes);
            continue;
        }
        EXPECT_FALSE(decodes);
        const RowsRead r = read_png_rows(c.bytes);
        ASSERT_TRUE(r.opened);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.reason, c.reason);
    }
}

// A file cut short by another process while its rows are read: the rows
// stop, said to be truncated.
TEST(PngRows, AFileTruncatedWhileReadIsRefused) {
    TempDir dir;
    const std::string png = encode_png(kPngKinds[10], 300, 200);  // 16-bit RGB of noise, ~350 KB
    ASSERT_GT(png.size(), 4 * ravik::InputStream::kFirstHead);
    const std::string path = dir.file("in.png");
    ravik::InputStream in;
    ASSERT_TRUE(testutil::open_written(path, png, in));
    const std::unique_ptr<ravik::RowSource> rows = ravik::open_png_rows(in, ravik::Limits());
    ASSERT_TRUE(rows);
    std::vector<uint8_t> scratch(300 * 4);
    for (int y = 0; y < 10; ++y) ASSERT_TRUE(rows->row(scratch.data()));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(png.size() / 2)), 0);
    int y = 10;
    while (y < 200 && rows->row(scratch.data())) ++y;
    EXPECT_LT(y, 200);
    EXPECT_EQ(rows->reason(), "truncated");
    EXPECT_TRUE(in.ended_early());
    EXPECT_FALSE(rows->row(scratch.data()));
}

// The whole decoder's refusals before the picture: a header claiming far
// more rows than its data holds, a picture over the pixel limit, or one
// whose rows need more than the memory limit.
TEST(PngRows, HeadersTheWholeDecoderRefusesOpenNoRows) {
    const std::string small = encode_png(kPngKinds[9], 37, 21);
    std::string claim = small;  // IHDR says 16384 x 16384
    claim.replace(16, 8, be32(16384) + be32(16384));
    const std::string ihdr = claim.substr(12, 17);
    claim.replace(29, 4, be32(libdeflate_crc32(0, ihdr.data(), ihdr.size())));
    ravik::Limits few_pixels;
    few_pixels.max_pixels = 37 * 21 - 1;
    ravik::Limits little_memory;
    little_memory.max_memory = 64 << 10;  // less than the input's head and zlib's window
    const struct {
        const char* name;
        const std::string& bytes;
        ravik::Limits limits;
    } cases[] = {{"more rows than data", claim, ravik::Limits()},
                 {"over the pixel limit", small, few_pixels},
                 {"over the memory limit", small, little_memory}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_png_rows(c.bytes, nullptr, c.limits).opened);
        ravik::RgbaImage img;
        EXPECT_FALSE(ravik::decode_png(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.limits, img));
    }
    ravik::Limits enough;
    enough.max_memory = 8 << 20;
    EXPECT_TRUE(read_png_rows(small, nullptr, enough).complete);
}

// ---- The scan limit.

// 500 scans decode; 501 are refused before the picture is decoded. So is a
// file whose scans would visit more than 1000 blocks per byte of input: a
// 2048 x 2048 picture of 100 scans in 2 KB.
TEST(JpegScans, MoreThanFiveHundredScansAreRefused) {
    TempDir dir;
    const std::string at_limit = testutil::fixture("progressive_500_scans.jpg");
    const std::string past_limit = testutil::fixture("crash/jpeg-progressive-501-scans.jpg");
    EXPECT_EQ(read_layout(testutil::read_file(at_limit)).scan_starts.size(), 500u);
    EXPECT_EQ(read_layout(testutil::read_file(past_limit)).scan_starts.size(), 501u);
    convert_ok(at_limit, dir.file("a.png"));
    EXPECT_EQ(testutil::load(dir.file("a.png")).width, 16);
    ravik_reset();
    EXPECT_EQ(ravik_process_file(past_limit.c_str(), dir.file("b.png").c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + past_limit);
    EXPECT_FALSE(testutil::exists(dir.file("b.png")));

    const std::string dense = testutil::fixture("crash/jpeg-progressive-2048-100-scans.jpg");
    EXPECT_EQ(read_layout(testutil::read_file(dense)).scan_starts.size(), 100u);
    ravik_reset();
    EXPECT_EQ(ravik_process_file(dense.c_str(), dir.file("c.png").c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + dense);
}

// ---- Metadata.

std::string srgb_profile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, &bytes[0], &size);
    cmsCloseProfile(profile);
    return bytes;
}

std::string pattern(size_t size, const char* start) {
    std::string s(start);
    while (s.size() < size) s += static_cast<char>(s.size() * 7);
    return s.substr(0, size);
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Metadata, JpegExifAndIccProfileAreKeptUpToTheirLimits) {
    const Picture p = photo(16, 16, true);
    const std::string exif = pattern(4000, "MM\0*");
    const struct {
        const char* name;
        JpegExtras extras;
        bool icc_kept;
    } cases[] = {
        {"small", {exif, pattern(3000, "icc")}, true},
        {"profile over several markers", {exif, pattern(200000, "icc")}, true},
        {"profile of 4 MiB", {"", pattern(size_t{4} << 20, "icc")}, true},
        {"profile over 4 MiB", {exif, pattern((size_t{4} << 20) + 1, "icc")}, false},
        {"nothing", {"", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = encode_jpeg(p, kJpegKinds[0], 90, c.extras);
        ravik::RgbaImage img;
        ravik::PictureMetadata meta;
        ASSERT_TRUE(ravik::decode_jpeg(reinterpret_cast<const uint8_t*>(file.data()), file.size(), ravik::Limits(), img, &meta));
        EXPECT_EQ(img.width, 16);
        EXPECT_EQ(as_string(meta.exif), c.extras.exif);
        EXPECT_EQ(as_string(meta.icc), c.icc_kept ? c.extras.icc : "");
    }
}

TEST(Metadata, PngExifAndIccProfileAreKeptUpToTheirLimits) {
    const std::string icc = srgb_profile();
    const struct {
        const char* name;
        PngExtras extras;
        bool exif_kept;
    } cases[] = {
        {"profile and small EXIF", {icc, pattern(100, "MM\0*")}, true},
        {"EXIF of 64 KiB", {"", pattern(65536, "II*\0")}, true},
        {"EXIF over 64 KiB", {icc, pattern(65537, "II*\0")}, false},
        {"nothing", {"", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = encode_png(kPngKinds[9], 8, 8, c.extras);
        ravik::RgbaImage img;
        ravik::PictureMetadata meta;
        ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(file.data()), file.size(), ravik::Limits(), img, &meta));
        EXPECT_EQ(img.width, 8);
        EXPECT_EQ(as_string(meta.icc), c.extras.icc);
        EXPECT_EQ(as_string(meta.exif), c.exif_kept ? c.extras.exif : "");
    }
}

// ---- JPEG rows: the picture a scanline at a time, read in chunks.

// What a row source gave: its rows up to the first that failed.
struct ReadRows {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // the rows read, width * 4 bytes each
    int32_t rows = 0;
    std::string reason;  // of the failed row; empty when all were read
    bool failed = false;
};

ReadRows read_all_rows(ravik::RowSource& src) {
    ReadRows r;
    r.width = src.width();
    r.height = src.height();
    r.failed = !testutil::read_rows(src, r.rgba);
    r.rows = r.width > 0 ? static_cast<int32_t>(r.rgba.size() / (static_cast<size_t>(r.width) * 4)) : 0;
    if (r.failed) r.reason = src.reason();
    return r;
}

// Opens a file as the conversion does: a stream holding only its head.
bool open_stream(ravik::InputStream& in, const std::string& path) {
    ravik::Result result;
    return in.open_file(path, result);
}

// Photo-like with heavy grain: files of several chunks from small pictures.
Picture grainy(int w, int h) {
    Picture p = photo(w, h, true);
    uint32_t state = 777;
    for (size_t i = 0; i < p.rgba.size(); ++i) {
        state = state * 1103515245u + 12345u;
        if (i % 4 != 3) p.rgba[i] = static_cast<uint8_t>(std::min(255, std::max(0, p.rgba[i] + int(state >> 16) % 61 - 30)));
    }
    return p;
}

ravik::RgbaImage decode_whole(const std::string& file, ravik::PictureMetadata* meta = nullptr) {
    ravik::RgbaImage img;
    EXPECT_TRUE(
        ravik::decode_jpeg(reinterpret_cast<const uint8_t*>(file.data()), file.size(), ravik::Limits(), img, meta));
    return img;
}

// Every kind, from a file several chunks long with partial MCUs at the
// right and bottom edges: the rows are the whole-picture decoder's pixels
// byte for byte. CMYK files are left to the whole-picture decoder.
TEST(JpegRows, EveryKindGivesTheWholePicturesPixels) {
    TempDir dir;
    const Picture original = grainy(701, 463);
    for (const JpegKind& k : kJpegKinds) {
        SCOPED_TRACE(k.name);
        const std::string file = encode_jpeg(original, k, 92), path = dir.file("in.jpg");
        ASSERT_GT(file.size(), ravik::InputStream::kFirstHead * 2);
        testutil::write_file(path, file);
        ravik::InputStream in;
        ASSERT_TRUE(open_stream(in, path));
        const std::unique_ptr<ravik::RowSource> src = ravik::open_jpeg_rows(in, ravik::Limits(), 1);
        if (k.space == JCS_CMYK || k.space == JCS_YCCK) {
            EXPECT_EQ(src, nullptr);
            continue;
        }
        ASSERT_NE(src, nullptr);
        EXPECT_TRUE(src->opaque());
        const ReadRows got = read_all_rows(*src);
        EXPECT_FALSE(got.failed) << got.reason;
        EXPECT_EQ(src->row(nullptr), nullptr);  // no row past the last
        const ravik::RgbaImage want = decode_whole(file);
        ASSERT_EQ(got.width, 701);
        ASSERT_EQ(got.height, 463);
        ASSERT_EQ(got.rgba.size(), want.byte_size());
        EXPECT_TRUE(std::memcmp(got.rgba.data(), want.data(), want.byte_size()) == 0);
    }
}

// Scaled in the DCT: each side divided by the shrink, rounded up, and each
// pixel close to the mean of the block of the whole picture it stands for.
TEST(JpegRows, ShrinkDividesTheSidesRoundedUpAndAveragesTheBlocks) {
    const Picture original = testutil::gradient(203, 117, true);
    for (const JpegKind& k : {kJpegKinds[0], kJpegKinds[5], kJpegKinds[8]}) {
        const std::string file = encode_jpeg(original, k, 95);
        const ravik::RgbaImage whole = decode_whole(file);
        for (int shrink : {2, 4, 8}) {
            SCOPED_TRACE(std::string(k.name) + " at 1/" + std::to_string(shrink));
            ravik::InputStream in;
            in.open_memory(reinterpret_cast<const uint8_t*>(file.data()), file.size());
            const std::unique_ptr<ravik::RowSource> src = ravik::open_jpeg_rows(in, ravik::Limits(), shrink);
            ASSERT_NE(src, nullptr);
            const ReadRows got = read_all_rows(*src);
            ASSERT_FALSE(got.failed);
            ASSERT_EQ(got.width, (203 + shrink - 1) / shrink);
            ASSERT_EQ(got.height, (117 + shrink - 1) / shrink);
            double total = 0;
            for (int y = 0; y < got.height; ++y) {
                for (int x = 0; x < got.width; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        double sum = 0;
                        int n = 0;
                        for (int yy = y * shrink; yy < std::min(117, (y + 1) * shrink); ++yy)
                            for (int xx = x * shrink; xx < std::min(203, (x + 1) * shrink); ++xx, ++n)
                                sum += whole.data()[(static_cast<size_t>(yy) * 203 + xx) * 4 + c];
                        const double diff = std::abs(got.rgba[(static_cast<size_t>(y) * got.width + x) * 4 + c] - sum / n);
                        ASSERT_LE(diff, 12) << x << "," << y << " channel " << c;
                        total += diff;
                    }
                }
            }
            EXPECT_LE(total / (got.width * got.height * 4.0), 0.8);  // seen: 0.11 to 0.43
        }
    }
    ravik::InputStream in;
    const std::string file = encode_jpeg(original, kJpegKinds[0], 90);
    in.open_memory(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    for (int shrink : {0, 3, 16}) EXPECT_EQ(ravik::open_jpeg_rows(in, ravik::Limits(), shrink), nullptr) << shrink;
}

// The metadata in front of the pixels as the whole-picture decoder gives
// it, also when it is far larger than the first head read.
TEST(JpegRows, MetadataIsTheWholePictureDecodersAlsoPastTheFirstHead) {
    TempDir dir;
    const Picture p = photo(64, 48, true);
    const auto segment = [](char marker, const std::string& body) {
        const size_t length = body.size() + 2;
        return std::string{'\xFF', marker, static_cast<char>(length >> 8), static_cast<char>(length)} + body;
    };
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta>packet</x:xmpmeta>";
    const std::string extra = segment('\xFE', "first comment") + segment('\xE1', xmp) +
                              segment('\xE5', std::string(65000, 'p')) + segment('\xFE', "second");
    for (size_t icc_size : {size_t{3000}, size_t{4} << 20}) {
        SCOPED_TRACE(icc_size);
        const std::string plain = encode_jpeg(p, kJpegKinds[0], 90, {pattern(4000, "MM\0*"), pattern(icc_size, "icc")});
        const std::string file = plain.substr(0, 2) + extra + plain.substr(2);
        const std::string path = dir.file("in.jpg");
        testutil::write_file(path, file);
        ravik::PictureMetadata want, got;
        const ravik::RgbaImage whole = decode_whole(file, &want);
        ASSERT_EQ(want.comments.size(), 2u);
        ASSERT_FALSE(want.xmp.empty() || want.exif.empty() || want.icc.empty());
        ravik::InputStream in;
        ASSERT_TRUE(open_stream(in, path));
        const std::unique_ptr<ravik::RowSource> src = ravik::open_jpeg_rows(in, ravik::Limits(), 1, &got);
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(got.icc, want.icc);
        EXPECT_EQ(got.exif, want.exif);
        EXPECT_EQ(got.xmp, want.xmp);
        EXPECT_EQ(got.comments, want.comments);
        EXPECT_EQ(got.grey, want.grey);
        const ReadRows rows = read_all_rows(*src);
        ASSERT_FALSE(rows.failed);
        EXPECT_TRUE(std::memcmp(rows.rgba.data(), whole.data(), whole.byte_size()) == 0);
    }
    // Grey is told as well.
    const std::string grey = encode_jpeg(p, kJpegKinds[8], 90);
    ravik::InputStream in;
    in.open_memory(reinterpret_cast<const uint8_t*>(grey.data()), grey.size());
    ravik::PictureMetadata meta;
    ASSERT_NE(ravik::open_jpeg_rows(in, ravik::Limits(), 1, &meta), nullptr);
    EXPECT_TRUE(meta.grey);
}

// The whole-picture decoder's limits hold for rows too.
TEST(JpegRows, PicturesOverTheLimitsAreNotOpened) {
    const std::string file = encode_jpeg(photo(64, 48, true), kJpegKinds[4], 90);
    ravik::Limits few_pixels, little_memory;
    few_pixels.max_pixels = 64 * 48 - 1;
    little_memory.max_memory = 4096;
    for (const ravik::Limits& limits : {few_pixels, little_memory}) {
        ravik::InputStream in;
        in.open_memory(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        EXPECT_EQ(ravik::open_jpeg_rows(in, limits, 1), nullptr);
    }
}

// A file cut short gives its rows up to where its data ends and then
// fails as truncated: cut before it is opened, or by another process after.
// One that only lacks its end marker is whole.
TEST(JpegRows, FilesCutShortFailAsTruncated) {
    TempDir dir;
    const Picture p = grainy(640, 480);
    const JpegKind kinds[] = {kJpegKinds[0], kJpegKinds[4], kJpegKinds[6]};
    for (const JpegKind& k : kinds) {
        const std::string file = encode_jpeg(p, k, 92);
        ASSERT_GT(file.size(), ravik::InputStream::kFirstHead * 2);
        const JpegLayout layout = read_layout(file);
        const ravik::RgbaImage whole = decode_whole(file);
        const struct {
            const char* name;
            size_t before_open;  // the file's size when opened
            size_t after_open;   // and when its rows are read
            bool whole;
        } cases[] = {
            {"without its end marker", file.size() - 2, file.size() - 2, true},
            {"cut in its last scan", (layout.scan_starts.back() + file.size()) / 2,
             (layout.scan_starts.back() + file.size()) / 2, false},
            {"cut after open to half", file.size(), file.size() / 2, false},
            {"cut after open to the head", file.size(), ravik::InputStream::kFirstHead, false},
            {"emptied after open", file.size(), 0, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.name);
            const std::string path = dir.file("in.jpg");
            testutil::write_file(path, file.substr(0, c.before_open));
            ravik::InputStream in;
            ASSERT_TRUE(open_stream(in, path));
            const std::unique_ptr<ravik::RowSource> src = ravik::open_jpeg_rows(in, ravik::Limits(), 1);
            ASSERT_NE(src, nullptr);
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.after_open)), 0);
            const ReadRows got = read_all_rows(*src);
            EXPECT_EQ(got.failed, !c.whole);
            if (!c.whole) {
                EXPECT_EQ(got.reason, "truncated");
                EXPECT_LT(got.rows, 480);
                EXPECT_EQ(src->row(nullptr), nullptr);  // and no further rows
            }
            EXPECT_TRUE(std::equal(got.rgba.begin(), got.rgba.end(), whole.data()));
        }
    }
}

TEST(JpegShrink, TheLargestThatLeavesTwiceTheTarget) {
    const struct {
        int32_t w, h, tw, th;
        int shrink;
    } cases[] = {
        {6000, 4000, 800, 800, 2},   // 3000x2000: at 1/4 the height would be 1000 < 1600
        {6000, 4000, 800, 0, 2},     // width alone: 1/4 gives 1500 < 1600
        {6000, 4000, 0, 400, 4},     // height alone: 1000 >= 800
        {16276, 9156, 800, 800, 4},  // 2289 across at 1/8 stands for 1145 down: not enough
        {16000, 16000, 800, 800, 8},
        {16000, 16000, 1000, 1000, 8},   // 2000 >= 2000 exactly
        {16001, 16001, 1001, 1001, 4},   // 2001 < 2002
        {12801, 100, 800, 0, 8},          // 1601 rounded up
        {1000, 1000, 600, 600, 1},
        {1000, 1000, 0, 0, 1},           // no target: the picture
        {20, 20, 1, 1, 8},               // 3x3 still leaves 2x2
        {1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ravik::jpeg_shrink_for(c.w, c.h, c.tw, c.th), c.shrink)
            << c.w << "x" << c.h << " into " << c.tw << "x" << c.th;
    }
}

// Hands over a picture's rows written into the caller's scratch, failing
// at a given row.
class CopiedRows final : public ravik::RowSource {
public:
    CopiedRows(const ravik::RgbaImage& img, int32_t fail_at) : img_(img), fail_at_(fail_at) {
        width_ = img.width;
        height_ = img.height;
        opaque_ = true;
    }
    const uint8_t* row(uint8_t* scratch) override {
        if (next_ == fail_at_) return nullptr;
        std::memcpy(scratch, img_.data() + static_cast<size_t>(next_++) * img_.stride(), img_.stride());
        return scratch;
    }

private:
    const ravik::RgbaImage& img_;
    int32_t fail_at_;
    int32_t next_ = 0;
};

// The encoder fed rows writes the bytes it writes for the whole picture;
// a row that does not come fails the encode and leaves no file.
TEST(JpegWriter, RowsWriteThePicturesBytesAndAMissingRowFails) {
    TempDir dir;
    const std::string png = dir.file("in.png");
    testutil::save_png(png, photo(97, 61, true));
    const Picture p = testutil::load(png);
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::new_picture(p.width, p.height, img));
    std::memcpy(img.data(), p.rgba.data(), img.byte_size());
    ravik::OutputMetadata meta;
    meta.comments = {"a comment"};
    for (int quality : {75, 95}) {
        SCOPED_TRACE(quality);
        const std::string whole = dir.file("whole.jpg"), rows = dir.file("rows.jpg");
        {
            ravik::FileSink sink(whole.c_str());
            ASSERT_TRUE(ravik::write_jpeg(img, quality, sink, &meta) && sink.commit());
        }
        {
            CopiedRows src(img, -1);
            ravik::FileSink sink(rows.c_str());
            ASSERT_TRUE(ravik::write_jpeg_rows(src, quality, sink, &meta) && sink.commit());
        }
        EXPECT_EQ(testutil::read_file(rows), testutil::read_file(whole));
        EXPECT_LE(testutil::mean_abs_diff(testutil::load(rows), p), 3.0);
    }
    for (int32_t fail_at : {0, 30, 60}) {
        const std::string out = dir.file("failed.jpg");
        CopiedRows src(img, fail_at);
        ravik::FileSink sink(out.c_str());
        EXPECT_FALSE(ravik::write_jpeg_rows(src, 90, sink) && sink.commit()) << fail_at;
        EXPECT_FALSE(testutil::exists(out));
    }
}

// The row decoder carries what the whole decoder does, from before and
// after the pixels: the profile and EXIF in front of them, XMP and comments
// anywhere. An eXIf chunk after the pixels is read by neither.
TEST(Metadata, PngRowsCarryWhatTheWholeDecoderCarries) {
    PngExtras extras{srgb_profile(), pattern(100, "MM\0*")};
    const std::string plain = encode_png(kPngKinds[9], 8, 8, extras);
    const std::vector<PngChunkAt> chunks = png_chunks(plain);
    const size_t iend = chunks.back().pos;
    const std::string xmp = "<x:xmpmeta>late</x:xmpmeta>";
    const std::string late = plain.substr(0, iend) +
                             png_chunk("tEXt", std::string("Comment\0after", 13)) +
                             png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp) +
                             png_chunk("eXIf", pattern(50, "II*\0")) + plain.substr(iend);
    const std::string early = plain.substr(0, chunks[1].pos) + png_chunk("tEXt", std::string("Comment\0before", 14)) +
                              plain.substr(chunks[1].pos);
    for (const std::string* file : {&late, &early}) {
        ravik::RgbaImage img;
        ravik::PictureMetadata whole, rows;
        ASSERT_TRUE(ravik::decode_png(reinterpret_cast<const uint8_t*>(file->data()), file->size(), ravik::Limits(), img, &whole));
        ASSERT_TRUE(read_png_rows(*file, &rows).complete);
        EXPECT_EQ(as_string(rows.icc), extras.icc);
        EXPECT_EQ(as_string(rows.exif), extras.exif);
        EXPECT_EQ(rows.icc, whole.icc);
        EXPECT_EQ(rows.exif, whole.exif);
        EXPECT_EQ(rows.xmp, whole.xmp);
        EXPECT_EQ(rows.comments, whole.comments);
        EXPECT_FALSE(rows.grey);
    }
    ravik::PictureMetadata meta;
    ASSERT_TRUE(read_png_rows(late, &meta).complete);
    EXPECT_EQ(as_string(meta.xmp), xmp);
    EXPECT_EQ(meta.comments, std::vector<std::string>{"after"});
    ASSERT_TRUE(read_png_rows(early, &meta).complete);
    EXPECT_EQ(meta.comments, std::vector<std::string>{"before"});
}

}  // namespace
