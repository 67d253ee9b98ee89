// Escaping of printed names: every case of the rule in one table.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

// One row of the table: escaping the input must give exactly the shown text, and the name labels a
// failure.
struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that a row can hold a NUL byte, as the C0 row
    // does by appending one.
    std::string in;
    std::string shown;
};

// A valid character that must be escaped has each of its bytes written as three octal digits:
// U+0085 is C2 85, so \302\205. In invalid UTF-8 only bytes 0x80 to 0x9F are escaped, so E2 85 z
// keeps E2 and gives \205 for 85. Literals are split where the next character is a hex digit,
// which \x would otherwise swallow.
const Case kCases[] = {
    {"plain ASCII stays", "photo 1.jpg", "photo 1.jpg"},
    {"newline, tab, backslash", "a\nb\tc\\d", "a\\nb\\tc\\\\d"},
    {"other C0 and DEL as octal", std::string("\x01\x1b[2J\x7f", 6) + std::string(1, '\0'), "\\001\\033[2J\\177\\000"},
    {"UTF-8 letters stay", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
    {"U+0085 NEL as UTF-8", "a\xc2\x85z", "a\\302\\205z"},
    {"U+009B CSI as UTF-8", "\xc2\x9b" "31m", "\\302\\23331m"},
    {"U+0080 and U+009F, the ends of C1", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
    {"U+00A0 just past C1 stays", "\xc2\xa0", "\xc2\xa0"},
    {"raw 0x85 and 0x9B bytes", "a\x85" "b\x9b" "c", "a\\205b\\233c"},
    {"raw 0x80 and 0x9F bytes", "\x80\x9f", "\\200\\237"},
    {"stray bytes above 0x9F stay", "\xa0\xff\xc3", "\xa0\xff\xc3"},
    {"cut sequence: its C1-range byte is escaped", "\xe2\x85z", "\xe2\\205z"},
    {"overlong encoding is not valid UTF-8", "\xc1\x85", "\xc1\\205"},
    {"UTF-16 surrogate is not valid UTF-8", "\xed\xa0\x80", "\xed\xa0\\200"},
    {"U+202A..U+202E overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\342\\200\\252\\342\\200\\256"},
    {"U+2029 and U+202F beside them stay", "\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf"},
    {"U+2066..U+2069 isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\342\\201\\246x\\342\\201\\251"},
    {"U+2065 and U+206A beside them stay", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
    {"right-to-left override in a name", "invoice\xe2\x80\xaegpj.exe", "invoice\\342\\200\\256gpj.exe"},
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row.
TEST(Text, EscapeControlTable) {
    for (const Case& c : kCases) EXPECT_EQ(ravik::escape_control(c.in), c.shown) << c.name;
}

}  // namespace
