// The fonts of the text watermark: the built-in proportional bitmap font,
// and text set in a font from a file or fontconfig (typeface.cpp).
#ifndef RAVIK_SRC_FONT_H
#define RAVIK_SRC_FONT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "text.h"

namespace ravik {

// One character. Blank edge columns count in the width; the box stands at
// its vertical place on the line: its top row is `ascent` rows above the
// baseline, its bottom row ascent - height + 1 (0 or less: below it).
struct Glyph {
    int32_t code;         // the character's Unicode code point
    int32_t width;        // box width in font pixels
    int32_t height;       // box height in font pixels
    const uint8_t* bits;  // width * height bytes, rows from the top; 0 background, 1 ink
    int32_t ascent;       // font pixels from the baseline up to the top row's top edge
};

// Printable ASCII 33..126, and (c) (R) TM, degree, euro, pound, middle dot,
// en and em dash.
constexpr int kGlyphCount = 103;

// The whole table, kGlyphCount records in ascending order of code.
const Glyph* font_glyphs();

// The glyph whose code is c, or nullptr when the font has none.
const Glyph* find_glyph(int32_t c);

// The glyph drawn for code point c: its own, or the '?' glyph for one the
// font lacks (control characters, other scripts, c < 0 for an invalid
// byte). The space and the no-break space have no glyph: nullptr.
const Glyph* glyph_for(int32_t c);

// Font pixels the pen advances over a space.
constexpr int32_t kSpaceAdvance = 3;

// The line over the whole table: the highest top above the baseline and the
// deepest bottom below it. The line height is their sum.
int32_t line_ascent();
int32_t line_descent();
inline int32_t line_height() { return line_ascent() + line_descent(); }

// The characters of UTF-8 text that glyph_for draws as the '?' glyph for
// want of their own, each once in the order they first appear, as their
// bytes in the text (a byte that starts no well-formed sequence by itself).
std::vector<std::string> missing_characters(const std::string& text);

// What is kept of a text's ink, from the start of its line: at the largest
// size, some 28,000 pixels of line, wider than any picture it could be
// seen on.
constexpr int64_t kMaxInkPixels = int64_t{1} << 24;

// The ink of a text at one line height, as antialiased coverage (0 none,
// 255 full): width x height pixels whose top-left lies (left, top) from the
// top-left of the text's line box, which is `advance` wide and as high as
// the line; ink may stand outside it (an accent, a descender, an overhang).
struct TextCoverage {
    int32_t width = 0, height = 0;
    int32_t left = 0, top = 0;
    int32_t advance = 0;
    std::vector<uint8_t> alpha;  // rows from the top
};

// A glyph of a set text at its place: its font (0 the text's own, then
// the fallbacks), its index there, its origin in pixels from the line
// box's left and up from the baseline, and the index of the first
// character it draws.
struct PlacedGlyph {
    size_t font;
    unsigned glyph;
    int x, y;
    unsigned cluster;
};

// A text set in a TrueType, OpenType or collection font: shaped with
// HarfBuzz (kerning, ligatures, combining marks), in the visual order of
// FriBidi's bidi algorithm, the characters the font lacks taken from
// fontconfig's fallback fonts, rasterised by FreeType. Every font file is
// read into memory when the text is set, so rendering opens no file and
// asks fontconfig nothing. Not safe for concurrent use: one thread at a
// time renders (FreeType's faces are not shared between threads).
class SetText {
public:
    // The UTF-8 text (an invalid byte is U+FFFD) set in `font`: a font file (a name with a '/', an existing
    // file, or a font file's extension), else a fontconfig pattern
    // ("DejaVu Sans:bold"). Null, with reason set ("No such file or
    // directory", "not a font file FreeType reads", "the font has no
    // glyphs", "no font of that family is installed"), when it cannot be used.
    static std::unique_ptr<SetText> open(const std::string& font, const std::string& text, std::string& reason);
    // The same for a font file's bytes, copied (index: the face of a
    // collection), without fallback fonts.
    static std::unique_ptr<SetText> open_bytes(const uint8_t* data, size_t size, long index, const std::string& text,
                                               std::string& reason);
    ~SetText();
    SetText(const SetText&) = delete;
    SetText& operator=(const SetText&) = delete;

    // The text at a line `line` pixels high: the font's ascent and descent
    // fill the line, the baseline on a whole pixel; the glyphs laid out by
    // their unhinted advances, each hinted as FreeType hints by default and
    // put at the whole pixel nearest its place; at most kMaxInkPixels of
    // ink. False when memory runs out.
    bool render(int line, TextCoverage& out);
    // The same turned `angle` degrees anticlockwise about (cx, cy) of the
    // line box (each glyph outline turned before it is rasterised,
    // unhinted), the ink within `reach` pixels of that point each way: out's
    // left and top are from it.
    bool render_turned(int line, float angle, int cx, int cy, int reach, TextCoverage& out);
    // The line box's width at `line` pixels, as render() lays it out.
    int advance(int line);
    // The glyphs render() draws, left to right. Throws std::bad_alloc when
    // memory runs out.
    std::vector<PlacedGlyph> glyphs(int line);
    // The line box's width at `line` pixels without hinting, for fitting.
    int estimated_width(int line) const;
    // The characters neither the font nor any fallback has, each once, as
    // their bytes in the text (drawn as the font's missing-glyph box).
    const std::vector<std::string>& missing() const;

    struct State;

private:
    explicit SetText(std::unique_ptr<State> state);
    static std::unique_ptr<SetText> open_named(const std::string& font, const std::string& text, std::string& reason);
    static std::unique_ptr<SetText> open_copy(const uint8_t* data, size_t size, long index, const std::string& text,
                                              std::string& reason);
    std::unique_ptr<State> state_;
};

}  // namespace ravik

#endif
