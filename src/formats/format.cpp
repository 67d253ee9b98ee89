// Which format a buffer holds, which format a name names, and the selector
// table. Content decides the decoder; names and the selector the encoder.
#include "formats/formats.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ravik {

namespace {

bool brand_is(const uint8_t* b, const char* name) { return std::memcmp(b, name, 4) == 0; }

// An ISO base media file (HEIF, AVIF) starts with its ftyp box: size, "ftyp",
// the major brand, a minor version, then the compatible brands. The
// pictures say what they hold in the major brand, or, under the generic
// "mif1"/"msf1", among the compatible ones.
FormatCode iso_media_format(const uint8_t* d, size_t n) {
    if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0) return kFormatNone;
    const uint64_t box = uint64_t{d[0]} << 24 | uint64_t{d[1]} << 16 | uint64_t{d[2]} << 8 | d[3];
    // Brands are looked for within the first kSignatureBytes only, so that
    // those bytes alone decide (real ftyp boxes are shorter).
    const uint64_t limit = std::min<uint64_t>(n, kSignatureBytes);
    const size_t end = static_cast<size_t>(box == 0 ? limit : box < 16 ? 16 : std::min<uint64_t>(box, limit));
    static const char* const kAvif[] = {"avif", "avis"};
    static const char* const kHeif[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"};
    const auto among = [](const uint8_t* b, const char* const* names, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (brand_is(b, names[i])) return true;
        return false;
    };
    if (among(d + 8, kAvif, 2)) return kFormatAvif;
    const bool generic = brand_is(d + 8, "mif1") || brand_is(d + 8, "msf1");
    if (!generic) return among(d + 8, kHeif, 10) ? kFormatHeif : kFormatNone;
    for (size_t at = 16; at + 4 <= end; at += 4)
        if (among(d + at, kAvif, 2)) return kFormatAvif;
    return kFormatHeif;
}

}  // namespace

FormatCode detect_format(const uint8_t* d, size_t n) {
    if (n < 2) return kFormatNone;
    if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return kFormatGif;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0 ||
                   std::memcmp(d, "II+\0", 4) == 0 || std::memcmp(d, "MM\0+", 4) == 0))
        return kFormatTiff;
    if (const FormatCode iso = iso_media_format(d, n)) return iso;
    if (d[0] == 0xFF && d[1] == 0xD8) return kFormatJpeg;
    if (d[0] != 0xFF) {
        if (n >= 8 && d[0] == 0x89) return (d[1] == 'P' && d[2] == 'N' && d[3] == 'G') ? kFormatPng : kFormatNone;
        if (d[0] == 'B') return d[1] == 'M' ? kFormatBmp : kFormatNone;
    }
    if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return kFormatWebp;
    return kFormatNone;
}

namespace {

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

// The extensions names are read by, in the order messages list them; the
// first of a format is its usual one. Folder runs take all of them.
constexpr Word kExtensions[] = {{"jpg", kFormatJpeg}, {"jpeg", kFormatJpeg}, {"png", kFormatPng},
                                {"bmp", kFormatBmp},  {"webp", kFormatWebp}, {"avif", kFormatAvif},
                                {"heic", kFormatHeif}, {"heif", kFormatHeif}, {"gif", kFormatGif},
                                {"tif", kFormatTiff}, {"tiff", kFormatTiff}};

// Every format read, by its name for people, in the order messages list them.
constexpr Word kTitles[] = {{"JPEG", kFormatJpeg}, {"PNG", kFormatPng},        {"BMP", kFormatBmp},
                            {"WebP", kFormatWebp}, {"AVIF", kFormatAvif},      {"HEIC/HEIF", kFormatHeif},
                            {"GIF", kFormatGif},   {"TIFF", kFormatTiff}};

// The first word of a table naming this code, nullptr for none.
template <size_t N>
const char* first_word(const Word (&table)[N], FormatCode code) {
    for (const Word& w : table)
        if (w.code == code && code != kFormatNone) return w.word;
    return nullptr;
}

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
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0') return kFormatNone;
    for (const Word& w : kExtensions)
        if (equals_ascii_nocase(dot + 1, w.word)) return w.code;
    return kFormatNone;
}

const char* format_title(FormatCode code) { return first_word(kTitles, code); }

std::string readable_formats_text() {
    std::vector<std::string> items;
    for (const Word& w : kTitles) items.emplace_back(w.word);
    return listed(items, " and ");
}

bool has_unwritable_extension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot && dot != base && dot[1] != '\0' && !has_writer(fmt_from_ext(base));
}

std::string written_extensions_text() {
    std::vector<std::string> items;
    for (const Word& w : kExtensions)
        if (has_writer(w.code)) items.push_back(std::string(".") + w.word);
    return listed(items, " and ");
}

bool has_writer(FormatCode code) { return code >= kFormatJpeg && code <= kFormatAvif; }

FormatCode automatic_output(FormatCode input) {
    switch (input) {
        case kFormatHeif: return kFormatJpeg;
        case kFormatGif:
        case kFormatTiff: return kFormatPng;
        default: return has_writer(input) ? input : kFormatNone;
    }
}

FormatCode format_from_selector(int selector) {
    switch (selector) {
        case 0: return kFormatPng;
        case 1: return kFormatJpeg;
        case 2: return kFormatWebp;
        case 3: return kFormatAvif;
        default: return kFormatNone;
    }
}

const char* output_extension(FormatCode code) { return has_writer(code) ? format_extension(code) : nullptr; }

const char* format_extension(FormatCode code) { return first_word(kExtensions, code); }

}  // namespace ravik
