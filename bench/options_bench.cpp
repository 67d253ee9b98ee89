// What the filters and the fit modes cost, against the default downscale.
//
//   options_bench [--reps N]
//
// For photo-like pictures of 4 and 24 megapixels (gradients, blocks, fine
// noise; opaque) times the downscale stage alone into 800 x 800, each
// as the median of N runs: every filter fitting inside, and mitchell
// covering the box (the crop done in the resampler) and filling it. Prints
// a Markdown table: milliseconds, the ratio to mitchell/inside, and the
// output's edge strength (mean Sobel magnitude of green: higher is sharper).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "stage_timing.h"

namespace {

using ravik::RgbaImage;


// Sharpness of a picture: the mean Sobel gradient magnitude of its green
// channel, over the pixels inside the border.
double edge_strength(const RgbaImage& img) {
    auto g = [&](int x, int y) { return static_cast<double>(img.data()[(static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 4 + 1]); };
    double sum = 0;
    size_t n = 0;
    for (int y = 1; y + 1 < img.height; ++y)
        for (int x = 1; x + 1 < img.width; ++x, ++n) {
            const double gx = g(x + 1, y - 1) + 2 * g(x + 1, y) + g(x + 1, y + 1) - g(x - 1, y - 1) - 2 * g(x - 1, y) -
                              g(x - 1, y + 1);
            const double gy = g(x - 1, y + 1) + 2 * g(x, y + 1) + g(x + 1, y + 1) - g(x - 1, y - 1) - 2 * g(x, y - 1) -
                              g(x + 1, y - 1);
            sum += std::sqrt(gx * gx + gy * gy);
        }
    return n ? sum / n : 0;
}

struct Variant {
    ravik::Filter filter;
    ravik::Fit fit;
};

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc >= 3 && std::strcmp(argv[1], "--reps") == 0 ? std::max(1, std::atoi(argv[2])) : 7;
    const Variant variants[] = {
        {ravik::Filter::kMitchell, ravik::Fit::kInside},  {ravik::Filter::kCatmullRom, ravik::Fit::kInside},
        {ravik::Filter::kLanczos3, ravik::Fit::kInside},  {ravik::Filter::kBilinear, ravik::Fit::kInside},
        {ravik::Filter::kBox, ravik::Fit::kInside},       {ravik::Filter::kMitchell, ravik::Fit::kCover},
        {ravik::Filter::kMitchell, ravik::Fit::kFill},
    };
    const struct {
        const char* name;
        int w, h;
    } sizes[] = {{"4 MP (2448x1632)", 2448, 1632}, {"24 MP (6000x4000)", 6000, 4000}};
    std::printf("| picture | filter | fit | output | downscale (ms) | ÷ mitchell/inside | edge strength |\n"
                "|---|---|---|---|---:|---:|---:|\n");
    for (const auto& size : sizes) {
        const RgbaImage src = stage_timing::photo(size.w, size.h);
        double base = 0;
        for (const Variant& v : variants) {
            ravik::Options o;
            o.max_width = o.max_height = 800;
            o.filter = v.filter;
            o.fit = v.fit;
            RgbaImage img;
            // The downscale of a whole picture as a conversion runs it.
            ravik::FitPlan plan;
            if (!ravik::plan_fit(src.width, src.height, o.max_width, o.max_height, o.fit, o.gravity, plan))
                std::exit(2);
            const double s = stage_timing::median_seconds(
                reps, [&] { img = RgbaImage(); },
                [&] {
                    if (!ravik::resize_rgba(src, plan.width, plan.height, img, o.filter, &plan.region)) std::exit(2);
                });
            if (base == 0) base = s;
            std::printf("| %s | %s | %s | %dx%d | %.1f | %.2f | %.1f |\n", size.name, ravik::option_word("filter", static_cast<int>(v.filter)),
                        ravik::option_word("fit", static_cast<int>(v.fit)), img.width, img.height, s * 1000, s / base, edge_strength(img));
        }
    }
    return 0;
}
