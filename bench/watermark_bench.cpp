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
// composited) and as the following ones do (kept by the thread: composited);
// the same text shaped in DejaVu Sans, antialiased, with a shadow (the font
// loaded as a run loads it, once: the loading timed on its own), and that
// text tiled over the whole picture at 30 degrees (with its shadow, and
// without), each drawn alone (into the whole decoded picture, and a row at
// a time into one row hot in the cache, as a conversion draws it) and as
// what it adds to the whole conversion (convert(), the rows going straight
// from the decoder through the watermark into the encoder), against the
// same conversion without a watermark: the difference of the medians of
// interleaved runs, and that of their fastest (the machine's other work
// only ever adds to a run). Of that difference, what the encoder spends
// on the marked picture's busier content is timed apart: the tiled picture
// encoded to a JPEG against the unmarked one.
// Prints one JSON object.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

    // A font of the user's: opened, its text shaped and drawn at the line
    // once for the run; every conversion then composites that ink.
    ravik::WatermarkOptions shaped = opt;
    shaped.font = "DejaVu Sans";
    shaped.shadow.pixels = 2;
    std::shared_ptr<const ravik::WatermarkFont> font;
    const double font_load = median_seconds(reps, [&] { font.reset(); }, [&] {
        if (!ravik::make_font(shaped, font, r)) die("cannot use the font: ", r.message.c_str());
    });
    shaped.typeface = font;
    const double font_shadow = timed_draw(shaped, false);
    ravik::WatermarkOptions tiled = shaped;
    tiled.tile_angle = 30.0f;
    tiled.typeface.reset();
    if (!ravik::make_font(tiled, tiled.typeface, r)) die("cannot use the font: ", r.message.c_str());
    const double tile = timed_draw(tiled, false);
    // As a conversion draws it: a row at a time, each row hot in the cache
    // as the decoder leaves it (one row drawn over and over: the cost of
    // compositing does not depend on what is under it).
    auto timed_rows = [&](const ravik::WatermarkOptions& o) {
        ravik::WatermarkRows rows;
        std::vector<uint8_t> row(decoded.data(), decoded.data() + static_cast<size_t>(decoded.width) * 4);
        return median_seconds(reps * 5, [] {}, [&] {
            if (!rows.prepare(o, decoded.width, decoded.height, r)) die("cannot draw: ", r.message.c_str());
            for (int32_t y = rows.first_row(); y < rows.end_row(); ++y) rows.draw(row.data(), y);
        });
    };
    const double font_shadow_rows = timed_rows(shaped), tile_rows = timed_rows(tiled);
    ravik::WatermarkOptions tiled_plain = tiled;
    tiled_plain.shadow = ravik::Extent();
    tiled_plain.typeface.reset();
    if (!ravik::make_font(tiled_plain, tiled_plain.typeface, r)) die("cannot use the font: ", r.message.c_str());

    // Whole conversions, interleaved so that drift hits each alike.
    auto options_with = [](const ravik::WatermarkOptions& w) {
        ravik::Options o;
        o.watermark = w;
        return o;
    };
    const ravik::Options runs[4] = {ravik::Options(), options_with(shaped), options_with(tiled),
                                    options_with(tiled_plain)};
    std::vector<double> times[4];
    for (int rep = 0; rep < reps; ++rep)
        for (int k = 0; k < 4; ++k)
            times[k].push_back(median_seconds(1, [] {}, [&] {
                const ravik::Result done = ravik::convert(runs[k], ravik::Source::file(in), ravik::Destination::file(out));
                if (!done.ok) die("conversion failed: ", ravik::describe(done).c_str());
            }));
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double plain = median(times[0]), with_shadow = median(times[1]), with_tile = median(times[2]),
                 with_plain_tile = median(times[3]);
    auto fastest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double plain_min = fastest(times[0]), shadow_min = fastest(times[1]), tile_min = fastest(times[2]);

    // The encoder alone, on the picture without and with the tile.
    RgbaImage marked = copy_of(decoded);
    ravik::Options with_tiled;
    with_tiled.watermark = tiled;
    if (!ravik::apply_watermark(marked, with_tiled.watermark, r)) die("cannot draw: ", r.message.c_str());
    auto timed_encode = [&](const RgbaImage& img) {
        return median_seconds(reps, [] {}, [&] {
            if (!ravik::write_picture(img, ravik::kFormatJpeg, defaults, ravik::Destination::file(out), r))
                die("cannot write ", out.c_str());
        });
    };
    const double encode_plain = timed_encode(decoded), encode_tile = timed_encode(marked);

    std::printf("{\"size\": \"4mp\", \"reps\": %d, \"draw_reps\": %d, \"whole\": %.6f, "
                "\"text_32px\": %.7f, \"text_32px_pct\": %.4f, \"text_4pct\": %.7f, \"text_4pct_pct\": %.4f, "
                "\"logo_first\": %.7f, \"logo_first_pct\": %.4f, \"logo_next\": %.7f, \"logo_next_pct\": %.4f, "
                "\"font_load\": %.7f, \"font_shadow\": %.7f, \"font_shadow_pct\": %.4f, \"tile\": %.7f, "
                "\"tile_pct\": %.4f, \"convert\": %.6f, \"convert_font_shadow\": %.6f, \"font_shadow_added_pct\": %.3f, "
                "\"convert_tile\": %.6f, \"tile_added_pct\": %.3f, \"convert_tile_unshadowed\": %.6f, "
                "\"tile_unshadowed_added_pct\": %.3f, \"font_shadow_rows\": %.7f, \"font_shadow_rows_pct\": %.4f, "
                "\"tile_rows\": %.7f, \"tile_rows_pct\": %.4f, \"font_shadow_added_min_pct\": %.3f, "
                "\"tile_added_min_pct\": %.3f, \"encode\": %.6f, \"encode_tile\": %.6f, "
                "\"tile_encode_added_pct\": %.3f}\n",
                reps, draw_reps, whole, text32, 100 * text32 / whole, text4pct, 100 * text4pct / whole, logo_first,
                100 * logo_first / whole, logo_next, 100 * logo_next / whole, font_load, font_shadow,
                100 * font_shadow / whole, tile, 100 * tile / whole, plain, with_shadow,
                100 * (with_shadow - plain) / plain, with_tile, 100 * (with_tile - plain) / plain, with_plain_tile,
                100 * (with_plain_tile - plain) / plain, font_shadow_rows, 100 * font_shadow_rows / whole, tile_rows,
                100 * tile_rows / whole, 100 * (shadow_min - plain_min) / plain_min,
                100 * (tile_min - plain_min) / plain_min, encode_plain, encode_tile,
                100 * (encode_tile - encode_plain) / plain);
    return 0;
}
