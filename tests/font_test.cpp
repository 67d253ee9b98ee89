#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "font.h"

using ravik::Glyph;

namespace {

// The glyph as text, one string per row, '#' for ink.
std::vector<std::string> picture_of(const Glyph& g) {
    std::vector<std::string> rows;
    for (int r = 0; r < g.height; ++r) {
        std::string row;
        for (int c = 0; c < g.width; ++c) row += g.bits[r * g.width + c] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

bool row_has_ink(const Glyph& g, int r) {
    for (int c = 0; c < g.width; ++c)
        if (g.bits[r * g.width + c]) return true;
    return false;
}

}  // namespace

TEST(Font, TableCoversPrintableAsciiInOrder) {
    const std::set<int> missing = {36, 44, 58, 59, 61, 94, 96};
    std::vector<int> expected;
    for (int c = 33; c <= 125; ++c)
        if (!missing.count(c)) expected.push_back(c);
    ASSERT_EQ(ravik::kGlyphCount, 86);
    ASSERT_EQ(static_cast<int>(expected.size()), ravik::kGlyphCount);

    const Glyph* font = ravik::font_glyphs();
    std::string tallest, widest;
    for (int i = 0; i < ravik::kGlyphCount; ++i) {
        const Glyph& g = font[i];
        SCOPED_TRACE("glyph " + std::to_string(g.code));
        EXPECT_EQ(g.code, expected[i]);
        ASSERT_GT(g.width, 0);
        ASSERT_GT(g.height, 0);
        for (int k = 0; k < g.width * g.height; ++k) EXPECT_LE(g.bits[k], 1);
        // Boxes are cropped vertically: blank rows occur only inside a glyph.
        EXPECT_TRUE(row_has_ink(g, 0));
        EXPECT_TRUE(row_has_ink(g, g.height - 1));
        if (g.height == 13) tallest += static_cast<char>(g.code);
        if (g.width == 13) widest += static_cast<char>(g.code);
        EXPECT_LE(g.height, 13);
        EXPECT_LE(g.width, 13);
    }
    EXPECT_EQ(ravik::max_glyph_height(), 13);
    EXPECT_EQ(tallest, "j|");
    EXPECT_EQ(widest, "@W");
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
        EXPECT_EQ(picture_of(*g), c.rows);
    }
}

TEST(Font, LookupFallsBackToQuestionMark) {
    const Glyph* question = ravik::find_glyph('?');
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->code, '?');

    const Glyph* a = ravik::find_glyph('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->code, 'A');
    EXPECT_EQ(a->width, 9);
    EXPECT_EQ(a->height, 9);

    // Every glyph of the table is found for its own byte.
    const Glyph* font = ravik::font_glyphs();
    for (int i = 0; i < ravik::kGlyphCount; ++i) {
        const auto byte = static_cast<unsigned char>(font[i].code);
        EXPECT_EQ(ravik::find_glyph(byte), &font[i]);
        EXPECT_EQ(ravik::glyph_for_byte(byte), &font[i]);
    }

    const int lacking[] = {',', ':', ';', '$', '=', '^', '`', '~', '\t', '\n', 0, 1, 127, 128, 0xC3, 255};
    for (int byte : lacking) {
        SCOPED_TRACE("byte " + std::to_string(byte));
        EXPECT_EQ(ravik::find_glyph(static_cast<unsigned char>(byte)), nullptr);
        EXPECT_EQ(ravik::glyph_for_byte(static_cast<unsigned char>(byte)), question);
    }

    EXPECT_EQ(ravik::find_glyph(' '), nullptr);
    EXPECT_EQ(ravik::glyph_for_byte(' '), nullptr);
}
