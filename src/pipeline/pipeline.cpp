// One picture in, one picture out: the route planned from the header
// (route.cpp), then run stage by stage; every failure names its stage's
// message and, where it is known, why.
#include "pipeline/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "colour/colour.h"
#include "io/io.h"
#include "pipeline/rows.h"
#include "watermark/watermark.h"

namespace ravik {

bool finish_picture(RgbaImage& img, const GeometryPlan& g, const Options& options, bool& turned) {
    turned = apply_orientation(img, g.orientation);
    if (!turned) return false;
    bool ok = true;
    if (g.cut.width > 0) {
        Box kept;
        ok = smart_crop(img, g.cut.width, g.cut.height, options.smart_crop, kept);
        if (ok) crop_picture(img, kept);
    }
    if (ok && options.sharpen > 0) ok = sharpen_picture(img, options.sharpen);
    if (ok && g.canvas.width > 0)
        ok = pad_picture(img, g.canvas.width, g.canvas.height, g.placed_left, g.placed_top, options.background);
    return ok;
}

namespace {

// The end of a byte buffer as a sink. The bytes go straight into the
// caller's vector; when the conversion fails it is cut back to what it
// held before.
class BufferSink final : public Sink {
public:
    explicit BufferSink(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}
    BufferSink(const BufferSink&) = delete;
    BufferSink& operator=(const BufferSink&) = delete;
    ~BufferSink() {
        if (!committed_) out_.resize(start_);
    }

    void write(const void* data, size_t size) noexcept override {
        if (failed_ || size == 0) return;
        try {
            const auto* p = static_cast<const uint8_t*>(data);
            out_.insert(out_.end(), p, p + size);
        } catch (...) {
            failed_ = true;
        }
    }
    bool finish() noexcept override { return !failed_ && out_.size() > start_; }
    bool seekable() noexcept override { return !failed_; }
    void write_at(uint64_t offset, const void* data, size_t size) noexcept override {
        if (failed_ || size == 0) return;
        try {
            const size_t end = start_ + static_cast<size_t>(offset) + size;
            if (out_.size() < end) out_.resize(end);
            std::memcpy(out_.data() + start_ + offset, data, size);
        } catch (...) {
            failed_ = true;
        }
    }
    bool commit() noexcept { return committed_ = finish(); }
    size_t written() const { return out_.size() - start_; }

private:
    std::vector<uint8_t>& out_;
    const size_t start_;
    bool failed_ = false;
    bool committed_ = false;
};

// A caller's writer as a sink: bytes gathered into large pieces and
// handed over as they fill; the last piece only when the encoder has
// succeeded (commit), so that nothing more is written once a failure is
// known.
class WriterSink final : public Sink {
public:
    explicit WriterSink(ByteWriter& writer) : writer_(writer) {}
    WriterSink(const WriterSink&) = delete;
    WriterSink& operator=(const WriterSink&) = delete;

    void write(const void* data, size_t size) noexcept override {
        const auto* p = static_cast<const uint8_t*>(data);
        while (!failed_ && size > 0) {
            const size_t take = std::min(size, sizeof piece_ - held_);
            std::memcpy(piece_ + held_, p, take);
            held_ += take, p += take, size -= take;
            if (held_ == sizeof piece_) hand_over();
        }
    }
    bool finish() noexcept override { return !failed_ && written_ + held_ > 0; }
    bool commit() noexcept {
        hand_over();
        return finish();
    }
    uint64_t written() const { return written_; }

private:
    void hand_over() noexcept {
        if (failed_ || held_ == 0) return;
        failed_ = !writer_.write(piece_, held_);
        written_ += held_;
        held_ = 0;
    }

    ByteWriter& writer_;
    uint8_t piece_[size_t{1} << 18];
    size_t held_ = 0;
    uint64_t written_ = 0;
    bool failed_ = false;
};

// The input's metadata as the output carries it, when it is to be kept,
// with the credits asked for (alone when nothing is kept); false only when
// memory ran out.
bool kept_metadata(const PictureMetadata& meta, const Options& options, int32_t width, int32_t height,
                   OutputMetadata& out) {
    ExifEdit edit;
    edit.credits.artist = options.artist;
    edit.credits.copyright = options.copyright;
    if (!options.keep_metadata && edit.credits.empty()) return true;
    edit.keep_gps = options.keep_gps;
    edit.width = width;
    edit.height = height;
    return output_metadata(options.keep_metadata ? meta : PictureMetadata(), edit, out);
}

// Runs the encoder into a sink for the destination and commits it: the
// bytes at the end of the buffer, or the file replaced atomically. On
// success the output's size is in r (a file measured once written, so a
// file converted onto itself counts the new size twice); on failure,
// reason says why where it is known (a size the format cannot hold, the
// system's error), and nothing at the destination has changed.
template <typename Encode>
bool write_out(const Destination& destination, const Encode& encode_into, int32_t width, int32_t height,
               FormatCode code, Result& r, std::string& reason) {
    if (ByteWriter* writer = destination.byte_writer()) {
        const auto sink = std::make_unique<WriterSink>(*writer);
        if (encode_into(*sink) && sink->commit()) {
            r.output_bytes = sink->written();
            return true;
        }
        reason = encoder_refusal(code, width, height);
        return false;
    }
    if (destination.is_buffer()) {
        BufferSink sink(*destination.buffer());
        if (encode_into(sink) && sink.commit()) {
            r.output_bytes = sink.written();
            return true;
        }
        reason = encoder_refusal(code, width, height);
        return false;
    }
    FileSink sink(destination.name().c_str());
    if (r.input_modified_known) sink.keep_modified(r.input_modified);
    errno = 0;
    if (encode_into(sink) && sink.commit()) {
        file_size(destination.name().c_str(), r.output_bytes);
        return true;
    }
    reason = encoder_refusal(code, width, height);
    if (reason.empty()) reason = errno_text(errno);
    return false;
}

// write_out for an encoder fed by the decoder as it reads (rows or
// frames): the decoder's failure (decoder_failed(), asked once the write
// ends) is the input's, with its reason; any other the output's.
template <typename Encode, typename Failed>
bool write_fed(const Destination& destination, const Encode& encode_into, const Failed& decoder_failed,
               const std::string& decoder_reason, int32_t width, int32_t height, FormatCode code,
               const std::string& cannot_decode, const std::string& cannot_write, Result& r) {
    std::string reason;
    if (write_out(destination, encode_into, width, height, code, r, reason)) return true;
    if (decoder_failed())
        fail(r, cannot_decode, decoder_reason);
    else
        fail(r, cannot_write, reason);
    return false;
}

Result& finish_result(Result& r, const Source& source, uint64_t size, int32_t width, int32_t height,
                      FormatCode code) {
    if (source.in_memory() || source.byte_reader())
        r.input_bytes = size;
    else
        file_size(source.name().c_str(), r.input_bytes);
    r.ok = true;
    r.width = width;
    r.height = height;
    r.format = code;
    return r;
}

// The stage a conversion is in, for the message of a failure that has no
// message of its own (memory running out in the middle of a stage).
enum class Stage { kRead, kDecode, kResize, kEncode };

// The time of each stage, when it is asked for: each lap ends one stage.
class Laps {
public:
    explicit Laps(StageTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
    void lap(double StageTimes::*stage) {
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        times_->*stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    StageTimes* times_;
    std::chrono::steady_clock::time_point last_;
};

// The input opened as a stream: a file, or the source's bytes.
bool open_input(const Source& source, InputStream& in, Result& r) {
    if (source.byte_reader()) return in.open_reader(*source.byte_reader(), source.name(), std::string(), r);
    if (!source.in_memory()) {
        if (!in.open_file(source.name(), r)) return false;
        r.input_modified_known = in.has_modified();
        r.input_modified = in.modified();
        return true;
    }
    if (source.size() == 0) {
        fail(r, "process_file: cannot read " + source.name(), "empty input");
        return false;
    }
    if (source.size() >= kMaxInputBytes) {
        fail(r, "process_file: input too large (2 GiB or more) " + source.name());
        return false;
    }
    in.open_memory(source.data(), source.size());
    return true;
}

// What the decode stage hands on: the picture (whole, or still to be read
// as rows), its metadata and its EXIF orientation, still to be applied.
struct Decoded {
    RgbaImage img;
    std::unique_ptr<RowSource> rows;
    PictureMetadata meta;
    int orientation = 1;
};

void counted(int* decodes) {
    if (decodes) ++*decodes;
}

// The orientation a decoded picture is still to be turned by: the one its
// format stores, else its EXIF block's where that turns it.
int orientation_of(const FormatRecord& format, const PictureMetadata& meta) {
    if (meta.orientation >= 1 && meta.orientation <= 8) return meta.orientation;
    return format.turned_by_exif ? exif_orientation(meta.exif.data(), meta.exif.size()) : 1;
}

// The format's row decoder opened on the input at the shrink, into d (its
// metadata and orientation too); the facts as the opened decoder tells them
// (whether it takes the file, whether the picture is opaque, its turn).
HeaderFacts open_rows(InputStream& in, const FormatRecord& format, const HeaderFacts& facts, const Limits& limits,
                      bool keep_metadata, int shrink, Decoded& d, int* decodes) {
    in.seek(0);
    d.rows = format.open_rows(in, limits, shrink, &d.meta);
    counted(decodes);
    HeaderFacts opened = facts;
    opened.rows = d.rows != nullptr;
    if (d.rows) {
        opened.opaque = d.rows->opaque();
        opened.orientation = d.orientation = orientation_of(format, d.meta);
        opened.row_bytes += metadata_bytes(d.meta, keep_metadata);
    }
    return opened;
}

// The facts of a picture decoded whole, for the rest of its route: no
// input or decoder's buffers held any more.
HeaderFacts decoded_facts(const HeaderFacts& facts, const Decoded& d) {
    HeaderFacts decoded = facts;
    decoded.width = static_cast<uint64_t>(d.img.width);
    decoded.height = static_cast<uint64_t>(d.img.height);
    decoded.orientation = d.orientation;
    decoded.rows = false;
    decoded.decoder_bytes = 0;
    decoded.refusal.clear();
    return decoded;
}

// The picture decoded whole by the format's decoder, as stored, in sRGB:
// a decoder that reads from memory gets the input read whole first (the
// read stage), any other reads the stream.
bool decode_whole(InputStream& in, const FormatRecord& format, const std::string& name, const Limits& limits,
                  Stage& stage, Decoded& d, Result& r) {
    const std::string cannot_decode = "process_file: cannot decode " + name;
    InputBytes owned;
    InputStream memory;
    InputStream* from = &in;
    if (format.whole_input) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        stage = Stage::kRead;
        if (!in.read_whole(owned, data, size, r)) return false;
        memory.open_memory(data, size);
        from = &memory;
    }
    stage = Stage::kDecode;
    PictureMetadata meta;
    const Status status = format.decode(*from, limits, d.img, &meta);
    if (!status.ok) {
        d.img = RgbaImage();
        fail(r, cannot_decode, status.reason);
        return false;
    }
    // A profile that finds no memory fails like any decoding that finds
    // none; a profile that cannot be used is ignored.
    if (!convert_to_srgb(d.img, meta)) {
        d.img = RgbaImage();
        fail(r, cannot_decode, errno_text(ENOMEM));
        return false;
    }
    d.orientation = orientation_of(format, meta);
    d.meta = std::move(meta);
    return true;
}

// A conversion past its deadline fails at the next check, as it would
// at the deadline.
bool in_time(const Deadline& deadline, Result& r) {
    if (!deadline.passed()) return true;
    fail(r, "");
    return false;
}

// The deadline of a conversion starting now (Options::timeout).
Deadline deadline_of(double timeout) {
    Deadline deadline;
    if (timeout > 0) {
        deadline.set = true;
        deadline.at = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(timeout));
    }
    return deadline;
}

// The last stages of a picture of the output's size, turned upright: the
// watermark, the background of a format without alpha, the metadata, the
// encoder into the destination, the deadline checked before and after the
// watermark. False with r failed when one fails.
bool write_output(RgbaImage& img, FormatCode code, const Options& options, const PictureMetadata& meta,
                  const Destination& destination, const Deadline& deadline, Laps& laps, Stage& stage, Result& r) {
    if (!in_time(deadline, r)) return false;
    if (!apply_watermark(img, options.watermark, r)) return false;
    laps.lap(&StageTimes::watermark);
    if (!in_time(deadline, r)) return false;
    stage = Stage::kEncode;
    if (!format_record(code)->encoder->alpha)
        composite_onto(img, options.background.r, options.background.g, options.background.b);
    OutputMetadata kept;
    if (!kept_metadata(meta, options, img.width, img.height, kept)) {
        fail(r, "process_file: cannot write " + destination.name(), errno_text(ENOMEM));
        return false;
    }
    if (!write_picture(img, code, options, destination, r, kept.empty() ? nullptr : &kept)) return false;
    laps.lap(&StageTimes::encode);
    return true;
}

// The route's refusal as the conversion's failure.
bool route_runs(const Route& route, const std::string& input, const std::string& output, Result& r) {
    if (!route.geometry_refusal.empty()) {
        fail(r, "process_file: cannot extract from " + input, route.geometry_refusal);
        return false;
    }
    if (!route.refusal.empty()) {
        fail(r, "process_file: cannot decode " + input, route.refusal);
        return false;
    }
    if (!route.encoder_refusal.empty()) {
        fail(r, "process_file: cannot write " + output, route.encoder_refusal);
        return false;
    }
    return true;
}

// The input's own bytes transcoded losslessly into the destination, as
// the route plans it.
Result& transcode(InputStream& in, const FormatRecord& format, const Route& route, const Options& options,
                  const Source& source, const Destination& destination, Laps& laps, Stage& stage, Result& r) {
    const FormatCode code = choose_output_format(options, source, format.code, destination, r);
    const Transcoder* transcoder = transcoder_from(format.code);
    if (code == kFormatNone || !transcoder) return r;
    InputBytes owned;
    const uint8_t* data = nullptr;
    size_t size = 0;
    stage = Stage::kRead;
    if (!in.read_whole(owned, data, size, r)) return r;
    laps.lap(&StageTimes::read);
    stage = Stage::kEncode;
    std::string why, reason;
    const auto encode = [&](Sink& sink) { return transcoder->write(data, size, options, sink, why); };
    const int32_t width = static_cast<int32_t>(route.width), height = static_cast<int32_t>(route.height);
    if (!write_out(destination, encode, width, height, code, r, reason)) {
        fail(r, "process_file: cannot write " + destination.name(), why.empty() ? reason : why);
        return r;
    }
    laps.lap(&StageTimes::encode);
    return finish_result(r, source, in.size(), width, height, code);
}

// The steps after the resampler as finish_picture makes them. A turn of
// the whole picture that finds no memory fails as its decoding would.
bool finish_geometry(RgbaImage& img, const GeometryPlan& g, const Options& options, const std::string& cannot_decode,
                     Result& r) {
    bool turned = false;
    if (finish_picture(img, g, options, turned)) return true;
    fail(r, turned || g.resized ? "resize: out of memory" : cannot_decode, errno_text(ENOMEM));
    return false;
}

// An animation kept whole: the input read whole, the frames counted by the
// frame decoder and the route planned again for them before the first is
// decoded, then each frame made by FinishedFrames as a still picture is
// and handed to the writer, which takes them one by one.
void run_frames(InputStream& in, const FormatRecord& format, const HeaderFacts& facts, FormatCode guessed,
                const Options& options, const Source& source, const Destination& destination,
                const ConvertControl& control, Laps& laps, Stage& stage, Result& r) {
    const std::string cannot_decode = "process_file: cannot decode " + source.name();
    const std::string cannot_write = "process_file: cannot write " + destination.name();
    stage = Stage::kRead;
    InputBytes owned;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!in.read_whole(owned, data, size, r)) return;
    InputStream memory;
    memory.open_memory(data, size);
    stage = Stage::kDecode;
    PictureMetadata meta;
    Status status;
    std::unique_ptr<FrameSource> decoded = format.open_frames(memory, options.limits, &meta, status);
    if (!decoded) {
        fail(r, cannot_decode, status.reason);
        return;
    }
    HeaderFacts counted = facts;
    counted.width = static_cast<uint64_t>(decoded->width());
    counted.height = static_cast<uint64_t>(decoded->height());
    counted.frames = decoded->count();
    counted.more_frames = false;
    counted.orientation = orientation_of(format, meta);
    const Route route = plan_route(format, counted, size, guessed, options, control.route_override);
    if (!route_runs(route, source.name(), destination.name(), r)) return;
    if (control.route) *control.route = route;
    laps.lap(&StageTimes::read);

    const FormatCode code = choose_output_format(options, source, format.code, destination, r);
    if (code == kFormatNone) return;
    const FormatEncoder& encoder = *format_record(code)->encoder;
    if (!encoder.write_frames) {
        fail(r, cannot_write, holds_no_animation(code));
        return;
    }
    if (!options.keep_metadata) {
        meta.exif.clear();
        meta.xmp.clear();
        meta.comments.clear();
    }
    SrgbRows colour;
    OutputMetadata kept;
    const int32_t width = static_cast<int32_t>(route.width), height = static_cast<int32_t>(route.height);
    if (!colour.prepare(meta) || !kept_metadata(meta, options, width, height, kept)) {
        fail(r, cannot_decode, errno_text(ENOMEM));
        return;
    }
    stage = Stage::kEncode;
    WatermarkRows mark;
    if (options.watermark.enabled() && !mark.prepare(options.watermark, width, height, r)) return;
    FinishedFrames frames(*decoded, route, options, colour, options.watermark.enabled() ? &mark : nullptr,
                          control.frames);
    const OutputMetadata* with = kept.empty() ? nullptr : &kept;
    const auto encode_frames = [&](Sink& sink) { return encoder.write_frames(frames, options, sink, with); };
    if (!write_fed(destination, encode_frames, [&] { return frames.decoder_failed(); }, frames.reason(), width, height,
                   code, cannot_decode, cannot_write, r))
        return;
    laps.lap(&StageTimes::encode);
    finish_result(r, source, in.size(), width, height, code);
}

Result run(const Options& given, const Source& source, const Destination& destination, const ConvertControl& control,
           const Deadline& deadline, Stage& stage) {
    Result r;
    Laps laps(control.times);
    stage = Stage::kRead;
    InputStream in;
    if (!open_input(source, in, r)) return r;
    stage = Stage::kDecode;
    const std::string cannot_decode = "process_file: cannot decode " + source.name();
    const std::string cannot_write = "process_file: cannot write " + destination.name();
    const FormatRecord* format = format_record(detect_format(in.head(), in.head_size()));
    if (!format) {
        fail(r, "process_file: unsupported image format: " + source.name(),
             unsupported_reason(in.head(), in.head_size()));
        return r;
    }
    // A logo or a font not loaded for the run is loaded for this conversion.
    const Options* loaded = &given;
    Options with_loaded;
    const bool logo_missing = !given.watermark.image.empty() && !given.watermark.logo;
    if (logo_missing || !font_loaded(given.watermark)) {
        with_loaded = given;
        if (!load_logo(with_loaded, r) || !load_font(with_loaded, r)) return r;
        loaded = &with_loaded;
    }
    const Options& options = *loaded;

    HeaderFacts facts;
    if (!format->read_header(in, facts)) facts = HeaderFacts();
    // The output format, when the names tell it; its failure is told once
    // the picture is decoded.
    Result unknown;
    const FormatCode guessed = choose_output_format(options, source, format->code, destination, unknown);
    // An output written into as it comes (a FIFO, a device) cannot take rows at their offsets.
    const bool seeks = destination.is_buffer() || !output_written_into(destination.name().c_str());
    Route route = plan_route(*format, facts, in.size(), guessed, options, control.route_override, nullptr, seeks);
    if (!route_runs(route, source.name(), destination.name(), r)) return r;
    if (route.transcode) {
        if (control.route) *control.route = route;
        return transcode(in, *format, route, options, source, destination, laps, stage, r);
    }
    if (route.animation) {
        run_frames(in, *format, facts, guessed, options, source, destination, control, laps, stage, r);
        return r;
    }

    // Rows where the route reads them; what the opened decoder tells (the
    // metadata in front of the pixels, whether the picture is opaque) may
    // change the route.
    Decoded d;
    if (route.rows) {
        const HeaderFacts opened =
            open_rows(in, *format, facts, options.limits, options.keep_metadata, route.shrink, d, control.decodes);
        route = plan_route(*format, opened, in.size(), guessed, options, control.route_override, nullptr, seeks);
        if (!route_runs(route, source.name(), destination.name(), r)) return r;
        if (!route.rows) {
            d.rows.reset();
            d.meta = PictureMetadata();
            d.orientation = 1;
        }
    }
    if (control.route) *control.route = route;
    laps.lap(&StageTimes::read);
    if (!in_time(deadline, r)) return r;
    // The picture the route's downscale is planned for, before any shrink.
    int32_t full_width = static_cast<int32_t>(facts.width), full_height = static_cast<int32_t>(facts.height);
    if (!route.rows) {
        counted(control.decodes);
        if (!decode_whole(in, *format, source.name(), options.limits, stage, d, r)) return r;
        // The rest of the route, for the picture as decoded: the input and
        // the decoder's buffers are gone.
        route = plan_route(*format, decoded_facts(facts, d), 0, guessed, options, control.route_override, nullptr,
                           seeks);
        if (!route_runs(route, source.name(), destination.name(), r)) return r;
        full_width = d.img.width;
        full_height = d.img.height;
        laps.lap(&StageTimes::decode);
        if (!in_time(deadline, r)) return r;
    }
    if (!options.keep_metadata) {
        d.meta.exif.clear();
        d.meta.xmp.clear();
        d.meta.comments.clear();
    }

    const FormatCode code = choose_output_format(options, source, format->code, destination, r);
    if (code == kFormatNone) return r;
    std::string unloaded;
    if (!load_libraries(code, unloaded)) {
        fail(r, cannot_write, unloaded);
        return r;
    }
    const FormatEncoder& encoder = *format_record(code)->encoder;
    OutputMetadata kept;

    RgbaImage img;
    const GeometryPlan* g = &route.geometry;
    if (d.rows) {
        SrgbRows colour;
        if (!colour.prepare(d.meta)) {
            fail(r, cannot_decode, errno_text(ENOMEM));
            return r;
        }
        SrgbRowSource rows(*d.rows, colour, &deadline);
        const Region region = scale_region(g->fit.region, full_width, full_height, rows.width(), rows.height());
        if (route.rows_to == RowsTo::kResampler) {
            stage = Stage::kResize;
            ReadAheadRows ahead(rows);
            RowSource& resampled = route.read_ahead && ahead.start() ? static_cast<RowSource&>(ahead) : rows;
            const bool resized = resize_rows(resampled, g->fit.width, g->fit.height, img, options.filter, &region);
            ahead.stop();
            if (!resized || !rows.read_rest()) {
                if (rows.failed())
                    fail(r, cannot_decode, rows.reason());
                else
                    fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
            d.rows.reset();
            laps.lap(&StageTimes::resize);
        } else if (route.rows_to == RowsTo::kEncoder) {
            // Straight from the decoder's rows into the encoder's.
            stage = Stage::kEncode;
            const int32_t width = static_cast<int32_t>(route.width), height = static_cast<int32_t>(route.height);
            WatermarkRows mark;
            if (options.watermark.enabled() && !mark.prepare(options.watermark, width, height, r)) return r;
            if (!kept_metadata(d.meta, options, width, height, kept)) {
                fail(r, cannot_write, errno_text(ENOMEM));
                return r;
            }
            const OutputMetadata* with = kept.empty() ? nullptr : &kept;
            const RowGeometry geometry = RowGeometry::of(*g, options);
            DecoderPasses passes(in, *format, options.limits, std::move(d.rows), colour, &geometry,
                                 options.watermark.enabled() ? &mark : nullptr,
                                 encoder.alpha ? nullptr : &options.background, &deadline, control.decodes);
            const auto encode_rows = [&](Sink& sink) { return encoder.write_rows(passes, options, sink, with); };
            if (!write_fed(destination, encode_rows, [&] { return passes.failed(); }, passes.reason(), width, height,
                           code, cannot_decode, cannot_write, r))
                return r;
            laps.lap(&StageTimes::encode);
            return finish_result(r, source, in.size(), width, height, code);
        } else {
            // The encoder or the turn needs the whole picture (costed with
            // the route); the file itself is still never held whole.
            std::string reason;
            if (!drain_rows(rows, d.img, reason)) {
                fail(r, cannot_decode, reason);
                return r;
            }
            d.rows.reset();
            laps.lap(&StageTimes::decode);
        }
    }
    if (d.img.data()) {
        if (g->trim) {
            // The trim's box, found on the whole picture; the rest of the
            // route planned again with it.
            Box box;
            if (!find_trim(d.img, g->trim_within, d.orientation, options.trim_threshold, box)) {
                fail(r, cannot_decode, errno_text(ENOMEM));
                return r;
            }
            route = plan_route(*format, decoded_facts(facts, d), 0, guessed, options, control.route_override, &box,
                               seeks);
            if (!route_runs(route, source.name(), destination.name(), r)) return r;
            g = &route.geometry;
            full_width = d.img.width;
            full_height = d.img.height;
        }
        stage = Stage::kResize;
        if (g->resized || d.img.width != full_width || d.img.height != full_height) {
            const Region region = scale_region(g->fit.region, full_width, full_height, d.img.width, d.img.height);
            if (!resize_rgba(d.img, g->fit.width, g->fit.height, img, options.filter, &region)) {
                fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
            d.img = RgbaImage();
        } else {
            img = std::move(d.img);
            crop_picture(img, g->crop());
        }
    }
    if (!finish_geometry(img, *g, options, cannot_decode, r)) return r;
    laps.lap(&StageTimes::resize);

    if (!write_output(img, code, options, d.meta, destination, deadline, laps, stage, r)) return r;
    finish_result(r, source, in.size(), img.width, img.height, code);
    if (control.encoded) *control.encoded = std::move(img);
    return r;
}

// The cost of decoding a picture of these facts whole and turning it.
std::string load_refusal(const FormatRecord& format, const HeaderFacts& facts, uint64_t input_bytes,
                         const Limits& limits) {
    uint64_t peak = decode_peak(facts, format.whole_input ? input_bytes : 0);
    if (facts.orientation >= 5 && facts.orientation <= 8)
        peak = std::max(peak, 2 * facts.pixels() * 4 + slack_bytes(facts.height));
    return limits_reason(facts, peak, limits);
}

}  // namespace

std::string describe(const Result& result) {
    return result.reason.empty() ? result.message : result.message + ": " + result.reason;
}

Source Source::file(std::string path) {
    Source s;
    s.name_ = std::move(path);
    return s;
}

Source Source::memory(const uint8_t* data, size_t size, std::string name) {
    Source s;
    s.name_ = std::move(name);
    s.data_ = data;
    s.size_ = size;
    s.in_memory_ = true;
    return s;
}

Source Source::reader(ByteReader* reader, std::string name) {
    Source s;
    s.name_ = std::move(name);
    s.reader_ = reader;
    return s;
}

Destination Destination::writer(ByteWriter* writer, std::string name) {
    Destination d;
    d.name_ = std::move(name);
    d.writer_ = writer;
    return d;
}

Result timed_out(const std::string& input, double seconds) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    Result r;
    fail(r, "process_file: stopped converting " + input, std::string("took longer than ") + limit + " s");
    return r;
}

Destination Destination::file(std::string path) {
    Destination d;
    d.name_ = std::move(path);
    return d;
}

Destination Destination::buffer(std::vector<uint8_t>* out) {
    Destination d;
    d.name_ = "-";
    d.buffer_ = out;
    return d;
}

const FormatRecord* open_source(const Source& source, InputStream& in, Result& result) {
    if (!open_input(source, in, result)) return nullptr;
    const FormatRecord* format = format_record(detect_format(in.head(), in.head_size()));
    if (!format)
        fail(result, "process_file: unsupported image format: " + source.name(),
             unsupported_reason(in.head(), in.head_size()));
    return format;
}

bool load_picture(const Source& source, const Limits& limits, RgbaImage& out, Result& result,
                  PictureMetadata* kept) {
    InputStream in;
    const FormatRecord* format = open_source(source, in, result);
    if (!format) return false;
    const std::string cannot_decode = "process_file: cannot decode " + source.name();
    HeaderFacts facts;
    if (format->read_header(in, facts)) {
        const std::string refusal = load_refusal(*format, facts, in.size(), limits);
        if (!refusal.empty()) {
            fail(result, cannot_decode, refusal);
            return false;
        }
    }
    Stage stage = Stage::kRead;
    Decoded d;
    if (!decode_whole(in, *format, source.name(), limits, stage, d, result)) return false;
    // Upright, as the file asks for it to be shown.
    facts.width = static_cast<uint64_t>(d.img.width);
    facts.height = static_cast<uint64_t>(d.img.height);
    facts.orientation = d.orientation;
    facts.decoder_bytes = 0;
    facts.refusal.clear();
    std::string refusal = load_refusal(*format, facts, 0, limits);
    if (refusal.empty() && !apply_orientation(d.img, d.orientation)) refusal = errno_text(ENOMEM);
    if (!refusal.empty()) {
        fail(result, cannot_decode, refusal);
        return false;
    }
    out = std::move(d.img);
    if (kept) *kept = std::move(d.meta);
    return true;
}

bool load_logo(Options& options, Result& result) {
    WatermarkOptions& w = options.watermark;
    if (w.image.empty() || w.logo) return true;
    RgbaImage picture;
    // The stages name the picture as an input; here it is the logo.
    if (!load_picture(Source::file(w.image), options.limits, picture, result)) {
        const bool read = result.message.rfind("process_file: cannot read ", 0) == 0;
        result.message = (read ? "watermark: cannot read " : "watermark: cannot decode ") + w.image;
        return false;
    }
    return make_logo(w, std::move(picture), w.logo, result);
}

bool load_font(Options& options, Result& result) {
    WatermarkOptions& w = options.watermark;
    if (font_loaded(w)) return true;
    return make_font(w, w.typeface, result);
}

bool write_picture(const RgbaImage& img, FormatCode code, const Options& options, const Destination& destination,
                   Result& result, const OutputMetadata* meta) {
    const FormatRecord* format = format_record(code);
    if (!format || !format->encoder) {
        fail(result, "process_file: bad configured format " + std::to_string(static_cast<int>(code)));
        return false;
    }
    std::string reason = encoder_refusal(code, img.width, img.height, options);
    if (reason.empty()) load_libraries(code, reason);
    const auto encode_picture = [&](Sink& sink) { return format->encoder->write(img, options, sink, meta); };
    if (reason.empty() && write_out(destination, encode_picture, img.width, img.height, code, result, reason))
        return true;
    fail(result, "process_file: cannot write " + destination.name(), reason);
    return false;
}

FormatCode choose_output_format(const Options& options, const Source& source, FormatCode content,
                                const Destination& destination, Result& result) {
    if (options.format == kFormatNone) {
        // A name ravik cannot write (x.gif) says nothing; the input's name
        // then decides, through the writer its format gets.
        FormatCode code = destination.is_buffer() ? kFormatNone : fmt_from_ext(destination.name().c_str());
        if (!has_writer(code)) code = automatic_output(fmt_from_ext(source.name().c_str()), options.frames);
        const bool unnamed = source.in_memory() || source.byte_reader() || destination.is_buffer() ||
                             destination.byte_writer();
        if (code == kFormatNone && unnamed) code = automatic_output(content, options.frames);
        if (code == kFormatNone)
            fail(result, "process_file: cannot determine output format from " + destination.name());
        return code;
    }
    if (output_extension(options.format) == nullptr) {
        fail(result, "process_file: bad configured format " + std::to_string(static_cast<int>(options.format)));
        return kFormatNone;
    }
    return options.format;
}

Result convert(const Options& options, const Source& source, const Destination& destination) {
    return convert_with(ConvertControl(), options, source, destination);
}

Result convert_with(const ConvertControl& control, const Options& options, const Source& source,
                    const Destination& destination) {
    Stage stage = Stage::kRead;
    const Deadline deadline = deadline_of(options.timeout);
    try {
        Result r = run(options, source, destination, control, deadline, stage);
        // Whatever failed once the deadline had passed, it is why.
        if (!r.ok && deadline.passed()) r = timed_out(source.name(), options.timeout);
        return r;
    } catch (const std::bad_alloc&) {
    }
    Result r;
    try {
        switch (stage) {
            case Stage::kRead: fail(r, "process_file: cannot read " + source.name()); break;
            case Stage::kDecode: fail(r, "process_file: cannot decode " + source.name()); break;
            case Stage::kResize: fail(r, "resize: out of memory"); break;
            case Stage::kEncode: fail(r, "process_file: cannot write " + destination.name()); break;
        }
        r.reason = errno_text(ENOMEM);
    } catch (const std::bad_alloc&) {
        // Not even the message fits: the result says only that it failed.
    }
    return r;
}

FormatCode sniff_file_format(const char* path) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() < 0) return kFormatNone;
    uint8_t head[kSignatureBytes];
    const ssize_t n = pread(fd.get(), head, sizeof head, 0);
    return n > 0 ? detect_format(head, static_cast<size_t>(n)) : kFormatNone;
}

}  // namespace ravik

namespace ravik {

namespace {

// One output of a conversion of several, on its way.
struct Pending {
    const Options* options = nullptr;  // the target's, or with_logo
    Options with_logo;
    FormatCode guessed = kFormatNone;
    bool done = false;  // its result is final
};

// A conversion of one picture into several outputs, as convert_outputs
// runs it.
class ManyOutputs {
public:
    ManyOutputs(const std::vector<OutputTarget>& targets, const Source& source, const ConvertControl& control,
                std::vector<Result>& results)
        : targets_(targets), source_(source), control_(control), results_(results), laps_(control.times),
          pending_(targets.size()), cannot_decode_("process_file: cannot decode " + source.name()),
          timeout_(targets.empty() ? 0.0 : targets[0].options->timeout), deadline_(deadline_of(timeout_)) {}

    void run();

    // Every output that failed once the deadline (the first output's
    // timeout, from the start of the conversion) had passed failed over it.
    void fail_late() {
        if (!deadline_.passed()) return;
        for (Result& r : results_)
            if (!r.ok) r = timed_out(source_.name(), timeout_);
    }

    // Every output not done yet fails with the message (memory running out
    // where no stage says more).
    void fail_rest(const std::string& message, const std::string& reason) {
        for (size_t i = 0; i < results_.size(); ++i)
            if (!pending_[i].done) end(i, message, reason);
    }

private:
    void end(size_t i, const std::string& message, const std::string& reason) {
        Result& r = results_[i];
        fail(r, message, reason);
        pending_[i].done = true;
    }
    void end_all(const std::vector<size_t>& members, const std::string& message, const std::string& reason) {
        for (size_t i : members)
            if (!pending_[i].done) end(i, message, reason);
    }
    bool alive(size_t i) const { return !pending_[i].done; }
    // Fails, each alone, the outputs whose routes refuse them; then all of
    // them when they are over the limits together. False when none is left.
    bool refuse(const std::vector<size_t>& members, const OutputsRoute& plan);
    OutputsRoute plan(const std::vector<size_t>& members, const HeaderFacts& facts, uint64_t input_bytes);
    void run_together(const std::vector<size_t>& members);
    // The steps after the resampler on an output's picture, as convert()
    // runs them (finish_geometry); false with r failed.
    bool finish(size_t i, RgbaImage& img, const GeometryPlan& g, Result& r) {
        return finish_geometry(img, g, *pending_[i].options, cannot_decode_, r);
    }
    void write(size_t i, RgbaImage& img, const PictureMetadata& meta, Stage& stage);
    void write_size(const std::vector<size_t>& members, const OutputsRoute& plan, size_t first, RgbaImage& picture,
                    const PictureMetadata& meta, Stage& stage);

    const std::vector<OutputTarget>& targets_;
    const Source& source_;
    const ConvertControl& control_;
    std::vector<Result>& results_;
    Laps laps_;
    std::vector<Pending> pending_;
    const std::string cannot_decode_;
    const double timeout_;
    const Deadline deadline_;
    InputStream in_;
    const FormatRecord* format_ = nullptr;
    HeaderFacts facts_;
};

void ManyOutputs::run() {
    Result opened;
    if (!open_input(source_, in_, opened)) {
        for (Result& r : results_) r = opened;
        fail_rest(opened.message, opened.reason);
        return;
    }
    // The time of the input as it was read, which every output file gets.
    for (Result& r : results_) {
        r.input_modified_known = opened.input_modified_known;
        r.input_modified = opened.input_modified;
    }
    format_ = format_record(detect_format(in_.head(), in_.head_size()));
    if (!format_) {
        fail_rest("process_file: unsupported image format: " + source_.name(),
                  unsupported_reason(in_.head(), in_.head_size()));
        return;
    }
    for (size_t i = 0; i < targets_.size(); ++i) {
        Pending& p = pending_[i];
        p.options = targets_[i].options;
        // A logo not loaded for the run is loaded for this output.
        if (!p.options->watermark.image.empty() && !p.options->watermark.logo) {
            p.with_logo = *p.options;
            Result& r = results_[i];
            if (!load_logo(p.with_logo, r)) {
                p.done = true;
                continue;
            }
            p.options = &p.with_logo;
        }
        Result unknown;
        p.guessed = choose_output_format(*p.options, source_, format_->code, targets_[i].destination, unknown);
    }
    if (!format_->read_header(in_, facts_)) facts_ = HeaderFacts();

    // The outputs that shrink on load alike share a decode. A trim is found
    // on each output's own whole picture, and the rest of its route planned
    // with it: such an output is converted on its own.
    std::vector<std::vector<size_t>> groups;
    std::vector<int> shrinks;
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (!alive(i)) continue;
        const Route route = plan_route(*format_, facts_, in_.size(), pending_[i].guessed, *pending_[i].options,
                                       control_.route_override);
        if (!route_runs(route, source_.name(), targets_[i].destination.name(), results_[i])) {
            pending_[i].done = true;
            continue;
        }
        if (route.geometry.trim) {
            shrinks.push_back(0);  // shared by no other output
            groups.push_back({i});
            continue;
        }
        const size_t g = static_cast<size_t>(std::find(shrinks.begin(), shrinks.end(), route.shrink) - shrinks.begin());
        if (g == shrinks.size()) {
            shrinks.push_back(route.shrink);
            groups.emplace_back();
        }
        groups[g].push_back(i);
    }
    for (const std::vector<size_t>& members : groups) {
        if (members.size() > 1) {
            run_together(members);
            continue;
        }
        // Alone, it is the conversion of its own.
        const size_t i = members[0];
        ConvertControl alone = control_;
        Route route;
        alone.route = control_.routes ? &route : nullptr;
        alone.routes = nullptr;
        if (deadline_.set) {
            // What is left of the conversion's time, not a deadline of its own.
            const double left =
                std::chrono::duration<double>(deadline_.at - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                end(i, "", "");
                continue;
            }
            Options within = *pending_[i].options;
            within.timeout = left;
            results_[i] = convert_with(alone, within, source_, targets_[i].destination);
        } else {
            results_[i] = convert_with(alone, *pending_[i].options, source_, targets_[i].destination);
        }
        if (control_.routes) (*control_.routes)[i] = route;
        pending_[i].done = true;
    }
}

OutputsRoute ManyOutputs::plan(const std::vector<size_t>& members, const HeaderFacts& facts, uint64_t input_bytes) {
    std::vector<FormatCode> formats;
    std::vector<const Options*> options;
    for (size_t i : members) {
        formats.push_back(pending_[i].guessed);
        options.push_back(pending_[i].options);
    }
    return plan_outputs(*format_, facts, input_bytes, formats, options, control_.route_override);
}

bool ManyOutputs::refuse(const std::vector<size_t>& members, const OutputsRoute& plan) {
    bool any = false;
    for (size_t k = 0; k < members.size(); ++k) {
        const size_t i = members[k];
        if (!alive(i)) continue;
        if (!route_runs(plan.routes[k], source_.name(), targets_[i].destination.name(), results_[i]))
            pending_[i].done = true;
        else
            any = true;
    }
    if (any && !plan.refusal.empty()) end_all(members, cannot_decode_, plan.refusal);
    return any && plan.refusal.empty();
}

// The output's last stages, as convert() runs them, on a picture of its
// own; a failure is its own.
void ManyOutputs::write(size_t i, RgbaImage& img, const PictureMetadata& meta, Stage& stage) {
    Result& r = results_[i];
    const Destination& destination = targets_[i].destination;
    try {
        const FormatCode code = choose_output_format(*pending_[i].options, source_, format_->code, destination, r);
        if (code != kFormatNone &&
            write_output(img, code, *pending_[i].options, meta, destination, deadline_, laps_, stage, r))
            finish_result(r, source_, in_.size(), img.width, img.height, code);
    } catch (const std::bad_alloc&) {
        fail(r, "process_file: cannot write " + destination.name(), errno_text(ENOMEM));
    }
    pending_[i].done = true;
}

// The outputs of one size (those whose plan.sizes entry is `first`), each
// from the picture of that size: a copy of it, the last one the picture.
void ManyOutputs::write_size(const std::vector<size_t>& members, const OutputsRoute& plan, size_t first,
                             RgbaImage& picture, const PictureMetadata& meta, Stage& stage) {
    size_t last = first;
    for (size_t k = 0; k < members.size(); ++k)
        if (plan.sizes[k] == first && alive(members[k])) last = k;
    for (size_t k = 0; k < members.size(); ++k) {
        if (plan.sizes[k] != first || !alive(members[k])) continue;
        RgbaImage img;
        if (k == last) {
            img = std::move(picture);
        } else if (!new_picture(picture.width, picture.height, img)) {
            end(members[k], "resize: out of memory", errno_text(ENOMEM));
            continue;
        } else {
            std::memcpy(img.data(), picture.data(), picture.byte_size());
        }
        write(members[k], img, meta, stage);
    }
}

void ManyOutputs::run_together(const std::vector<size_t>& members) {
    const Limits& limits = pending_[members[0]].options->limits;
    OutputsRoute route = plan(members, facts_, in_.size());
    if (!refuse(members, route)) return;

    // Rows where the route reads them; what the opened decoder tells may
    // change the route, as for one output.
    Decoded d;
    if (route.rows) {
        const HeaderFacts opened = open_rows(in_, *format_, facts_, limits, pending_[members[0]].options->keep_metadata,
                                             route.shrink, d, control_.decodes);
        route = plan(members, opened, in_.size());
        if (!refuse(members, route)) return;
        if (!route.rows) {
            d.rows.reset();
            d.meta = PictureMetadata();
            d.orientation = 1;
        }
    }
    if (control_.routes)
        for (size_t k = 0; k < members.size(); ++k) (*control_.routes)[members[k]] = route.routes[k];
    laps_.lap(&StageTimes::read);
    int32_t full_width = static_cast<int32_t>(facts_.width), full_height = static_cast<int32_t>(facts_.height);
    Stage stage = Stage::kDecode;
    if (!route.rows) {
        Result r;
        counted(control_.decodes);
        if (!decode_whole(in_, *format_, source_.name(), limits, stage, d, r)) {
            end_all(members, r.message, r.reason);
            return;
        }
        // The rest of the route, for the picture as decoded.
        route = plan(members, decoded_facts(facts_, d), 0);
        if (!refuse(members, route)) return;
        full_width = d.img.width;
        full_height = d.img.height;
        laps_.lap(&StageTimes::decode);
        if (deadline_.passed()) {
            end_all(members, "", "");
            return;
        }
    }

    // The first output of each size still to be made.
    std::vector<size_t> firsts;
    for (size_t k = 0; k < members.size(); ++k)
        if (alive(members[k]) && route.sizes[k] == k) firsts.push_back(k);
    const auto end_size = [&](size_t first, const std::string& message, const std::string& reason) {
        for (size_t k = 0; k < members.size(); ++k)
            if (route.sizes[k] == first && alive(members[k])) end(members[k], message, reason);
    };

    if (d.rows) {
        SrgbRows colour;
        if (!colour.prepare(d.meta)) {
            end_all(members, cannot_decode_, errno_text(ENOMEM));
            return;
        }
        SrgbRowSource rows(*d.rows, colour, &deadline_);
        if (route.rows_to == RowsTo::kPicture) {
            std::string reason;
            if (!drain_rows(rows, d.img, reason)) {
                end_all(members, cannot_decode_, reason);
                return;
            }
            d.rows.reset();
            laps_.lap(&StageTimes::decode);
        } else {
            // One pass over the rows into a resampler for each size, the
            // slowest one always advanced first.
            stage = Stage::kResize;
            RowTee tee(rows, firsts.size());
            std::vector<std::unique_ptr<RowResampler>> resamplers(firsts.size());
            std::vector<RgbaImage> pictures(firsts.size());
            for (size_t j = 0; j < firsts.size(); ++j) {
                const FitPlan& fit = route.routes[firsts[j]].geometry.fit;
                const Region region = scale_region(fit.region, full_width, full_height, rows.width(), rows.height());
                resamplers[j] = std::make_unique<RowResampler>();
                if (!resamplers[j]->start(tee.reader(j), fit.width, fit.height,
                                          pending_[members[firsts[j]]].options->filter, &region)) {
                    end_size(firsts[j], "resize: out of memory", errno_text(ENOMEM));
                    resamplers[j].reset();
                    tee.leave(j);
                }
            }
            for (;;) {
                size_t next = firsts.size();
                for (size_t j = 0; j < firsts.size(); ++j)
                    if (resamplers[j] && (next == firsts.size() || tee.position(j) < tee.position(next))) next = j;
                if (next == firsts.size()) break;
                RowResampler& resampler = *resamplers[next];
                if (!resampler.step()) {
                    if (tee.failed()) {
                        end_all(members, cannot_decode_, tee.reason());
                        return;
                    }
                    end_size(firsts[next], "resize: out of memory", errno_text(ENOMEM));
                } else if (!resampler.done()) {
                    continue;
                } else {
                    pictures[next] = resampler.take();
                }
                resamplers[next].reset();
                tee.leave(next);
            }
            // A file damaged below what the sizes need is refused as it is
            // when decoded whole.
            if (!rows.read_rest()) {
                end_all(members, rows.failed() ? cannot_decode_ : "resize: out of memory",
                        rows.failed() ? rows.reason() : errno_text(ENOMEM));
                return;
            }
            d.rows.reset();
            for (size_t j = 0; j < firsts.size(); ++j) {
                if (!pictures[j].data()) continue;
                Result failed;
                if (!finish(members[firsts[j]], pictures[j], route.routes[firsts[j]].geometry, failed)) {
                    pictures[j] = RgbaImage();
                    end_size(firsts[j], failed.message, failed.reason);
                }
            }
            laps_.lap(&StageTimes::resize);
            for (size_t j = 0; j < firsts.size(); ++j)
                if (pictures[j].data()) write_size(members, route, firsts[j], pictures[j], d.meta, stage);
            return;
        }
    }

    // The picture whole: each size resampled (or copied) from it, turned
    // and written before the next.
    for (size_t j = 0; j < firsts.size(); ++j) {
        const GeometryPlan& g = route.routes[firsts[j]].geometry;
        stage = Stage::kResize;
        RgbaImage picture;
        bool made = true;
        // Resampled as convert() resamples it: also a picture that shrank on load.
        const bool resample = g.resized || d.img.width != full_width || d.img.height != full_height;
        if (resample) {
            const Region region = scale_region(g.fit.region, full_width, full_height, d.img.width, d.img.height);
            made = resize_rgba(d.img, g.fit.width, g.fit.height, picture, pending_[members[firsts[j]]].options->filter,
                               &region);
        } else if (j + 1 == firsts.size()) {
            picture = std::move(d.img);
        } else if ((made = new_picture(d.img.width, d.img.height, picture))) {
            std::memcpy(picture.data(), d.img.data(), d.img.byte_size());
        }
        if (j + 1 == firsts.size()) d.img = RgbaImage();
        if (!made) {
            end_size(firsts[j], "resize: out of memory", errno_text(ENOMEM));
            continue;
        }
        if (!resample) crop_picture(picture, g.crop());
        Result failed;
        if (!finish(members[firsts[j]], picture, g, failed)) {
            end_size(firsts[j], failed.message, failed.reason);
            continue;
        }
        laps_.lap(&StageTimes::resize);
        write_size(members, route, firsts[j], picture, d.meta, stage);
    }
}

}  // namespace

bool output_sizes(const std::string& path, const std::vector<Options>& variants, std::vector<Size>& sizes, Result& r) {
    const Source source = Source::file(path);
    InputStream in;
    if (!open_input(source, in, r)) return false;
    const FormatRecord* format = format_record(detect_format(in.head(), in.head_size()));
    if (!format) {
        fail(r, "process_file: unsupported image format: " + path, unsupported_reason(in.head(), in.head_size()));
        return false;
    }
    HeaderFacts facts;
    if (!format->read_header(in, facts) || facts.width == 0 || facts.height == 0 || !facts.refusal.empty()) {
        fail(r, "process_file: cannot decode " + path, facts.refusal.empty() ? "no size in its header" : facts.refusal);
        return false;
    }
    sizes.clear();
    for (const Options& v : variants) {
        const Route route = plan_route(*format, facts, in.size(), kFormatNone, v);
        sizes.push_back(Size{static_cast<int32_t>(route.width), static_cast<int32_t>(route.height)});
    }
    return true;
}

std::vector<Options> output_variants(const Options& options) {
    std::vector<Options> out;
    const auto plain = [](Options o) {
        o.sizes.clear();
        o.formats.clear();
        o.outputs.clear();
        return o;
    };
    if (!options.outputs.empty()) {
        for (const Options& o : options.outputs) out.push_back(plain(o));
        return out;
    }
    const std::vector<ResizeBox> sizes = options.sizes.empty()
                                              ? std::vector<ResizeBox>{ResizeBox{options.max_width, options.max_height}}
                                                         : options.sizes;
    const std::vector<FormatCode> formats =
        options.formats.empty() ? std::vector<FormatCode>{options.format} : options.formats;
    Options base = plain(options);
    for (const ResizeBox& size : sizes) {
        for (FormatCode format : formats) {
            base.max_width = size.width;
            base.max_height = size.height;
            base.format = format;
            out.push_back(base);
        }
    }
    return out;
}

std::vector<Result> convert_outputs(const std::vector<OutputTarget>& outputs, const Source& source,
                                    const ConvertControl& control) {
    if (control.routes) control.routes->assign(outputs.size(), Route());
    if (outputs.size() == 1) {
        ConvertControl one = control;
        one.route = control.routes ? &(*control.routes)[0] : control.route;
        return {convert_with(one, *outputs[0].options, source, outputs[0].destination)};
    }
    std::vector<Result> results(outputs.size());
    ManyOutputs many(outputs, source, control, results);
    try {
        many.run();
    } catch (const std::bad_alloc&) {
        try {
            many.fail_rest("process_file: cannot decode " + source.name(), errno_text(ENOMEM));
        } catch (const std::bad_alloc&) {
            // Not even the messages fit: the results say only that they failed.
        }
    }
    many.fail_late();
    // The input is counted once, in the first output written.
    bool counted = false;
    for (Result& r : results) {
        if (r.ok && counted) r.input_bytes = 0;
        counted = counted || r.ok;
    }
    return results;
}

}  // namespace ravik
