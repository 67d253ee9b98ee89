// Colour: embedded profiles applied to the pixels with Little CMS
// (colour.cpp), since the outputs carry none and are taken as sRGB, and
// transparency composited onto a background (background.cpp).
#ifndef RAVIK_SRC_COLOUR_COLOUR_H
#define RAVIK_SRC_COLOUR_COLOUR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace ravik {

struct PictureMetadata;

// Converts img in place from the embedded profile to sRGB, alpha untouched.
// Does nothing for an sRGB profile, or one that does not open or does not
// fit the picture's colour model (meta.grey). False only when memory ran
// out, which is not the profile's fault (img is then unchanged).
bool convert_to_srgb(RgbaImage& img, const PictureMetadata& meta);

// The conversion of convert_to_srgb, a row at a time: prepared once for
// the file's profile, then applied to each row as it passes.
class SrgbRows {
public:
    SrgbRows();
    ~SrgbRows();
    SrgbRows(const SrgbRows&) = delete;
    SrgbRows& operator=(const SrgbRows&) = delete;

    // False only when memory ran out; a profile that needs no conversion or
    // cannot be used leaves it inactive.
    bool prepare(const PictureMetadata& meta);
    bool active() const { return conversion_ != nullptr; }
    // Converts count RGBA pixels in place, alpha untouched. Reads the
    // prepared conversion only; one thread at a time per object.
    void convert(uint8_t* pixels, size_t count) const;

private:
    // The tables or the colour library's transform (with its context).
    struct Conversion;
    std::unique_ptr<Conversion> conversion_;
};

// The description an ICC profile gives of itself ("sRGB IEC61966-2.1",
// "Display P3"), as UTF-8 text; empty when it gives none or does not open.
std::string profile_description(const std::vector<uint8_t>& icc);

// composite_onto a row at a time (background.cpp), for the rows of one
// picture: what it works out for one row serves the next. One thread at a
// time per object.
class Background {
public:
    // What an object holds: a row of blends for each alpha below 255.
    static constexpr size_t kTableBytes = size_t{3 * 256} * 255;

    Background(uint8_t red, uint8_t green, uint8_t blue);
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // count RGBA pixels in place, as composite_onto.
    void composite(uint8_t* pixels, size_t count);

private:
    static constexpr unsigned kRowBytes = 3 * 256;  // an alpha's blends, channel after channel

    // The blends for alpha (below 255), worked out the first time it is asked for.
    const uint8_t* row_for(uint8_t alpha);

    float back_[3];
    PixelBuffer table_;  // 255 rows; null when there was no memory for it
    bool built_[255] = {};
};

// Converts count pixels of 4-byte inverted (Adobe) CMYK in place to sRGB
// RGBA through a CMYK profile, alpha 255; false, with the pixels unchanged,
// when the profile cannot be used.
bool cmyk_to_srgb(uint8_t* pixels, size_t count, const std::vector<uint8_t>& icc);

// Composites img onto the opaque colour in linear light (background.cpp):
// each colour becomes a * colour + (1 - a) * background, with a the
// pixel's alpha, and alpha 255. Opaque pixels stay as they are.
void composite_onto(RgbaImage& img, uint8_t red, uint8_t green, uint8_t blue);

}  // namespace ravik

#endif
