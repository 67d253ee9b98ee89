// Settings, lifecycle, error text and statistics of the process-wide context.
#include "capi/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "formats/formats.h"
#include "plan/plan.h"
#include "ravik.h"

namespace ravik {

// Keeps one process-wide set of conversion settings and counters, plus a separate buffer for the
// last error text. The exported setters check their arguments and leave the context unchanged when
// they refuse one. context_options turns the stored settings into an Options value, so later
// setter calls do not alter one already built. Conversions report back through record_conversion
// and set_err, which ravik_stats and ravik_last_error read.
Context s_ctx;

namespace {

char s_err[512];

void reset_context() {
    // Zeroing the bytes also clears the counters, watermark and resize switch; it is valid only
    // while Context stays trivially copyable, so no std::string members.
    std::memset(&s_ctx, 0, sizeof s_ctx);
    s_ctx.format = -1;
    s_ctx.quality = 90;
    s_ctx.strip_metadata = 1;
}

}  // namespace

// Text over 511 bytes is cut. No argument may point into s_err, since vsnprintf forbids overlap.
const char* set_err(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(s_err, sizeof s_err, fmt, args);
    va_end(args);
    return s_err;
}

void clear_err() { s_err[0] = '\0'; }

Options context_options(const Context& ctx) {
    Options o;
    if (ctx.resize_enabled) {
        o.max_width = ctx.max_width;
        o.max_height = ctx.max_height;
    }
    o.format = format_from_selector(ctx.format);
    o.quality = ctx.quality;
    o.keep_metadata = ctx.strip_metadata == 0;
    if (ctx.watermark_enabled) {
        // The scan stops at the array's end, so text without a NUL is not overread.
        size_t len = 0;
        while (len < sizeof ctx.watermark_text && ctx.watermark_text[len] != '\0') ++len;
        o.watermark.text.assign(ctx.watermark_text, len);
        o.watermark.size = ctx.watermark_size;
        o.watermark.opacity = ctx.watermark_opacity;
    }
    return o;
}

void record_conversion(uint64_t input_bytes, uint64_t output_bytes) {
    s_ctx.processed += 1;
    s_ctx.total_input_bytes += input_bytes;
    s_ctx.total_output_bytes += output_bytes;
}

}  // namespace ravik

using ravik::s_ctx;

extern "C" {

int ravik_init(void) {
    ravik::clear_err();
    ravik::reset_context();
    return 1;
}

void ravik_cleanup(void) {
    ravik::clear_err();
    ravik::reset_context();
}

// Unlike ravik_init and ravik_cleanup, this keeps the last error text.
void ravik_reset(void) { ravik::reset_context(); }

void ravik_set_resize(int max_width, int max_height) {
    if (max_width < 0 || max_height < 0) return;
    // Only 0 with 0 turns resizing off; 800 with 0 is stored and enabled.
    if (max_width == 0 && max_height == 0) {
        s_ctx.resize_enabled = 0;
        return;
    }
    s_ctx.max_width = max_width;
    s_ctx.max_height = max_height;
    s_ctx.resize_enabled = 1;
}

void ravik_set_format(int format) {
    if (format >= -1 && format <= 3) s_ctx.format = format;
}

void ravik_set_quality(int quality) {
    if (quality >= 0 && quality <= 100) s_ctx.quality = quality;
}

void ravik_set_watermark(const char* text, int size, float opacity) {
    // Written so that a NaN opacity, which fails every comparison, is refused too.
    if (size < ravik::kMinWatermarkSize || size > ravik::kMaxWatermarkSize || text == nullptr ||
        !(opacity >= 0.0f && opacity <= 1.0f) || text[0] == '\0')
        return;
    size_t len = std::strlen(text);
    if (len > static_cast<size_t>(ravik::kWatermarkTextMax)) len = ravik::kWatermarkTextMax;
    std::memcpy(s_ctx.watermark_text, text, len);
    s_ctx.watermark_text[len] = '\0';
    s_ctx.watermark_size = size;
    s_ctx.watermark_opacity = opacity;
    s_ctx.watermark_enabled = 1;
}

void ravik_set_strip_metadata(int strip) { s_ctx.strip_metadata = strip ? 1 : 0; }

const char* ravik_stats(void) {
    // Each call rewrites this buffer, so callers must copy text they want to keep.
    static char s_stats[192];
    ravik::format_stats(s_stats, sizeof s_stats, s_ctx.processed, s_ctx.failed, s_ctx.total_input_bytes,
                        s_ctx.total_output_bytes);
    return s_stats;
}

const char* ravik_last_error(void) { return ravik::s_err; }

}  // extern "C"
