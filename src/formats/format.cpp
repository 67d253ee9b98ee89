// Which format a buffer holds, which format a name names, and the selector
// table. Content decides the decoder; names and the selector the encoder.
#include "formats/formats.h"

#include <cstring>

namespace ravik {

FormatCode detect_format(const uint8_t* d, size_t n) {
    if (n < 2) return kFormatNone;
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

}  // namespace

FormatCode fmt_from_ext(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0') return kFormatNone;
    const char* ext = dot + 1;
    if (equals_ascii_nocase(ext, "jpg") || equals_ascii_nocase(ext, "jpeg")) return kFormatJpeg;
    if (equals_ascii_nocase(ext, "png")) return kFormatPng;
    if (equals_ascii_nocase(ext, "bmp")) return kFormatBmp;
    if (equals_ascii_nocase(ext, "webp")) return kFormatWebp;
    return kFormatNone;
}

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
