// The formats read besides JPEG, PNG and WebP stills (HEIC/HEIF, AVIF, GIF,
// TIFF, animated WebP, every common BMP kind), AVIF output, and the names
// their pictures get. Fixtures come from fixtures/formats/make_formats.sh
// with references decoded by independent programs; BMP files are written
// here byte by byte, since no tool writes most of their kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/libraries.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

std::string fixture(const std::string& name) { return testutil::fixture("formats/" + name); }

// Converts in to a PNG with ravik and decodes that independently.
Picture convert_to_png(const std::string& in, TempDir& dir) {
    const std::string out = dir.file("out.png");
    std::remove(out.c_str());
    ravik_init();
    if (ravik_process_file(in.c_str(), out.c_str()) != 1) {
        ADD_FAILURE() << ravik_last_error();
        return Picture();
    }
    return testutil::load(out);
}

// Largest difference of two pictures, where a pixel both have fully
// transparent counts as equal whatever its colour (decoders differ there).
int max_visible_diff(const Picture& a, const Picture& b) {
    int worst = 0;
    for (size_t i = 0; i < a.rgba.size(); i += 4) {
        if (a.rgba[i + 3] == 0 && b.rgba[i + 3] == 0) continue;
        for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a.rgba[i + c] - b.rgba[i + c]));
    }
    return worst;
}

struct Reference {
    const char* input;      // in fixtures/formats
    const char* reference;  // fixtures/ path of the expected picture
    int max_diff;           // largest difference allowed in one sample
    double mean_diff;       // and over all samples
};

void PrintTo(const Reference& r, std::ostream* os) { *os << r.input; }

class DecodesLikeReference : public ::testing::TestWithParam<Reference> {};

TEST_P(DecodesLikeReference, Pixels) {
    const Reference& r = GetParam();
    TempDir dir;
    const Picture got = convert_to_png(fixture(r.input), dir);
    const Picture want = testutil::load(testutil::fixture(r.reference));
    ASSERT_GT(want.width, 0) << r.reference;
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_LE(max_visible_diff(got, want), r.max_diff);
    EXPECT_LE(testutil::mean_abs_diff(got, want), r.mean_diff);
}

// heif-convert, ImageMagick or tiff2rgba decoded each reference (see
// make_formats.sh); the profile pictures are compared with ImageMagick's
// conversion of the same pixels to sRGB, and the P3 one with the conversion
// worked out from its primaries.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodesLikeReference,
    ::testing::Values(
        Reference{"plain.heic", "formats/plain.heic.png", 1, 0.1},
        Reference{"rotated.heic", "formats/rotated.heic.png", 1, 0.1},           // irot and imir
        Reference{"exif-rotated.heic", "formats/exif-rotated.heic.png", 1, 0.1},  // EXIF ignored
        Reference{"grid.heic", "formats/grid-src.png", 160, 3.0},                 // 2x2 tiles, lossy
        Reference{"deep.heic", "formats/deep.heic.png", 1, 0.5},                  // 10 bits
        Reference{"adobe.heic", "metadata/adobe-srgb.png", 40, 2.0},             // ICC, lossy
        Reference{"alpha.avif", "formats/alpha.avif.png", 1, 0.1},
        Reference{"p3.avif", "formats/p3-srgb.png", 2, 0.5},                      // nclx primaries
        Reference{"transparent.gif", "formats/transparent.gif.png", 0, 0},
        Reference{"local-interlaced.gif", "formats/local-interlaced.gif.png", 0, 0},
        Reference{"anim.gif", "formats/anim.gif.png", 0, 0},
        Reference{"lzw.tif", "formats/lzw.tif.png", 0, 0},
        Reference{"tiles.tif", "formats/tiles.tif.png", 0, 0},
        Reference{"jpeg.tif", "formats/jpeg.tif.png", 1, 0.1},
        Reference{"palette.tif", "formats/palette.tif.png", 0, 0},
        Reference{"deep.tif", "formats/deep.tif.png", 1, 0.1},
        Reference{"cmyk.tif", "formats/cmyk.tif.png", 1, 0.1},
        Reference{"fax.tif", "formats/fax.tif.png", 0, 0},
        // libtiff hands over unassociated alpha premultiplied: faint pixels
        // lose colour levels.
        Reference{"alpha.tif", "formats/alpha.tif.png", 8, 0.5},
        Reference{"premultiplied.tif", "formats/premultiplied.tif.png", 1, 0.5},
        Reference{"orient.tif", "formats/orient.tif.png", 0, 0},
        Reference{"adobe.tif", "metadata/adobe-srgb.png", 2, 0.5},
        // JPEG XL: djxl's decoding to sRGB, or a lossless file's source.
        Reference{"plain.jxl", "formats/plain.jxl.png", 1, 0.1},
        Reference{"lossless.jxl", "formats/src.png", 0, 0},
        Reference{"alpha.jxl", "formats/alpha.jxl.png", 1, 0.1},
        Reference{"deep.jxl", "formats/deep.jxl.png", 1, 0.5},                 // 16 bits
        Reference{"rotated.jxl", "metadata/upright.png", 0, 0},                // the header's orientation
        Reference{"exif-xmp.jxl", "formats/plain.jxl.png", 1, 0.1},            // EXIF's orientation ignored
        Reference{"adobe.jxl", "metadata/adobe-srgb.png", 2, 0.5},             // its profile, lossless
        Reference{"adobe-lossy.jxl", "formats/adobe-lossy.jxl.png", 1, 0.1},   // rendered from XYB
        Reference{"anim.jxl", "formats/anim.jxl.png", 0, 0},                   // the first frame
        Reference{"layers.jxl", "formats/layers.jxl.png", 0, 0},               // two layers of no duration
        Reference{"recon.jxl", "formats/recon.jxl.png", 1, 0.1}),              // a JPEG's coefficients
    [](const ::testing::TestParamInfo<Reference>& info) {
        std::string name;
        for (const char* p = info.param.input; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// An animation's first frame, 12x8 at 4,4 on a 20x16 canvas: the rest of
// the canvas is transparent.
TEST(AnimatedWebp, FirstFrameOnItsCanvas) {
    TempDir dir;
    const Picture got = convert_to_png(fixture("anim.webp"), dir);
    ASSERT_EQ(got.width, 20);
    ASSERT_EQ(got.height, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool inside = x >= 4 && x < 16 && y >= 4 && y < 12;
            const uint8_t* p = got.at(x, y);
            if (inside)
                EXPECT_TRUE(p[0] == 0xc0 && p[1] == 0x40 && p[2] == 0x80 && p[3] == 255) << x << "," << y;
            else
                EXPECT_EQ(p[3], 0) << x << "," << y;
        }
}

// ---- BMP, written byte by byte ----

using testutil::put_le16;
using testutil::put_le32;

// What the decoder makes of a field value of `bits` bits: the bits
// repeated up to 8 (5 bits abcde: abcdeabc), wider fields scaled.
uint8_t widen(uint32_t v, int bits) {
    if (bits > 8) return static_cast<uint8_t>((uint64_t{v} * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
    uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += bits)
        out |= 8 - bits - filled >= 0 ? v << (8 - bits - filled) : v >> (bits + filled - 8);
    return static_cast<uint8_t>(out);
}

struct BmpFile {
    std::string bytes;
    Picture expected;
};

// The pieces of a BMP: the file header is made from them.
struct BmpParts {
    std::string info;     // the info header, its size field first
    std::string masks;    // bit fields after a 40-byte header
    std::string palette;
    std::string gap;      // bytes between the palette and the pixels
    std::string pixels;
};

std::string assemble(const BmpParts& p) {
    const uint32_t offset = static_cast<uint32_t>(14 + p.info.size() + p.masks.size() + p.palette.size() + p.gap.size());
    std::string s = "BM";
    put_le32(s, offset + static_cast<uint32_t>(p.pixels.size()));
    put_le32(s, 0);
    put_le32(s, offset);
    return s + p.info + p.masks + p.palette + p.gap + p.pixels;
}

// A Windows info header of `size` bytes (40, 52, 56, 108 or 124; OS/2 2.x
// 16 or 64), masks inside it from byte 40 on when the size allows.
std::string info_header(uint32_t size, int32_t w, int32_t h, int bpp, uint32_t compression, uint32_t colours,
                        const std::vector<uint32_t>& masks = {}) {
    std::string s;
    put_le32(s, size);
    put_le32(s, static_cast<uint32_t>(w));
    put_le32(s, static_cast<uint32_t>(h));
    put_le16(s, 1);
    put_le16(s, static_cast<uint32_t>(bpp));
    if (size >= 20) put_le32(s, compression);
    if (size >= 40) {
        put_le32(s, 0);  // image size
        put_le32(s, 2835);
        put_le32(s, 2835);
        put_le32(s, colours);
        put_le32(s, 0);
    }
    for (size_t i = 0; i < masks.size() && s.size() < size; ++i) put_le32(s, masks[i]);
    s.resize(size, '\0');
    return s;
}

// A picture whose pixel (x, y) is colour(x, y).
Picture picture(int w, int h, const std::function<void(int, int, uint8_t*)>& colour) {
    Picture p = testutil::solid(w, h, 0, 0, 0, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) colour(x, y, p.at(x, y));
    return p;
}

// Rows of packed indices (1, 2, 4 or 8 bits), padded to 4 bytes, bottom-up.
std::string indexed_rows(int w, int h, int bpp, const std::function<int(int, int)>& index) {
    std::string out;
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        int bits = 0, n = 0;
        for (int x = 0; x < w; ++x) {
            bits = bits << bpp | index(x, y);
            n += bpp;
            if (n == 8) {
                row += static_cast<char>(bits);
                bits = n = 0;
            }
        }
        if (n > 0) row += static_cast<char>(bits << (8 - n));
        row.resize((row.size() + 3) / 4 * 4, '\0');
        out += row;
    }
    return out;
}

std::string bgr_palette(int count, size_t entry, const std::function<void(int, uint8_t*)>& colour) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        uint8_t rgb[3];
        colour(i, rgb);
        s += static_cast<char>(rgb[2]);
        s += static_cast<char>(rgb[1]);
        s += static_cast<char>(rgb[0]);
        if (entry == 4) s += '\0';
    }
    return s;
}

void palette_colour(int i, uint8_t* rgb) {
    rgb[0] = static_cast<uint8_t>(i * 37 + 11);
    rgb[1] = static_cast<uint8_t>(255 - i * 23);
    rgb[2] = static_cast<uint8_t>(i * 71);
}

// A palette picture: `stored` palette entries of `entry` bytes, indices
// (x + 2y) % 2^bpp; indices past the stored entries come out opaque black.
BmpFile palette_bmp(const std::string& info, int w, int h, int bpp, int stored, size_t entry,
                    const std::string& gap = "") {
    const int levels = 1 << bpp;
    const auto index = [levels](int x, int y) { return (x + 2 * y) % levels; };
    BmpParts parts;
    parts.info = info;
    parts.palette = bgr_palette(stored, entry, palette_colour);
    parts.gap = gap;
    parts.pixels = indexed_rows(w, h, bpp, index);
    BmpFile f{assemble(parts), picture(w, h, [&](int x, int y, uint8_t* p) {
                  const int i = index(x, y);
                  if (i < stored) palette_colour(i, p);
              })};
    return f;
}

// 16 or 32-bit pixels through masks; bottom-up unless top_down.
BmpFile fields_bmp(uint32_t header, int bpp, uint32_t compression, const std::vector<uint32_t>& masks,
                   bool masks_after_header, bool top_down = false, const std::string& palette = "") {
    const int w = 5, h = 3;
    BmpParts parts;
    parts.info = info_header(header, w, top_down ? -h : h, bpp, compression, 0, masks_after_header ? std::vector<uint32_t>{} : masks);
    if (masks_after_header)
        for (uint32_t m : masks) put_le32(parts.masks, m);
    parts.palette = palette;
    const auto value = [](int x, int y, int c) { return static_cast<uint32_t>(x * 7 + y * 13 + c * 29 + 3); };
    std::vector<std::string> rows(h);
    Picture expected = picture(w, h, [](int, int, uint8_t*) {});
    for (int y = 0; y < h; ++y) {
        std::string& row = rows[y];
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            uint8_t* p = expected.at(x, y);
            for (size_t c = 0; c < 4; ++c) {
                const uint32_t m = c < masks.size() ? masks[c] : 0;
                if (!m) {
                    p[c] = c == 3 ? 255 : 0;
                    continue;
                }
                int shift = 0, bits = 0;
                while (!(m >> shift & 1)) ++shift;
                while (shift + bits < 32 && (m >> (shift + bits) & 1)) ++bits;
                const uint32_t field = value(x, y, static_cast<int>(c)) & ((bits >= 32 ? 0 : 1u << bits) - 1);
                v |= field << shift;
                p[c] = widen(field, bits);
            }
            if (bpp == 16)
                put_le16(row, v);
            else
                put_le32(row, v);
        }
        row.resize((row.size() + 3) / 4 * 4, '\0');
    }
    for (int i = 0; i < h; ++i) parts.pixels += rows[top_down ? i : h - 1 - i];
    return {assemble(parts), expected};
}

// A plain 32-bit file: B G R and a fourth byte, alpha unless zero everywhere.
BmpFile plain32(bool zero_alpha) {
    const int w = 3, h = 2;
    BmpParts parts;
    parts.info = info_header(40, w, h, 32, 0, 0);
    Picture expected = picture(w, h, [&](int x, int y, uint8_t* p) {
        p[0] = static_cast<uint8_t>(x * 80);
        p[1] = static_cast<uint8_t>(y * 90 + 5);
        p[2] = 200;
        p[3] = zero_alpha ? 255 : static_cast<uint8_t>(40 + x * 50 + y);
    });
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = expected.at(x, y);
            parts.pixels += static_cast<char>(p[2]);
            parts.pixels += static_cast<char>(p[1]);
            parts.pixels += static_cast<char>(p[0]);
            parts.pixels += static_cast<char>(zero_alpha ? 0 : p[3]);
        }
    return {assemble(parts), expected};
}

BmpFile bgr24(const std::string& palette) {
    const int w = 3, h = 2;
    BmpParts parts;
    parts.info = info_header(40, w, h, 24, 0, palette.size() / 4);
    parts.palette = palette;
    Picture expected = picture(w, h, [](int x, int y, uint8_t* p) {
        p[0] = static_cast<uint8_t>(x * 100);
        p[1] = static_cast<uint8_t>(y * 120);
        p[2] = 77;
    });
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = expected.at(x, y);
            row += static_cast<char>(p[2]);
            row += static_cast<char>(p[1]);
            row += static_cast<char>(p[0]);
        }
        row.resize(12, '\0');
        parts.pixels += row;
    }
    return {assemble(parts), expected};
}

// RLE8 and RLE4 of an 8x4 picture (stored rows bottom-up): a run, an
// absolute run, an end of line that leaves the rest of its row unset, a
// delta that skips pixels, and an end of bitmap before the top row. Unset
// pixels are transparent black.
BmpFile rle_bmp(bool four) {
    const int w = 8, h = 4;
    BmpParts parts;
    parts.info = info_header(40, w, h, four ? 4 : 8, four ? 2 : 1, 4);
    parts.palette = bgr_palette(4, 4, palette_colour);
    Picture expected = testutil::solid(w, h, 0, 0, 0, 0);
    const auto set = [&](int x, int stored_row, int index) { palette_colour(index, expected.at(x, h - 1 - stored_row)), expected.at(x, h - 1 - stored_row)[3] = 255; };
    std::string& d = parts.pixels;
    const auto bytes = [&d](std::initializer_list<int> v) {
        for (int b : v) d += static_cast<char>(b);
    };
    // Row 0: a run of 5, then an absolute run of 3 (1 2 3).
    if (four) {
        bytes({5, 0x12});                 // 1 2 1 2 1
        bytes({0, 3, 0x12, 0x30});        // absolute 1 2 3, padded to an even count
        for (int x = 0; x < 5; ++x) set(x, 0, x % 2 ? 2 : 1);
    } else {
        bytes({5, 1});
        bytes({0, 3, 1, 2, 3, 0});
        for (int x = 0; x < 5; ++x) set(x, 0, 1);
    }
    for (int x = 5; x < 8; ++x) set(x, 0, x - 4);
    bytes({0, 0});  // end of line (row 0 full)
    // Row 1: two pixels, end of line: the other six stay unset.
    bytes({2, four ? 0x33 : 3});
    set(0, 1, 3);
    set(1, 1, 3);
    bytes({0, 0});
    // Row 2: one pixel, a delta of 3 right and 0 up, one more pixel.
    bytes({1, four ? 0x20 : 2});
    set(0, 2, 2);
    bytes({0, 2, 3, 0});
    bytes({1, four ? 0x10 : 1});
    set(4, 2, 1);
    bytes({0, 1});  // end of bitmap: row 3 unset
    return {assemble(parts), expected};
}

struct BmpCase {
    const char* name;
    std::function<BmpFile()> make;
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpKinds : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpKinds, DecodeToTheirPixels) {
    const BmpFile f = GetParam().make();
    TempDir dir;
    const std::string in = dir.file("in.bmp");
    testutil::write_file(in, f.bytes);
    const Picture got = convert_to_png(in, dir);
    ASSERT_EQ(got.width, f.expected.width);
    ASSERT_EQ(got.height, f.expected.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            EXPECT_EQ(std::vector<uint8_t>(got.at(x, y), got.at(x, y) + 4),
                      std::vector<uint8_t>(f.expected.at(x, y), f.expected.at(x, y) + 4))
                << "pixel " << x << "," << y;
}

// 5x3 and 3x2 pictures: small enough to compare every pixel, with odd widths
// so that rows need padding.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BmpKinds,
    ::testing::Values(
        // OS/2 1.x: 16-bit sides, 3-byte palette entries. A 1-bit picture's
        // second colour (white text) must not come out black.
        BmpCase{"os2_v1_1bit", [] {
                    std::string info;
                    put_le32(info, 12), put_le16(info, 9), put_le16(info, 3), put_le16(info, 1), put_le16(info, 1);
                    return palette_bmp(info, 9, 3, 1, 2, 3);
                }},
        BmpCase{"os2_v1_8bit", [] {
                    std::string info;
                    put_le32(info, 12), put_le16(info, 5), put_le16(info, 3), put_le16(info, 1), put_le16(info, 8);
                    return palette_bmp(info, 5, 3, 8, 256, 3);
                }},
        BmpCase{"os2_v2_16byte_4bit", [] { return palette_bmp(info_header(16, 5, 3, 4, 0, 0), 5, 3, 4, 16, 4); }},
        BmpCase{"os2_v2_64byte_8bit", [] { return palette_bmp(info_header(64, 5, 3, 8, 0, 6), 5, 3, 8, 6, 4); }},
        BmpCase{"v1_2bit", [] { return palette_bmp(info_header(40, 5, 3, 2, 0, 0), 5, 3, 2, 4, 4); }},
        // Three colours for a 4-bit picture: the other indices are black.
        BmpCase{"v1_4bit_short_palette", [] { return palette_bmp(info_header(40, 5, 3, 4, 0, 3), 5, 3, 4, 3, 4); }},
        BmpCase{"v1_8bit_gap_before_pixels",
                [] { return palette_bmp(info_header(40, 5, 3, 8, 0, 20), 5, 3, 8, 20, 4, std::string(10, 'x')); }},
        BmpCase{"v1_16bit_555", [] { return fields_bmp(40, 16, 0, {0x7C00, 0x03E0, 0x001F}, false); }},
        BmpCase{"v1_16bit_565_fields", [] { return fields_bmp(40, 16, 3, {0xF800, 0x07E0, 0x001F}, true); }},
        BmpCase{"v1_32bit_fields", [] { return fields_bmp(40, 32, 3, {0xFF0000, 0xFF00, 0xFF}, true); }},
        BmpCase{"v1_32bit_alpha_fields",
                [] { return fields_bmp(40, 32, 6, {0xFF00, 0xFF0000, 0xFF000000, 0xFF}, true); }},
        BmpCase{"v1_24bit", [] { return bgr24(""); }},
        BmpCase{"v1_24bit_palette_ignored", [] { return bgr24(std::string(16, '\x7f')); }},
        BmpCase{"v1_16bit_palette_ignored",
                [] { return fields_bmp(40, 16, 0, {0x7C00, 0x03E0, 0x001F}, false, false, std::string(8, '\x55')); }},
        BmpCase{"v1_32bit_alpha", [] { return plain32(false); }},
        BmpCase{"v1_32bit_zero_alpha_is_opaque", [] { return plain32(true); }},
        BmpCase{"v2_52byte_fields", [] { return fields_bmp(52, 16, 3, {0x0F00, 0x00F0, 0x000F}, false); }},
        BmpCase{"v3_56byte_alpha_field", [] { return fields_bmp(56, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, false); }},
        BmpCase{"v4_108byte_10bit_fields",
                [] { return fields_bmp(108, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, false); }},
        BmpCase{"v5_124byte_top_down",
                [] { return fields_bmp(124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false, true); }},
        BmpCase{"rle8", [] { return rle_bmp(false); }}, BmpCase{"rle4", [] { return rle_bmp(true); }}),
    [](const ::testing::TestParamInfo<BmpCase>& info) { return info.param.name; });

struct BmpRowsRead {
    bool opened = false;
    bool complete = false;
    bool opaque = false;
    std::vector<uint8_t> rgba;
};

BmpRowsRead read_bmp_rows(ravik::InputStream& in) {
    BmpRowsRead r;
    const std::unique_ptr<ravik::RowSource> rows = ravik::open_bmp_rows(in, ravik::Limits());
    if (!rows) return r;
    r.opened = true;
    r.opaque = rows->opaque();
    r.complete = testutil::read_rows(*rows, r.rgba);
    return r;
}

// Rows read from the stream (in memory or from a file) are the whole
// decoder's pixels, byte for byte.
void expect_bmp_rows_of_whole(ravik::InputStream& in, const std::string& bytes, bool* opaque = nullptr) {
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::decode_bmp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ravik::Limits(), img));
    const BmpRowsRead r = read_bmp_rows(in);
    ASSERT_TRUE(r.opened && r.complete);
    ASSERT_EQ(r.rgba.size(), img.byte_size());
    EXPECT_EQ(std::memcmp(r.rgba.data(), img.data(), img.byte_size()), 0);
    if (opaque) *opaque = r.opaque;
}

// RLE files are left to the whole decoder. A file is opaque when nothing
// in it can give alpha: no alpha mask, and a plain 32-bit file's fourth
// bytes all zero.
TEST_P(BmpKinds, RowsEqualTheWholePicture) {
    const BmpFile f = GetParam().make();
    const std::string name = GetParam().name;
    ravik::InputStream in;
    in.open_memory(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
    if (name.compare(0, 3, "rle") == 0) {
        EXPECT_FALSE(ravik::open_bmp_rows(in, ravik::Limits()));
        return;
    }
    bool opaque = false;
    expect_bmp_rows_of_whole(in, f.bytes, &opaque);
    const bool alpha = name == "v1_32bit_alpha_fields" || name == "v1_32bit_alpha" || name == "v3_56byte_alpha_field" ||
                       name == "v4_108byte_10bit_fields" || name == "v5_124byte_top_down";
    EXPECT_EQ(opaque, !alpha);
}

// A BMP of w x h in either row order (bpp 1, 24 or 32), its pixels from a
// fixed sequence; 32-bit files have a zero fourth byte except at the
// stored last pixel, which gets `last_alpha`.
std::string sized_bmp(int w, int h, int bpp, bool top_down, uint8_t last_alpha = 0) {
    BmpParts parts;
    parts.info = info_header(40, w, top_down ? -h : h, bpp, 0, bpp == 1 ? 2 : 0);
    if (bpp == 1) parts.palette = bgr_palette(2, 4, palette_colour);
    const size_t row = (static_cast<size_t>(w) * bpp + 31) / 32 * 4;
    uint32_t state = 7;
    for (int y = 0; y < h; ++y)
        for (size_t i = 0; i < row; ++i) {
            state = state * 1664525u + 1013904223u;
            parts.pixels += static_cast<char>(bpp == 32 && i % 4 == 3 ? 0 : state >> 24);
        }
    if (bpp == 32) parts.pixels.back() = static_cast<char>(last_alpha);
    return assemble(parts);
}

// Files of many blocks of rows, read from disk in either order; the alpha
// rule of plain 32-bit files looks at every pixel before the first row.
TEST(BmpRows, EqualTheWholePictureInEitherOrderFromAFile) {
    TempDir dir;
    const struct {
        const char* name;
        std::string bytes;
        bool opaque;
    } cases[] = {
        {"24-bit bottom-up", sized_bmp(301, 250, 24, false), true},
        {"24-bit top-down", sized_bmp(301, 250, 24, true), true},
        {"1-bit, one pixel wide", sized_bmp(1, 40000, 1, false), true},
        {"32-bit, alpha zero everywhere", sized_bmp(200, 400, 32, false), true},
        {"32-bit, alpha at the last pixel stored", sized_bmp(200, 400, 32, false, 9), false},
        {"32-bit top-down, alpha at the last pixel stored", sized_bmp(200, 400, 32, true, 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravik::InputStream in;
        ASSERT_TRUE(testutil::open_written(dir.file("in.bmp"), c.bytes, in));
        bool opaque = false;
        expect_bmp_rows_of_whole(in, c.bytes, &opaque);
        EXPECT_EQ(opaque, c.opaque);
        ravik::InputStream cut;
        cut.open_memory(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size() - 1000);
        EXPECT_FALSE(ravik::open_bmp_rows(cut, ravik::Limits()));
    }
}

// Cut short by another process while its rows are read, in either order:
// the rows stop, said to be truncated.
TEST(BmpRows, AFileTruncatedWhileReadIsRefused) {
    TempDir dir;
    for (bool top_down : {false, true}) {
        SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
        const std::string path = dir.file("in.bmp");
        ravik::InputStream in;
        ASSERT_TRUE(testutil::open_written(path, sized_bmp(301, 250, 24, top_down), in));
        const std::unique_ptr<ravik::RowSource> rows = ravik::open_bmp_rows(in, ravik::Limits());
        ASSERT_TRUE(rows);
        std::vector<uint8_t> scratch(301 * 4);
        for (int y = 0; y < 10; ++y) ASSERT_TRUE(rows->row(scratch.data()));
        ASSERT_EQ(truncate(path.c_str(), 54 + 904 * 5), 0);  // headers and 5 stored rows left
        int y = 10;
        while (y < 250 && rows->row(scratch.data())) ++y;
        EXPECT_LT(y, 250);
        EXPECT_EQ(rows->reason(), "truncated");
    }
}

// The indexed rows above are bottom-up, so a negative height turns them:
// the top-down case flips the expected picture instead.
TEST(Bmp, TopDownPaletteRowsAreReadTopFirst) {
    BmpFile f = palette_bmp(info_header(40, 5, -3, 8, 0, 0), 5, 3, 8, 256, 4);
    TempDir dir;
    testutil::write_file(dir.file("in.bmp"), f.bytes);
    const Picture got = convert_to_png(dir.file("in.bmp"), dir);
    ASSERT_EQ(got.height, 3);
    for (int x = 0; x < 5; ++x)
        EXPECT_TRUE(std::equal(got.at(x, 0), got.at(x, 0) + 4, f.expected.at(x, 2))) << x;
}

// Kinds the decoder does not read, and damaged files, are refused before a
// picture is made.
TEST(Bmp, RefusesWhatItDoesNotRead) {
    const auto with_pixels = [](const std::string& info, size_t bytes) {
        BmpParts p;
        p.info = info;
        p.pixels.assign(bytes, '\0');
        return assemble(p);
    };
    std::string mask_gap;
    put_le32(mask_gap, 0xF00F), put_le32(mask_gap, 0x00F0), put_le32(mask_gap, 0x0F00);
    BmpParts gap;
    gap.info = info_header(40, 2, 2, 16, 3, 0);
    gap.masks = mask_gap;
    gap.pixels.assign(8, '\0');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"64 bits per pixel", with_pixels(info_header(40, 2, 2, 64, 0, 0), 32)},
        {"JPEG inside", with_pixels(info_header(40, 2, 2, 24, 4, 0), 64)},
        {"PNG inside", with_pixels(info_header(40, 2, 2, 24, 5, 0), 64)},
        {"RLE8 at 4 bits", with_pixels(info_header(40, 2, 2, 4, 1, 0), 64)},
        {"bit fields at 24 bits", with_pixels(info_header(40, 2, 2, 24, 3, 0), 64)},
        {"OS/2 Huffman", with_pixels(info_header(64, 2, 2, 1, 3, 0), 64)},
        {"a 44-byte header", with_pixels(info_header(44, 2, 2, 24, 0, 0), 64)},
        {"a mask with a hole", assemble(gap)},
        {"pixels cut short", with_pixels(info_header(40, 3, 2, 24, 0, 0), 20)},
        {"zero width", with_pixels(info_header(40, 0, 2, 24, 0, 0), 16)},
        {"an RLE header claiming 8192 x 8192 in 4 bytes", with_pixels(info_header(40, 8192, 8192, 8, 1, 0), 4)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
        testutil::write_file(in, c.bytes);
        ravik_init();
        EXPECT_EQ(ravik_process_file(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + in);
        EXPECT_FALSE(testutil::exists(out));
    }
}

// An RLE stream that runs out with rows still to come is a file cut short,
// refused as truncated like every other; an end-of-bitmap mark that leaves
// rows undrawn is the format's own (BmpKinds), and a stream that fills its
// last row needs no mark.
TEST(Bmp, RleCutShortIsTruncated) {
    TempDir dir;
    for (const bool four : {false, true}) {
        const std::string whole = rle_bmp(four).bytes;
        const size_t pixels = whole.size() - (four ? 20 : 22);  // where the stream starts
        const struct {
            const char* name;
            std::string bytes;
        } cut[] = {
            {"without its end-of-bitmap mark", whole.substr(0, whole.size() - 2)},
            {"inside an absolute run", whole.substr(0, pixels + 5)},
            {"after its first row", whole.substr(0, pixels + (four ? 8 : 10))},
        };
        for (const auto& c : cut) {
            SCOPED_TRACE(std::string(four ? "RLE4 " : "RLE8 ") + c.name);
            testutil::write_file(dir.file("cut.bmp"), c.bytes);
            const ravik::Result r = ravik::convert(ravik::Options(), ravik::Source::file(dir.file("cut.bmp")),
                                                   ravik::Destination::file(dir.file("o.png")));
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.reason, "truncated");
            EXPECT_FALSE(testutil::exists(dir.file("o.png")));
        }
    }
    // 3x2 RLE8: two full rows, the second not ended by a mark.
    BmpParts parts;
    parts.info = info_header(40, 3, 2, 8, 1, 2);
    parts.palette = bgr_palette(2, 4, palette_colour);
    parts.pixels = std::string("\x03\x01\x00\x00\x03\x00", 6);
    testutil::write_file(dir.file("filled.bmp"), assemble(parts));
    const Picture got = convert_to_png(dir.file("filled.bmp"), dir);
    ASSERT_EQ(got.width, 3);
    ASSERT_EQ(got.height, 2);
    uint8_t want[2][4];
    for (int i = 0; i < 2; ++i) palette_colour(i, want[i]), want[i][3] = 255;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(std::memcmp(got.at(x, y), want[y == 0 ? 0 : 1], 4), 0) << x << "," << y;
}

// ---- names ----

// In automatic mode a picture ravik only reads gets JPEG (HEIC) or PNG
// (GIF, TIFF); AVIF stays AVIF. Folder runs take every one of them.
TEST(Names, FolderRunTakesEveryFormatAndNamesTheOutputs) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    ASSERT_EQ(std::system(("mkdir -p " + in).c_str()), 0);
    const struct {
        const char* fixture;
        const char* name;
        const char* output;
        ravik::FormatCode format;
    } cases[] = {
        {"plain.heic", "IMG_0002.HEIC", "IMG_0002.jpg", ravik::kFormatJpeg},
        {"plain.heic", "b.heif", "b.jpg", ravik::kFormatJpeg},
        {"alpha.avif", "c.avif", "c.avif", ravik::kFormatAvif},
        {"anim.gif", "d.gif", "d.png", ravik::kFormatPng},
        {"lzw.tif", "e.tif", "e.png", ravik::kFormatPng},
        {"tiles.tif", "f.TIFF", "f.png", ravik::kFormatPng},
        {"plain.jxl", "g.JXL", "g.jxl", ravik::kFormatJxl},
    };
    for (const auto& c : cases) testutil::write_file(in + "/" + c.name, testutil::read_file(fixture(c.fixture)));
    ravik_init();
    ASSERT_EQ(ravik_run(in.c_str(), out.c_str()), 1) << ravik_last_error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = testutil::read_file(out + "/" + c.output);
        EXPECT_EQ(ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), c.format);
    }
}

// A single conversion to a name without an extension takes its format from
// the input's; a name ravik cannot write (out.tiff) does the same, and the
// CLI refuses it unless -f is given. A .gif name is written as GIF.
TEST(Names, OutputFormatFromTheInputWhenTheNameSaysNothing) {
    TempDir dir;
    const struct {
        const char* fixture;
        const char* output;
        ravik::FormatCode format;
    } cases[] = {
        {"plain.heic", "out", ravik::kFormatJpeg},
        {"transparent.gif", "out", ravik::kFormatPng},
        {"lzw.tif", "out.tiff", ravik::kFormatPng},
        {"lzw.tif", "out.webp", ravik::kFormatWebp},
        {"lzw.tif", "out.gif", ravik::kFormatGif},
        {"alpha.jxl", "out", ravik::kFormatJxl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " -> " + c.output);
        const std::string out = dir.file(c.output);
        std::remove(out.c_str());
        ravik_init();
        ASSERT_EQ(ravik_process_file(fixture(c.fixture).c_str(), out.c_str()), 1) << ravik_last_error();
        const std::string bytes = testutil::read_file(out);
        EXPECT_EQ(ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), c.format);
    }
    const testutil::CliResult refused = testutil::run_cli({fixture("lzw.tif"), dir.file("x.tiff")});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    const testutil::CliResult forced = testutil::run_cli({"-f", "avif", fixture("lzw.tif"), dir.file("x.tiff")});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    const std::string bytes = testutil::read_file(dir.file("x.tiff"));
    EXPECT_EQ(ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), ravik::kFormatAvif);
}

// ---- AVIF output ----

using testutil::decode_with_heif_convert;
using testutil::decode_with_tool;

double psnr(const Picture& a, const Picture& b, int channel) {
    double sum = 0;
    for (size_t i = static_cast<size_t>(channel); i < a.rgba.size(); i += 4) {
        const double d = a.rgba[i] - b.rgba[i];
        sum += d * d;
    }
    const double mse = sum / (a.rgba.size() / 4);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool have_heif_convert() { return std::system("command -v heif-convert >/dev/null 2>&1") == 0; }

// Through every way of asking for it: the extension, -f avif, selector 3.
// Decoded by heif-convert, colour and alpha come back close; an opaque
// picture gets no alpha plane; the quality changes the size.
TEST(AvifOutput, DecodesBackCloseWithAlphaKept) {
    if (!have_heif_convert()) GTEST_SKIP() << "heif-convert (libheif-examples) is not installed";
    TempDir dir;
    // Smooth colours: thin stripes of colour lose as much to 4:2:0 chroma in
    // AVIF as in WebP.
    const Picture photo = testutil::gradient(96, 64, false);
    const std::string in = dir.file("in.png");
    testutil::save_png(in, photo);

    ravik_init();
    ASSERT_EQ(ravik_process_file(in.c_str(), dir.file("a.avif").c_str()), 1) << ravik_last_error();
    const Picture back = decode_with_heif_convert(dir.file("a.avif"), dir);
    ASSERT_EQ(back.width, 96);
    ASSERT_EQ(back.height, 64);
    for (int c = 0; c < 3; ++c) EXPECT_GT(psnr(back, photo, c), 35.0) << "channel " << c;
    EXPECT_GT(psnr(back, photo, 3), 35.0) << "alpha";

    // Selector 3 writes AVIF whatever the name says.
    ravik_set_format(3);
    ASSERT_EQ(ravik_process_file(in.c_str(), dir.file("b.jpg").c_str()), 1) << ravik_last_error();
    const std::string b = testutil::read_file(dir.file("b.jpg"));
    EXPECT_EQ(ravik::detect_format(reinterpret_cast<const uint8_t*>(b.data()), b.size()), ravik::kFormatAvif);

    const std::string opaque = dir.file("opaque.png");
    testutil::save_png(opaque, testutil::photo(96, 64, true));
    const testutil::CliResult r = testutil::run_cli({"-f", "avif", "-q", "40", opaque, dir.file("c")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Picture c = decode_with_heif_convert(dir.file("c"), dir);
    ASSERT_EQ(c.width, 96);
    bool all_opaque = true;
    for (size_t i = 3; i < c.rgba.size(); i += 4) all_opaque = all_opaque && c.rgba[i] == 255;
    EXPECT_TRUE(all_opaque);
    const std::string heif_info = dir.file("info.txt");
    ASSERT_EQ(std::system(("heif-info '" + dir.file("c") + "' > '" + heif_info + "' 2>&1").c_str()), 0);
    EXPECT_NE(testutil::read_file(heif_info).find("alpha channel: no"), std::string::npos);
    ravik_init();
    ASSERT_EQ(ravik_process_file(opaque.c_str(), dir.file("d.avif").c_str()), 1);
    EXPECT_LT(testutil::read_file(dir.file("c")).size(), testutil::read_file(dir.file("d.avif")).size());
}

// The encoder's file for a count of threads is the same on every run and
// decodes back as close as one thread's. Converting alone, a picture gets
// every CPU the process may use; in a -j run of as many pictures as CPUs,
// one each: the bytes of one thread.
TEST(AvifOutput, EachThreadCountGivesItsOwnFileEveryRun) {
    if (!have_heif_convert()) GTEST_SKIP() << "heif-convert (libheif-examples) is not installed";
    TempDir dir;
    const Picture photo = testutil::gradient(640, 480, true);
    const std::string in = dir.file("in.png");
    testutil::save_png(in, photo);
    const std::string png = testutil::read_file(in);
    const auto encode = [&](int threads) {
        ravik::Options o;
        o.format = ravik::kFormatAvif;
        o.threads = threads;
        std::vector<uint8_t> out;
        const ravik::Result r = ravik::convert(
            o, ravik::Source::memory(reinterpret_cast<const uint8_t*>(png.data()), png.size()),
            ravik::Destination::buffer(&out));
        EXPECT_TRUE(r.ok) << ravik::describe(r);
        return std::string(out.begin(), out.end());
    };
    const int cpus = ravik::usable_cpus();
    std::string one;
    for (int threads : {1, 2, 4, cpus}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::string first = encode(threads);
        EXPECT_TRUE(encode(threads) == first);
        if (threads == 1) one = first;
        testutil::write_file(dir.file("t.avif"), first);
        const Picture back = decode_with_heif_convert(dir.file("t.avif"), dir);
        ASSERT_EQ(back.width, 640);
        ASSERT_EQ(back.height, 480);
        for (int c = 0; c < 3; ++c) EXPECT_GT(psnr(back, photo, c), 35.0) << "channel " << c;
    }

    const testutil::CliResult alone = testutil::run_cli({"-f", "avif", in, dir.file("alone.avif")});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_TRUE(testutil::read_file(dir.file("alone.avif")) == encode(cpus));
    if (cpus < 2) return;
    std::vector<std::string> args = {"-f", "avif", "-j", std::to_string(cpus)};
    for (int i = 0; i < cpus; ++i) {
        const std::string copy = dir.file("p" + std::to_string(i) + ".png");
        testutil::save_png(copy, photo);
        args.push_back(copy);
    }
    args.push_back(dir.file("out") + "/");
    const testutil::CliResult many = testutil::run_cli(args);
    ASSERT_EQ(many.exit_code, 0) << many.err;
    for (int i = 0; i < cpus; ++i)
        EXPECT_TRUE(testutil::read_file(dir.file("out/p" + std::to_string(i) + ".avif")) == one) << "picture " << i;
}

}  // namespace

namespace {

// A library that cannot be opened, or lacks a function, is a reason, not a
// crash; the formats' own libraries load (and those of JPEG, PNG, WebP and
// BMP are there already).
TEST(Libraries, OpenedOrRefusedWithWhy) {
    std::string why;
    EXPECT_FALSE(ravik::open_library("libnone", "libravik-none.so.9", [] { return true; }, why));
    EXPECT_EQ(why, "libnone is not installed");
    EXPECT_FALSE(ravik::open_library("zlib", "libz.so.1", [] { return false; }, why));
    EXPECT_EQ(why, "zlib lacks functions ravik calls");
    EXPECT_FALSE(ravik::open_library("text", "/etc/hostname", [] { return true; }, why));
    EXPECT_EQ(why.rfind("text cannot be loaded: ", 0), 0u) << why;
    for (ravik::FormatCode code : {ravik::kFormatJpeg, ravik::kFormatPng, ravik::kFormatWebp, ravik::kFormatBmp,
                                   ravik::kFormatHeif, ravik::kFormatAvif, ravik::kFormatTiff, ravik::kFormatGif}) {
        why.clear();
        EXPECT_TRUE(ravik::load_libraries(code, why)) << ravik::format_title(code) << ": " << why;
    }
}

// ---- JPEG XL output ----

// djxl: libjxl's own tool.
Picture decode_with_djxl(const std::string& jxl, TempDir& dir) {
    return decode_with_tool("djxl", jxl, dir, "--quiet --num_threads=1");
}

std::string djxl_info(const std::string& jxl, TempDir& dir) {
    const std::string info = dir.file("jxlinfo.txt");
    if (std::system(("jxlinfo '" + jxl + "' > '" + info + "' 2>&1").c_str()) != 0) return std::string();
    return testutil::read_file(info);
}

// Lossy at the default quality, lossless, and at other qualities and
// efforts, decoded back by djxl: close (lossy), exact (lossless), alpha
// kept only where a pixel has it; a lower quality or effort changes the
// size.
TEST(JxlOutput, DecodedBackByDjxl) {
    TempDir dir;
    const Picture alpha = testutil::gradient(96, 64, false), opaque = testutil::gradient(96, 64, true);
    const Picture photo = testutil::photo(96, 64, true);
    testutil::save_png(dir.file("alpha.png"), alpha);
    testutil::save_png(dir.file("opaque.png"), opaque);
    testutil::save_png(dir.file("photo.png"), photo);
    struct Case {
        const char* name;
        const char* input;
        std::vector<std::string> options;
        const Picture& source;
        bool lossless;
    };
    const Case cases[] = {
        {"lossy", "alpha.png", {}, alpha, false},
        {"lossy-opaque", "opaque.png", {}, opaque, false},
        {"q50", "opaque.png", {"-q", "50"}, opaque, false},
        {"effort-3", "opaque.png", {"--effort", "3"}, opaque, false},
        {"lossless", "alpha.png", {"--lossless"}, alpha, true},
        {"lossless-photo", "photo.png", {"--lossless", "--effort", "1"}, photo, true},
        {"lossy-photo", "photo.png", {}, photo, false},
    };
    std::map<std::string, size_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string(c.name) + ".jxl");
        std::vector<std::string> args = c.options;
        args.push_back(dir.file(c.input));
        args.push_back(out);
        const testutil::CliResult r = testutil::run_cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        sizes[c.name] = testutil::read_file(out).size();
        const Picture back = decode_with_djxl(out, dir);
        ASSERT_EQ(back.width, 96);
        ASSERT_EQ(back.height, 64);
        const std::string info = djxl_info(out, dir);
        EXPECT_NE(info.find(&c.source == &alpha ? "8-bit RGBA" : "8-bit RGB\n"), std::string::npos) << info;
        if (c.lossless) {
            EXPECT_EQ(testutil::max_abs_diff(back, c.source), 0);
        } else {
            // Fine grain, as the photo has, is what lossy coding gives up first.
            const double least = &c.source == &photo ? 20.0 : 30.0;
            for (int ch = 0; ch < 4; ++ch) EXPECT_GT(psnr(back, c.source, ch), least) << "channel " << ch;
        }
    }
    EXPECT_LT(sizes["q50"], sizes["lossy-opaque"]);
    EXPECT_NE(sizes["effort-3"], sizes["lossy-opaque"]);
    EXPECT_LT(sizes["lossy-photo"], sizes["lossless-photo"]);
}

// The quality's distance, as libjxl's tools map it.
TEST(JxlOutput, QualityMapsToTheDistance) {
    EXPECT_FLOAT_EQ(ravik::jxl_distance(90), 1.0f);
    EXPECT_FLOAT_EQ(ravik::jxl_distance(100), 0.1f);
    EXPECT_FLOAT_EQ(ravik::jxl_distance(30), 6.4f);
    EXPECT_NEAR(ravik::jxl_distance(29), 53.0 / 3000 * 29 * 29 - 23.0 / 20 * 29 + 25, 1e-4);
    EXPECT_FLOAT_EQ(ravik::jxl_distance(0), 25.0f);
}

// ---- lossless JPEG transcoding ----

// A JPEG written as JPEG XL with --lossless-jpeg comes back bit for bit
// from djxl, smaller, showing the same picture (its EXIF orientation moved
// into the JPEG XL header); every other conversion that would change the
// picture is refused with what would change, and writes nothing.
TEST(LosslessJpeg, RebuiltBitForBitByDjxl) {
    TempDir dir;
    testutil::save_jpeg(dir.file("photo.jpg"), testutil::photo(96, 64, true), 90);
    const std::string tagged = dir.file("tagged.jpg");
    testutil::write_file(tagged, testutil::read_file(dir.file("photo.jpg")));
    const std::string tag = "exiftool -q -overwrite_original -Artist=ravik -GPSLatitude=48.85 -GPSLatitudeRef=N "
                            "-XMP-dc:Title=Dunes -Comment=hello '" + tagged + "'";
    ASSERT_EQ(std::system(tag.c_str()), 0);
    const struct {
        const char* name;
        std::string jpeg;
        int width, height;  // as shown
    } jpegs[] = {
        {"baseline with metadata", tagged, 96, 64},
        {"progressive", testutil::fixture("progressive.jpg"), 24, 16},
        {"orientation 6", testutil::fixture("metadata/orient-6.jpg"), 32, 16},
    };
    for (const auto& j : jpegs) {
        SCOPED_TRACE(j.name);
        const std::string out = dir.file("out.jxl"), back = dir.file("back.jpg");
        std::remove(out.c_str());
        std::remove(back.c_str());
        const testutil::CliResult r = testutil::run_cli({"--lossless-jpeg", "-f", "jxl", j.jpeg, out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string jpeg = testutil::read_file(j.jpeg), jxl = testutil::read_file(out);
        EXPECT_LT(jxl.size(), jpeg.size());
        ASSERT_EQ(std::system(("djxl '" + out + "' '" + back + "' --quiet >/dev/null 2>&1").c_str()), 0);
        EXPECT_TRUE(testutil::read_file(back) == jpeg) << "not the same JPEG";
        // Shown as the JPEG is: its own conversion and the JPEG XL's agree.
        ASSERT_EQ(testutil::run_cli({j.jpeg, dir.file("from-jpeg.png")}).exit_code, 0);
        ASSERT_EQ(testutil::run_cli({out, dir.file("from-jxl.png")}).exit_code, 0);
        const Picture a = testutil::load(dir.file("from-jpeg.png")), b = testutil::load(dir.file("from-jxl.png"));
        EXPECT_EQ(b.width, j.width);
        EXPECT_EQ(b.height, j.height);
        ASSERT_EQ(a.width, b.width);
        // libjxl's inverse DCT and chroma upsampling are its own.
        EXPECT_LE(testutil::max_abs_diff(a, b), 4);
        EXPECT_LE(testutil::mean_abs_diff(a, b), 1.0);
    }
    // A picture of another format is converted as usual.
    testutil::save_png(dir.file("in.png"), testutil::gradient(24, 16, true));
    const testutil::CliResult png = testutil::run_cli({"--lossless-jpeg", dir.file("in.png"), dir.file("png.jxl")});
    ASSERT_EQ(png.exit_code, 0) << png.err;
    EXPECT_EQ(decode_with_djxl(dir.file("png.jxl"), dir).width, 24);

    const std::string keeps = "a lossless transcoding keeps the JPEG as it is: ";
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::string reason;
    } refused[] = {
        {{"-r", "48"}, "small.jxl", keeps + "the resize to 48x32 would change it"},
        {{"--watermark", "x"}, "marked.jxl", keeps + "the watermark would change it"},
        {{}, "other.webp", "a lossless transcoding writes JPEG XL, not WebP"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--lossless-jpeg", dir.file("photo.jpg"), dir.file(c.output)});
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ravik: process_file: cannot write " + dir.file(c.output) + ": " + c.reason + "\n");
        EXPECT_FALSE(testutil::exists(dir.file(c.output)));
    }
    // What JPEG XL cannot hold.
    const std::string cmyk = testutil::fixture("metadata/cmyk.jpg");
    const testutil::CliResult r = testutil::run_cli({"--lossless-jpeg", cmyk, dir.file("cmyk.jxl")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: process_file: cannot write " + dir.file("cmyk.jxl") +
                         ": JPEG XL holds JPEGs of 1 or 3 components losslessly, not of 4 (CMYK)\n");
    EXPECT_FALSE(testutil::exists(dir.file("cmyk.jxl")));
}

}  // namespace
