// Watermark renderer: a line of text in the built-in font or a font of the
// user's, with its shadow and outline, and an optional logo picture, placed
// against one of nine places of the picture or repeated over all of it. The
// logo comes decoded and the font loaded: drawing reads no files.
#ifndef RAVIK_SRC_WATERMARK_WATERMARK_H
#define RAVIK_SRC_WATERMARK_WATERMARK_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"
#include "watermark/font.h"

namespace ravik {

// What the text draws at one line height: its coverage, its outline's, a
// tile's turned copy (watermark.cpp).
struct WatermarkInk;

// A run's font: the built-in bitmap font or the text set in the user's
// (font.h), with what its text draws at each line height, made once and
// shared by the run's conversions on any thread.
struct WatermarkFont {
    std::unique_ptr<SetText> set;  // null: the built-in font
    std::string name;              // the font as given (WatermarkOptions::font)
    std::string text;              // the text it was made for (drawn_text)
    // Made so far: the lock covers them and every use of `set`.
    mutable std::mutex lock;
    mutable std::vector<std::shared_ptr<const WatermarkInk>> made;
};

// The run's font for opt: opt.font opened with opt.text set in it, or, for
// the built-in font, the holder of what its shadow, outline or tile need
// made once (null when it needs none); the line of a size given in pixels
// drawn already. False, with result's message ("watermark: cannot use font
// FILE") and reason set, when the font cannot be used.
bool make_font(const WatermarkOptions& opt, std::shared_ptr<const WatermarkFont>& out, Result& result);

// Whether opt's font is made (opt.typeface is the one make_font makes for
// its font and text), or none is needed.
bool font_loaded(const WatermarkOptions& opt);

// The colour drawn against another: black against one whose relative
// luminance (in linear light, Rec. 709 weights) is at least 0.179, where
// black and white contrast with it alike, else white. The shadow's and
// the outline's colour unless given.
Rgb opposite_colour(const Rgb& colour);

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
    int line = 0;          // line height: the height of the text's box
    float scale = 0;       // the built-in font: image pixels per font pixel (below 1 only when shrunk to fit)
    int margin = 0;        // from the picture's edges, and between logo and text
    int x = 0, y = 0;      // top-left of the whole box (logo, then text), clipped to 0
    int logo_width = 0;    // 0: no logo
    int logo_height = 0;   // the line's unless given
    int logo_x = 0, logo_y = 0;  // its top-left: at the box's left, or at its own place
    int text_x = 0;        // left of the text's line box
    int text_y = 0;        // top of it
    int text_width = 0;
    int box_width = 0, box_height = 0;  // of the whole box, unclipped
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
// or, in a font of the user's (loaded), that neither it nor a fallback has:
//   the watermark font and its fallbacks have no "☃": drawn as a box
// each character as its bytes in the text; empty when the font has them all.
std::string missing_characters_warning(const WatermarkOptions& opt);

// The bytes of opt.text that are drawn: at most kMaxWatermarkBytes, cut
// back to a whole character.
std::string drawn_text(const std::string& text);
}  // namespace ravik

#endif
