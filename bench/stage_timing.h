// Helpers of the in-process stage benchmarks: a copy of a picture to work
// on, and the median time of repeated work.
#ifndef RAVIK_BENCH_STAGE_TIMING_H
#define RAVIK_BENCH_STAGE_TIMING_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image.h"

namespace stage_timing {

inline ravik::RgbaImage blank(int w, int h) {
    ravik::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(img.byte_size())));
    if (!img.pixels) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(2);
    }
    return img;
}

inline ravik::RgbaImage copy_of(const ravik::RgbaImage& src) {
    ravik::RgbaImage img = blank(src.width, src.height);
    std::memcpy(img.data(), src.data(), src.byte_size());
    return img;
}

// A photo-like picture: gradients, blocks and fine noise; with alpha, a
// disc fading out from the centre.
inline ravik::RgbaImage photo(int w, int h, bool with_alpha = false) {
    ravik::RgbaImage img = blank(w, h);
    uint32_t seed = 12345;
    uint8_t* p = img.data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const int n = static_cast<int>(seed >> 27) - 16;
            p[0] = static_cast<uint8_t>(std::clamp(40 + 180 * x / w + n, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(200 - 150 * y / h + n, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(90 + ((x / 37 + y / 53) % 5) * 30 + n, 0, 255));
            const int dx = x - w / 2, dy = y - h / 2;
            p[3] = with_alpha ? static_cast<uint8_t>(std::clamp(255 - (dx * dx + dy * dy) * 255 / (w * w / 4), 0, 255))
                              : 255;
        }
    return img;
}

// The median of reps timings of work(), each after an untimed prepare().
template <typename Prepare, typename Work>
double median_seconds(int reps, Prepare prepare, Work work) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace stage_timing

#endif
