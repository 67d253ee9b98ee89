// Conversions under allocation failure: every Nth allocation of the process
// (ours, the codecs', the C library's) fails while ravik_process_file runs,
// for N from 1 up to the first N that no longer hits. Each failing call must
// return 0 with one of the pipeline's messages and leave nothing allocated;
// the next call without failures must write exactly the bytes of an
// undisturbed conversion. The JPEG codec is also run with every allocation
// from the Nth on failing, which libjpeg's retries cannot get through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <lcms2.h>

#include <dirent.h>
#include <sys/stat.h>

#include "alloc_shim.h"
#include "formats/formats.h"
#include "io/io.h"
#include "options.h"
#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::Picture;

struct Settings {
    const char* name;
    bool resize_and_watermark;
};

void PrintTo(const Settings& s, std::ostream* os) { *os << s.name; }

void apply(const Settings& s) {
    ravik_reset();
    if (s.resize_and_watermark) {
        ravik_set_resize(12, 12);
        ravik_set_watermark("Ab", 8, 0.5f);
    }
}

std::string adobe_rgb_profile() {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    std::string bytes;
    if (profile && cmsSaveProfileToMem(profile, nullptr, &size)) {
        bytes.resize(size);
        cmsSaveProfileToMem(profile, &bytes[0], &size);
    }
    if (profile) cmsCloseProfile(profile);
    return bytes;
}

// The input pictures, one per format, made by the independent encoders. The
// WebP input is opaque: libwebp 1.2.4's lossless decoder, which decodes
// alpha planes, dereferences NULL when one of its Huffman table allocations
// fails, and nothing before the call can prevent that.
std::vector<std::string> make_inputs(const testutil::TempDir& dir) {
    const Picture p = testutil::gradient(24, 16, false);
    std::vector<std::string> paths = {dir.file("in.png"), dir.file("in.jpg"), dir.file("in.bmp"),
                                      dir.file("in.webp")};
    testutil::save_png(paths[0], p);
    testutil::save_jpeg(paths[1], p);
    testutil::save_bmp(paths[2], p);
    testutil::save_webp(paths[3], testutil::gradient(24, 16, true));
    // And one whose colour profile and orientation allocate too: an
    // Adobe RGB profile (made by Little CMS) and Orientation 6.
    paths.push_back(dir.file("tagged.webp"));
    testutil::save_webp(paths[4], testutil::gradient(24, 16, true));
    testutil::add_webp_metadata(paths[4], adobe_rgb_profile(),
                                std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26));
    return paths;
}

const char* const kOutputs[] = {"out.png", "out.jpg", "out.bmp", "out.webp"};

class AllocFailure : public ::testing::TestWithParam<Settings> {};

TEST_P(AllocFailure, EveryFailingCallCleansUpAndTheNextOneSucceeds) {
    testutil::TempDir dir;
    const std::vector<std::string> inputs = make_inputs(dir);
    for (const std::string& in : inputs) {
        for (const char* out_name : kOutputs) {
            SCOPED_TRACE(in + " -> " + out_name);
            const std::string out = dir.file(out_name);
            apply(GetParam());
            ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
            const std::string reference = testutil::read_file(out);
            ASSERT_FALSE(reference.empty());
            const Picture expected = testutil::load(out);
            const std::vector<std::string> messages = {
                "process_file: cannot read " + in, "process_file: cannot decode " + in, "resize: out of memory",
                "process_file: cannot write " + out};

            unsigned long hit = 0;
            for (unsigned long n = 1;; ++n) {
                ASSERT_LT(n, 100000u) << "conversion never got through";
                std::remove(out.c_str());
                alloc_shim_arm(n);
                const int ok = ravik_process_file(in.c_str(), out.c_str());
                const alloc_shim_stats st = alloc_shim_disarm();
                SCOPED_TRACE("failing every " + std::to_string(n) + "th of " + std::to_string(st.requests) +
                             " allocations");
                EXPECT_EQ(st.live, 0u) << st.live_bytes << " bytes left allocated";
                if (st.failed == 0) {
                    EXPECT_EQ(ok, 1) << ravik_last_error();
                    EXPECT_EQ(testutil::read_file(out), reference);
                    break;
                }
                ++hit;
                if (ok) {
                    // A failure the codec absorbed: libwebp then stores the
                    // alpha plane by another method, with the same pixels.
                    EXPECT_STREQ(ravik_last_error(), "");
                    const Picture got = testutil::load(out);
                    ASSERT_EQ(got.width, expected.width);
                    ASSERT_EQ(got.height, expected.height);
                    EXPECT_EQ(testutil::max_abs_diff(got, expected), 0);
                } else {
                    EXPECT_NE(std::find(messages.begin(), messages.end(), ravik_last_error()), messages.end())
                        << ravik_last_error();
                }
                EXPECT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
                EXPECT_STREQ(ravik_last_error(), "");
                EXPECT_EQ(testutil::read_file(out), reference);
                if (::testing::Test::HasFailure()) return;
            }
            EXPECT_GT(hit, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, AllocFailure,
                         ::testing::Values(Settings{"Plain", false}, Settings{"ResizedWatermarked", true}),
                         [](const ::testing::TestParamInfo<Settings>& info) { return info.param.name; });

}  // namespace

namespace {

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG header for w x h at the given depth and colour type, an empty
// compressed stream and the end chunk (the decoder ignores the checksums).
std::string png_claim(uint32_t w, uint32_t h, char depth, char type) {
    const std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string{depth, type, 0, 0, 0};
    const std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(0) + be32(8) + idat + be32(0) + be32(0) +
           "IEND" + be32(0);
}

// A JPEG frame header (baseline or progressive) for w x h with three
// full-resolution components, followed by a marker the decoder rejects, so
// it fails right after sizing its buffers.
std::string jpeg_claim(uint16_t w, uint16_t h, bool progressive) {
    std::string sof = {'\xFF', progressive ? '\xC2' : '\xC0', 0, 17, 8, static_cast<char>(h >> 8),
                       static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w), 3};
    for (char id = 1; id <= 3; ++id) sof += std::string{id, 0x11, 0};
    return std::string("\xFF\xD8", 2) + sof + std::string("\xFF\x01", 2);
}

// A 24-bit BMP header for w x h without pixel data.
std::string bmp_claim(int32_t w, int32_t h) {
    return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(static_cast<uint32_t>(w)) +
           le32(static_cast<uint32_t>(h)) + std::string{1, 0, 24, 0} + std::string(24, '\0');
}

// A lossless WebP header for w x h (at most 16383 each) with no image data.
std::string webp_claim(uint32_t w, uint32_t h) {
    const uint32_t bits = (w - 1) | (h - 1) << 14;
    const std::string vp8l = "VP8L" + le32(6) + std::string{'\x2F'} + le32(bits) + std::string{0, 0};
    return "RIFF" + le32(static_cast<uint32_t>(4 + vp8l.size())) + "WEBP" + vp8l;
}

// A baseline JPEG frame and scan header for w x h, grey, with its tables,
// and a few bytes of scan data: a file cut short right after its start.
std::string jpeg_cut_scan(uint16_t w, uint16_t h) {
    std::string dqt = std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
    std::string sof = {'\xFF', '\xC0', 0, 11, 8, static_cast<char>(h >> 8), static_cast<char>(h),
                       static_cast<char>(w >> 8), static_cast<char>(w), 1, 1, 0x11, 0};
    // DC and AC tables of one two-bit code each.
    std::string dht = std::string("\xFF\xC4\x00\x26", 4);
    for (char cls : {'\x00', '\x10'}) dht += std::string{cls, 0, 1} + std::string(14, '\0') + std::string(1, '\0');
    dht[3] = static_cast<char>(dht.size() - 2);
    std::string sos = std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    return std::string("\xFF\xD8", 2) + dqt + sof + dht + sos + std::string(40, '\x12');
}

struct Claim {
    const char* name;
    std::string bytes;
    size_t largest = size_t{2} << 30;  // no request may reach this
};

// Headers of a few dozen bytes that claim huge pictures. None of them is a
// picture, so each conversion fails as undecodable; what is asked of the
// heap on the way must stay below 2 GiB per request. Claims beyond
// 16384 x 16384 pixels are refused before the decoder runs.
TEST(LargeClaims, SmallInputsNeverRequestTwoGiB) {
    const std::vector<Claim> claims = {
        {"png 16385x16384 rgba8", png_claim(16385, 16384, 8, 6)},
        {"png 16384x16384 rgba16", png_claim(16384, 16384, 16, 6)},
        {"png 16384x16384 rgb16", png_claim(16384, 16384, 16, 2)},
        {"png 16384x16384 rgba8", png_claim(16384, 16384, 8, 6)},
        {"jpeg 65535x65535 baseline", jpeg_claim(65535, 65535, false)},
        {"jpeg 16384x16384 baseline", jpeg_claim(16384, 16384, false)},
        {"jpeg 16384x16384 progressive", jpeg_claim(16384, 16384, true)},
        // Too short for one pass over its picture: refused before it is sized.
        {"jpeg 16384x16384 scan cut short", jpeg_cut_scan(16384, 16384), size_t{16} << 20},
        {"bmp 30000x30000", bmp_claim(30000, 30000)},
        {"bmp 16385x-16384", bmp_claim(16385, -16384)},
        {"webp 16383x16383 lossless", webp_claim(16383, 16383)},
    };
    testutil::TempDir dir;
    for (const Claim& c : claims) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("claim");
        testutil::write_file(in, c.bytes);
        ravik_reset();
        alloc_shim_arm(0);
        const int ok = ravik_process_file(in.c_str(), dir.file("out.png").c_str());
        const alloc_shim_stats st = alloc_shim_disarm();
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + in);
        EXPECT_LT(st.largest, c.largest);
        EXPECT_EQ(st.live, 0u);
        std::printf("%-30s %3zu bytes: largest request %6.1f MiB, at most %6.1f MiB at once\n", c.name,
                    c.bytes.size(), st.largest / 1048576.0, st.peak_bytes / 1048576.0);
    }
}

}  // namespace

namespace {

// The entries of a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A JPEG with an EXIF block and an ICC profile, so that decoding with
// metadata allocates for both.
std::string tagged_jpeg(const testutil::TempDir& dir, const Picture& picture = testutil::gradient(40, 24, true),
                        int quality = 90) {
    testutil::save_jpeg(dir.file("plain.jpg"), picture, quality);
    const std::string plain = testutil::read_file(dir.file("plain.jpg"));
    const std::string exif("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
    const std::string icc = adobe_rgb_profile();
    auto segment = [](char marker, const std::string& body) {
        const size_t length = body.size() + 2;
        return std::string{'\xFF', marker, static_cast<char>(length >> 8), static_cast<char>(length)} + body;
    };
    return plain.substr(0, 2) + segment('\xE1', exif) +
           segment('\xE2', std::string("ICC_PROFILE\0\x01\x01", 14) + icc) + plain.substr(2);
}

// Decoding and encoding with every allocation from the Nth on failing, for
// N from 1 until the call needs fewer: each call fails cleanly (nothing left
// allocated, no file and no temporary left), or gives the undisturbed result.
TEST(AllocFailureFromNth, JpegDecodeAndEncodeLeakNothing) {
    testutil::TempDir dir;
    const std::string input = tagged_jpeg(dir);
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    ravik::RgbaImage picture;
    ravik::PictureMetadata reference_meta;
    ASSERT_TRUE(ravik::decode_jpeg(data, input.size(), ravik::Limits(), picture, &reference_meta));
    ASSERT_FALSE(reference_meta.icc.empty());
    ASSERT_FALSE(reference_meta.exif.empty());

    unsigned long decode_hits = 0;
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 100000u) << "decode never got through";
        alloc_shim_arm_from(n);
        bool ok = false, same = false;
        {
            ravik::RgbaImage out;
            ravik::PictureMetadata meta;
            ok = ravik::decode_jpeg(data, input.size(), ravik::Limits(), out, &meta);
            same = ok && out.width == picture.width && out.height == picture.height &&
                   std::memcmp(out.data(), picture.data(), picture.byte_size()) == 0 &&
                   meta.icc == reference_meta.icc && meta.exif == reference_meta.exif;
        }
        const alloc_shim_stats st = alloc_shim_disarm();
        SCOPED_TRACE("decode, failing from allocation " + std::to_string(n) + " of " + std::to_string(st.requests));
        ASSERT_EQ(st.live, 0u) << st.live_bytes << " bytes left allocated";
        if (ok) {
            EXPECT_TRUE(same);
        }
        if (st.failed == 0) {
            EXPECT_TRUE(ok);
            break;
        }
        ++decode_hits;
    }
    EXPECT_GT(decode_hits, 1u);

    const std::string out_dir = dir.file("out");
    ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
    const std::string out = out_dir + "/out.jpg";
    {
        ravik::FileSink sink(out.c_str());
        ASSERT_TRUE(ravik::write_jpeg(picture, 90, sink) && sink.commit());
    }
    const std::string reference = testutil::read_file(out);
    ASSERT_FALSE(reference.empty());
    std::remove(out.c_str());

    unsigned long encode_hits = 0;
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 100000u) << "encode never got through";
        alloc_shim_arm_from(n);
        bool ok = false;
        {
            ravik::FileSink sink(out.c_str());
            ok = ravik::write_jpeg(picture, 90, sink) && sink.commit();
        }
        const alloc_shim_stats st = alloc_shim_disarm();
        SCOPED_TRACE("encode, failing from allocation " + std::to_string(n) + " of " + std::to_string(st.requests));
        ASSERT_EQ(st.live, 0u) << st.live_bytes << " bytes left allocated";
        if (ok) {
            EXPECT_EQ(testutil::read_file(out), reference);
        } else {
            EXPECT_TRUE(entries(out_dir).empty());
        }
        std::remove(out.c_str());
        if (st.failed == 0) {
            EXPECT_TRUE(ok);
            break;
        }
        ++encode_hits;
    }
    EXPECT_GT(encode_hits, 1u);
    std::printf("jpeg decode swept over %lu allocations, encode over %lu\n", decode_hits, encode_hits);
}

// The rows of a JPEG, read from a file in chunks, with every allocation
// from the Nth on failing: the file is several chunks long and its frame
// header lies past the first head, so the head grows and chunks are read.
// Each attempt fails without a leak or gives the undisturbed rows.
TEST(AllocFailureFromNth, JpegRowsLeakNothing) {
    testutil::TempDir dir;
    const std::string tagged = tagged_jpeg(dir, testutil::photo(900, 700, true), 100);
    const std::string padding = "\xFF\xE5\xFD\xE8" + std::string(65000 - 2, 'p');  // an APP5 segment nobody keeps
    const std::string input = tagged.substr(0, 2) + padding + tagged.substr(2);
    ASSERT_GT(input.size(), ravik::InputStream::kFirstHead * 4 + (size_t{64} << 10));
    const std::string path = dir.file("rows.jpg");
    testutil::write_file(path, input);
    ravik::RgbaImage picture;
    ravik::PictureMetadata reference_meta;
    ASSERT_TRUE(ravik::decode_jpeg(reinterpret_cast<const uint8_t*>(input.data()), input.size(), ravik::Limits(),
                                   picture, &reference_meta));

    unsigned long hits = 0;
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 100000u) << "rows never got through";
        alloc_shim_arm_from(n);
        bool ok = false, same = true;
        {
            ravik::InputStream in;
            ravik::Result result;
            ravik::PictureMetadata meta;
            std::unique_ptr<ravik::RowSource> rows;
            try {
                if (in.open_file(path, result)) rows = ravik::open_jpeg_rows(in, ravik::Limits(), 1, &meta);
            } catch (const std::bad_alloc&) {
                // the stream's path and message are strings
            }
            if (rows) {
                same = rows->width() == picture.width && rows->height() == picture.height &&
                       meta.icc == reference_meta.icc && meta.exif == reference_meta.exif;
                std::vector<uint8_t> scratch;
                try {
                    scratch.resize(picture.stride());
                } catch (const std::bad_alloc&) {
                    rows.reset();
                }
                for (int32_t y = 0; rows && same && y < picture.height; ++y) {
                    const uint8_t* row = rows->row(scratch.data());
                    if (!row) break;
                    same = std::memcmp(row, picture.data() + y * picture.stride(), picture.stride()) == 0;
                    ok = y + 1 == picture.height;
                }
            }
        }
        const alloc_shim_stats st = alloc_shim_disarm();
        SCOPED_TRACE("rows, failing from allocation " + std::to_string(n) + " of " + std::to_string(st.requests));
        ASSERT_EQ(st.live, 0u) << st.live_bytes << " bytes left allocated";
        EXPECT_TRUE(same);
        if (st.failed == 0) {
            EXPECT_TRUE(ok);
            break;
        }
        ++hits;
    }
    EXPECT_GT(hits, 5u);
    std::printf("jpeg rows swept over %lu allocations\n", hits);
}

// The PNG and BMP row decoders with every allocation from the Nth on
// failing: each open or row fails cleanly (nothing left allocated once the
// source is gone), or the rows are the undisturbed ones. The files are
// opened first: the sweep is over the row path.
TEST(AllocFailureFromNth, PngAndBmpRowsLeakNothing) {
    testutil::TempDir dir;
    const Picture p = testutil::photo(40, 30, false);
    testutil::save_png(dir.file("in.png"), p);
    testutil::save_bmp(dir.file("in.bmp"), p);
    for (const char* name : {"in.png", "in.bmp"}) {
        SCOPED_TRACE(name);
        const bool png = name[3] == 'p';
        const std::string path = dir.file(name);
        const auto open = [&](ravik::InputStream& in, ravik::PictureMetadata& meta) {
            return png ? ravik::open_png_rows(in, ravik::Limits(), &meta) : ravik::open_bmp_rows(in, ravik::Limits());
        };
        std::vector<uint8_t> want, got(40 * 30 * 4), scratch(40 * 4);
        {
            ravik::Result result;
            ravik::InputStream in;
            ravik::PictureMetadata meta;
            ASSERT_TRUE(in.open_file(path, result));
            const auto rows = open(in, meta);
            ASSERT_TRUE(rows);
            ASSERT_TRUE(testutil::read_rows(*rows, want));
            ASSERT_EQ(want.size(), got.size());
        }
        unsigned long hits = 0;
        for (unsigned long n = 1;; ++n) {
            ASSERT_LT(n, 100000u) << "the rows never got through";
            ravik::Result result;
            ravik::InputStream in;
            ASSERT_TRUE(in.open_file(path, result));
            bool ok = false;
            alloc_shim_arm_from(n);
            {
                ravik::PictureMetadata meta;
                const auto rows = open(in, meta);
                ok = rows != nullptr;
                for (int y = 0; ok && y < 30; ++y) {
                    const uint8_t* row = rows->row(scratch.data());
                    ok = row != nullptr;
                    if (ok) std::memcpy(got.data() + y * 160, row, 160);
                }
            }
            const alloc_shim_stats st = alloc_shim_disarm();
            SCOPED_TRACE("failing from allocation " + std::to_string(n) + " of " + std::to_string(st.requests));
            ASSERT_EQ(st.live, 0u) << st.live_bytes << " bytes left allocated";
            if (ok) {
                EXPECT_TRUE(got == want);
            }
            if (st.failed == 0) {
                EXPECT_TRUE(ok);
                break;
            }
            ++hits;
        }
        // The BMP rows allocate their block of rows (and the source, which
        // a sanitizer's operator new may serve without the shim).
        EXPECT_GT(hits, png ? 5u : 0u);
    }
}

}  // namespace
