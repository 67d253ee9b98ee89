/*
 * Checks the bitmap font behind the watermark: its glyph table, the two lookups into it, the UTF-8
 * decoder that feeds them codes, and the list of characters the font lacks. The table tests read
 * glyphs directly, while the lookup tests compare pointers back into that same table. Drawings are
 * compared as rows of text, so a failure prints as a picture. The code -1 ties decoding to lookup:
 * the decoder gives it for an invalid byte, and the lookup answers it with the question mark.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "watermark/font.h"

using ravik::Glyph;

namespace {

// The glyph as text, one string per row, '#' for ink.
std::vector<std::string> picture_of(const Glyph& g) {
    std::vector<std::string> rows;
    for (int r = 0; r < g.height; ++r) {
        std::string row;
        // The bits hold one element per pixel, row after row without padding: in a glyph 9 wide,
        // row 2 starts at element 18.
        for (int c = 0; c < g.width; ++c) row += g.bits[r * g.width + c] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// Does not check r, which must lie from 0 to height - 1.
bool row_has_ink(const Glyph& g, int r) {
    for (int c = 0; c < g.width; ++c)
        if (g.bits[r * g.width + c]) return true;
    return false;
}

}  // namespace

// Beyond ASCII: (c) (R) TM, degree, euro, pound, middle dot, en and em dash.
const int kBeyondAscii[] = {0xA9, 0xAE, 0x2122, 0xB0, 0x20AC, 0xA3, 0xB7, 0x2013, 0x2014};

TEST(Font, TableCoversPrintableAsciiAndTheCommonSigns) {
    // The 94 codes from 33 to 126 and the nine of kBeyondAscii make 103. The space is left out
    // because it has no glyph.
    std::vector<int> expected;
    for (int c = 33; c <= 126; ++c) expected.push_back(c);
    expected.insert(expected.end(), std::begin(kBeyondAscii), std::end(kBeyondAscii));
    // The table is compared place by place in rising code order, and kBeyondAscii is not listed
    // that way: 0x2122 stands before 0xB0.
    std::sort(expected.begin(), expected.end());
    // Fatal, because the loop below indexes expected up to kGlyphCount.
    ASSERT_EQ(static_cast<int>(expected.size()), ravik::kGlyphCount);

    const Glyph* font = ravik::font_glyphs();
    for (int i = 0; i < ravik::kGlyphCount; ++i) {
        const Glyph& g = font[i];
        SCOPED_TRACE("glyph " + std::to_string(g.code));
        EXPECT_EQ(g.code, expected[i]);
        // Sizes are fatal checks: with a height of 0, the look at row height - 1 would read before
        // the bits.
        ASSERT_GT(g.width, 0);
        ASSERT_GT(g.height, 0);
        // picture_of takes any nonzero value for ink, so a cell of 2 would pass the drawing tests
        // and is caught only here.
        for (int k = 0; k < g.width * g.height; ++k) EXPECT_LE(g.bits[k], 1);
        // Boxes are cropped vertically: blank rows occur only inside a glyph.
        EXPECT_TRUE(row_has_ink(g, 0));
        EXPECT_TRUE(row_has_ink(g, g.height - 1));
        EXPECT_LE(g.width, 13);
        // Every glyph stands inside the line.
        EXPECT_LE(g.ascent, ravik::line_ascent());
        // With 11 rows above the baseline and 3 below, a glyph of 13 rows such as '|' can only
        // have an ascent of 10 or 11.
        EXPECT_LE(g.height - g.ascent, ravik::line_descent());
    }
    EXPECT_EQ(ravik::line_ascent(), 11);
    EXPECT_EQ(ravik::line_descent(), 3);
    EXPECT_EQ(ravik::line_height(), 14);
}

// The characters added to the font each have a drawing of their own.
TEST(Font, NewGlyphsAreNotTheQuestionMark) {
    const Glyph* question = ravik::find_glyph('?');
    std::vector<int> added = {'$', ',', ':', ';', '=', '^', '`', '~'};
    added.insert(added.end(), std::begin(kBeyondAscii), std::end(kBeyondAscii));
    for (int c : added) {
        SCOPED_TRACE("glyph " + std::to_string(c));
        // glyph_for never shows a lack by itself, since it falls back to '?'. The code check below
        // catches that fallback; the picture check catches an entry that has its own code but the
        // question mark's drawing.
        const Glyph* g = ravik::glyph_for(c);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->code, c);
        EXPECT_NE(picture_of(*g), picture_of(*question));
    }
}

// The widest and tallest glyphs, the ones with blank inner rows, and ones
// whose blank edge columns count in the box.
TEST(Font, BitmapsMatchTheirDrawings) {
    struct Case {
        char ch;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {'W',
         {"##...##....#.", ".#...###...#.", ".#...#.#..##.", ".##..#.#..##.", "..#.##.#..#..", "..#.#..##.#..",
          "..###...###..", "..###...###..", "...##...##..."}},
        {'@',
         {"....#####....", "...##....##..", "..#.......##.", ".#...####..#.", ".#..#...#..#.", ".#..#...#..#.",
          ".#..#...#.##.", ".#...######..", "..#..........", "...##...##...", "....#####...."}},
        {'j', {"..#.", "....", "....", "..#.", "..#.", "..#.", "..#.", "..#.", "..#.", "..#.", "..#.", "..#.", ".##."}},
        {'|', {".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#", ".#"}},
        {'!', {".#.", ".#.", ".#.", ".#.", ".#.", ".#.", "...", ".#.", ".#."}},
        {'?', {"..###.", ".#..##", "....##", "....#.", "...#..", "..##..", "......", "..##..", "..##.."}},
        {'i', {"#.", "..", "..", "#.", "#.", "#.", "#.", "#.", "#.", "#."}},
        {'-', {".###."}},
        {'_', {".#######"}},
        {'A',
         {"...##....", "...###...", "...#.#...", "..#..##..", "..#...#..", ".######..", ".#.....#.", ".#.....#.",
          "##.....##"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("glyph ") + c.ch);
        const Glyph* g = ravik::find_glyph(static_cast<unsigned char>(c.ch));
        ASSERT_NE(g, nullptr);
        // Equal only when height, width and every cell agree, since the number and length of the
        // strings come from the glyph's box.
        EXPECT_EQ(picture_of(*g), c.rows);
    }
}

TEST(Font, LookupFallsBackToQuestionMark) {
    const Glyph* question = ravik::find_glyph('?');
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->code, '?');

    const Glyph* a = ravik::find_glyph('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->width, 9);
    EXPECT_EQ(a->height, 9);

    // Every glyph of the table is found for its own code.
    const Glyph* font = ravik::font_glyphs();
    // Comparing addresses shows that both lookups return the table's own entry, and that no code
    // occurs twice: one of two equal entries could not be found.
    for (int i = 0; i < ravik::kGlyphCount; ++i) {
        EXPECT_EQ(ravik::find_glyph(font[i].code), &font[i]);
        EXPECT_EQ(ravik::glyph_for(font[i].code), &font[i]);
    }

    // Covers control codes, 127 just past the last ASCII glyph, a code too large for 16 bits, and
    // the decoder's -1.
    const int lacking[] = {'\t', '\n', 0, 1, 127, 0x80, 0xE9, 0x4E2D, 0x1F600, -1};
    for (int c : lacking) {
        SCOPED_TRACE("code " + std::to_string(c));
        EXPECT_EQ(ravik::find_glyph(c), nullptr);
        EXPECT_EQ(ravik::glyph_for(c), question);
    }

    // The space and the no-break space only advance the pen.
    EXPECT_EQ(ravik::glyph_for(' '), nullptr);
    // A null from glyph_for therefore means a blank, not a missing glyph, and a caller has to test
    // for it before reading the result.
    EXPECT_EQ(ravik::glyph_for(0xA0), nullptr);
}

TEST(Font, DecodesUtf8WithOneMarkPerInvalidByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int32_t> codes;
    };
    // E2 82 AC carries the bits 0x2, 0x02 and 0x2C, which join to 0x2000 + 0x80 + 0x2C = 0x20AC.
    // After a bad sequence, decoding resumes one byte past its start, so C3 followed by '(' still
    // yields the '('.
    const Case cases[] = {
        {"ascii", "A b", {'A', ' ', 'b'}},
        {"two bytes", "\xC2\xA9 \xC3\xA9", {0xA9, ' ', 0xE9}},
        {"three bytes", "\xE2\x82\xAC\xE2\x84\xA2", {0x20AC, 0x2122}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"lone continuation", "\x80\xBF", {-1, -1}},
        {"cut short at the end", "a\xE2\x82", {'a', -1, -1}},
        {"cut short by ascii", "\xC3(", {-1, '('}},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", {-1, -1, -1, -1, -1}},
        {"surrogate", "\xED\xA0\x80", {-1, -1, -1}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {-1, -1, -1, -1}},
        {"never a lead byte", "\xF5\xFF", {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* text = reinterpret_cast<const unsigned char*>(c.bytes.data());
        std::vector<int32_t> codes;
        // The loop has no step of its own: next_code_point moves pos, and must do so by at least
        // one byte or the loop would not end.
        for (size_t pos = 0; pos < c.bytes.size();) codes.push_back(ravik::next_code_point(text, c.bytes.size(), pos));
        EXPECT_EQ(codes, c.codes);
    }
}

// What is drawn as '?' for want of a glyph: each such character once, in
// the order of the text, as its bytes; an invalid byte by itself.
TEST(Font, NamesTheCharactersItLacks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> missing;
    };
    // Some literals are split in two because a hex escape takes every hex digit after it: "\xA0"
    // joined to "b" would read as one escape.
    const Case cases[] = {
        {"all in the font", "\xC2\xA9 2026 Ann \xE2\x82\xAC 5 \xE2\x80\x94 ok?", {}},
        {"accented letters, each once", "\xC2\xA9 \xC3\x89milie Dupr\xC3\xA9 \xC3\xA9t\xC3\xA9", {"\xC3\x89", "\xC3\xA9"}},
        {"spaces are not lacking", "a\xC2\xA0" "b c", {}},
        {"control characters", "a\tb\n\t", {"\t", "\n"}},
        {"other scripts and emoji", "\xE4\xB8\xAD \xF0\x9F\x98\x80", {"\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}},
        {"invalid bytes by themselves", "\xFF" "a\xE2\x82", {"\xFF", "\xE2", "\x82"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ravik::missing_characters(c.text), c.missing);
    }
}
