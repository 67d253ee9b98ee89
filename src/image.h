// The decoded picture handed from stage to stage of a conversion.
#ifndef RAVIK_SRC_IMAGE_H
#define RAVIK_SRC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ravik {

// Pixel buffers come from different allocators (stb, libwebp, our own), so
// the holder carries the matching release function.
struct PixelRelease {
    void (*release)(void*) = std::free;
    void operator()(uint8_t* p) const noexcept {
        if (p) release(p);
    }
};
using PixelBuffer = std::unique_ptr<uint8_t[], PixelRelease>;

// 8-bit RGBA, rows top to bottom, stride width * 4, no padding.
struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    PixelBuffer pixels;

    size_t stride() const { return static_cast<size_t>(width) * 4; }
    size_t byte_size() const { return stride() * static_cast<size_t>(height); }
    uint8_t* data() { return pixels.get(); }
    const uint8_t* data() const { return pixels.get(); }
};

}  // namespace ravik

#endif
