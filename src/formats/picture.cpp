// Small steps on decoded pictures that several decoders share.
#include <algorithm>

#include "formats/formats.h"
#include "io/io.h"

namespace ravik {

// Fills `out` only once the allocation has succeeded, so a false return leaves it as it was.
bool new_picture(int32_t width, int32_t height, RgbaImage& out) {
    if (width <= 0 || height <= 0) return false;
    // Cannot overflow: two sides below 2^31 times 4 stay under 2^64.
    const uint64_t bytes = uint64_t{4} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (bytes > SIZE_MAX) return false;
    PixelBuffer px(static_cast<uint8_t*>(mem_alloc_picture(static_cast<size_t>(bytes))));
    if (!px) return false;
    out.width = width;
    out.height = height;
    out.pixels = std::move(px);
    return true;
}

void unpremultiply(RgbaImage& img) {
    uint8_t* p = img.data();
    for (size_t i = 0, n = img.byte_size() / 4; i < n; ++i, p += 4) {
        const int a = p[3];
        if (a == 0 || a == 255) continue;
        // Adding a / 2 rounds to nearest: 64 at alpha 128 gives 16384 / 128 = 128. A colour above
        // its alpha would pass 255, hence the clamp.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
    }
}

bool has_transparency(const RgbaImage& img) {
    const uint8_t* p = img.data();
    // Starts at the first pixel's alpha byte.
    for (size_t i = 3; i < img.byte_size(); i += 4)
        if (p[i] != 255) return true;
    return false;
}

}  // namespace ravik
