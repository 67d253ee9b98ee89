// Watermark renderer: a line of text in the built-in font and an optional
// logo picture, placed against one of nine places of the picture. The logo
// comes decoded: the watermark reads no files.
#ifndef RAVIK_SRC_WATERMARK_WATERMARK_H
#define RAVIK_SRC_WATERMARK_WATERMARK_H

#include <memory>
#include <string>

#include "image.h"
#include "options.h"

namespace ravik {

// A run's decoded logo, shared read-only by its conversions, and its copy
// at the line height of a size given in pixels, made once.
struct WatermarkLogo {
    RgbaImage picture;
    std::shared_ptr<const RgbaImage> scaled;  // null: made by each conversion
};

// The logo of opt from its decoded picture; false, with result's message
// and reason set ("watermark: out of memory"), when memory runs out.
bool make_logo(const WatermarkOptions& opt, RgbaImage picture, std::shared_ptr<const WatermarkLogo>& out,
               Result& result);

// Where the watermark goes, in image pixels, for an img_width x img_height
// picture and a logo of logo_width x logo_height (0 x 0: none).
struct WatermarkLayout {
    int line = 0;          // line height: the box of the text and the logo's height
    float scale = 0;       // image pixels per font pixel (below 1 only when shrunk to fit)
    int margin = 0;        // from the picture's edges, and between logo and text
    int x = 0, y = 0;      // top-left of the whole box (logo, then text), clipped to 0
    int logo_width = 0;    // 0: no logo
    int text_x = 0;        // left of the text's line box
    int text_width = 0;
};

WatermarkLayout layout_watermark(const WatermarkOptions& opt, int img_width, int img_height, int logo_width,
                                 int logo_height);

// Blends the watermark into img in place: the logo (or null) scaled to the line and composited in linear light, and the text
// blended towards the colour, both at the opacity. Drawn row by row as
// WatermarkRows draws: the logo's scaled copy and the laid-out text (its
// runs of ink per line of the font, at most 64 KiB; below the font's size
// a coverage mask of at most 16 rows of the picture's width) are allocated
// first, and false means an allocation failed (img is then unchanged).
bool draw_watermark(RgbaImage& img, const WatermarkOptions& opt, const RgbaImage* logo);

// The watermark stage of a conversion: draw_watermark with opt.logo
// (none when null), scaled to the line unless its copy at that size was
// made already. False, with result's message and reason set ("watermark:
// out of memory"), when memory runs out; img is then unchanged.
bool apply_watermark(RgbaImage& img, const WatermarkOptions& opt, Result& result);

// The watermark stage for a picture that passes a row at a time: prepared
// for its size (the logo scaled as apply_watermark scales it), then drawn
// into each row as it passes. The rows come out byte for byte as
// apply_watermark leaves the whole picture, which draws through it. A
// row's drawing reads and writes that row only; the prepared state shares
// the scaled logo, so it stays valid as long as it lives.
class WatermarkRows {
public:
    WatermarkRows();
    ~WatermarkRows();
    WatermarkRows(const WatermarkRows&) = delete;
    WatermarkRows& operator=(const WatermarkRows&) = delete;

    // False, with result's message and reason set as apply_watermark sets
    // them, when memory runs out.
    bool prepare(const WatermarkOptions& opt, int32_t width, int32_t height, Result& result);
    // Draws what falls on row y (width * 4 bytes of RGBA) into it.
    void draw(uint8_t* row, int32_t y) const;
    // The rows the watermark touches: [first_row(), end_row()); none when not prepared or disabled.
    int32_t first_row() const;
    int32_t end_row() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What the faces (CLI, Python) warn of once per run when the drawn part of
// opt.text holds characters the built-in font lacks:
//   the watermark font has no "É", "é": drawn as "?"
// each character as its bytes in the text; empty when the font has them all.
std::string missing_characters_warning(const WatermarkOptions& opt);
}  // namespace ravik

#endif
