// The route of a conversion and what it costs, planned from the header's
// facts and the options alone: which decoder, where its rows go, the
// downscale, the turn, the encoder, and the bytes held at the route's peak.
#include <algorithm>
#include <cmath>

#include "pipeline/pipeline.h"
#include "pipeline/rows.h"

namespace ravik {

namespace {

constexpr uint64_t kRgbaBytes = 4;

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t picture_bytes(uint64_t width, uint64_t height) { return mul(mul(width, height), kRgbaBytes); }

// What an encoder holds besides a picture of that many pixels.
uint64_t encoder_bytes(const FormatEncoder& e, uint64_t pixels, bool opaque) {
    return add(mul(pixels, opaque ? e.opaque_bytes_per_pixel : e.bytes_per_pixel), e.fixed_bytes);
}

bool quantising(const FormatEncoder& e, const Options& options) { return e.quantises && e.quantises(options); }

// What quantising a picture of that many pixels adds to an encoder.
uint64_t quantiser_bytes(const FormatEncoder& e, uint64_t pixels, const Options& options) {
    return quantising(e, options) ? add(quantise_bytes(pixels), mul(pixels, e.quantised_bytes_per_pixel)) : 0;
}

// What an encoder holds besides a picture of that many pixels, with
// these options.
uint64_t encoder_bytes(const FormatEncoder& e, uint64_t pixels, bool opaque, const Options& options) {
    return add(encoder_bytes(e, pixels, opaque), quantiser_bytes(e, pixels, options));
}

// What an animation writer holds besides the frame it is given: its own
// state for frames of that many pixels, and `frames` of them encoded.
uint64_t frames_encoder_bytes(const FormatEncoder& e, uint64_t pixels, uint64_t frames, const Options& options) {
    uint64_t held = add(mul(pixels, e.frames_bytes_per_pixel), e.fixed_bytes);
    held = add(held, mul(mul(pixels, frames), e.encoded_bytes_per_pixel));
    return add(held, quantiser_bytes(e, pixels, options));
}

// The most any encoder (any animation writer) holds, for an output not
// known yet.
uint64_t costliest_encoder(uint64_t pixels, bool opaque, const Options& options, uint64_t frames) {
    size_t count = 0;
    const FormatRecord* const* records = format_records(count);
    uint64_t most = 0;
    for (size_t i = 0; i < count; ++i) {
        const FormatEncoder* e = records[i]->encoder;
        if (!e) continue;
        if (frames > 1 && e->write_frames)
            most = std::max(most, frames_encoder_bytes(*e, pixels, frames, options));
        else if (frames <= 1)
            most = std::max(most, encoder_bytes(*e, pixels, opaque, options));
    }
    return most;
}

// The resampler's rows for a src_w x src_h picture resized to dst_w x
// dst_h; UINT64_MAX when it cannot resample them.
uint64_t resampler_bytes(uint64_t src_w, uint64_t src_h, uint64_t dst_w, uint64_t dst_h) {
    const bool sized = src_w <= UINT32_MAX && src_h <= UINT32_MAX && dst_w <= UINT32_MAX && dst_h <= UINT32_MAX;
    const uint64_t bytes = sized ? resize_working_bytes(static_cast<uint32_t>(src_w), static_cast<uint32_t>(src_h),
                                                        static_cast<uint32_t>(dst_w), static_cast<uint32_t>(dst_h))
                                 : 0;
    return bytes == 0 ? UINT64_MAX : bytes;
}

// The shrink on load for a picture of that size: the largest that leaves
// twice the output on both axes, whichever way its orientation turns it.
int shrink_for(const Options& options, int32_t w, int32_t h) {
    if (!options.fast) return 1;
    int shrink = 8;
    for (int orientation : {1, 6}) {
        FitPlan plan;
        if (!plan_fit_stored(w, h, orientation, options.max_width, options.max_height, options.fit, options.gravity,
                             plan) ||
            !(plan.region.width >= 1 && plan.region.height >= 1))
            return 1;
        // A cover crop keeps only the region: twice the output there. The
        // sides that the output needs are at most the picture's own.
        const double need_w = std::ceil(static_cast<double>(plan.width) * w / plan.region.width);
        const double need_h = std::ceil(static_cast<double>(plan.height) * h / plan.region.height);
        shrink = std::min(shrink, jpeg_shrink_for(w, h, static_cast<int32_t>(std::min<double>(need_w, w)),
                                                  static_cast<int32_t>(std::min<double>(need_h, h))));
    }
    return shrink;
}

bool quarter_turn(int orientation) { return orientation >= 5 && orientation <= 8; }

// An animation's route: the frame decoder's frames one by one, each
// resampled (or copied) into the frame the writer is given, and turned.
void plan_frames(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes,
                 const FormatEncoder* encoder, const Options& options, Route& r) {
    const uint64_t w = facts.width, h = facts.height;
    const uint64_t fitted_w = r.resized ? static_cast<uint64_t>(r.fit.width) : w;
    const uint64_t fitted_h = r.resized ? static_cast<uint64_t>(r.fit.height) : h;
    r.width = static_cast<int64_t>(quarter_turn(r.orientation) ? fitted_h : fitted_w);
    r.height = static_cast<int64_t>(quarter_turn(r.orientation) ? fitted_w : fitted_h);
    if (encoder) r.encoder_refusal = encoder_refusal(r.encoder, r.width, r.height);
    if (encoder && r.encoder_refusal.empty() && !encoder->write_frames) r.encoder_refusal = holds_no_animation(r.encoder);
    const uint64_t frame = picture_bytes(fitted_w, fitted_h), out_pixels = mul(fitted_w, fitted_h);
    // The decoder's canvases, the input held whole, the frame made (a
    // frame turned twice over) and the resampler's rows.
    const uint64_t decoder = facts.frames_bytes ? facts.frames_bytes : mul(picture_bytes(w, h), 2);
    uint64_t peak = add(add(input.whole_input ? input_bytes : 0, decoder), slack_bytes(w));
    peak = add(peak, quarter_turn(r.orientation) ? mul(frame, 2) : frame);
    if (r.resized) peak = add(peak, resampler_bytes(w, h, fitted_w, fitted_h));
    peak = add(peak, encoder ? frames_encoder_bytes(*encoder, out_pixels, r.frames, options)
                             : costliest_encoder(out_pixels, false, options, r.frames));
    r.peak = peak;
    r.refusal = limits_reason(facts, 0, options.limits);
    if (r.refusal.empty()) r.refusal = frames_reason(facts, r.frames, options.limits);
    if (r.refusal.empty() && r.encoder_refusal.empty()) r.refusal = limits_reason(facts, peak, options.limits);
}

}  // namespace

Route plan_route(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes, FormatCode output,
                 const Options& options, RouteOverride route_override) {
    Route r;
    r.encoder = output;
    const FormatRecord* written = format_record(output);
    const FormatEncoder* encoder = written ? written->encoder : nullptr;
    if (!facts.refusal.empty()) {
        r.refusal = facts.refusal;
        return r;
    }
    if (facts.width == 0 || facts.height == 0 || facts.width > INT32_MAX || facts.height > INT32_MAX) return r;
    const int32_t w = static_cast<int32_t>(facts.width), h = static_cast<int32_t>(facts.height);
    r.orientation = facts.orientation >= 1 && facts.orientation <= 8 ? facts.orientation : 1;
    r.resized = plan_fit_stored(w, h, r.orientation, options.max_width, options.max_height, options.fit,
                                options.gravity, r.fit);
    // An animation, or a file whose head ends before a second frame could
    // show.
    if (options.frames == Frames::kAll && (facts.frames > 1 || facts.more_frames) && input.open_frames) {
        r.animation = true;
        r.frames = facts.frames;
        plan_frames(input, facts, input_bytes, encoder, options, r);
        return r;
    }

    // Rows where the format has a row decoder for the file and they have
    // somewhere to go as they come; the picture whole otherwise.
    const bool whole = route_override == RouteOverride::kWholePictures && !(options.fast && input.shrinks_on_load);
    const uint64_t decoded = picture_bytes(facts.width, facts.height);
    r.rows = !whole && facts.rows && input.open_rows && decoded > input.rows_above_bytes;
    r.shrink = r.rows && input.shrinks_on_load ? shrink_for(options, w, h) : 1;
    const uint64_t sw = (facts.width + r.shrink - 1) / r.shrink, sh = (facts.height + r.shrink - 1) / r.shrink;
    if (r.rows) {
        const Region region = scale_region(r.fit.region, w, h, static_cast<int32_t>(sw), static_cast<int32_t>(sh));
        if (r.resized && facts.opaque &&
            resize_streams(static_cast<int32_t>(sw), static_cast<int32_t>(sh), r.fit.width, r.fit.height,
                           options.filter, &region)) {
            r.rows_to = RowsTo::kResampler;
        } else if (!r.resized && r.orientation == 1 && encoder && encoder->write_rows && !quantising(*encoder, options) &&
                   (encoder->passes == 1 || input.cheap_rereads)) {
            r.rows_to = RowsTo::kEncoder;
            r.encoder_rows = true;
        } else if (input.gathers_rows) {
            r.rows_to = RowsTo::kPicture;
        } else {
            r.rows = false;
            r.shrink = 1;
        }
    }

    // The output as written.
    const uint64_t fitted_w = r.resized ? static_cast<uint64_t>(r.fit.width) : sw;
    const uint64_t fitted_h = r.resized ? static_cast<uint64_t>(r.fit.height) : sh;
    r.width = static_cast<int64_t>(quarter_turn(r.orientation) ? fitted_h : fitted_w);
    r.height = static_cast<int64_t>(quarter_turn(r.orientation) ? fitted_w : fitted_h);
    if (encoder) r.encoder_refusal = encoder_refusal(output, r.width, r.height);

    // The peak: the most of decoding, resampling, turning and encoding.
    const uint64_t fitted = picture_bytes(fitted_w, fitted_h);
    const uint64_t out_pixels = mul(fitted_w, fitted_h);
    HeaderFacts rows_facts = facts;
    rows_facts.width = sw;
    rows_facts.height = sh;
    uint64_t peak = 0;
    bool whole_picture = true;  // a whole picture of sw x sh is held after decoding
    if (!r.rows) {
        peak = decode_peak(facts, input.whole_input ? input_bytes : 0);
    } else if (r.rows_to == RowsTo::kResampler) {
        peak = add(add(row_decode_peak(rows_facts), resampler_bytes(sw, sh, fitted_w, fitted_h)), fitted);
        whole_picture = false;
    } else if (r.rows_to == RowsTo::kEncoder) {
        peak = add(row_decode_peak(rows_facts), mul(out_pixels, encoder->rows_bytes_per_pixel));
        whole_picture = false;
    } else {
        peak = add(row_decode_peak(rows_facts), picture_bytes(sw, sh));
    }
    if (whole_picture) {
        const uint64_t held = picture_bytes(sw, sh);
        if (r.resized)
            peak = std::max(peak, add(add(held, resampler_bytes(sw, sh, fitted_w, fitted_h)),
                                      add(fitted, slack_bytes(fitted_w))));
        else if (quarter_turn(r.orientation))
            peak = std::max(peak, add(mul(held, 2), slack_bytes(sh)));
    }
    if (r.resized && quarter_turn(r.orientation)) peak = std::max(peak, add(mul(fitted, 2), slack_bytes(fitted_h)));
    if (!r.encoder_rows) {
        // A format without alpha gets the picture composited: opaque.
        const bool opaque = facts.opaque || (encoder && !encoder->alpha);
        const uint64_t held = encoder ? encoder_bytes(*encoder, out_pixels, opaque, options)
                                      : costliest_encoder(out_pixels, opaque, options, 1);
        peak = std::max(peak, add(add(fitted, held), slack_bytes(fitted_w)));
    }
    r.peak = peak;

    // The header's refusal and the pixel limit first, then what the encoder
    // cannot write, then the memory.
    r.refusal = limits_reason(facts, 0, options.limits);
    if (r.refusal.empty() && r.encoder_refusal.empty()) r.refusal = limits_reason(facts, peak, options.limits);
    return r;
}

}  // namespace ravik
