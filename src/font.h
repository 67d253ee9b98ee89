// The built-in proportional bitmap font of the text watermark.
#ifndef RAVIK_SRC_FONT_H
#define RAVIK_SRC_FONT_H

#include <cstdint>

namespace ravik {

// One character. Boxes have no baseline or offset: every glyph hangs from
// the top of the text line, and blank edge columns count in the width.
struct Glyph {
    int32_t code;         // the character's byte value
    int32_t width;        // box width in font pixels
    int32_t height;       // box height in font pixels
    const uint8_t* bits;  // width * height bytes, rows from the top; 0 background, 1 ink
};

// Printable ASCII 33..125 except $ , : ; = ^ and the grave accent.
constexpr int kGlyphCount = 86;

// The whole table, kGlyphCount records in ascending order of code.
const Glyph* font_glyphs();

// The glyph whose code is c, or nullptr when the font has none.
const Glyph* find_glyph(unsigned char c);

// The glyph drawn for byte c: its own, or the '?' glyph for a byte the font
// lacks (control characters, bytes 128..255). The space has no glyph: nullptr.
const Glyph* glyph_for_byte(unsigned char c);

// The tallest glyph height in the table, in font pixels.
int32_t max_glyph_height();

}  // namespace ravik

#endif
