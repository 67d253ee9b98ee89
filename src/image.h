// The decoded picture handed from stage to stage of a conversion.
#ifndef RAVIK_SRC_IMAGE_H
#define RAVIK_SRC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ravik {

// Every pixel buffer comes from the one heap (mem_alloc and its kin in
// io/io.h) and goes back to it through mem_free.
struct PixelRelease {
    void operator()(uint8_t* p) const noexcept;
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
