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

inline ravik::RgbaImage copy_of(const ravik::RgbaImage& src) {
    ravik::RgbaImage img;
    img.width = src.width;
    img.height = src.height;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(src.byte_size())));
    if (!img.pixels) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(2);
    }
    std::memcpy(img.data(), src.data(), src.byte_size());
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
