// The C interface's process-wide context: settings, counters, error text.
// The twelve functions keep them and hand every conversion to the core
// (pipeline.h, plan.h) as an Options value.
#ifndef RAVIK_SRC_CAPI_CONTEXT_H
#define RAVIK_SRC_CAPI_CONTEXT_H

#include <cstdint>

#include "options.h"

namespace ravik {

constexpr int kWatermarkTextMax = static_cast<int>(kMaxWatermarkBytes);

struct Context {
    int32_t resize_enabled;
    int32_t max_width;
    int32_t max_height;
    int32_t format;  // -1 automatic, 0 PNG, 1 JPEG, 2 WebP
    int32_t quality;
    int32_t watermark_enabled;
    char watermark_text[kWatermarkTextMax + 1];
    int32_t watermark_size;
    float watermark_opacity;
    int32_t strip_metadata;
    int32_t processed;
    int32_t failed;
    uint64_t total_input_bytes;
    uint64_t total_output_bytes;
};

// The one context every exported function acts on.
extern Context s_ctx;

// The context's settings as the options of one conversion.
Options context_options(const Context& ctx);

// Counts one successful conversion with the sizes of its input and output
// files.
void record_conversion(uint64_t input_bytes, uint64_t output_bytes);

// Formats a message into the error text (cut at 511 characters) and returns it.
const char* set_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_err();

}  // namespace ravik

#endif
