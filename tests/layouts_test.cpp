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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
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
