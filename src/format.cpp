// Which format a buffer holds, which format a name names, and the selector
// table. Content decides the decoder; names and the selector the encoder.
#include "format.h"

#include <cstring>
#include <string>
#include <vector>

namespace ravik {

// Translates between picture bytes, file names, option words, selector numbers and FormatCode
// values, using signature bytes and small constant tables searched from the top. kFormatNone is
// the shared answer for no match, but it is also the code of the word "auto", so parse_format_name
// reports success through its bool instead. The tables feed the message texts as well as the
// lookups, so a new row changes both what is accepted and what is listed. Nothing here keeps
// state, so calls may come in any order.
FormatCode detect_format(const uint8_t* d, size_t n) {
    if (n < 2) return kFormatNone;
    if (d[0] == 0xFF && d[1] == 0xD8) return kFormatJpeg;
    if (d[0] != 0xFF) {
        if (n >= 8 && d[0] == 0x89) return (d[1] == 'P' && d[2] == 'N' && d[3] == 'G') ? kFormatPng : kFormatNone;
        if (d[0] == 'B') return d[1] == 'M' ? kFormatBmp : kFormatNone;
    }
    // Bytes 4 to 7 hold the RIFF chunk size, which varies from file to file, so they are skipped.
    if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return kFormatWebp;
    return kFormatNone;
}

namespace {

// Only a is folded, so the second argument must already be lower case. Both strings have to end
// together: "jpe" does not match "jpeg".
bool equals_ascii_nocase(const char* a, const char* lower) {
    for (; *a && *lower; ++a, ++lower) {
        char c = *a;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    return *a == '\0' && *lower == '\0';
}

struct Word {
    const char* word;
    FormatCode code;
};

// The extensions names are read by, in the order messages list them.
constexpr Word kExtensions[] = {
    {"jpg", kFormatJpeg}, {"jpeg", kFormatJpeg}, {"png", kFormatPng}, {"bmp", kFormatBmp}, {"webp", kFormatWebp}};

// The words of the format option; the first word of a format is its name.
constexpr Word kFormatNames[] = {{"auto", kFormatNone}, {"jpeg", kFormatJpeg}, {"jpg", kFormatJpeg},
                                 {"png", kFormatPng},   {"webp", kFormatWebp}, {"bmp", kFormatBmp}};

// "a, b, c" + last_joiner + "d".
std::string listed(const std::vector<std::string>& items, const char* last_joiner) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? last_joiner : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

FormatCode fmt_from_ext(const char* path) {
    // The last dot of the whole path counts, so "dir.png/file" yields "png/file", which matches no
    // word.
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0') return kFormatNone;
    for (const Word& w : kExtensions)
        if (equals_ascii_nocase(dot + 1, w.word)) return w.code;
    return kFormatNone;
}

bool parse_format_name(const std::string& name, FormatCode& out) {
    // c_str() ends at the first NUL, so without this test "png" followed by a NUL and more text
    // would pass as "png".
    if (name.find('\0') != std::string::npos) return false;
    for (const Word& w : kFormatNames) {
        if (equals_ascii_nocase(name.c_str(), w.word)) {
            out = w.code;
            return true;
        }
    }
    return false;
}

std::string format_names_text() {
    std::vector<std::string> items;
    const size_t n = sizeof kFormatNames / sizeof kFormatNames[0];
    for (size_t i = 0; i < n; ++i) {
        // A format's second word is shown beside its first.
        if (i > 0 && kFormatNames[i - 1].code == kFormatNames[i].code) continue;
        items.emplace_back(kFormatNames[i].word);
        // Looks one row ahead, so synonyms must be neighbours in the table: "jpeg" then "jpg"
        // becomes "jpeg (or jpg)".
        if (i + 1 < n && kFormatNames[i + 1].code == kFormatNames[i].code)
            items.back() += std::string(" (or ") + kFormatNames[i + 1].word + ")";
    }
    return listed(items, " or ");
}

const char* readable_formats_text() { return "JPEG, PNG, BMP and WebP"; }

bool has_unwritable_extension(const char* path) {
    // Directories are cut off first, so the dot in "out.d/pic" is not taken for an extension.
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot && dot != base && dot[1] != '\0' && fmt_from_ext(base) == kFormatNone;
}

std::string written_extensions_text() {
    std::vector<std::string> items;
    for (const Word& w : kExtensions) items.push_back(std::string(".") + w.word);
    return listed(items, " and ");
}

// Selector numbers are not FormatCode values: 0 means PNG, whose code is 2, so a cast cannot
// replace this switch.
FormatCode format_from_selector(int selector) {
    switch (selector) {
        case 0: return kFormatPng;
        case 1: return kFormatJpeg;
        case 2: return kFormatWebp;
        default: return kFormatNone;
    }
}

const char* output_extension(FormatCode code) {
    switch (code) {
        case kFormatJpeg: return "jpg";
        case kFormatPng: return "png";
        case kFormatBmp: return "bmp";
        case kFormatWebp: return "webp";
        default: return nullptr;
    }
}

}  // namespace ravik
