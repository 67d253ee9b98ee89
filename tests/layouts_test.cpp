// Layouts the decoders read beyond what their libraries' own readers take,
// and which decoder reads them: every AV1 plane through libaom on the
// calling thread, limited-range AV1 planes expanded, TIFF samples of any
// depth unpacked from libtiff's strips and tiles, GIF frames of wide LZW
// codes, RLE BMPs cut short.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "options.h"
#include "testutil.h"

// libheif reaches its codecs through the dynamic linker, so definitions in
// this executable come first: these count the calls and pass them on.
namespace {
std::atomic<int> dav1d_opened{0};
std::atomic<int> aom_started{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) int dav1d_open(void** c, const void* s) {
    ++dav1d_opened;
    using Fn = int (*)(void**, const void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dav1d_open"));
    return real ? real(c, s) : -1;
}

extern "C" __attribute__((visibility("default"))) int aom_codec_dec_init_ver(void* ctx, void* iface, const void* cfg,
                                                                              long flags, int ver) {
    ++aom_started;
    using Fn = int (*)(void*, void*, const void*, long, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aom_codec_dec_init_ver"));
    return real ? real(ctx, iface, cfg, flags, ver) : 1;
}

namespace {

using testutil::Picture;
using testutil::TempDir;

std::string formats_fixture(const std::string& name) { return testutil::fixture("formats/" + name); }

// What a call wrote to stderr, read back from a file standing in for it.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return testutil::read_file(dir_.file("stderr"));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    int saved_ = -1;
};

bool decode_heif_file(const std::string& path, ravik::RgbaImage& out) {
    const std::string bytes = testutil::read_file(path);
    ravik::PictureMetadata meta;
    return ravik::decode_heif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ravik::Limits(), out, &meta);
}

struct Av1File {
    const char* name;
    bool decodes;
    int planes;  // AV1 streams decoded: colour, alpha, tiles
};

void PrintTo(const Av1File& f, std::ostream* os) { *os << f.name; }

class Av1Planes : public ::testing::TestWithParam<Av1File> {};

// libheif decodes the alpha plane and grid tiles with its highest-priority
// plugin whatever the options name: dav1d, with a thread per core and its
// own messages on stderr for a damaged stream.
TEST_P(Av1Planes, AllThroughLibaomSilently) {
    const Av1File& f = GetParam();
    const int dav1d_before = dav1d_opened, aom_before = aom_started;
    ravik::RgbaImage img;
    StderrCapture err;
    const bool decoded = decode_heif_file(formats_fixture(f.name), img);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(decoded, f.decodes);
    EXPECT_EQ(dav1d_opened - dav1d_before, 0);
    EXPECT_EQ(aom_started - aom_before, f.planes);
}

INSTANTIATE_TEST_SUITE_P(Files, Av1Planes,
                         ::testing::Values(Av1File{"p3.avif", true, 1}, Av1File{"alpha.avif", true, 2},
                                           Av1File{"grid.avif", true, 4},
                                           // the colour decodes, the alpha plane does not
                                           Av1File{"damaged-alpha.avif", false, 2}),
                         [](const ::testing::TestParamInfo<Av1File>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                             return name;
                         });

// The 2x2 grid of AV1 tiles comes out whole, each tile in its place.
TEST(Av1Grid, TilesInPlace) {
    ravik::RgbaImage img;
    ASSERT_TRUE(decode_heif_file(formats_fixture("grid.avif"), img));
    const Picture want = testutil::load(formats_fixture("grid-src.png"));
    ASSERT_EQ(img.width, want.width);
    ASSERT_EQ(img.height, want.height);
    Picture got{img.width, img.height, std::vector<uint8_t>(img.data(), img.data() + img.byte_size())};
    EXPECT_LE(testutil::mean_abs_diff(got, want), 3.0);
}

// The ramp make_formats.sh stores across both limited-range files, and
// its full-range values: black at 16, white at 235.
int stored_ramp(int x) { return 16 + (x * 219 + 15) / 31; }
int full_ramp(int x) { return ((stored_ramp(x) - 16) * 255 * 2 + 219) / (219 * 2); }

// A limited-range alpha plane (and a limited-range grey picture, which
// libheif hands over as stored as well) is expanded to 0..255.
TEST(Av1Range, LimitedMonochromePlanesExpanded) {
    ravik::RgbaImage alpha, grey;
    ASSERT_TRUE(decode_heif_file(formats_fixture("limited-alpha.avif"), alpha));
    ASSERT_TRUE(decode_heif_file(formats_fixture("limited-grey.avif"), grey));
    ASSERT_EQ(alpha.width, 32);
    ASSERT_EQ(grey.width, 32);
    EXPECT_EQ(full_ramp(0), 0);
    EXPECT_EQ(full_ramp(31), 255);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint8_t* a = alpha.data() + alpha.stride() * y + 4 * x;
            const uint8_t* g = grey.data() + grey.stride() * y + 4 * x;
            ASSERT_EQ(a[3], full_ramp(x)) << x << "," << y;
            ASSERT_EQ(g[0], full_ramp(x)) << x << "," << y;
            ASSERT_EQ(g[1], g[0]);
            ASSERT_EQ(g[3], 255);
        }
}

}  // namespace

// ---- GIF: LZW minimum code sizes above 8 ----

namespace {

// LZW codes packed LSB first into 255-byte sub-blocks.
class GifBits {
public:
    void put(int code, int width) {
        acc_ |= uint32_t(code) << count_;
        count_ += width;
        while (count_ >= 8) byte(acc_ & 0xFF), acc_ >>= 8, count_ -= 8;
    }
    std::string finish() {
        if (count_ > 0) byte(acc_ & 0xFF);
        std::string out;
        for (size_t i = 0; i < bytes_.size(); i += 255) {
            const size_t n = std::min<size_t>(255, bytes_.size() - i);
            out += static_cast<char>(n);
            out += bytes_.substr(i, n);
        }
        return out + '\0';
    }

private:
    void byte(uint32_t b) { bytes_ += static_cast<char>(b); }
    std::string bytes_;
    uint32_t acc_ = 0;
    int count_ = 0;
};

// A GIF encoder's LZW: the longest string in the table each time, codes
// widening as the table grows, a clear code when it is full.
std::string lzw(const std::vector<int>& indices, int min_size) {
    const int clear = 1 << min_size;
    GifBits bits;
    std::map<std::pair<int, int>, int> table;
    int width = min_size + 1, next = clear + 2;
    bits.put(clear, width);
    int prefix = -1;
    for (const int k : indices) {
        if (prefix < 0) {
            prefix = k;
            continue;
        }
        const auto found = table.find({prefix, k});
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        bits.put(prefix, width);
        table[{prefix, k}] = next++;
        if (next > (1 << width) && width < 12) ++width;
        if (next == 4095) {
            bits.put(clear, width);
            table.clear();
            width = min_size + 1;
            next = clear + 2;
        }
        prefix = k;
    }
    if (prefix >= 0) bits.put(prefix, width);
    bits.put(clear + 1, width);
    return bits.finish();
}

// A GIF of one w x h frame at 0,0 with a global palette of `colours`
// entries (entry i: i, 255 - i, 7 * i), interlaced or not; the indices
// are given in display order.
std::string gif_file(int w, int h, int colours, int min_size, const std::vector<int>& indices, bool interlaced) {
    std::string s = "GIF89a";
    testutil::put_le16(s, static_cast<uint32_t>(w));
    testutil::put_le16(s, static_cast<uint32_t>(h));
    int bits = 0;
    while ((2 << bits) < colours) ++bits;
    s += static_cast<char>(0x80 | bits);
    s += '\0';
    s += '\0';
    for (int i = 0; i < (2 << bits); ++i) s += static_cast<char>(i), s += static_cast<char>(255 - i), s += static_cast<char>(7 * i);
    s += ',';
    testutil::put_le16(s, 0), testutil::put_le16(s, 0);
    testutil::put_le16(s, static_cast<uint32_t>(w)), testutil::put_le16(s, static_cast<uint32_t>(h));
    s += static_cast<char>(interlaced ? 0x40 : 0);
    s += static_cast<char>(min_size);
    std::vector<int> stored;
    if (interlaced) {
        static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = kStart[pass]; y < h; y += kStep[pass])
                stored.insert(stored.end(), indices.begin() + y * w, indices.begin() + (y + 1) * w);
    } else {
        stored = indices;
    }
    return s + lzw(stored, min_size) + ';';
}

bool decode_gif_bytes(const std::string& bytes, ravik::RgbaImage& out) {
    return ravik::decode_gif(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ravik::Limits(), out);
}

struct WideGif {
    int min_size;
    bool interlaced;
};

void PrintTo(const WideGif& g, std::ostream* os) { *os << "code size " << g.min_size << (g.interlaced ? ", interlaced" : ""); }

class GifCodeSizes : public ::testing::TestWithParam<WideGif> {};

// Repeated runs fill the table (strings and the code just being made), so
// a 64 x 70 frame goes through clear codes; indices past the 256-entry
// palette come out opaque black.
TEST_P(GifCodeSizes, DecodeToTheirIndices) {
    const WideGif& g = GetParam();
    const int w = 64, h = 70, top = (1 << g.min_size) - 1;
    std::vector<int> indices(size_t{w} * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = (x / 3 + y * y) % 300;
            indices[size_t(y) * w + x] = v == 7 ? top : v % (top + 1);
        }
    ravik::RgbaImage img;
    ASSERT_TRUE(decode_gif_bytes(gif_file(w, h, 256, g.min_size, indices, g.interlaced), img));
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = indices[size_t(y) * w + x];
            const uint8_t* p = img.data() + img.stride() * y + 4 * x;
            const uint8_t want[4] = {uint8_t(i < 256 ? i : 0), uint8_t(i < 256 ? 255 - i : 0), uint8_t(i < 256 ? 7 * i : 0), 255};
            ASSERT_EQ(std::memcmp(p, want, 4), 0) << x << "," << y << " index " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Frames, GifCodeSizes,
                         ::testing::Values(WideGif{8, false}, WideGif{9, false}, WideGif{10, true},
                                           WideGif{11, false}, WideGif{11, true}));

// Frames of wide codes are refused as giflib refuses its own: cut short,
// a code the table does not have yet, a code size beyond 11.
TEST(GifCodeSizes, DamagedWideFramesAreRefused) {
    const std::vector<int> indices(16 * 16, 5);
    const std::string whole = gif_file(16, 16, 256, 11, indices, false);
    std::string unknown = gif_file(2, 1, 256, 11, {5, 5}, false);
    // Codes of 12 bits: clear, 5, 5, end, in one block of 6 bytes before
    // the terminator and ';'. The second 5 becomes 4000, not in the table.
    const size_t data = unknown.size() - 8;
    unknown[data + 3] = static_cast<char>(0xA0), unknown[data + 4] = static_cast<char>(0x1F);
    std::string twelve = gif_file(16, 16, 256, 11, indices, false);
    twelve[13 + 3 * 256 + 10] = 12;  // after the header, the palette and the image descriptor
    ravik::RgbaImage img;
    EXPECT_TRUE(decode_gif_bytes(whole, img));
    EXPECT_FALSE(decode_gif_bytes(whole.substr(0, whole.size() - 6), img));
    EXPECT_FALSE(decode_gif_bytes(unknown, img));
    EXPECT_FALSE(decode_gif_bytes(twelve, img));
}

}  // namespace

// ---- TIFF: samples of any depth, from libtiff's strips and tiles ----

namespace {

struct TiffLayout {
    const char* name;
    uint16_t photometric;
    uint16_t bits;
    uint16_t extra;        // 0, or EXTRASAMPLE_ASSOCALPHA / _UNASSALPHA / _UNSPECIFIED
    bool planes;           // PlanarConfiguration separate
    bool tiled;            // 16 x 16 tiles, else strips of 3 rows
    uint16_t compression;  // COMPRESSION_NONE, _LZW, _ADOBE_DEFLATE, _PACKBITS
    uint16_t predictor;
};

void PrintTo(const TiffLayout& l, std::ostream* os) { *os << l.name; }

int colour_samples(uint16_t photometric) {
    return photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
}

// The value written for sample c of pixel x, y: every level from 0 to the
// top across the picture, a different one per sample.
uint32_t written(const TiffLayout& l, int x, int y, int c) {
    const uint32_t max = (1u << l.bits) - 1;
    if (l.extra != 0 && c == colour_samples(l.photometric)) return max - (uint32_t(x * 5 + y) % (max / 2 + 1));  // alpha: the upper half
    return (uint32_t(x) * 977 + uint32_t(y) * 131 + uint32_t(c) * 4111) % (max + 1);
}

uint8_t level(uint32_t v, uint32_t max) { return static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max); }

// A palette of 2^bits entries of 16 bits each.
uint16_t palette_entry(uint32_t i, int c) { return static_cast<uint16_t>(i * 2654435761u >> (c * 5)); }

constexpr int kTiffW = 37, kTiffH = 21;

// Writes the layout with libtiff: samples packed MSB first, rows starting
// on a byte, in strips or tiles, contiguous or one plane per sample.
bool write_tiff(const std::string& path, const TiffLayout& l) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    const int colours = colour_samples(l.photometric), samples = colours + (l.extra ? 1 : 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kTiffW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kTiffH);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    if (l.extra) {
        const uint16_t extra[1] = {l.extra};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint16_t> map[3];
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        for (int c = 0; c < 3; ++c)
            for (uint32_t i = 0; i < (1u << l.bits); ++i) map[c].push_back(palette_entry(i, c));
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    const int across = l.tiled ? 16 : kTiffW, down = l.tiled ? 16 : 3;
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, across);
        TIFFSetField(t, TIFFTAG_TILELENGTH, down);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, down);
    }
    const int per_block = l.planes ? 1 : samples;
    const size_t stride = (size_t(across) * per_block * l.bits + 7) / 8;
    bool ok = true;
    for (int plane = 0; plane < (l.planes ? samples : 1) && ok; ++plane)
        for (int y0 = 0; y0 < kTiffH && ok; y0 += down)
            for (int x0 = 0; x0 < kTiffW && ok; x0 += across) {
                const int rows = l.tiled ? down : std::min(down, kTiffH - y0);
                std::vector<uint8_t> block(stride * rows, 0);
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < across; ++x)
                        for (int k = 0; k < per_block; ++k) {
                            const int px = x0 + x, py = y0 + y, c = l.planes ? plane : k;
                            const uint32_t v = px < kTiffW && py < kTiffH ? written(l, px, py, c) : 0;
                            const uint64_t bit = (uint64_t(x) * per_block + k) * l.bits;
                            uint8_t* row = block.data() + stride * y;
                            if (l.bits == 16) {
                                const uint16_t s = static_cast<uint16_t>(v);
                                std::memcpy(row + bit / 8, &s, 2);  // libtiff swaps to the file's order
                                continue;
                            }
                            for (int b = 0; b < l.bits; ++b)
                                if (v >> (l.bits - 1 - b) & 1) row[(bit + b) / 8] |= uint8_t(0x80 >> ((bit + b) % 8));
                        }
                if (l.tiled)
                    ok = TIFFWriteEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, static_cast<uint16_t>(plane)), block.data(),
                                              static_cast<tmsize_t>(block.size())) >= 0;
                else
                    ok = TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, static_cast<uint16_t>(plane)), block.data(),
                                               static_cast<tmsize_t>(block.size())) >= 0;
            }
    TIFFClose(t);
    return ok;
}

// What the decoder is to give for pixel x, y.
void expected_pixel(const TiffLayout& l, int x, int y, uint8_t out[4]) {
    const uint32_t max = (1u << l.bits) - 1;
    const int colours = colour_samples(l.photometric);
    out[3] = l.extra == EXTRASAMPLE_ASSOCALPHA || l.extra == EXTRASAMPLE_UNASSALPHA ? level(written(l, x, y, colours), max) : 255;
    switch (l.photometric) {
        case PHOTOMETRIC_MINISBLACK: out[0] = out[1] = out[2] = level(written(l, x, y, 0), max); break;
        case PHOTOMETRIC_MINISWHITE: out[0] = out[1] = out[2] = level(max - written(l, x, y, 0), max); break;
        case PHOTOMETRIC_RGB:
            for (int c = 0; c < 3; ++c) out[c] = level(written(l, x, y, c), max);
            break;
        case PHOTOMETRIC_PALETTE:
            for (int c = 0; c < 3; ++c) out[c] = level(palette_entry(written(l, x, y, 0), c), 65535);
            break;
        case PHOTOMETRIC_SEPARATED: {
            const unsigned k = 255 - level(written(l, x, y, 3), max);
            for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(k * (255 - level(written(l, x, y, c), max)) / 255);
            break;
        }
    }
}

class TiffLayouts : public ::testing::TestWithParam<TiffLayout> {};

// Each layout written with exact samples decodes to their 8-bit values.
// Associated alpha was written over straight colour values, so colour is
// only compared where the picture is opaque enough to keep it.
TEST_P(TiffLayouts, DecodeToTheirSamples) {
    const TiffLayout& l = GetParam();
    TempDir dir;
    const std::string path = dir.file("in.tif");
    ASSERT_TRUE(write_tiff(path, l));
    const std::string bytes = testutil::read_file(path);
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    ASSERT_TRUE(ravik::decode_tiff(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ravik::Limits(), img, &meta));
    ASSERT_EQ(img.width, kTiffW);
    ASSERT_EQ(img.height, kTiffH);
    for (int y = 0; y < kTiffH; ++y)
        for (int x = 0; x < kTiffW; ++x) {
            uint8_t want[4];
            expected_pixel(l, x, y, want);
            const uint8_t* got = img.data() + img.stride() * y + 4 * x;
            if (l.extra == EXTRASAMPLE_ASSOCALPHA) {
                ASSERT_EQ(got[3], want[3]);
                continue;
            }
            ASSERT_EQ(std::memcmp(got, want, 4), 0)
                << x << "," << y << ": " << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " " << int(got[3])
                << " for " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]) << " " << int(want[3]);
        }
    EXPECT_EQ(meta.grey, l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE);

    // ImageMagick reads the same file to the same pixels, within its own
    // rounding (it scales through 16 bits) and its own CMYK formula. It
    // takes an unspecified extra sample for alpha, keeps associated alpha
    // premultiplied, and misreads 12-bit grey and alpha in planes of tiles
    // (up to 182 levels off the samples written): those are left to the
    // check above.
    if (l.extra == EXTRASAMPLE_UNSPECIFIED || l.extra == EXTRASAMPLE_ASSOCALPHA || (l.planes && l.tiled && l.extra)) return;
    const std::string raw = dir.file("im.rgba");
    const std::string command = "/usr/bin/convert " + path + (l.photometric == PHOTOMETRIC_SEPARATED ? " -colorspace sRGB" : "") +
                                " -depth 8 rgba:" + raw + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string im = testutil::read_file(raw);
    ASSERT_EQ(im.size(), img.byte_size());
    int worst = 0;
    for (size_t i = 0; i < im.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(im[i])) - int(img.data()[i])));
    EXPECT_LE(worst, l.photometric == PHOTOMETRIC_SEPARATED ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffLayouts,
    ::testing::Values(
        TiffLayout{"grey3", PHOTOMETRIC_MINISBLACK, 3, 0, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"grey5_lzw", PHOTOMETRIC_MINISBLACK, 5, 0, false, false, COMPRESSION_LZW, 0},
        TiffLayout{"grey7_tiles", PHOTOMETRIC_MINISBLACK, 7, 0, false, true, COMPRESSION_PACKBITS, 0},
        TiffLayout{"grey10", PHOTOMETRIC_MINISBLACK, 10, 0, false, false, COMPRESSION_ADOBE_DEFLATE, 0},
        TiffLayout{"white12", PHOTOMETRIC_MINISWHITE, 12, 0, false, false, COMPRESSION_LZW, 0},
        TiffLayout{"grey14_alpha", PHOTOMETRIC_MINISBLACK, 14, EXTRASAMPLE_UNASSALPHA, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"grey12_alpha_planes", PHOTOMETRIC_MINISBLACK, 12, EXTRASAMPLE_UNASSALPHA, true, true, COMPRESSION_LZW, 0},
        TiffLayout{"rgb2", PHOTOMETRIC_RGB, 2, 0, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"rgb4_planes", PHOTOMETRIC_RGB, 4, 0, true, false, COMPRESSION_LZW, 0},
        TiffLayout{"rgb6_extra", PHOTOMETRIC_RGB, 6, EXTRASAMPLE_UNSPECIFIED, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"rgb10_tiles", PHOTOMETRIC_RGB, 10, 0, false, true, COMPRESSION_ADOBE_DEFLATE, 0},
        TiffLayout{"rgb12_planes", PHOTOMETRIC_RGB, 12, 0, true, false, COMPRESSION_NONE, 0},
        TiffLayout{"rgba12_associated", PHOTOMETRIC_RGB, 12, EXTRASAMPLE_ASSOCALPHA, false, false, COMPRESSION_LZW, 0},
        TiffLayout{"rgb14_alpha", PHOTOMETRIC_RGB, 14, EXTRASAMPLE_UNASSALPHA, false, true, COMPRESSION_NONE, 0},
        TiffLayout{"palette3", PHOTOMETRIC_PALETTE, 3, 0, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"palette16", PHOTOMETRIC_PALETTE, 16, 0, false, false, COMPRESSION_ADOBE_DEFLATE, 0},
        TiffLayout{"palette16_predictor", PHOTOMETRIC_PALETTE, 16, 0, false, true, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        TiffLayout{"cmyk16", PHOTOMETRIC_SEPARATED, 16, 0, false, false, COMPRESSION_LZW, 0},
        TiffLayout{"cmyk16_planes_predictor", PHOTOMETRIC_SEPARATED, 16, 0, true, false, COMPRESSION_ADOBE_DEFLATE,
                   PREDICTOR_HORIZONTAL},
        TiffLayout{"cmyk16_alpha_tiles", PHOTOMETRIC_SEPARATED, 16, EXTRASAMPLE_UNASSALPHA, false, true, COMPRESSION_NONE, 0},
        TiffLayout{"cmyk12", PHOTOMETRIC_SEPARATED, 12, 0, false, false, COMPRESSION_NONE, 0},
        // Layouts libtiff's RGBA reader takes, through that reader.
        TiffLayout{"grey4", PHOTOMETRIC_MINISBLACK, 4, 0, false, false, COMPRESSION_NONE, 0},
        TiffLayout{"rgb16_predictor", PHOTOMETRIC_RGB, 16, 0, false, false, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
        TiffLayout{"cmyk8", PHOTOMETRIC_SEPARATED, 8, 0, false, false, COMPRESSION_LZW, 0}),
    [](const ::testing::TestParamInfo<TiffLayout>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ThunderScan's 4-bit coding, which libtiff decodes but does not write:
// rows of raw pixels (0xC0 | value) and runs of the last pixel (count),
// read through libtiff's RGBA reader.
TEST(TiffThunderScan, DecodesToItsLevels) {
    TempDir dir;
    const std::string path = dir.file("thunder.tif");
    const int w = 10, h = 3;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 4);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_THUNDERSCAN);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<int> want;
    std::string coded;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < 6; ++x) {
            const int v = (x * 3 + y * 5) % 16;
            coded += static_cast<char>(0xC0 | v);
            want.push_back(v);
        }
        // The last pixel 3 more times (libtiff leaves out a run that ends
        // its row), then one more raw pixel.
        coded += static_cast<char>(3);
        for (int k = 0; k < 3; ++k) want.push_back(want.back());
        coded += static_cast<char>(0xC0 | (15 - y));
        want.push_back(15 - y);
    }
    ASSERT_GE(TIFFWriteRawStrip(t, 0, &coded[0], static_cast<tmsize_t>(coded.size())), 0);
    TIFFClose(t);
    const std::string bytes = testutil::read_file(path);
    ravik::RgbaImage img;
    ASSERT_TRUE(ravik::decode_tiff(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ravik::Limits(), img));
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = img.data() + img.stride() * y + 4 * x;
            const int v = want[size_t(y) * w + x];
            EXPECT_EQ(p[0], v * 17) << x << "," << y;
            EXPECT_EQ(p[2], p[0]);
            EXPECT_EQ(p[3], 255);
        }
}

}  // namespace
