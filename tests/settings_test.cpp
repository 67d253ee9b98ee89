// The option table: what each kind of option takes and refuses, and in
// which words; the words of the lists; the defaults; the tool's getopt
// tables and help; the man page against the table.
#include <getopt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "formats/formats.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "testutil.h"

namespace {

using ravik::OptionRow;
using ravik::Settings;

// The name has to be one the table knows, as the row is handed back by reference. The reference is
// to the row find_option returned, not to a copy, so it keeps its place in the table.
const OptionRow& spec_of(const char* name) {
    const OptionRow* row = ravik::find_option(name);
    EXPECT_NE(row, nullptr) << name;
    return *row;
}

// The option applied as the tool applies its text: "" when taken, else
// the tool's message.
std::string take(const char* option, const std::string& text, Settings& s) {
    // The text goes through the same three steps for any kind of option: look up the row, turn the
    // text into a value, apply the value. The value is kept because the message needs it again
    // after a refusal.
    const OptionRow& row = spec_of(option);
    const ravik::OptionValue value = ravik::option_text_value(row, text.c_str());
    std::string why;
    // apply_option receives why to fill, and option_message reads it afterwards, so the message
    // can only be built once the refusal has happened.
    if (ravik::apply_option(row, value, s, why)) return "";
    return ravik::option_message(row, text, value, why);
}

// Each kind: the texts it takes (and what they set) and those it refuses,
// with the tool's words.
TEST(OptionTable, EachKindTakesAndRefusesAsTheToolDoes) {
    // These tails are shared by the rows below. Each begins with a space because it is appended
    // directly after the quoted text in the full message.
    const std::string box = " (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)";
    const std::string quality = " (expected an integer from 0 to 100)";
    const std::string opacity = " (expected a number from 0 to 1)";
    const std::string shard = " (expected K/N with 1 <= K <= N, e.g. 2/8)";
    // Several rows sit on a limit: 1073741824 is 2^30 and the next number is refused,
    // 4611686018427387904 is 2^62 and the next is refused, and 2147483647 is the largest 32-bit
    // int. The texts "007" and "09" show that a leading zero does not mean octal, where 9 would
    // not be a digit.
    const struct {
        const char* option;
        std::string text;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"quality", "0", ""},
        {"quality", "100", ""},
        {"quality", "007", ""},
        {"png-level", "09", ""},
        {"quality", "101", quality},
        {"quality", "-5", quality},
        {"quality", "-0", quality},
        {"quality", "+5", quality},
        {"quality", " 5", quality},
        {"quality", "9.5", quality},
        {"quality", "", quality},
        {"quality", "99999999999999999999", quality},
        {"resize", "800", ""},
        {"resize", "800X600", ""},
        {"resize", "0x0", ""},
        {"resize", "1073741824x1", ""},
        {"resize", "1073741825", box},
        {"resize", "800x", box},
        {"resize", "x600", box},
        {"resize", "-1x500", box},
        {"resize", "-0", box},
        {"resize", " 800", box},
        {"resize", "+8x6", box},
        {"resize", "8x6x4", box},
        {"watermark-opacity", "0", ""},
        {"watermark-opacity", "1.", ""},
        {"watermark-opacity", ".25", ""},
        {"watermark-opacity", "1.5", opacity},
        {"watermark-opacity", "-0.1", opacity},
        {"watermark-opacity", "-0", opacity},
        {"watermark-opacity", "1e-1", opacity},
        {"watermark-opacity", "nan", opacity},
        {"watermark-opacity", ".", opacity},
        {"shard", "2/8", ""},
        {"shard", "2147483647/2147483647", ""},
        {"shard", "0/3", shard},
        {"shard", "4/3", shard},
        {"shard", "2", shard},
        {"shard", "+1/2", shard},
        {"shard", "1/2147483648", shard},
        {"max-pixels", "1", ""},
        {"max-pixels", "4611686018427387904", ""},
        {"max-pixels", "4611686018427387905", " (expected a whole number of pixels, at least 1)"},
        {"max-memory", "1.5G", ""},
        {"max-memory", "0.5", " (expected a size such as 2G, 512M or 3000000000)"},
        {"watermark", std::string(255, 'x'), ""},
        {"watermark", std::string(256, 'x'), " (the text must be at most 255 bytes)"},
        {"watermark", "", " (the text must not be empty)"},
        {"watermark-image", "", " (the path must not be empty)"},
        {"name", "%s-%e.x", ""},
        {"name", "a/%s", " (contains a '/')"},
        {"name", "..", " (names a folder)"},
        {"name", "%s%", " ('%' must be followed by s, e, w, h or %)"},
        {"name", "%s-%wx%h.%e", ""},
        {"sizes", "400,800x0,0", ""},
        {"sizes", "400,,800", " (expected sizes as --resize takes them, comma-separated, e.g. 400,800,1600 or "
                              "800x0,1600x0)"},
        {"sizes", "400,800x0,400x400", " (400 is given twice)"},
        {"sizes", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", " (at most 16 sizes)"},
        {"formats", "webp,AVIF,jpg", ""},
        {"formats", "webp,tiff", " (expected formats, comma-separated, e.g. webp,avif, each auto, jpeg (or jpg), "
                                "png, webp, bmp, avif, gif or jxl)"},
        {"formats", "jpeg,jpg", " (jpeg is given twice)"},
        {"fit", "COVER", ""},
        {"fit", "crop", " (expected inside, cover, fill or contain)"},
        {"filter", "lanczos", " (expected mitchell, catmull-rom, lanczos3, bilinear or box)"},
        {"format", "JPG", ""},
        {"format", "tiff", " (expected auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl)"},
        {"background", "blurple", " (expected a colour name such as white or black, or #rrggbb)"},
        {"watermark-position", "up",
         " (expected centre, north, north-east, east, south-east, south, south-west, west or north-west)"},
        {"watermark-size", "2", " (expected an integer from 3 to 512)"},
        {"watermark-size", "0%", " (expected a percentage above 0 and at most 100%, e.g. 4%)"},
        {"jobs", "1025", " (expected an integer from 1 to 1024)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.text + "'");
        // Fresh settings for each row, so that no row can pass or fail because of what an earlier
        // one set.
        Settings s;
        // The expected message is put together from the row. For quality and "101" it reads:
        // invalid --quality '101' (expected an integer from 0 to 100).
        EXPECT_EQ(take(c.option, c.text, s),
                  c.refusal.empty() ? "" : "invalid --" + std::string(c.option) + " '" + c.text + "'" + c.refusal);
    }
    // What the texts set.
    Settings s;
    // From here on one Settings object takes one option after another, so the checks also show
    // that a later value replaces an earlier one of the same option.
    ASSERT_EQ(take("sizes", "400,800x0,0", s), "");
    // A single number stands for both sides, so 400 becomes {400, 400}. In 800x0 the zero is kept
    // as written, and a lone 0 gives {0, 0}.
    EXPECT_TRUE((s.options.sizes == std::vector<ravik::ResizeBox>{{400, 400}, {800, 0}, {0, 0}}));
    ASSERT_EQ(take("formats", "webp,AVIF,jpg,auto", s), "");
    // The order given is kept, the upper-case AVIF and the alias jpg lead to the ordinary codes,
    // and auto is stored as kFormatNone.
    EXPECT_TRUE((s.options.formats == std::vector<ravik::FormatCode>{ravik::kFormatWebp, ravik::kFormatAvif,
                                                                      ravik::kFormatJpeg, ravik::kFormatNone}));
    ASSERT_EQ(take("resize", "800X600", s), "");
    // The capital X separates the two numbers just as the small one does.
    EXPECT_EQ(std::make_pair(s.options.max_width, s.options.max_height), std::make_pair(800, 600));
    ASSERT_EQ(take("resize", "300", s), "");
    // Both sides change from 800x600 to 300, so no height is left over from the earlier box.
    EXPECT_EQ(std::make_pair(s.options.max_width, s.options.max_height), std::make_pair(300, 300));
    ASSERT_EQ(take("shard", "2/8", s), "");
    EXPECT_EQ(std::make_pair(s.run.shard_index, s.run.shard_count), std::make_pair(2, 8));
    // The flag is set along with the two numbers, so a run can tell a given shard from none
    // without looking at them.
    EXPECT_TRUE(s.run.sharded);
    ASSERT_EQ(take("max-memory", "1.5G", s), "");
    // G counts 2^30 bytes: 1.5 times 2^30 equals 3 times 2^29, which is 1610612736.
    EXPECT_EQ(s.options.limits.max_memory, uint64_t{3} << 29);
    ASSERT_EQ(take("watermark-opacity", ".25", s), "");
    // 0.25 is a power of two and exact in a float, so comparing for equality is sound here.
    EXPECT_EQ(s.options.watermark.opacity, 0.25f);
    ASSERT_EQ(take("format", "JPG", s), "");
    EXPECT_EQ(s.options.format, ravik::kFormatJpeg);
    // A refused value leaves every setting as it was.
    const Settings before = s;
    // The two refusals differ in nature: "8x" lacks its second number, while "9/8" is well formed
    // but has K above N.
    EXPECT_NE(take("resize", "8x", s), "");
    EXPECT_NE(take("shard", "9/8", s), "");
    // Both values were set above, the width to 300 and the shard index to 2, so a partial store of
    // 8 or 9 would show up as a difference.
    EXPECT_EQ(std::make_pair(s.options.max_width, s.run.shard_index),
              std::make_pair(before.options.max_width, before.run.shard_index));
}

// Python hands over typed values: the same rules in its words, a box as
// N or (W, H), a flag as True or False, nothing of another type.
TEST(OptionTable, KeywordsAreRefusedInPythonsWords) {
    using T = ravik::OptionValue::Type;
    // Builds a typed value without going through text. Arguments left out stay zero, so a row
    // names just the fields its type uses, such as two integers for a pair or the last argument
    // for a number.
    const auto value = [](T type, long long first = 0, long long second = 0, double number = 0.0) {
        ravik::OptionValue v;
        v.type = type;
        v.first = first;
        v.second = second;
        v.number = number;
        return v;
    };
    // The shown text is separate from the value because the message quotes the caller's own
    // spelling, such as True or (10, -1). Note that the keyword in the messages has underscores
    // where the option has hyphens, and that watermark-size words its refusal differently for an
    // integer and for a fraction.
    const struct {
        const char* option;
        ravik::OptionValue value;
        const char* shown;
        const char* message;  // nullptr: taken
    } cases[] = {
        {"quality", value(T::kInteger, 100), "100", nullptr},
        {"quality", value(T::kInteger, 101), "101", "quality must be an integer from 0 to 100, not 101"},
        {"quality", value(T::kFlag), "True", "quality must be an integer from 0 to 100, not True"},
        {"resize", value(T::kPair, 1 << 30, 0), "(1073741824, 0)", nullptr},
        {"resize", value(T::kPair, 10, -1), "(10, -1)",
         "resize must be N or (W, H), e.g. 800, (800, 600), (800, 0) or (0, 300), not (10, -1)"},
        {"shard", value(T::kPair, 3, 2), "(3, 2)", "shard must be (K, N) with 1 <= K <= N, e.g. (2, 8), not (3, 2)"},
        {"fast", value(T::kInteger, 1), "1", "fast must be True or False, not 1"},
        {"max-memory", value(T::kInteger, 1), "1", nullptr},
        {"max-memory", value(T::kInteger, 0), "0", "max_memory must be a size such as 2G, 512M or 3000000000, not 0"},
        {"watermark-size", value(T::kInteger, 2), "2", "watermark_size must be an integer from 3 to 512, not 2"},
        {"watermark-size", value(T::kNumber, 0, 0, 2.5), "2.5",
         "watermark_size must be an integer from 3 to 512 or a percentage above 0 and at most 100%, e.g. 4%, not 2.5"},
        {"watermark-opacity", value(T::kInteger, 1), "1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.shown);
        const OptionRow& row = spec_of(c.option);
        Settings s;
        std::string why;
        const bool taken = ravik::apply_option(row, c.value, s, why);
        // A null message marks a value that must be taken, so this line alone decides whether the
        // outcome was the right one.
        EXPECT_EQ(taken, c.message == nullptr);
        // The wording is compared only when there was a refusal and one was expected. A wrong
        // outcome has already been reported above, and comparing a string with a null pointer
        // would crash the test.
        if (!taken && c.message) {
            EXPECT_EQ(ravik::keyword_message(row, c.shown, c.value, why), c.message);
        }
    }
    // Text is built by hand because the helper above has no parameter for it.
    ravik::OptionValue text;
    text.type = T::kText;
    text.text = "a/%s";
    Settings s;
    std::string why;
    // This call has to come before the message is built, since it supplies the reason in
    // parentheses that the message places between the description and the refused value.
    EXPECT_FALSE(ravik::apply_option(spec_of("name"), text, s, why));
    EXPECT_EQ(ravik::keyword_message(spec_of("name"), "'a/%s'", text, why),
              "name must be a template such as tn_%s.%e (contains a '/'), not 'a/%s'");
}

// The words of the lists: any case, aliases taken but not listed, the
// colours' names and #rrggbb, and the line height's two forms.
TEST(OptionTable, WordsOfEachList) {
    // For a refused word the rgb member is not used; the expected colour is then the one set
    // beforehand.
    struct ColourCase {
        const char* word;
        bool ok;
        ravik::Rgb rgb;
    };
    // The hexadecimal case works out as 1a = 26, 2B = 43 and 3c = 60. The short form #fff, a digit
    // outside 0-9 and a-f, and six digits without the # are all refused.
    const ColourCase colours[] = {
        {"white", true, {255, 255, 255}}, {"Black", true, {0, 0, 0}},       {"orange", true, {255, 165, 0}},
        {"#1a2B3c", true, {26, 43, 60}},  {"#ffffff", true, {255, 255, 255}}, {"GRAY", true, {128, 128, 128}},
        {"#fff", false, {}},              {"#12345g", false, {}},            {"1a2b3c", false, {}},
        {"", false, {}},                  {"purple-ish", false, {}},
    };
    for (const ColourCase& c : colours) {
        SCOPED_TRACE(c.word);
        Settings s;
        // None of the accepted colours is {1, 2, 3}, so a word that was refused but still stored
        // something, or was accepted without storing, is noticed.
        s.options.background = ravik::Rgb{1, 2, 3};
        EXPECT_EQ(take("background", c.word, s).empty(), c.ok);
        const ravik::Rgb want = c.ok ? c.rgb : ravik::Rgb{1, 2, 3};
        EXPECT_EQ(s.options.background.r, want.r);
        EXPECT_EQ(s.options.background.g, want.g);
        EXPECT_EQ(s.options.background.b, want.b);
    }

    // Goes round in a circle: number to word through option_word, word to number through the
    // option. Reordering the enum or the list without the other breaks this.
    for (int i = 0; i < 9; ++i) {
        const auto g = static_cast<ravik::Gravity>(i);
        Settings s;
        // Starting from a fixed value makes a word that is accepted but stores nothing visible for
        // each position other than kNorth.
        s.options.gravity = ravik::Gravity::kNorth;
        EXPECT_EQ(take("gravity", ravik::option_word("gravity", i), s), "");
        EXPECT_EQ(s.options.gravity, g);
    }
    Settings s;
    // The American spelling with a capital is an alias, and it must land on the same position as
    // centre.
    EXPECT_EQ(take("watermark-position", "Center", s), "");
    EXPECT_EQ(s.options.watermark.position, ravik::Gravity::kCentre);
    // Pins one word literally. The loop above would still pass if the words were changed, as long
    // as they led back to their own numbers.
    EXPECT_STREQ(ravik::option_word("gravity", static_cast<int>(ravik::Gravity::kSouthEast)), "south-east");
    // Words are matched whole, hyphen included, so neither "northeast" nor "south east" stands in
    // for north-east or south-east.
    for (const char* bad : {"", "top", "northeast", "south east"}) EXPECT_NE(take("gravity", bad, s), "") << bad;

    // The two forms of the option fill different fields: a plain number is a size, a number with %
    // is a percentage.
    struct SizeCase {
        const char* word;
        bool ok;
        int size;
        float percent;
    };
    // A plain number also resets the percentage to 0, while a percentage leaves the size alone,
    // hence the 7 in the rows with %. The same number can be valid in one form only: 2 is too
    // small as a size, but 2.5% is fine.
    const SizeCase sizes[] = {
        {"32", true, 32, 0.0f}, {"3", true, 3, 0.0f},      {"512", true, 512, 0.0f}, {"4%", true, 7, 4.0f},
        {"2.5%", true, 7, 2.5f}, {"100%", true, 7, 100.0f}, {"2", false, 7, 1.0f},    {"513", false, 7, 1.0f},
        {"0%", false, 7, 1.0f},  {"101%", false, 7, 1.0f},  {"%", false, 7, 1.0f},    {"-4", false, 7, 1.0f},
        {"4.5", false, 7, 1.0f}, {"1.2.3%", false, 7, 1.0f}, {"", false, 7, 1.0f},
    };
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(c.word);
        Settings t;
        // The starting values 7 and 1.0 occur in no accepted row as a result of its own, so each
        // field shows whether it was written.
        t.options.watermark.size = 7;
        t.options.watermark.size_percent = 1.0f;
        EXPECT_EQ(take("watermark-size", c.word, t).empty(), c.ok);
        EXPECT_EQ(t.options.watermark.size, c.ok ? c.size : 7);
        EXPECT_EQ(t.options.watermark.size_percent, c.ok ? c.percent : 1.0f);
    }

    // Every format written has a word of the format option that leads back
    // to it, and only those.
    for (int i = ravik::kFormatJpeg; i <= ravik::kFormatTiff; ++i) {
        const auto code = static_cast<ravik::FormatCode>(i);
        SCOPED_TRACE(i);
        // Checked in both directions: a format with a writer must have a word, and one without
        // must have none, or the tool would offer a format it cannot write.
        EXPECT_EQ(ravik::format_word(code) != nullptr, ravik::has_writer(code));
        if (ravik::format_word(code)) {
            // A new object per format, so the code found below comes from this word and not from
            // the previous round.
            Settings t;
            EXPECT_EQ(take("format", ravik::format_word(code), t), "");
            EXPECT_EQ(t.options.format, code);
        }
    }
    // kFormatNone has no word of its own here, although the option's word auto leads to it.
    EXPECT_EQ(ravik::format_word(ravik::kFormatNone), nullptr);
    // Set to something else first, so that the change to kFormatNone below proves auto was stored.
    s.options.format = ravik::kFormatJpeg;
    EXPECT_EQ(take("format", "AuTo", s), "");
    EXPECT_EQ(s.options.format, ravik::kFormatNone);
    // The match is exact apart from case: a trailing space, as in "png ", is enough for a refusal.
    for (const char* word : {"tif", "tiff", "heic", "jpe", "", "png "}) EXPECT_NE(take("format", word, s), "") << word;
    ravik::OptionValue nul;
    nul.type = ravik::OptionValue::Type::kText;
    // The length is passed because building from the literal alone would stop at the NUL. The
    // result has four bytes, and a comparison through c_str() would see just "png" and take it.
    // For the same reason this cannot go through take, which hands the text on as a C string.
    nul.text = std::string("png\0", 4);
    std::string why;
    EXPECT_FALSE(ravik::apply_option(spec_of("format"), nul, s, why));
    // The alias jpg appears only in parentheses behind its main word, and the list ends with "or"
    // instead of a comma.
    EXPECT_EQ(ravik::words_text(*spec_of("format").words), "auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl");
}

// The defaults the table shows are the settings' own: all of them given
// convert a picture into the same bytes as none, in every format written.
TEST(OptionTable, DefaultsAreTheSettingsOwn) {
    size_t count = 0;
    const OptionRow* table = ravik::option_table(count);
    // All defaults go into this one object, as if a user had typed every one of them on the same
    // command line.
    Settings given;
    for (size_t i = 0; i < count; ++i) {
        const OptionRow& row = table[i];
        // Rows marked run are passed over, since the conversion below reads given.options alone.
        // Rows without a default text have nothing to apply.
        if (row.run || !row.default_text) continue;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(take(row.name, row.default_text, given), "");
    }
    // Called once, after the last option has been applied and before the options are used for a
    // conversion.
    ravik::settle_settings(given);
    testutil::TempDir dir;
    const std::string in = dir.file("in.png");
    // The picture is translucent on purpose. JPEG has no alpha channel, so the bytes written there
    // also depend on how the transparency is dealt with.
    testutil::save_png(in, testutil::photo(96, 64, false));
    for (const ravik::FormatCode format :
         {ravik::kFormatJpeg, ravik::kFormatPng, ravik::kFormatWebp, ravik::kFormatBmp, ravik::kFormatAvif}) {
        SCOPED_TRACE(ravik::format_word(format));
        ravik::Options plain = ravik::face_defaults();
        plain.format = given.options.format = format;
        // At 96x64 the picture is larger than the 40x40 box, so the conversion has to resize and
        // the settings for resizing influence the bytes too.
        plain.max_width = plain.max_height = given.options.max_width = given.options.max_height = 40;
        std::vector<uint8_t> a, b;
        const ravik::Result ra = ravik::convert(plain, ravik::Source::file(in), ravik::Destination::buffer(&a));
        const ravik::Result rb = ravik::convert(given.options, ravik::Source::file(in), ravik::Destination::buffer(&b));
        // Stops here if either conversion failed, because two empty buffers would compare as
        // equal.
        ASSERT_TRUE(ra.ok && rb.ok) << ra.message << rb.message;
        EXPECT_EQ(a, b);
    }
    // Limits leave no trace in the bytes of a small picture, so they are compared directly.
    EXPECT_EQ(given.options.limits.max_pixels, ravik::Limits().max_pixels);
    EXPECT_EQ(given.options.limits.max_memory, ravik::Limits().max_memory);
}

// What the faces build from each entry is there: unique names, letters and
// keywords, a value's name for an option with a value, words for a list,
// placeholders that fill.
TEST(OptionTable, EntriesAreComplete) {
    size_t count = 0;
    const OptionRow* table = ravik::option_table(count);
    // insert reports through second whether the entry was new, which turns each set into a check
    // for duplicates.
    std::set<std::string> names, keywords;
    std::set<char> letters;
    for (size_t i = 0; i < count; ++i) {
        const OptionRow& row = table[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_TRUE(keywords.insert(ravik::keyword_of(row)).second);
        // A zero letter means the option has no short form. Those rows are left out, otherwise the
        // second of them would count as a duplicate.
        if (row.letter) {
            EXPECT_TRUE(letters.insert(row.letter).second);
        }
        // The faces are bits of a mask, and a row with none of them set would be offered nowhere.
        EXPECT_NE(row.faces, 0u);
        EXPECT_EQ(ravik::takes_value(row), row.metavar != nullptr);
        // An action has nothing to store, and any other kind must have a store function to put its
        // value into the settings.
        EXPECT_EQ(row.kind == ravik::OptionKind::kAction, row.store == nullptr);
        // These four kinds choose from a list of words. The check below runs both ways, so a list
        // on a row of another kind fails as well.
        const bool listed = row.kind == ravik::OptionKind::kWord || row.kind == ravik::OptionKind::kColour ||
                            row.kind == ravik::OptionKind::kSwitch || row.kind == ravik::OptionKind::kWords;
        EXPECT_EQ(listed, row.words != nullptr);
        const std::string help = ravik::option_help(row);
        EXPECT_FALSE(help.empty());
        // A brace left in the text means a placeholder such as {min} was not replaced.
        EXPECT_EQ(help.find('{'), std::string::npos) << help;
        // Addresses are compared, not names, so the lookup has to return this very row of the
        // table.
        EXPECT_EQ(ravik::find_option(row.name), &row);
        EXPECT_EQ(ravik::find_keyword(ravik::keyword_of(row)), &row);
    }
}

// The tool's getopt tables and help lines, on a table with an option whose
// value may be left out.
TEST(CliArguments, GetoptAndHelpFollowTheTable) {
    // One invented row with an optional value, followed by copies of two real ones. The copies can
    // be changed without touching the table.
    OptionRow row[3];
    row[0].name = "trim";
    row[0].letter = 'x';
    row[0].kind = ravik::OptionKind::kInteger;
    row[0].faces = ravik::kFaceCli;
    row[0].metavar = "T";
    row[0].help = "cut borders within T, {min}..{max}";
    row[0].min = 0;
    row[0].max = 9;
    // The text used when the option appears without a value, which is what makes its value
    // optional.
    row[0].implied = "4";
    // Stores into quality, the field the real quality row also sets, so the runs below can read
    // their result from one place.
    row[0].store = [](const ravik::OptionParsed& p, Settings& s) { s.options.quality = static_cast<int>(p.first); };
    row[1] = spec_of("quality");
    row[2] = spec_of("jobs");
    row[2].faces = ravik::kFacePython;  // not the tool's
    const ravik::cli::GetoptTables t = ravik::cli::getopt_tables(row, 3);
    // The leading colon makes getopt return ':' for a missing value. Two colons after x mark its
    // value as optional, one after q marks it as required, and the row for Python alone
    // contributes nothing.
    EXPECT_EQ(t.shorts, ":x::q:");
    // Two options and the all-zero entry that getopt_long needs to find the end of the array.
    ASSERT_EQ(t.longs.size(), 3u);
    EXPECT_EQ(std::string(t.longs[0].name), "trim");
    EXPECT_EQ(t.longs[0].has_arg, optional_argument);
    EXPECT_EQ(t.longs[1].has_arg, required_argument);
    EXPECT_EQ(t.longs[2].name, nullptr);
    EXPECT_EQ(ravik::cli::option_lines(row, 3),
              "  -x, --trim[=T]             cut borders within T, 0..9\n"
              "  -q, --quality N            JPEG, WebP, AVIF and JPEG XL quality, 0..100\n"
              "                             (default 90)\n");

    // An optional value has to be attached, as in --trim=7 or -x8, because getopt does not take
    // the next argument for it. The required value of -q may stand on its own.
    const struct {
        std::vector<std::string> args;
        int quality;
    } runs[] = {{{"--trim"}, 4}, {{"--trim=7"}, 7}, {{"-x"}, 4}, {{"-x8"}, 8}, {{"-q", "55"}, 55}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args[0]);
        // getopt starts reading after the first argument, so the program's name has to be there.
        std::vector<std::string> args = {"ravik"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings' own buffers. They are taken after the last insertion,
        // since a growing vector would move its strings and leave them dangling.
        for (std::string& a : args) argv.push_back(&a[0]);
        // With glibc, zero starts the scan afresh, including the hidden position inside a group of
        // short options, which would otherwise survive from the previous run.
        optind = 0;
        opterr = 0;
        Settings s;
        int c;
        while ((c = getopt_long(static_cast<int>(argv.size()), argv.data(), t.shorts.c_str(), t.longs.data(),
                                nullptr)) != -1) {
            const OptionRow* got = ravik::cli::option_of(c, row, 3);
            ASSERT_NE(got, nullptr) << c;
            std::string why;
            // optarg is null when the value was left out, and the row's implied text then counts:
            // --trim alone must end with quality 4.
            ASSERT_TRUE(ravik::apply_option(*got, ravik::option_text_value(*got, optarg), s, why));
        }
        EXPECT_EQ(s.options.quality, run.quality);
    }
    // getopt's state is global to the process, so it is left ready for a fresh scan by whoever
    // uses it next.
    optind = 0;
}

// The man page's option list is the tool's: each option of the table has
// its item, with its short name and, as .BI, its value; the page names
// no option the tool does not have.
TEST(ManPage, ListsEveryOptionOfTheTool) {
    std::ifstream file(RAVIK_SOURCE_DIR "/cli/ravik.1");
    ASSERT_TRUE(file.good());
    std::stringstream page;
    page << file.rdbuf();
    const std::string text = page.str();
    // The page writes a hyphen as a backslash and a hyphen. Without this step, a search for "--"
    // would miss the options.
    const auto unescaped = [](std::string s) { return std::regex_replace(s, std::regex(R"(\\-)"), "-"); };

    // What the tool takes: "--name" with "-x" and "=" for a value.
    size_t count = 0;
    const OptionRow* table = ravik::option_table(count);
    // Maps a name to its short form and an "=", for example quality to "-q=". An option with
    // neither gets an empty string.
    std::map<std::string, std::string> wanted;
    for (size_t i = 0; i < count; ++i) {
        const OptionRow& row = table[i];
        if (!(row.faces & ravik::kFaceCli)) continue;
        wanted[row.name] = (row.letter ? std::string("-") + row.letter : std::string()) +
                            (ravik::takes_value(row) ? "=" : "");
    }

    std::map<std::string, std::string> items;
    std::istringstream lines(text);
    std::string line;
    // options says that the current line is within the OPTIONS section, tag that the previous line
    // was .TP and this one therefore names an option.
    bool options = false, tag = false;
    while (std::getline(lines, line)) {
        // Each section heading decides anew, so the next heading after OPTIONS ends the section.
        if (line.rfind(".SH ", 0) == 0) options = line == ".SH OPTIONS";
        if (!options) continue;
        if (line == ".TP") {
            tag = true;
            continue;
        }
        if (!tag) continue;
        tag = false;
        const std::string item = unescaped(line);
        std::smatch m;
        // The first long name on the line is taken as the item's name. An item without one stops
        // the test, as there would be nothing to file it under.
        ASSERT_TRUE(std::regex_search(item, m, std::regex("--([a-z0-9-]+)"))) << line;
        const std::string name = m[1];
        std::string shown;
        // The hyphen must follow the start of the line, a space or a quote, and just one letter
        // may come after it. This keeps the second hyphen of --quality from being read as a short
        // option -q.
        if (std::regex_search(item, m, std::regex(R"((^|[ "])-([A-Za-z])\b)"))) shown = std::string("-") + m[2].str();
        if (line.rfind(".BI ", 0) == 0) shown += "=";
        EXPECT_TRUE(items.emplace(name, shown).second) << "listed twice: --" << name;
    }
    // Comparing whole maps finds an option missing from the page, one too many, and a wrong letter
    // or value mark in a single step.
    EXPECT_EQ(items, wanted);

    // Unlike the items, these names come from the entire page, including the running text and the
    // examples.
    std::set<std::string> named;
    const std::string all = unescaped(text);
    const std::regex option("--([a-z0-9][a-z0-9-]*)");
    // The text and the expression are named variables because the iterator refers to both while it
    // runs. A default-constructed iterator marks the end.
    for (std::sregex_iterator it(all.begin(), all.end(), option), end; it != end; ++it) named.insert((*it)[1]);
    for (const std::string& name : named) EXPECT_TRUE(wanted.count(name)) << "the page names --" << name;
}

}  // namespace
