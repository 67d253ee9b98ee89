// Text set in a font of the user's: where each glyph lands, the visual
// order of mixed directions, the fallback fonts, and the fonts refused
// with their reasons, in the library and in the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "testutil.h"
#include "watermark/font.h"
#include "watermark/watermark.h"

namespace {

const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

std::string boxes() { return testutil::fixture("fonts/boxes.ttf"); }

std::unique_ptr<ravik::SetText> set(const std::string& font, const std::string& text) {
    std::string reason;
    std::unique_ptr<ravik::SetText> t = ravik::SetText::open(font, text, reason);
    EXPECT_TRUE(t) << font << ": " << reason;
    return t;
}

// boxes.ttf (make_fonts.py) at a 100-pixel line: 1000 units to the em, an
// ascent of 800 and a descent of 200, so a unit is a tenth of a pixel and
// the baseline is 80 pixels down. Every edge falls on a whole pixel: the
// coverage is 255 inside each box and 0 outside, where the advances put it.
TEST(Typeface, GlyphsLandWhereTheirAdvancesPutThem) {
    const auto text = set(boxes(), "AVB A");
    ASSERT_TRUE(text);
    ravik::TextCoverage c;
    ASSERT_TRUE(text->render(100, c));
    EXPECT_EQ(c.advance, 60 + 90 + 40 + 25 + 60);
    EXPECT_EQ(text->advance(100), c.advance);
    EXPECT_EQ(text->estimated_width(100), c.advance);
    struct Box {
        int x0, y0, x1, y1;  // from the line box's top-left, end excluded
    };
    const Box ink[] = {{10, 10, 50, 80},     // A
                       {65, 10, 95, 80},     // V
                       {115, 10, 145, 80},
                       {160, 80, 180, 100},  // B, under the baseline
                       {225, 10, 265, 80}};  // A after the space
    EXPECT_EQ(c.left, 10);
    EXPECT_EQ(c.top, 10);
    EXPECT_EQ(c.width, 255);
    EXPECT_EQ(c.height, 90);
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const int bx = x + c.left, by = y + c.top;
            bool inside = false;
            for (const Box& b : ink) inside = inside || (bx >= b.x0 && bx < b.x1 && by >= b.y0 && by < b.y1);
            wrong += c.alpha[static_cast<size_t>(y) * c.width + x] != (inside ? 255 : 0);
        }
    EXPECT_EQ(wrong, 0);
    // A line of another height scales it all.
    ASSERT_TRUE(text->render(50, c));
    EXPECT_EQ(c.advance, 275 / 2 + 1);  // 137.5, the pen rounded at the end
    EXPECT_EQ(c.top, 5);
    EXPECT_EQ(c.height, 45);
}

// The characters each glyph draws, left to right.
std::vector<unsigned> visual(ravik::SetText& text) {
    std::vector<unsigned> out;
    for (const ravik::PlacedGlyph& g : text.glyphs(40)) out.push_back(g.cluster);
    return out;
}

// FriBidi's order: a paragraph's direction comes from its first strong
// character, right-to-left words read from the right, numbers inside them
// left to right, and HarfBuzz joins Arabic (one glyph per letter here, in
// their joined forms, not the letters' own).
TEST(Typeface, MixedDirectionsInVisualOrder) {
    const struct {
        const char* name;
        std::string text;
        std::vector<unsigned> order;  // character indices, left to right
    } kCases[] = {
        {"Latin", "\xC3\x89milie Dupr\xC3\xA9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // Hebrew shalom: the first letter is the rightmost.
        {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", {3, 2, 1, 0}},
        // "A shalom 12" reads left to right, but a number after a
        // right-to-left word joins it (with the space between): the two
        // are turned, the number's digits still left to right.
        {"HebrewInLatin", "A \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12", {0, 1, 7, 8, 6, 5, 4, 3, 2}},
        // "shalom 12 A": right to left, the number keeps its order.
        {"LatinInHebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12 A", {8, 7, 5, 6, 4, 3, 2, 1, 0}},
        // salam (seen, lam, alef, meem), then a space and alef-lam-meem.
        {"Arabic", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xA7\xD9\x84\xD9\x85", {7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto text = set(kDejaVuSans, c.text);
        ASSERT_TRUE(text);
        const std::vector<unsigned> order = visual(*text);
        if (std::string(c.name) == "Arabic") {
            // lam and alef may ligate: the glyphs' characters descend, each once at most.
            ASSERT_GE(order.size(), 7u);
            EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << testing::PrintToString(order);
            EXPECT_EQ(order.front(), 7u);
            EXPECT_EQ(order.back(), 0u);
        } else {
            EXPECT_EQ(order, c.order);
        }
        // No glyph is the font's missing one.
        for (const ravik::PlacedGlyph& g : text->glyphs(40)) EXPECT_NE(g.glyph, 0u);
    }
    // Joining: an Arabic letter between others is drawn in another form
    // than alone.
    const auto alone = set(kDejaVuSans, "\xD9\x84");                    // lam
    const auto joined = set(kDejaVuSans, "\xD8\xB3\xD9\x84\xD8\xB3");  // seen lam seen
    ASSERT_TRUE(alone && joined);
    EXPECT_NE(alone->glyphs(40)[0].glyph, joined->glyphs(40)[1].glyph);
    // A combining acute on q (which has no composed form) is put over it:
    // its glyph starts before the q's advance.
    const auto marked = set(kDejaVuSans, "q\xCC\x81");
    ASSERT_TRUE(marked);
    const std::vector<ravik::PlacedGlyph> g = marked->glyphs(40);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_LT(g[1].x, marked->advance(40));
}

// DejaVu Serif has no Hebrew or Arabic: those letters come from a
// fallback fontconfig finds (DejaVu Sans has them), the rest from the
// font itself; a character no installed font has is named once.
TEST(Typeface, MissingCharactersComeFromFallbacks) {
    const std::string text = "\xC3\x89milie \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"
                             " \xCD\xB8\xCD\xB8";  // U+0378 twice: unassigned
    const auto t = set(kDejaVuSerif, text);
    ASSERT_TRUE(t);
    const std::vector<ravik::PlacedGlyph> glyphs = t->glyphs(40);
    size_t latin = 0, fallback = 0;
    for (const ravik::PlacedGlyph& g : glyphs) {
        if (g.cluster <= 6) {
            EXPECT_EQ(g.font, 0u) << g.cluster;
            ++latin;
        } else if (g.cluster >= 7 && g.cluster <= 15 && g.cluster != 11) {
            EXPECT_GT(g.font, 0u) << g.cluster;
            EXPECT_NE(g.glyph, 0u) << g.cluster;
            ++fallback;
        }
    }
    EXPECT_EQ(latin, 7u);
    EXPECT_GE(fallback, 7u);
    EXPECT_EQ(t->missing(), std::vector<std::string>{"\xCD\xB8"});

    ravik::WatermarkOptions opt;
    opt.text = text;
    opt.font = kDejaVuSerif;
    ravik::Result r;
    ASSERT_TRUE(ravik::make_font(opt, opt.typeface, r)) << ravik::describe(r);
    EXPECT_EQ(ravik::missing_characters_warning(opt),
              "the watermark font and its fallbacks have no \"\xCD\xB8\": drawn as a box");
}

// A font that cannot be used is refused with its reason; families are
// found through fontconfig, the family asked for or one standing for others.
TEST(Typeface, FontsRefusedWithTheirReasonAndFamiliesFound) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("junk.ttf"), "not a font at all");
    const std::string dejavu = testutil::read_file(kDejaVuSans);
    testutil::write_file(dir.file("cut.ttf"), dejavu.substr(0, 3000));
    const struct {
        std::string font;
        std::string reason;  // empty: it opens
    } kCases[] = {
        {dir.file("missing.ttf"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {dir.file("junk.ttf"), "not a font file FreeType reads"},
        {dir.file("cut.ttf"), "not a font file FreeType reads"},
        {testutil::fixture("fonts/noglyphs.ttf"), "the font has no glyphs"},
        {"missing.otf", "No such file or directory"},  // a font file's name, not a family
        {"No Such Family", "no font of that family is installed"},
        {"DejaVu Sans:bold", ""},
        {"dejavusans", ""},
        {"sans-serif", ""},
        {":italic", ""},
        {kDejaVuSans, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.font);
        std::string reason;
        const auto t = ravik::SetText::open(c.font, "Ab", reason);
        EXPECT_EQ(t != nullptr, c.reason.empty());
        EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
        ravik::Options o;
        o.watermark.text = "Ab";
        o.watermark.font = c.font;
        ravik::Result r;
        EXPECT_EQ(ravik::load_font(o, r), c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(ravik::describe(r), "watermark: cannot use font " + c.font + ": " + c.reason);
        }
    }
    // "DejaVu Sans:bold" is the bold face: wider than the book one.
    EXPECT_GT(set("DejaVu Sans:bold", "Wide")->advance(40), set("DejaVu Sans", "Wide")->advance(40));
}

// The tool stops before converting anything, whatever it was given.
TEST(Typeface, ToolRefusesAFontAtTheStart) {
    testutil::TempDir dir;
    testutil::save_png(dir.file("a.png"), testutil::solid(20, 20, 1, 2, 3));
    testutil::write_file(dir.file("junk.ttf"), "not a font at all");
    const struct {
        std::vector<std::string> args;
        std::string out;  // never made
    } kCases[] = {
        {{"--watermark", "x", "--watermark-font", dir.file("junk.ttf"), dir.file("a.png"), dir.file("o.png")},
         dir.file("o.png")},
        {{"-j", "2", "--watermark", "x", "--watermark-font", dir.file("junk.ttf"), dir.path(), dir.file("out")},
         dir.file("out")},
    };
    for (const auto& c : kCases) {
        const testutil::CliResult r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "ravik: watermark: cannot use font " + dir.file("junk.ttf") +
                             ": not a font file FreeType reads\nTry 'ravik --help' for more information.\n");
        EXPECT_FALSE(testutil::exists(c.out));
    }
}

}  // namespace
