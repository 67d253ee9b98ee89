// Colour (colour.cpp): embedded profiles applied to the pixels with Little
// CMS, since the outputs carry none and are taken as sRGB.
#ifndef RAVIK_SRC_COLOUR_COLOUR_H
#define RAVIK_SRC_COLOUR_COLOUR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image.h"

namespace ravik {

struct PictureMetadata;

// Converts img in place from the embedded profile to sRGB, alpha untouched.
// Does nothing for an sRGB profile, or one that does not open or does not
// fit the picture's colour model (meta.grey). False only when memory ran
// out, which is not the profile's fault (img is then partly converted).
bool convert_to_srgb(RgbaImage& img, const PictureMetadata& meta);

// Converts count pixels of 4-byte inverted (Adobe) CMYK in place to sRGB
// RGBA through a CMYK profile, alpha 255; false, with the pixels unchanged,
// when the profile cannot be used.
bool cmyk_to_srgb(uint8_t* pixels, size_t count, const std::vector<uint8_t>& icc);

}  // namespace ravik

#endif
