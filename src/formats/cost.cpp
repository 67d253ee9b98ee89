// What decoding and encoding a picture cost, from its header's facts, and
// the words of a refusal by the limits.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "formats/formats.h"
#include "text.h"

namespace ravik {

namespace {

constexpr uint64_t kRgbaBytes = 4;

// What reading rows holds whatever the picture: the input's head, and the
// objects that pass the rows on.
constexpr uint64_t kRowRouteBytes = InputStream::kFirstHead + (uint64_t{8} << 10);

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

bool is_square(uint64_t n, uint64_t& side) {
    side = static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    return side * side == n;
}

}  // namespace

// libpng's two rows of up to 8 bytes a pixel, libjpeg's rows of one MCU,
// and a MB of tables and state whatever the size (the libraries' own come
// to a few hundred KB).
uint64_t slack_bytes(uint64_t width) { return saturating_add(saturating_mul(16, width), uint64_t{1} << 20); }

uint64_t metadata_bytes(const PictureMetadata& meta, bool kept) {
    uint64_t blocks = meta.exif.size() + meta.xmp.size();
    for (const std::string& c : meta.comments) blocks += c.size();
    // Little CMS's transform: its curves and tables, and the profiles parsed.
    const uint64_t profile = meta.icc.empty() ? 0 : meta.icc.size() + (uint64_t{1} << 20);
    return profile + blocks * (kept ? 2 : 1);
}

uint64_t decode_peak(const HeaderFacts& facts, uint64_t input_bytes) {
    const uint64_t picture = saturating_mul(facts.pixels(), kRgbaBytes);
    return saturating_add(saturating_add(input_bytes, picture),
                          saturating_add(facts.decoder_bytes, slack_bytes(facts.width)));
}

uint64_t row_decode_peak(const HeaderFacts& facts) {
    return saturating_add(facts.row_bytes, saturating_add(saturating_mul(kRgbaBytes, facts.width), kRowRouteBytes));
}

namespace {

// "the 16384x16384-pixel limit", or "the 1000-pixel limit" for a limit
// that is no square.
std::string pixel_limit_text(uint64_t max_pixels) {
    char text[80];
    uint64_t side = 0;
    if (is_square(max_pixels, side))
        std::snprintf(text, sizeof text, "the %llux%llu-pixel limit", static_cast<unsigned long long>(side),
                      static_cast<unsigned long long>(side));
    else
        std::snprintf(text, sizeof text, "the %llu-pixel limit", static_cast<unsigned long long>(max_pixels));
    return text;
}

std::string size_text(const HeaderFacts& facts) {
    return std::to_string(facts.width) + "x" + std::to_string(facts.height);
}

}  // namespace

std::string limits_reason(const HeaderFacts& facts, uint64_t peak, const Limits& limits) {
    if (!facts.refusal.empty()) return facts.refusal;
    if (facts.pixels() > limits.max_pixels) return size_text(facts) + " is over " + pixel_limit_text(limits.max_pixels);
    if (peak > limits.max_memory)
        return "needs " + byte_count_text(peak) + ", over the " + byte_count_text(limits.max_memory) +
               " memory limit";
    return std::string();
}

std::string frames_reason(const HeaderFacts& facts, uint64_t frames, const Limits& limits) {
    const std::string count = (facts.more_frames ? "at least " : "") + std::to_string(frames) + " frames";
    if (frames > limits.max_frames)
        return count + ", over the " + std::to_string(limits.max_frames) + "-frame limit";
    if (saturating_mul(facts.pixels(), frames) > limits.max_pixels)
        return count + " of " + size_text(facts) + " are over " + pixel_limit_text(limits.max_pixels);
    return std::string();
}

bool facts_from_head(InputStream& in, HeaderFacts& out, bool (*parse)(const uint8_t*, size_t, HeaderFacts&)) {
    for (;;) {
        const bool known = parse(in.head(), in.head_size(), out);
        // An animation is told from a still picture by a second frame.
        const bool whether_animated = out.more_frames && out.frames < 2;
        if ((known && out.refusal != "truncated" && !whether_animated) || in.head_size() >= in.size() ||
            in.head_size() >= kMaxHeaderBytes)
            return known;
        if (!in.grow_head(std::min(kMaxHeaderBytes, in.head_size() * 4))) return known;
    }
}

Status decoded_status(bool decoded, InputStream& in, const Limits& limits,
                      bool (*parse)(const uint8_t*, size_t, HeaderFacts&), bool (*cut_short)(const uint8_t*, size_t)) {
    if (decoded) return Status::done();
    const uint8_t* data = in.head();
    const size_t size = in.head_size();
    HeaderFacts facts;
    std::string reason;
    if (parse(data, size, facts)) reason = limits_reason(facts, decode_peak(facts, size), limits);
    if (reason.empty() && cut_short(data, size)) reason = "truncated";
    return Status::refused(std::move(reason));
}

uint64_t encoder_bytes(const FormatEncoder& e, const EncoderLoad& load) {
    if (e.held_bytes) return e.held_bytes(load);
    const uint64_t pixels = saturating_mul(load.width, load.height);
    if (load.rows) return saturating_mul(pixels, e.rows_bytes_per_pixel);
    return saturating_add(saturating_mul(pixels, load.opaque ? e.opaque_bytes_per_pixel : e.bytes_per_pixel),
                          e.fixed_bytes);
}

bool decode_affordable(const HeaderFacts& facts, uint64_t input_bytes, const Limits& limits) {
    return limits_reason(facts, decode_peak(facts, input_bytes), limits).empty();
}

bool rows_affordable(const HeaderFacts& facts, const Limits& limits) {
    return limits_reason(facts, row_decode_peak(facts), limits).empty();
}

uint64_t encoder_bytes(const FormatEncoder& e, const Options& options, uint64_t width, uint64_t height, bool opaque,
                       bool rows) {
    EncoderLoad load;
    load.width = width;
    load.height = height;
    load.opaque = opaque;
    load.rows = rows;
    load.threads = threads_of(options);
    load.level = options.png_level;
    load.options = &options;
    return encoder_bytes(e, load);
}

const Options& options_of(const EncoderLoad& load) {
    static const Options defaults;
    return load.options ? *load.options : defaults;
}

}  // namespace ravik
