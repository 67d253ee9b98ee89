// Geometry: the picture turned as its EXIF orientation says
// (orientation.cpp) and resampled to a new size (resize.cpp).
#ifndef RAVIK_SRC_GEOMETRY_GEOMETRY_H
#define RAVIK_SRC_GEOMETRY_GEOMETRY_H

#include <cstddef>
#include <cstdint>

#include "image.h"

namespace ravik {

// The EXIF Orientation tag (1 to 8) of a block that starts at its TIFF
// header (a leading "Exif\0\0" is skipped); 1 when absent, out of range or
// unreadable.
int exif_orientation(const uint8_t* exif, size_t size);

// Turns img as the tag value says (2 to 8; other values leave it as it is).
// False, with img unchanged, when the turned copy cannot be allocated.
bool apply_orientation(RgbaImage& img, int orientation);

// Resamples src into a new picture of new_width x new_height: colour in
// linear light, alpha-weighted, clamped edges, Mitchell when shrinking.
bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out);

// The resampler's working memory for a src_w x src_h picture resized to
// dst_w x dst_h, for the cost budget (budget.h): its float rows and
// scratch, not counting the pictures themselves. 0 when the sizes cannot
// be resampled.
uint64_t resize_working_bytes(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// One 8-bit sRGB sample in linear light (0..1), and a linear value back to
// the nearest sRGB sample, by the resizer's tables.
float srgb_to_linear_sample(uint8_t v);
uint8_t linear_to_srgb_sample(float v);

}  // namespace ravik

#endif
