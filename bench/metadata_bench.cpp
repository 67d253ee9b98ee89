// What orientation and colour profiles cost, as a share of a conversion.
//
//   metadata_bench DIR [--reps N]
//
// For a 4 and a 24 megapixel picture (3:2, with gradients and fine noise),
// writes DIR/metadata-SIZE.jpg, then times, each as the median of N runs:
// the whole ravik_process_file from that JPEG to a JPEG at quality 90;
// the turn of orientation 6 on the decoded picture; the conversion from an
// Adobe RGB profile to sRGB; and the sRGB profile's shortcut (opening the
// profile and recognising it). Prints one JSON object per size.
#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "stage_timing.h"

namespace {

using ravik::RgbaImage;
using stage_timing::copy_of;
using stage_timing::median_seconds;

[[noreturn]] void die(const char* what, const char* detail = "") {
    std::fprintf(stderr, "metadata_bench: %s%s\n", what, detail);
    std::exit(2);
}


std::vector<uint8_t> saved(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    if (!profile || !cmsSaveProfileToMem(profile, nullptr, &size)) die("cannot make a profile");
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

std::vector<uint8_t> adobe_rgb_profile() {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    std::vector<uint8_t> bytes = saved(cmsCreateRGBProfile(&d65, &primaries, curves));
    cmsFreeToneCurve(gamma);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: metadata_bench DIR [--reps N]");
    const std::string dir = argv[1];
    const int reps = argc >= 4 && std::strcmp(argv[2], "--reps") == 0 ? std::max(1, std::atoi(argv[3])) : 7;
    struct Size {
        const char* label;
        int w, h;
    };
    const Size sizes[] = {{"4mp", 2448, 1632}, {"24mp", 6000, 4000}};
    ravik_init();
    const std::vector<uint8_t> adobe = adobe_rgb_profile();
    const std::vector<uint8_t> srgb = saved(cmsCreate_sRGBProfile());
    for (const Size& s : sizes) {
        const std::string in = dir + "/metadata-" + s.label + ".jpg", out = dir + "/metadata-" + s.label + "-out.jpg";
        ravik::Result r;
        if (!ravik::write_picture(stage_timing::photo(s.w, s.h), ravik::kFormatJpeg, ravik::Options(),
                                  ravik::Destination::file(in), r))
            die("cannot write ", in.c_str());
        RgbaImage decoded;
        if (!ravik::load_picture(ravik::Source::file(in), ravik::Limits(), decoded, r))
            die("cannot decode ", in.c_str());
        const double whole = median_seconds(
            reps, [] {}, [&] {
                if (!ravik_process_file(in.c_str(), out.c_str())) die("conversion failed: ", ravik_last_error());
            });
        RgbaImage work;
        const double turn = median_seconds(
            reps, [&] { work = copy_of(decoded); },
            [&] {
                if (!ravik::apply_orientation(work, 6)) die("out of memory turning");
            });
        ravik::PictureMetadata meta;
        meta.icc = adobe;
        const double profile = median_seconds(
            reps, [&] { work = copy_of(decoded); }, [&] {
                if (!ravik::convert_to_srgb(work, meta)) die("out of memory converting");
            });
        meta.icc = srgb;
        const double shortcut = median_seconds(
            reps, [&] { work = copy_of(decoded); }, [&] {
                if (!ravik::convert_to_srgb(work, meta)) die("out of memory converting");
            });
        if (std::memcmp(work.data(), decoded.data(), decoded.byte_size()) != 0) die("the sRGB profile changed pixels");
        std::printf("{\"size\": \"%s\", \"reps\": %d, \"whole\": %.6f, \"turn\": %.6f, \"turn_pct\": %.2f, "
                    "\"adobe_rgb\": %.6f, \"adobe_rgb_pct\": %.2f, \"srgb_shortcut\": %.6f, \"srgb_shortcut_pct\": %.4f}\n",
                    s.label, reps, whole, turn, 100 * turn / whole, profile, 100 * profile / whole, shortcut,
                    100 * shortcut / whole);
        std::fflush(stdout);
    }
    return 0;
}
