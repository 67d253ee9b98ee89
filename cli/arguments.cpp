// The tool's getopt tables and help lines, from the core's option table.
#include "arguments.h"

namespace ravik::cli {

namespace {

// Long options return 256 or more, above any single-byte letter, so option_of can tell the two
// kinds apart by range.
constexpr int kLongBase = 256;
constexpr size_t kHelpColumn = 29;
constexpr size_t kLineWidth = 79;

bool for_tool(const OptionRow& row) { return (row.faces & kFaceCli) != 0; }

// The text's words in lines of at most `width` characters (a longer word
// on a line of its own).
std::vector<std::string> wrapped(const std::string& text, size_t width) {
    // Starting with one empty line keeps lines.back() valid, and empty help text still gives
    // option_lines a line to end with a newline.
    std::vector<std::string> lines(1);
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const size_t end = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(at, end - at);
        std::string& line = lines.back();
        // The 1 counts the joining space: at width 50, a line of 44 takes a word of 5 but not one
        // of 6.
        if (!line.empty() && line.size() + 1 + word.size() > width) lines.emplace_back(word);
        else line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return lines;
}

}  // namespace

GetoptTables getopt_tables(const OptionRow* table, size_t count) {
    GetoptTables t;
    t.shorts = ":";
    for (size_t i = 0; i < count; ++i) {
        const OptionRow& row = table[i];
        // Skipped rows still count in i, so option_of must be given the same table.
        if (!for_tool(row)) continue;
        // With an implied value, getopt_long takes only an attached argument (--name=value or
        // -xvalue), never the next word.
        const int has_arg = !takes_value(row) ? no_argument : row.implied ? optional_argument : required_argument;
        t.longs.push_back(option{row.name, has_arg, nullptr, kLongBase + static_cast<int>(i)});
        if (row.letter) {
            t.shorts += row.letter;
            if (has_arg != no_argument) t.shorts += has_arg == optional_argument ? "::" : ":";
        }
    }
    t.longs.push_back(option{nullptr, 0, nullptr, 0});
    return t;
}

const OptionRow* option_of(int c, const OptionRow* table, size_t count) {
    if (c >= kLongBase && static_cast<size_t>(c - kLongBase) < count) return &table[c - kLongBase];
    // A row without a letter holds 0, which c != 0 keeps from matching.
    for (size_t i = 0; i < count; ++i)
        if (c != 0 && table[i].letter == c && for_tool(table[i])) return &table[i];
    return nullptr;
}

std::string option_lines(const OptionRow* table, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const OptionRow& row = table[i];
        if (!for_tool(row)) continue;
        std::string left = row.letter ? std::string("  -") + row.letter + ", --" : std::string("      --");
        left += row.name;
        if (takes_value(row))
            left += row.implied ? std::string("[=") + row.metavar + "]" : std::string(" ") + row.metavar;
        // At least one space must precede the help: 28 characters still fit, while 29 push the
        // help onto the next line.
        if (left.size() + 1 > kHelpColumn) left += "\n" + std::string(kHelpColumn, ' ');
        else left.resize(kHelpColumn, ' ');
        out += left;
        const std::vector<std::string> lines = wrapped(option_help(row), kLineWidth - kHelpColumn);
        for (size_t k = 0; k < lines.size(); ++k) out += (k ? std::string(kHelpColumn, ' ') : "") + lines[k] + "\n";
    }
    return out;
}

}  // namespace ravik::cli
