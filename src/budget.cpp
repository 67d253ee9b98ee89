// The cost of one conversion, from the header's facts and the settings.
#include "budget.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "geometry/geometry.h"

namespace ravik {

namespace {

constexpr uint64_t kRgbaBytes = 4;

// Row buffers, tables and libraries' fixed state: a few rows of the
// picture's width (libpng's two rows of up to 8 bytes a pixel, libjpeg's
// rows of one MCU), and a few MB whatever the size.
uint64_t slack(uint64_t width) { return 16 * width + (uint64_t{4} << 20); }

// What an encoder holds besides the picture it is given, per pixel of it,
// measured at the peak of converting a 16 MP picture of random noise (the
// worst case: smooth pictures need less). libjpeg and the BMP writer work a
// few rows at a time; the PNG writer keeps its filtered rows and the
// compressed stream; libwebp its YUV copy, its tokens and the stream.
uint64_t encoder_bytes_per_pixel(FormatCode format) {
    switch (format) {
        case kFormatJpeg:
        case kFormatBmp: return 0;
        case kFormatPng: return 6;
        default: return 18;  // WebP, and any encoder not known yet
    }
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

bool is_square(uint64_t n, uint64_t& side) {
    side = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    return side * side == n;
}

}  // namespace

uint64_t decode_peak(const HeaderFacts& facts, uint64_t input_bytes) {
    const uint64_t picture = saturating_mul(facts.pixels(), kRgbaBytes);
    return saturating_add(saturating_add(input_bytes, picture),
                          saturating_add(facts.decoder_bytes, slack(facts.width)));
}

uint64_t row_decode_peak(const HeaderFacts& facts, uint64_t chunk_bytes) {
    return saturating_add(saturating_add(chunk_bytes, facts.decoder_bytes), slack(facts.width));
}

uint64_t conversion_peak(const HeaderFacts& facts, uint64_t input_bytes, const OutputShape& shape) {
    const uint64_t picture = saturating_mul(facts.pixels(), kRgbaBytes);
    uint64_t peak = decode_peak(facts, input_bytes);
    // The input is released once decoded; a quarter turn makes a turned copy.
    if (shape.turned) peak = std::max(peak, saturating_add(saturating_mul(picture, 2), slack(facts.height)));
    const uint64_t width = shape.turned ? facts.height : facts.width;
    const uint64_t height = shape.turned ? facts.width : facts.height;
    uint64_t out_w = width, out_h = height;
    if (shape.width > 0 && shape.height > 0 && (shape.width != width || shape.height != height)) {
        out_w = shape.width;
        out_h = shape.height;
        const bool sized = width <= UINT32_MAX && height <= UINT32_MAX && out_w <= UINT32_MAX && out_h <= UINT32_MAX;
        uint64_t rows = sized ? resize_working_bytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                     static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h))
                              : 0;
        if (rows == 0) rows = UINT64_MAX;
        const uint64_t output = saturating_mul(saturating_mul(out_w, out_h), kRgbaBytes);
        peak = std::max(peak, saturating_add(saturating_add(picture, rows), saturating_add(output, slack(out_w))));
    }
    const uint64_t out_pixels = saturating_mul(out_w, out_h);
    const uint64_t encoding = saturating_mul(out_pixels, kRgbaBytes + encoder_bytes_per_pixel(shape.format));
    return std::max(peak, saturating_add(encoding, slack(out_w)));
}

bool within_limits(const HeaderFacts& facts, uint64_t peak, const Limits& limits, std::string* reason) {
    char text[160];
    if (!facts.refusal.empty()) {
        if (reason) *reason = facts.refusal;
        return false;
    }
    if (facts.pixels() > limits.max_pixels) {
        uint64_t side = 0;
        if (is_square(limits.max_pixels, side))
            std::snprintf(text, sizeof text, "%llux%llu is over the %llux%llu-pixel limit",
                          static_cast<unsigned long long>(facts.width), static_cast<unsigned long long>(facts.height),
                          static_cast<unsigned long long>(side), static_cast<unsigned long long>(side));
        else
            std::snprintf(text, sizeof text, "%llux%llu is over the %llu-pixel limit",
                          static_cast<unsigned long long>(facts.width), static_cast<unsigned long long>(facts.height),
                          static_cast<unsigned long long>(limits.max_pixels));
        if (reason) *reason = text;
        return false;
    }
    if (peak > limits.max_memory) {
        if (reason)
            *reason = "needs " + byte_count_text(peak) + ", over the " + byte_count_text(limits.max_memory) +
                      " memory limit";
        return false;
    }
    return true;
}

bool decode_affordable(const HeaderFacts& facts, uint64_t input_bytes, const Limits& limits) {
    return within_limits(facts, decode_peak(facts, input_bytes), limits, nullptr);
}

bool rows_affordable(const HeaderFacts& facts, uint64_t chunk_bytes, const Limits& limits) {
    return within_limits(facts, row_decode_peak(facts, chunk_bytes), limits, nullptr);
}

bool parse_byte_count(const char* text, uint64_t& out) {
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
        if (strcasecmp(end, u.unit) != 0) continue;
        const double bytes = std::floor(number * u.scale);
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

}  // namespace ravik
