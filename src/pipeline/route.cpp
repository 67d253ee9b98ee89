// The route of a conversion and what it costs, planned from the header's
// facts and the options alone: which decoder, where its rows go, the
// downscale, the turn, the encoder, and the bytes held at the route's peak.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/rows.h"

namespace ravik {

namespace {

constexpr uint64_t kRgbaBytes = 4;

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t picture_bytes(uint64_t width, uint64_t height) { return mul(mul(width, height), kRgbaBytes); }

// The most any encoder holds, for an output not known yet: of an
// animation (load.frames), any that writes animations.
uint64_t costliest_encoder(const EncoderLoad& load) {
    size_t count = 0;
    const FormatRecord* const* records = format_records(count);
    uint64_t most = 0;
    for (size_t i = 0; i < count; ++i) {
        const FormatEncoder* e = records[i]->encoder;
        if (e && (load.frames == 0 || e->write_frames)) most = std::max(most, encoder_bytes(*e, load));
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
// twice the output on both axes, whichever way its orientation turns it
// (the region an extract keeps depends on it). None with a trim, whose box
// is not known yet.
int shrink_for(const Options& options, int32_t w, int32_t h) {
    if (!options.fast || options.trim) return 1;
    int shrink = 8;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        GeometryPlan plan;
        std::string refusal;
        if (!plan_geometry(w, h, orientation, options, nullptr, plan, refusal) || !plan.resized ||
            !(plan.fit.region.width >= 1 && plan.fit.region.height >= 1))
            return 1;
        // The region's pixels the output needs, twice over, as the whole
        // picture's sides; at most the picture's own.
        const Region& region = plan.fit.region;
        const double need_w = std::ceil(static_cast<double>(plan.fit.width) * w / region.width);
        const double need_h = std::ceil(static_cast<double>(plan.fit.height) * h / region.height);
        shrink = std::min(shrink, jpeg_shrink_for(w, h, static_cast<int32_t>(std::min<double>(need_w, w)),
                                                  static_cast<int32_t>(std::min<double>(need_h, h))));
    }
    return shrink;
}

bool quarter_turn(int orientation) { return orientation >= 5 && orientation <= 8; }

// What of the options would change the picture a lossless transcoding
// keeps as it is (the EXIF orientation is carried over, not applied):
// "the resize to 48x32", "the turn"; empty when nothing would.
std::string picture_change(int32_t w, int32_t h, int exif, const GeometryPlan& g, const Options& options) {
    if (options.extract.width > 0) return "the extract";
    if (options.trim) return "the trim";
    const Box crop = g.crop();
    if (g.resized || g.cut.width > 0 || crop.left != 0 || crop.top != 0 || crop.width != w || crop.height != h)
        return "the resize to " + std::to_string(g.width) + "x" + std::to_string(g.height);
    if (g.orientation != exif) return "the turn";
    if (g.canvas.width > 0) return "the padding to " + std::to_string(g.width) + "x" + std::to_string(g.height);
    if (options.sharpen > 0) return "the sharpen";
    if (options.watermark.enabled()) return "the watermark";
    return std::string();
}

// The route of a lossless transcoding: the input read whole and handed to
// the transcoder, refused where the options would change the picture or
// write another format.
Route plan_transcode(const FormatRecord& input, const Transcoder& transcoder, const HeaderFacts& facts,
                     uint64_t input_bytes, FormatCode output, const Options& options, Route r) {
    r.transcode = true;
    const std::string keeps = std::string("a lossless transcoding keeps the ") + input.title + " as it is: ";
    if (facts.width == 0 || facts.height == 0 || facts.width > INT32_MAX || facts.height > INT32_MAX) {
        r.encoder_refusal = keeps + "its header cannot be read";
        return r;
    }
    const int32_t w = static_cast<int32_t>(facts.width), h = static_cast<int32_t>(facts.height);
    const int exif = facts.orientation >= 1 && facts.orientation <= 8 ? facts.orientation : 1;
    r.width = quarter_turn(exif) ? h : w;
    r.height = quarter_turn(exif) ? w : h;
    std::string change;
    if (output != kFormatNone && output != transcoder.to)
        r.encoder_refusal = std::string("a lossless transcoding writes ") + format_title(transcoder.to) + ", not " +
                            format_title(output);
    else if (!plan_geometry(w, h, exif, options, nullptr, r.geometry, r.geometry_refusal))
        return r;
    else if (!(change = picture_change(w, h, exif, r.geometry, options)).empty())
        r.encoder_refusal = keeps + change + " would change it";
    // The size the options ask for, as the outputs' names give it; the
    // picture's own when nothing changes it.
    if (r.geometry.width > 0) {
        r.width = r.geometry.width;
        r.height = r.geometry.height;
    }
    r.geometry = GeometryPlan();
    r.peak = add(add(input_bytes, mul(facts.pixels(), transcoder.bytes_per_pixel)),
                 add(transcoder.fixed_bytes, slack_bytes(facts.width)));
    r.refusal = limits_reason(facts, 0, options.limits);
    if (r.refusal.empty() && r.encoder_refusal.empty()) r.refusal = limits_reason(facts, r.peak, options.limits);
    return r;
}

// The steps as they are added, each with where it runs and what it holds.
class Steps {
public:
    explicit Steps(Route& r) : r_(r) { r_.step_count = 0; }
    void add(StepKind kind, RunsOn on, uint64_t bytes) {
        if (r_.step_count < kMaxRouteSteps) r_.steps[r_.step_count++] = RouteStep{kind, on, bytes};
        most_ = std::max(most_, bytes);
    }
    uint64_t most() const { return most_; }

private:
    Route& r_;
    uint64_t most_ = 0;
};

// An animation's route: the frame decoder's frames one by one, each made
// into the frame the writer is given as a still picture is: its region
// resampled (or its crop copied), turned, sharpened, padded and
// watermarked. A trim and a smart crop, which would give every frame a box
// of its own, are refused.
void plan_frames(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes,
                 const FormatEncoder* encoder, const Options& options, Route& r) {
    const GeometryPlan& g = r.geometry;
    const uint64_t w = facts.width, h = facts.height;
    const Box crop = g.crop();
    const uint64_t fitted_w = g.resized ? static_cast<uint64_t>(g.fit.width) : static_cast<uint64_t>(crop.width);
    const uint64_t fitted_h = g.resized ? static_cast<uint64_t>(g.fit.height) : static_cast<uint64_t>(crop.height);
    r.width = g.width;
    r.height = g.height;
    if (encoder) r.encoder_refusal = encoder_refusal(r.encoder, r.width, r.height);
    if (encoder && r.encoder_refusal.empty() && !encoder->write_frames) r.encoder_refusal = holds_no_animation(r.encoder);
    const uint64_t out_w = static_cast<uint64_t>(r.width), out_h = static_cast<uint64_t>(r.height);
    const uint64_t frame = picture_bytes(fitted_w, fitted_h);
    // The decoder's canvases, the input held whole, the frame made (a
    // frame turned twice over, padded once more) and the resampler's rows
    // or the sharpen's.
    const uint64_t decoder = facts.frames_bytes ? facts.frames_bytes : mul(picture_bytes(w, h), 2);
    const uint64_t held = add(add(input.whole_input ? input_bytes : 0, decoder), slack_bytes(std::max(w, out_w)));
    uint64_t made = quarter_turn(g.orientation) ? mul(frame, 2) : frame;
    if (g.resized) made = add(made, resampler_bytes(w, h, fitted_w, fitted_h));
    if (options.sharpen > 0) made = add(made, SharpenedRows::working_bytes(g.fitted().width, options.sharpen));
    if (g.canvas.width > 0) made = add(made, picture_bytes(out_w, out_h));
    const RunsOn on = g.resized ? RunsOn::kSmallPicture : RunsOn::kWholePicture;
    Steps steps(r);
    if (options.extract.width > 0) steps.add(StepKind::kExtract, RunsOn::kWholePicture, add(held, made));
    if (g.resized) steps.add(StepKind::kResize, RunsOn::kWholePicture, add(held, made));
    if (g.orientation != 1) steps.add(StepKind::kTurn, on, add(held, made));
    if (options.sharpen > 0) steps.add(StepKind::kSharpen, on, add(held, made));
    if (g.canvas.width > 0) steps.add(StepKind::kPad, on, add(held, made));
    if (options.watermark.enabled()) steps.add(StepKind::kWatermark, on, add(held, made));
    EncoderLoad load;
    load.width = out_w;
    load.height = out_h;
    load.threads = threads_of(options);
    load.level = options.png_level;
    load.options = &options;
    // An animation writer's own (for as few as one frame); for an output
    // not known yet, a still's when the head shows no second frame.
    load.frames = encoder ? std::max<uint64_t>(r.frames, 1) : (r.frames > 1 ? r.frames : 0);
    r.peak = add(add(held, made), encoder ? encoder_bytes(*encoder, load) : costliest_encoder(load));
    r.refusal = limits_reason(facts, 0, options.limits);
    if (r.refusal.empty() && g.trim) r.refusal = "the frames of an animation are not trimmed";
    if (r.refusal.empty() && g.cut.width > 0) r.refusal = "the frames of an animation are not cropped by their content";
    if (r.refusal.empty()) r.refusal = frames_reason(facts, r.frames, options.limits);
    if (r.refusal.empty() && r.encoder_refusal.empty()) r.refusal = limits_reason(facts, r.peak, options.limits);
}

}  // namespace

const RouteStep* Route::step(StepKind kind) const {
    for (size_t i = 0; i < step_count; ++i)
        if (steps[i].kind == kind) return &steps[i];
    return nullptr;
}

Route plan_route(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes, FormatCode output,
                 const Options& options, RouteOverride route_override, const Box* trimmed, bool output_seeks) {
    Route r;
    r.encoder = output;
    const FormatRecord* written = format_record(output);
    const FormatEncoder* encoder = written ? written->encoder : nullptr;
    if (!facts.refusal.empty()) {
        r.refusal = facts.refusal;
        return r;
    }
    const Transcoder* transcoder = options.lossless_jpeg ? transcoder_from(input.code) : nullptr;
    if (transcoder) return plan_transcode(input, *transcoder, facts, input_bytes, output, options, r);
    if (facts.width == 0 || facts.height == 0 || facts.width > INT32_MAX || facts.height > INT32_MAX) return r;
    const int32_t w = static_cast<int32_t>(facts.width), h = static_cast<int32_t>(facts.height);
    const int orientation = facts.orientation >= 1 && facts.orientation <= 8 ? facts.orientation : 1;
    if (!plan_geometry(w, h, orientation, options, trimmed, r.geometry, r.geometry_refusal)) return r;
    const GeometryPlan& g = r.geometry;
    const bool cut = g.cut.width > 0, padded = g.canvas.width > 0, sharpened = options.sharpen > 0;
    // An animation, or a file whose head ends before a second frame could
    // show.
    if (options.frames == Frames::kAll && (facts.frames > 1 || facts.more_frames) && input.open_frames) {
        r.animation = true;
        r.frames = facts.frames;
        plan_frames(input, facts, input_bytes, encoder, options, r);
        return r;
    }

    // Rows where the format has a row decoder for the file and they have
    // somewhere to go as they come; the picture whole otherwise. A trim
    // needs the whole picture to find its box, a smart crop without a
    // downscale to choose its crop, a turn other than a flop its rows in
    // another order.
    const bool whole = route_override == RouteOverride::kWholePictures && !(options.fast && input.shrinks_on_load);
    const uint64_t decoded = picture_bytes(facts.width, facts.height);
    r.rows = !whole && facts.rows && input.open_rows && decoded > input.rows_above_bytes;
    r.shrink = r.rows && input.shrinks_on_load ? shrink_for(options, w, h) : 1;
    const uint64_t sw = (facts.width + r.shrink - 1) / r.shrink, sh = (facts.height + r.shrink - 1) / r.shrink;
    if (r.rows) {
        const Region region = scale_region(g.fit.region, w, h, static_cast<int32_t>(sw), static_cast<int32_t>(sh));
        if (g.resized && !g.trim && facts.opaque &&
            resize_streams(static_cast<int32_t>(sw), static_cast<int32_t>(sh), g.fit.width, g.fit.height,
                           options.filter, &region)) {
            r.rows_to = RowsTo::kResampler;
        } else if (!g.resized && !g.trim && !cut && (g.orientation == 1 || g.orientation == 2) && encoder &&
                   encoder->write_rows &&
                   ((facts.opaque ? encoder->opaque_passes : encoder->passes) == 1 || input.cheap_rereads)) {
            r.rows_to = RowsTo::kEncoder;
            r.encoder_rows = true;
        } else if (input.gathers_rows) {
            r.rows_to = RowsTo::kPicture;
        } else {
            r.rows = false;
            r.shrink = 1;
        }
    }

    // The output as written; the picture the resampler makes, or the crop
    // kept as it is, before the turn.
    r.width = g.width;
    r.height = g.height;
    if (encoder) r.encoder_refusal = encoder_refusal(output, r.width, r.height, options);
    const Box crop = g.crop();
    const uint64_t fitted_w = g.resized ? static_cast<uint64_t>(g.fit.width) : static_cast<uint64_t>(crop.width);
    const uint64_t fitted_h = g.resized ? static_cast<uint64_t>(g.fit.height) : static_cast<uint64_t>(crop.height);
    const uint64_t fitted = picture_bytes(fitted_w, fitted_h);
    const uint64_t out_w = static_cast<uint64_t>(r.width), out_h = static_cast<uint64_t>(r.height);
    const uint64_t output_bytes = picture_bytes(out_w, out_h);
    // The width of the picture the sharpen gets: turned, cut.
    const int32_t sharpened_w = cut ? g.cut.width : g.fitted().width;
    const uint64_t sharpen_bytes = sharpened ? SharpenedRows::working_bytes(sharpened_w, options.sharpen) : 0;
    EncoderLoad load;
    load.width = out_w;
    load.height = out_h;
    // A format without alpha gets the picture composited: opaque.
    load.opaque = (facts.opaque && !padded) || (encoder && !encoder->alpha);
    load.rows = r.encoder_rows;
    load.seekable = output_seeks;
    load.threads = threads_of(options);
    load.level = options.png_level;
    load.options = &options;

    // The peak: the most of decoding, each step and encoding.
    HeaderFacts rows_facts = facts;
    rows_facts.width = sw;
    rows_facts.height = sh;
    Steps steps(r);
    const bool extract = options.extract.width > 0;
    if (r.rows && r.rows_to == RowsTo::kEncoder) {
        // Every step on the rows as they pass into the encoder's rows; a
        // crop, flop or padding takes a row of its own, and the rows below
        // a crop are read into one more; the background's blends where rows
        // with alpha go into a format without, the watermark's drawing and
        // tables.
        const bool placed = extract || g.orientation != 1 || padded || crop.width != w || crop.height != h;
        const bool below = crop.top + crop.height < h;
        uint64_t peak = add(add(row_decode_peak(rows_facts), encoder_bytes(*encoder, load)),
                            add(sharpen_bytes, mul(sw, kRgbaBytes * ((placed ? 1 : 0) + (below ? 1 : 0)))));
        if (!facts.opaque && !encoder->alpha) peak = add(peak, Background::kTableBytes);
        if (options.watermark.enabled()) peak = add(peak, slack_bytes(sw));
        if (extract) steps.add(StepKind::kExtract, RunsOn::kRows, peak);
        if (g.orientation != 1) steps.add(StepKind::kTurn, RunsOn::kRows, peak);
        if (sharpened) steps.add(StepKind::kSharpen, RunsOn::kRows, peak);
        if (padded) steps.add(StepKind::kPad, RunsOn::kRows, peak);
        if (options.watermark.enabled()) steps.add(StepKind::kWatermark, RunsOn::kRows, peak);
        r.peak = peak;
    } else {
        uint64_t peak = 0;
        bool whole_picture = true;  // a whole picture of sw x sh is held after decoding
        if (!r.rows) {
            peak = decode_peak(facts, input.whole_input ? input_bytes : 0);
        } else if (r.rows_to == RowsTo::kResampler) {
            peak = add(add(row_decode_peak(rows_facts), resampler_bytes(sw, sh, fitted_w, fitted_h)),
                       add(fitted, slack_bytes(sw)));
            r.read_ahead = load.threads >= 2 && mul(sw, sh) >= ReadAheadRows::kFromPixels;
            if (r.read_ahead) peak = add(peak, ReadAheadRows::held_bytes(sw));
            whole_picture = false;
        } else {
            peak = add(add(row_decode_peak(rows_facts), picture_bytes(sw, sh)), slack_bytes(sw));
        }
        // The decoded picture; a crop of it is made in place, so its bytes
        // stay held until a turn or the padding makes a new one.
        const uint64_t held = picture_bytes(sw, sh);
        if (extract) steps.add(StepKind::kExtract, whole_picture ? RunsOn::kWholePicture : RunsOn::kRows,
                               whole_picture ? held : peak);
        if (options.trim) steps.add(StepKind::kTrim, RunsOn::kWholePicture, held);
        if (g.resized)
            steps.add(StepKind::kResize, whole_picture ? RunsOn::kWholePicture : RunsOn::kRows,
                      whole_picture ? add(add(held, resampler_bytes(sw, sh, fitted_w, fitted_h)),
                                          add(fitted, slack_bytes(fitted_w)))
                                    : peak);
        // What follows runs on the resampler's small picture, or on the
        // whole one when nothing is resampled.
        const RunsOn after = g.resized ? RunsOn::kSmallPicture : RunsOn::kWholePicture;
        uint64_t picture = g.resized ? fitted : held;
        if (g.orientation != 1) {
            const bool quarter = quarter_turn(g.orientation);
            steps.add(StepKind::kTurn, after, quarter ? add(add(picture, fitted), slack_bytes(fitted_h)) : picture);
            if (quarter) picture = fitted;
        }
        const uint64_t slack = slack_bytes(std::max(fitted_w, out_w));
        if (cut) steps.add(StepKind::kSmartCrop, after, add(add(picture, smart_crop_bytes()), slack));
        if (sharpened) steps.add(StepKind::kSharpen, after, add(add(picture, sharpen_bytes), slack));
        if (padded) {
            steps.add(StepKind::kPad, after, add(add(picture, output_bytes), slack));
            picture = output_bytes;
        }
        if (options.watermark.enabled()) steps.add(StepKind::kWatermark, after, picture);
        peak = std::max(peak, steps.most());
        const uint64_t held_by_encoder = encoder ? encoder_bytes(*encoder, load) : costliest_encoder(load);
        r.peak = std::max(peak, add(add(picture, held_by_encoder), slack_bytes(out_w)));
    }

    // The header's refusal and the pixel limit first, then what the encoder
    // cannot write, then the memory.
    r.refusal = limits_reason(facts, 0, options.limits);
    if (r.refusal.empty() && r.encoder_refusal.empty()) r.refusal = limits_reason(facts, r.peak, options.limits);
    return r;
}

namespace {

// What one output holds once its size is resampled: its picture, a copy
// of it for the outputs of the same size, the encoder (under the output's
// controls) and its slack.
uint64_t output_bytes(const Route& r, const HeaderFacts& facts, const Options& options) {
    const FormatRecord* written = format_record(r.encoder);
    const FormatEncoder* encoder = written ? written->encoder : nullptr;
    const uint64_t w = static_cast<uint64_t>(r.width), h = static_cast<uint64_t>(r.height);
    EncoderLoad load;
    load.width = w;
    load.height = h;
    load.opaque = facts.opaque || (encoder && !encoder->alpha);
    load.threads = threads_of(options);
    load.level = options.png_level;
    load.options = &options;
    const uint64_t held = encoder ? encoder_bytes(*encoder, load) : costliest_encoder(load);
    return add(add(mul(picture_bytes(w, h), 2), held), slack_bytes(std::max(w, h)));
}

// The outputs of one size: resampled (or copied) once, then finished (the
// turn, the smart crop, the sharpen, the padding) and written in each of
// their formats.
using SizeKey = std::vector<double>;

SizeKey size_key(const Route& r, const Options& o) {
    const GeometryPlan& g = r.geometry;
    return SizeKey{double(g.resized), double(g.fit.width), double(g.fit.height), g.fit.region.left,
                   g.fit.region.top, g.fit.region.width, g.fit.region.height, double(g.orientation),
                   double(static_cast<int>(o.filter)), double(g.cut.width), double(g.cut.height),
                   double(static_cast<int>(o.smart_crop)), o.sharpen, double(g.canvas.width),
                   double(g.canvas.height), double(g.placed_left), double(g.placed_top),
                   double(o.background.r), double(o.background.g), double(o.background.b)};
}

// The most a step of the output's own route holds besides decoding and
// encoding (its picture and its buffers): counted on top of what the
// outputs together hold.
uint64_t steps_bytes(const Route& r) {
    uint64_t most = 0;
    for (size_t i = 0; i < r.step_count; ++i)
        if (r.steps[i].kind != StepKind::kResize) most = std::max(most, r.steps[i].bytes);
    return most;
}

}  // namespace

OutputsRoute plan_outputs(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes,
                          const std::vector<FormatCode>& formats, const std::vector<const Options*>& options,
                          RouteOverride route_override) {
    OutputsRoute out;
    std::vector<size_t> live;
    std::map<SizeKey, size_t> sizes;  // to the first output of the size
    for (size_t i = 0; i < formats.size(); ++i) {
        out.routes.push_back(plan_route(input, facts, input_bytes, formats[i], *options[i], route_override));
        const Route& r = out.routes.back();
        const bool runs =
            r.refusal.empty() && r.encoder_refusal.empty() && r.geometry_refusal.empty() && r.width > 0;
        out.sizes.push_back(runs ? sizes.emplace(size_key(r, *options[i]), i).first->second : i);
        if (runs) live.push_back(i);
    }
    if (live.empty()) return out;
    const Route& first = out.routes[live[0]];
    out.rows = first.rows;
    out.shrink = first.shrink;
    bool resampled = out.rows;
    for (size_t i : live) resampled = resampled && out.routes[i].rows_to == RowsTo::kResampler;
    if (resampled) {
        out.rows_to = RowsTo::kResampler;
    } else if (out.rows && input.gathers_rows) {
        out.rows_to = RowsTo::kPicture;
    } else {
        out.rows = false;
        out.shrink = 1;
    }

    const uint64_t sw = (facts.width + out.shrink - 1) / out.shrink, sh = (facts.height + out.shrink - 1) / out.shrink;
    const auto fitted_bytes = [&](const Route& r) {
        const FitPlan& fit = r.geometry.fit;
        return r.geometry.resized ? picture_bytes(static_cast<uint64_t>(fit.width), static_cast<uint64_t>(fit.height))
                                  : picture_bytes(sw, sh);
    };
    uint64_t most_output = 0;
    for (size_t i : live) most_output = std::max(most_output, output_bytes(out.routes[i], facts, *options[i]));

    uint64_t peak = 0;
    if (out.rows && out.rows_to == RowsTo::kResampler) {
        // One pass of rows into every resampler at once, the rows between
        // the slowest and the fastest held for them; then the sizes, held
        // together, are turned and written one output at a time.
        HeaderFacts rows_facts = facts;
        rows_facts.width = sw;
        rows_facts.height = sh;
        uint64_t resampling = 0, results = 0, most_rows = 0, most_turn = 0;
        for (const auto& size : sizes) {
            const Route& r = out.routes[size.second];
            const uint64_t fw = static_cast<uint64_t>(r.geometry.fit.width),
                           fh = static_cast<uint64_t>(r.geometry.fit.height);
            resampling = add(resampling, resampler_bytes(sw, sh, fw, fh));
            results = add(results, fitted_bytes(r));
            const uint64_t step = sw <= UINT32_MAX && sh <= UINT32_MAX
                                      ? resize_step_rows(static_cast<uint32_t>(sw), static_cast<uint32_t>(sh),
                                                         static_cast<uint32_t>(fw), static_cast<uint32_t>(fh),
                                                         options[size.second]->filter)
                                      : 0;
            most_rows = std::max(most_rows, step == 0 ? UINT64_MAX : step);
            if (quarter_turn(r.geometry.orientation)) most_turn = std::max(most_turn, fitted_bytes(r));
            most_turn = std::max(most_turn, steps_bytes(r));
        }
        const uint64_t shared_rows = mul(add(most_rows, 1), mul(sw, kRgbaBytes));
        peak = add(add(row_decode_peak(rows_facts), add(resampling, results)), shared_rows);
        peak = std::max(peak, add(add(results, most_turn), slack_bytes(sw)));
        peak = std::max(peak, add(results, most_output));
    } else {
        // The picture decoded whole and held while each size is resampled
        // (or copied) from it, turned and written.
        const uint64_t held = picture_bytes(sw, sh);
        if (!out.rows) {
            peak = decode_peak(facts, input.whole_input ? input_bytes : 0);
        } else {
            HeaderFacts rows_facts = facts;
            rows_facts.width = sw;
            rows_facts.height = sh;
            peak = add(row_decode_peak(rows_facts), held);
        }
        for (const auto& size : sizes) {
            const Route& r = out.routes[size.second];
            const uint64_t fitted = fitted_bytes(r);
            uint64_t making = fitted;
            if (r.geometry.resized)
                making = add(making, resampler_bytes(sw, sh, static_cast<uint64_t>(r.geometry.fit.width),
                                                     static_cast<uint64_t>(r.geometry.fit.height)));
            if (quarter_turn(r.geometry.orientation)) making = std::max(making, mul(fitted, 2));
            making = std::max(making, steps_bytes(r));
            peak = std::max(peak, add(add(held, making), slack_bytes(sw)));
        }
        peak = std::max(peak, add(held, most_output));
    }
    out.peak = peak;
    out.refusal = limits_reason(facts, peak, options[live[0]]->limits);
    return out;
}

}  // namespace ravik
