/*
 * Turns untrusted bytes and byte counts into printable text, and parses such counts back. A strict
 * UTF-8 decoder, utf8_sequence, sits underneath: escape_control, json_string and next_code_point
 * each ask it for the sequence at an index and, when it answers 0, consume a single byte and look
 * again at the next. They differ in what becomes of that byte: an octal escape or the raw byte, a
 * lone surrogate, or -1. The byte count functions and append_utf8 stand apart from the decoder,
 * and nothing here keeps state between calls.
 */
#include "text.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ravik {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one (stray, overlong, surrogate or truncated).
size_t utf8_sequence(const unsigned char* s, size_t size, size_t i, uint32_t& code_point) {
    // The caller must pass i below size, since this byte is read before the length check. After a
    // return of 0 code_point may hold a partial value, so it counts only with a nonzero length.
    const unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
    // would lie past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        code_point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        code_point = c & 0x0F;
        // E0 followed by less than A0 would be an overlong form of something below U+0800; ED
        // followed by more than 9F would be a surrogate, U+D800 to U+DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        code_point = c & 0x07;
        // The same for four bytes: F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay
        // within U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > size) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = s[i + k];
        if (!is_continuation(b) || (k == 1 && (b < lo || b > hi))) return 0;
        // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
        code_point = (code_point << 6) | (b & 0x3F);
    }
    return len;
}

size_t utf8_sequence(const std::string& s, size_t i, uint32_t& code_point) {
    return utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()), s.size(), i, code_point);
}

bool is_hidden_control(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Three digits of 2, 3 and 3 bits: 0xE2 gives \342. The array has no terminating NUL, hence the
// explicit length.
void append_octal(std::string& out, unsigned char c) {
    const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out.append(digits, sizeof digits);
}

}  // namespace

std::string escape_control(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\\') {
                // Doubled so that a backslash in the input cannot be mistaken for the start of an
                // escape.
                out += "\\\\";
            } else if (c < 0x20 || c == 0x7f) {
                append_octal(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            // A stray byte: in a terminal that reads Latin-1 or a legacy
            // 8-bit set, 0x80..0x9F are the C1 controls themselves.
            if (c <= 0x9F)
                append_octal(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The decision is made on the whole character but the output is per byte, so a hidden
        // control has all its bytes escaped and other characters are copied unchanged.
        for (size_t k = 0; k < len; ++k) {
            if (is_hidden_control(cp))
                append_octal(out, static_cast<unsigned char>(text[i + k]));
            else
                out += text[i + k];
        }
        i += len;
    }
    return out;
}

bool parse_byte_count(const char* text, uint64_t& out) {
    // Requiring a digit first shuts out what strtod would otherwise accept: leading spaces, signs,
    // "inf" and "nan".
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    static const struct {
        const char* unit;
        double scale;
    } kUnits[] = {{"", 1},         {"k", 1024.0},  {"kib", 1024.0}, {"kb", 1e3},
                  {"m", 1048576.0}, {"mib", 1048576.0}, {"mb", 1e6},
                  {"g", 1073741824.0}, {"gib", 1073741824.0}, {"gb", 1e9},
                  {"t", 1099511627776.0}, {"tib", 1099511627776.0}, {"tb", 1e12}};
    for (const auto& u : kUnits) {
        // The whole rest must equal the unit, so "5 G" and "5Gx" match no row; the empty unit
        // matches when nothing follows the number.
        if (strcasecmp(end, u.unit) != 0) continue;
        const double bytes = std::floor(number * u.scale);
        // Checked after rounding down, so "0.5" becomes 0 and is refused, as is an infinite
        // product. The upper bound, 2^62, keeps the cast in range; out is written only on success.
        if (!(bytes >= 1 && bytes <= 4611686018427387904.0)) return false;
        out = static_cast<uint64_t>(bytes);
        return true;
    }
    return false;
}

std::string byte_count_text(uint64_t bytes) {
    char text[48];
    constexpr uint64_t kMiB = uint64_t{1} << 20, kGiB = uint64_t{1} << 30;
    if (bytes == UINT64_MAX) return "more than 16 EB";
    // GiB goes first because its multiples are MiB multiples too: 2147483648 gives "2 GiB",
    // 1610612736 gives "1536 MiB", and 3100000000, a multiple of neither, "3.1 GB".
    if (bytes >= kGiB && bytes % kGiB == 0)
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes / kGiB));
    else if (bytes >= kMiB && bytes % kMiB == 0)
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
    else if (bytes >= 1000000000)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1000000)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int32_t next_code_point(const unsigned char* text, size_t len, size_t& pos) {
    // pos must be below len on entry. It moves by at least one on each call, so a loop up to len
    // ends.
    if (text[pos] < 0x80) return static_cast<int32_t>(text[pos++]);
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, len, pos, cp);
    pos += n > 0 ? n : 1;
    return n > 0 ? static_cast<int32_t>(cp) : -1;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Room for the longest escape, six characters, and its NUL.
    char hex[8];
    uint32_t code_point = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = utf8_sequence(text, i, code_point)) {
            out.append(text, i, n);
            i += n;
        } else {
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out += hex;
            ++i;
        }
    }
    return out + "\"";
}

}  // namespace ravik
