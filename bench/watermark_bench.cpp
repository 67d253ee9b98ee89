// What the watermark costs, as a share of a conversion.
//
//   watermark_bench DIR [--reps N]
//
// For a 4 megapixel picture (2448x1632, gradients and fine noise) writes
// DIR/watermark-4mp.jpg and a 256x256 PNG logo with alpha, then times, each
// as the median of N runs: the whole ravik_process_file from that JPEG to a
// JPEG at quality 90 without a watermark; drawing a 30-character text at
// size 32 and at 4 % of the height into the decoded picture; a logo beside
// the text as the first conversion of a run draws it (read, decoded, scaled,
// composited) and as the following ones do (kept by the thread: composited).
// Prints one JSON object.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "io/io.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "stage_timing.h"
#include "watermark/watermark.h"

namespace {

using ravik::RgbaImage;
using stage_timing::copy_of;
using stage_timing::median_seconds;

[[noreturn]] void die(const char* what, const char* detail = "") {
    std::fprintf(stderr, "watermark_bench: %s%s\n", what, detail);
    std::exit(2);
}



}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: watermark_bench DIR [--reps N]");
    const std::string dir = argv[1];
    const int reps = argc >= 4 && std::strcmp(argv[2], "--reps") == 0 ? std::max(1, std::atoi(argv[3])) : 7;
    const std::string in = dir + "/watermark-4mp.jpg", out = dir + "/watermark-4mp-out.jpg",
                      logo_path = dir + "/watermark-logo.png";
    ravik_init();
    const ravik::Options defaults;
    ravik::Result r;
    if (!ravik::write_picture(stage_timing::photo(2448, 1632, false), ravik::kFormatJpeg, defaults,
                              ravik::Destination::file(in), r))
        die("cannot write ", in.c_str());
    if (!ravik::write_picture(stage_timing::photo(256, 256, true), ravik::kFormatPng, defaults,
                              ravik::Destination::file(logo_path), r))
        die("cannot write ", logo_path.c_str());
    RgbaImage decoded;
    if (!ravik::load_picture(ravik::Source::file(in), ravik::Limits(), decoded, r)) die("cannot decode ", in.c_str());

    const double whole = median_seconds(reps, [] {}, [&] {
        if (!ravik_process_file(in.c_str(), out.c_str())) die("conversion failed: ", ravik_last_error());
    });

    ravik::WatermarkOptions opt;
    opt.text = "\xC2\xA9 2024 Ann Example Photography";
    RgbaImage work;
    const int draw_reps = reps * 30;
    // The first conversion of a run loads the logo (decoded once, its copy
    // at the line's height made once); the next ones share it.
    auto timed_draw = [&](const ravik::WatermarkOptions& o, bool first) {
        ravik::Options loaded;
        loaded.watermark = o;
        return median_seconds(draw_reps, [&] {
            work = copy_of(decoded);
            if (first) loaded.watermark.logo.reset();
        }, [&] {
            if (!ravik::load_logo(loaded, r)) die("cannot read the logo: ", r.message.c_str());
            if (!ravik::apply_watermark(work, loaded.watermark, r)) die("cannot draw: ", r.message.c_str());
        });
    };
    const double text32 = timed_draw(opt, false);
    ravik::WatermarkOptions pct = opt;
    pct.size_percent = 4.0f;
    const double text4pct = timed_draw(pct, false);
    ravik::WatermarkOptions with_logo = opt;
    with_logo.image = logo_path;
    const double logo_first = timed_draw(with_logo, true);
    const double logo_next = timed_draw(with_logo, false);

    std::printf("{\"size\": \"4mp\", \"reps\": %d, \"draw_reps\": %d, \"whole\": %.6f, "
                "\"text_32px\": %.7f, \"text_32px_pct\": %.4f, \"text_4pct\": %.7f, \"text_4pct_pct\": %.4f, "
                "\"logo_first\": %.7f, \"logo_first_pct\": %.4f, \"logo_next\": %.7f, \"logo_next_pct\": %.4f}\n",
                reps, draw_reps, whole, text32, 100 * text32 / whole, text4pct, 100 * text4pct / whole, logo_first,
                100 * logo_first / whole, logo_next, 100 * logo_next / whole);
    return 0;
}
