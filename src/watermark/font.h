// The built-in proportional bitmap font of the text watermark.
#ifndef RAVIK_SRC_FONT_H
#define RAVIK_SRC_FONT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The next character of UTF-8 text at pos, which is moved past it: the
// code point, or -1 for a byte that does not start a well-formed sequence
// (then only that byte is consumed), so every invalid byte counts once.
int32_t next_code_point(const unsigned char* text, size_t len, size_t& pos);

// The characters of UTF-8 text that glyph_for draws as the '?' glyph for
// want of their own, each once in the order they first appear, as their
// bytes in the text (a byte that starts no well-formed sequence by itself).
std::vector<std::string> missing_characters(const std::string& text);

}  // namespace ravik

#endif
