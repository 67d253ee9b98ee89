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

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
