// sRGB to linear light and back, by tables: for the resizer and the
// compositing onto a background, which both work in linear light.
#ifndef RAVIK_SRC_CODECS_SRGB_H
#define RAVIK_SRC_CODECS_SRGB_H

#include <cmath>
#include <cstdint>

namespace ravik {

constexpr unsigned kBuckets = 4096;  // index of the linear-to-sRGB search table

inline double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The sRGB steps in linear light. threshold[s] is the linear value halfway
// (in sRGB) between s and s + 1, so a linear value v rounds to the s with
// threshold[s - 1] <= v < threshold[s]. first[i] is that s for v = i /
// kBuckets; a bucket is narrower than the smallest step, so from there at
// most one step up remains.
struct SrgbTables {
    float to_linear[256];
    float threshold[256];
    uint8_t first[kBuckets + 1];

    SrgbTables() {
        for (int s = 0; s < 256; ++s) {
            to_linear[s] = static_cast<float>(srgb_to_linear(s / 255.0));
            threshold[s] = s < 255 ? static_cast<float>(srgb_to_linear((s + 0.5) / 255.0)) : 2.0f;
        }
        int s = 0;
        for (unsigned i = 0; i <= kBuckets; ++i) {
            const float v = static_cast<float>(i) / kBuckets;
            while (v >= threshold[s]) ++s;
            first[i] = static_cast<uint8_t>(s);
        }
    }

    uint8_t to_srgb(float v) const {
        if (!(v > 0.0f)) return 0;  // NaN too
        if (v >= 1.0f) return 255;
        int s = first[static_cast<unsigned>(v * kBuckets)];
        s += v >= threshold[s];
        return static_cast<uint8_t>(s);
    }
};

// Built once, on first use.
const SrgbTables& srgb_tables();

}  // namespace ravik

#endif
