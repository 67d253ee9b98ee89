// One picture in, one picture out, stage by stage; every failure names its
// stage's message and, where it is known, why.
#include "pipeline.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "budget.h"
#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "io/io.h"
#include "watermark/watermark.h"

namespace ravik {

namespace {

// Whether bytes hold the pair a, b at or after `from`, searching from the end.
bool has_pair(const uint8_t* data, size_t size, size_t from, uint8_t a, uint8_t b) {
    for (size_t i = size; i >= from + 2; --i) {
        if (data[i - 2] == a && data[i - 1] == b) return true;
    }
    return false;
}

// Whether a file stops before the end its format marks: a JPEG without the
// end-of-image marker after its last scan header, a PNG without its IEND
// chunk, a WebP shorter than its RIFF header says, a BMP short of its rows.
bool ends_early(const uint8_t* data, size_t size, FormatCode code) {
    switch (code) {
        case kFormatJpeg: {
            size_t scan = 0;
            for (size_t i = size; i >= 2 && scan == 0; --i) {
                if (data[i - 2] == 0xFF && data[i - 1] == 0xDA) scan = i;
            }
            // No end-of-image marker after the last scan, or none at all
            // when the file stops before its first scan.
            return !has_pair(data, size, scan, 0xFF, 0xD9);
        }
        case kFormatPng: {
            static const uint8_t kIend[] = {'I', 'E', 'N', 'D'};
            return std::search(data, data + size, kIend, kIend + 4) == data + size;
        }
        case kFormatWebp: {
            if (size < 8) return true;
            const uint64_t riff = uint64_t{data[4]} | uint64_t{data[5]} << 8 | uint64_t{data[6]} << 16 |
                                  uint64_t{data[7]} << 24;
            return riff + 8 > size;
        }
        case kFormatBmp: return !bmp_pixels_present(data, size);
        default: return false;
    }
}

// Why a decoder gave up on a file, where the file shows it.
std::string decode_reason(const uint8_t* data, size_t size, FormatCode code, const Limits& limits) {
    HeaderFacts facts;
    std::string reason;
    if (read_header_facts(data, size, facts) && !within_limits(facts, decode_peak(facts, size), limits, &reason))
        return reason;
    if (ends_early(data, size, code) || (code == kFormatPng && !png_buffer_fits(data, size))) return "truncated";
    return std::string();
}

// What bytes no decoder takes are, where their first bytes show it: the
// common picture formats ravik does not read.
std::string unsupported_reason(const uint8_t* data, size_t size) {
    static const struct {
        const char* magic;
        size_t length;
        const char* name;
    } kOthers[] = {{"\0\0\0\fJXL ", 8, "JPEG XL"}, {"\xFF\x0A", 2, "JPEG XL"}, {"\0\0\0\fjP  ", 8, "JPEG 2000"},
                   {"\xFF\x4F\xFF\x51", 4, "JPEG 2000"}, {"8BPS", 4, "Photoshop"}};
    const std::string readable = readable_formats_text();
    const char* name = nullptr;
    for (const auto& o : kOthers)
        if (!name && size >= o.length && std::memcmp(data, o.magic, o.length) == 0) name = o.name;
    // PBM, PGM, PPM, PAM: "P1".."P7" and a white space.
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && data[2] != 0 &&
        std::strchr(" \t\r\n", data[2]))
        name = "PNM";
    if (name) return std::string("a ") + name + " picture (ravik reads " + readable + ")";
    return "not a picture ravik reads (" + readable + ")";
}

// Why an encoder refuses a picture of this size.
std::string encode_reason(int32_t width, int32_t height, FormatCode code) {
    constexpr int32_t kMaxWebpSide = 16383, kMaxJpegSide = 65500;
    if (code == kFormatWebp && width > kMaxWebpSide) return "WebP pictures are at most 16383 pixels wide";
    if (code == kFormatWebp && height > kMaxWebpSide) return "WebP pictures are at most 16383 pixels high";
    if (code == kFormatJpeg && width > kMaxJpegSide) return "JPEG pictures are at most 65500 pixels wide";
    if (code == kFormatJpeg && height > kMaxJpegSide) return "JPEG pictures are at most 65500 pixels high";
    return std::string();
}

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

// The input's metadata as the output carries it, when it is to be kept;
// false only when memory ran out.
bool kept_metadata(const PictureMetadata& meta, const Options& options, int32_t width, int32_t height,
                   OutputMetadata& out) {
    if (!options.keep_metadata) return true;
    ExifEdit edit;
    edit.keep_gps = options.keep_gps;
    edit.width = width;
    edit.height = height;
    return output_metadata(meta, edit, out);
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
    if (destination.is_buffer()) {
        BufferSink sink(*destination.buffer());
        if (encode_into(sink) && sink.commit()) {
            r.output_bytes = sink.written();
            return true;
        }
        reason = encode_reason(width, height, code);
        return false;
    }
    FileSink sink(destination.name().c_str());
    if (r.input_modified_known) sink.keep_modified(r.input_modified);
    errno = 0;
    if (encode_into(sink) && sink.commit()) {
        file_size(destination.name().c_str(), r.output_bytes);
        return true;
    }
    reason = encode_reason(width, height, code);
    if (reason.empty()) reason = errno_text(errno);
    return false;
}

Result& finish_result(Result& r, const Source& source, uint64_t size, int32_t width, int32_t height,
                      FormatCode code) {
    if (source.in_memory())
        r.input_bytes = size;
    else
        file_size(source.name().c_str(), r.input_bytes);
    r.ok = true;
    r.width = width;
    r.height = height;
    r.format = code;
    return r;
}

// Whether the quarter turn's copy of a decoded picture fits the limits (the
// EXIF orientation is known only once the file is read).
bool turn_affordable(int32_t width, int32_t height, const Limits& limits, std::string& reason) {
    HeaderFacts facts;
    facts.width = static_cast<uint64_t>(width);
    facts.height = static_cast<uint64_t>(height);
    OutputShape turned;
    turned.turned = true;
    turned.format = kFormatJpeg;  // encodes in rows: the turn's own peak
    return within_limits(facts, conversion_peak(facts, 0, turned), limits, &reason);
}

// decode_input without the turn: the picture as stored, in sRGB, and the
// EXIF orientation it is to be shown in (1 when there is nothing to turn).
bool decode_stored(const uint8_t* data, size_t size, const std::string& name, RgbaImage& out, Result& result,
                   const Limits& limits, PictureMetadata* kept, int* orientation);

// The stage a conversion is in, for the message of a failure that has no
// message of its own (memory running out in the middle of a stage).
enum class Stage { kRead, kDecode, kResize, kEncode };

// The picture decoded whole (decode_stored): a TIFF read through the
// stream at the offsets libtiff asks for, any other input read into memory
// first (the read stage, then the decode stage).
bool decode_whole(InputStream& in, FormatCode content, const std::string& name, const Limits& limits, Stage& stage,
                  RgbaImage& out, Result& r, PictureMetadata* kept, int* orientation) {
    if (content == kFormatTiff) {
        PictureMetadata meta;
        stage = Stage::kDecode;
        if (!decode_tiff(in, limits, out, &meta)) {
            fail(r, "process_file: cannot decode " + name, in.ended_early() ? "truncated" : "");
            return false;
        }
        if (!convert_to_srgb(out, meta)) {
            out = RgbaImage();
            fail(r, "process_file: cannot decode " + name, errno_text(ENOMEM));
            return false;
        }
        if (orientation) *orientation = 1;  // the decoder turned it
        if (kept) *kept = std::move(meta);
        return true;
    }
    InputBytes owned;
    const uint8_t* data = nullptr;
    size_t size = 0;
    stage = Stage::kRead;
    if (!in.read_whole(owned, data, size, r)) return false;
    stage = Stage::kDecode;
    return decode_stored(data, size, name, out, r, limits, kept, orientation);
}

// The head is read on until the header shows the picture's size, up to
// this much: a JPEG may carry megabytes of profile before its frame.
constexpr size_t kMaxHeadBytes = size_t{16} << 20;

// Reads enough of the input's head for its header to be judged.
bool read_header(InputStream& in, HeaderFacts& facts) {
    for (;;) {
        const bool known = read_header_facts(in.head(), in.head_size(), facts);
        if ((known && facts.refusal != "truncated") || in.head_size() >= in.size() ||
            in.head_size() >= kMaxHeadBytes)
            return known;
        if (!in.grow_head(std::min(kMaxHeadBytes, in.head_size() * 4))) return known;
    }
}

// A decoder's rows with the file's profile applied as they pass. Whether a
// failure was the decoder's is kept, so that it is told apart from memory
// running out in the resampler.
class SrgbRowSource final : public RowSource {
public:
    SrgbRowSource(RowSource& source, const SrgbRows& colour) : source_(source), colour_(colour) {
        width_ = source.width();
        height_ = source.height();
        opaque_ = source.opaque();
    }
    const uint8_t* row(uint8_t* scratch) override {
        const uint8_t* r = source_.row(scratch);
        if (!r) {
            failed_ = true;
            reason_ = source_.reason();
            return nullptr;
        }
        ++read_;
        if (!colour_.active()) return r;
        if (r != scratch) std::memcpy(scratch, r, static_cast<size_t>(width_) * 4);
        colour_.convert(scratch, static_cast<size_t>(width_));
        return scratch;
    }
    bool failed() const { return failed_; }

    // Reads the rows nobody asked for (below a crop), so that a file
    // damaged or cut short there is refused as it is when decoded whole.
    // False, with failed() set, when a row cannot be read; also when no
    // memory is left for the one row it reads into.
    bool read_rest() {
        if (read_ >= height_ || failed_) return !failed_;
        PixelBuffer scratch(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width_) * 4)));
        if (!scratch) return false;
        while (read_ < height_) {
            if (!source_.row(scratch.get())) {
                failed_ = true;
                reason_ = source_.reason();
                return false;
            }
            ++read_;
        }
        return true;
    }

private:
    RowSource& source_;
    const SrgbRows& colour_;
    int32_t read_ = 0;
    bool failed_ = false;
};

// The row decoder of a format, reading from the start of the input.
// nullptr for a format without one. The shrink applies to a JPEG; meta,
// when given, receives the metadata the decoder reads in front of the pixels.
std::unique_ptr<RowSource> open_rows(InputStream& in, FormatCode content, const Limits& limits, int shrink = 1,
                                     PictureMetadata* meta = nullptr) {
    in.seek(0);
    switch (content) {
        case kFormatJpeg: return open_jpeg_rows(in, limits, shrink, meta);
        case kFormatPng: return open_png_rows(in, limits, meta);
        case kFormatBmp: return open_bmp_rows(in, limits);
        default: return nullptr;
    }
}

// Rows on their way into an encoder without a downscale: the profile
// applied, the watermark drawn on the rows it covers, transparency
// composited for a format without alpha.
class FinishedRows final : public RowSource {
public:
    FinishedRows(std::unique_ptr<RowSource> decoder, const SrgbRows& colour, const WatermarkRows* watermark,
                 const Rgb* background)
        : decoder_(std::move(decoder)), converted_(*decoder_, colour), watermark_(watermark) {
        width_ = converted_.width();
        height_ = converted_.height();
        opaque_ = converted_.opaque() || background != nullptr;
        if (background && !converted_.opaque())
            background_ = std::make_unique<Background>(background->r, background->g, background->b);
    }
    const uint8_t* row(uint8_t* scratch) override {
        const int32_t y = next_++;
        const uint8_t* r = converted_.row(scratch);
        if (!r) {
            reason_ = converted_.reason();
            return nullptr;
        }
        const bool marked = watermark_ && y >= watermark_->first_row() && y < watermark_->end_row();
        const bool blended = background_ != nullptr;
        if (!marked && !blended) return r;
        if (r != scratch) std::memcpy(scratch, r, static_cast<size_t>(width_) * 4);
        if (marked) watermark_->draw(scratch, y);
        if (blended) background_->composite(scratch, static_cast<size_t>(width_));
        return scratch;
    }
    bool failed() const { return converted_.failed(); }

private:
    std::unique_ptr<RowSource> decoder_;
    SrgbRowSource converted_;
    const WatermarkRows* watermark_;
    std::unique_ptr<Background> background_;  // for rows with alpha going into a format without
    int32_t next_ = 0;
};

// Passes over the finished rows: the first from the decoder already open,
// each further one from the decoder opened again at the start of the input.
// Remembers whether a failure was the decoder's, and why.
class DecoderPasses final : public RowPasses {
public:
    DecoderPasses(InputStream& in, FormatCode content, const Limits& limits, std::unique_ptr<RowSource> first,
                  const SrgbRows& colour, const WatermarkRows* watermark, const Rgb* background)
        : in_(in), content_(content), limits_(limits), first_(std::move(first)), colour_(colour),
          watermark_(watermark), background_(background), width_(first_->width()), height_(first_->height()) {}
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    std::unique_ptr<RowSource> pass() override {
        std::unique_ptr<RowSource> decoder = first_ ? std::move(first_) : open_rows(in_, content_, limits_);
        if (!decoder || decoder->width() != width_ || decoder->height() != height_) {
            failed_ = true;
            reason_ = in_.ended_early() ? "truncated" : "";
            return nullptr;
        }
        auto rows = std::make_unique<Pass>(*this, std::move(decoder));
        return rows;
    }
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }

private:
    // A pass that tells its passes when its decoder fails.
    class Pass final : public RowSource {
    public:
        Pass(DecoderPasses& owner, std::unique_ptr<RowSource> decoder)
            : owner_(owner), rows_(std::move(decoder), owner.colour_, owner.watermark_, owner.background_) {
            width_ = rows_.width();
            height_ = rows_.height();
            opaque_ = rows_.opaque();
        }
        const uint8_t* row(uint8_t* scratch) override {
            const uint8_t* r = rows_.row(scratch);
            if (!r && rows_.failed()) {
                owner_.failed_ = true;
                owner_.reason_ = rows_.reason();
            }
            if (!r) reason_ = rows_.reason();
            return r;
        }

    private:
        DecoderPasses& owner_;
        FinishedRows rows_;
    };

    InputStream& in_;
    const FormatCode content_;
    const Limits& limits_;
    std::unique_ptr<RowSource> first_;
    const SrgbRows& colour_;
    const WatermarkRows* watermark_;
    const Rgb* background_;
    const int32_t width_, height_;
    bool failed_ = false;
    std::string reason_;
};

// PNG pictures up to this size are decoded whole: the whole decoder
// inflates faster than the row decoder (libdeflate against zlib), and a
// picture this small costs little to hold. Larger ones are read as rows.
constexpr uint64_t kSmallPngBytes = uint64_t{64} << 20;

bool small_png(const HeaderFacts& facts) { return facts.pixels() <= kSmallPngBytes / 4; }

// Whether a PNG output is written from the decoder's rows. The PNG encoder
// surveys the picture before it encodes it, so it reads the rows twice:
// twice the decoding of a large PNG or of any BMP costs less than holding
// the picture, that of a JPEG does not.
bool png_from_rows(FormatCode content) { return content == kFormatBmp || content == kFormatPng; }

// Every row of a source into a whole picture; false when memory runs out
// (reason empty) or the source fails (its reason).
bool drain_rows(RowSource& rows, RgbaImage& out, std::string& reason) {
    RgbaImage img;
    if (!new_picture(rows.width(), rows.height(), img)) {
        reason = errno_text(ENOMEM);
        return false;
    }
    for (int32_t y = 0; y < img.height; ++y) {
        uint8_t* line = img.data() + static_cast<size_t>(y) * img.stride();
        const uint8_t* r = rows.row(line);
        if (!r) {
            reason = rows.reason();
            return false;
        }
        if (r != line) std::memcpy(line, r, img.stride());
    }
    out = std::move(img);
    return true;
}

// The region of a plan for the full-size picture, in the pixels of the
// same picture decoded at scaled_w x scaled_h.
Region scale_region(const Region& r, int32_t w, int32_t h, int32_t scaled_w, int32_t scaled_h) {
    const double sx = static_cast<double>(scaled_w) / w, sy = static_cast<double>(scaled_h) / h;
    Region out{r.left * sx, r.top * sy, r.width * sx, r.height * sy};
    out.width = std::max(1.0, std::min(out.width, static_cast<double>(scaled_w)));
    out.height = std::max(1.0, std::min(out.height, static_cast<double>(scaled_h)));
    out.left = std::max(0.0, std::min(out.left, scaled_w - out.width));
    out.top = std::max(0.0, std::min(out.top, scaled_h - out.height));
    return out;
}

// What the decode stage hands on: the picture (whole, or still to be read
// as rows), its metadata and its EXIF orientation, still to be applied.
struct Decoded {
    RgbaImage img;
    std::unique_ptr<RowSource> rows;
    PictureMetadata meta;
    int orientation = 1;
    // The size of the picture in the file, before any shrink on load.
    int32_t full_width = 0;
    int32_t full_height = 0;
};

// The shrink on load for a JPEG of that size: the largest that leaves
// twice the output on both axes, whichever way its orientation turns it.
int shrink_for(const Options& options, const HeaderFacts& facts) {
    if (!options.fast || facts.width == 0 || facts.height == 0 || facts.width > INT32_MAX ||
        facts.height > INT32_MAX)
        return 1;
    const int32_t w = static_cast<int32_t>(facts.width), h = static_cast<int32_t>(facts.height);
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

Result convert_stages(const Options& options, const Source& source, const Destination& destination, Stage& stage) {
    Result r;
    stage = Stage::kRead;
    InputStream in;
    if (!source.in_memory()) {
        if (!in.open_file(source.name(), r)) return r;
        r.input_modified_known = in.has_modified();
        r.input_modified = in.modified();
    } else if (source.size() == 0) {
        fail(r, "process_file: cannot read " + source.name(), "empty input");
        return r;
    } else if (source.size() >= kMaxInputBytes) {
        fail(r, "process_file: input too large (2 GiB or more) " + source.name());
        return r;
    } else {
        in.open_memory(source.data(), source.size());
    }
    stage = Stage::kDecode;
    const std::string cannot_decode = "process_file: cannot decode " + source.name();
    const FormatCode content = detect_format(in.head(), in.head_size());
    if (content == kFormatNone) {
        fail(r, "process_file: unsupported image format: " + source.name(),
             unsupported_reason(in.head(), in.head_size()));
        return r;
    }
    HeaderFacts facts;
    const bool facts_known = read_header(in, facts);
    {
        Result unknown;
        const FormatCode output = choose_output_format(options, source, content, destination, unknown);
        if (facts_known && !within_budget(facts, in.size(), source.name(), options, output, r)) return r;
    }

    // Rows where the format has a row decoder; the picture whole otherwise.
    Decoded d;
    PictureMetadata* meta = &d.meta;
    const bool whole = options.whole_pictures && !(options.fast && content == kFormatJpeg);
    if (!whole && !(content == kFormatPng && facts_known && small_png(facts)))
        d.rows = open_rows(in, content, options.limits, shrink_for(options, facts), meta);
    if (d.rows) {
        d.orientation = exif_orientation(d.meta.exif.data(), d.meta.exif.size());
        d.full_width = facts_known && facts.width <= INT32_MAX ? static_cast<int32_t>(facts.width) : d.rows->width();
        d.full_height =
            facts_known && facts.height <= INT32_MAX ? static_cast<int32_t>(facts.height) : d.rows->height();
    } else {
        if (!decode_whole(in, content, source.name(), options.limits, stage, d.img, r, meta, &d.orientation)) return r;
        d.full_width = d.img.width;
        d.full_height = d.img.height;
    }
    if (!options.keep_metadata) {
        d.meta.exif.clear();
        d.meta.xmp.clear();
        d.meta.comments.clear();
    }

    const FormatCode code = choose_output_format(options, source, content, destination, r);
    if (code == kFormatNone) return r;
    OutputMetadata kept;
    const std::string cannot_write = "process_file: cannot write " + destination.name();

    // The plan is made for the picture as shown, in the stored picture's
    // pixels: the small result is turned, not the large input.
    FitPlan plan;
    const bool resized = plan_fit_stored(d.full_width, d.full_height, d.orientation, options.max_width,
                                         options.max_height, options.fit, options.gravity, plan);
    RgbaImage img;
    if (d.rows) {
        SrgbRows colour;
        if (!colour.prepare(d.meta)) {
            fail(r, cannot_decode, errno_text(ENOMEM));
            return r;
        }
        SrgbRowSource rows(*d.rows, colour);
        const Region region = scale_region(plan.region, d.full_width, d.full_height, rows.width(), rows.height());
        const bool turns = d.orientation >= 2 && d.orientation <= 8;
        if (resized && rows.opaque() &&
            resize_streams(rows.width(), rows.height(), plan.width, plan.height, options.filter, &region)) {
            stage = Stage::kResize;
            if (!resize_rows(rows, plan.width, plan.height, img, options.filter, &region) || !rows.read_rest()) {
                if (rows.failed())
                    fail(r, cannot_decode, rows.reason());
                else
                    fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
            d.rows.reset();
            if (!apply_orientation(img, d.orientation)) {
                fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
        } else if (!resized && !turns &&
                   (code == kFormatJpeg || code == kFormatBmp || (code == kFormatPng && png_from_rows(content)))) {
            // Straight from the decoder's rows into the encoder's.
            stage = Stage::kEncode;
            WatermarkRows mark;
            if (options.watermark.enabled() && !mark.prepare(options.watermark, rows.width(), rows.height(), r))
                return r;
            if (!kept_metadata(d.meta, options, rows.width(), rows.height(), kept)) {
                fail(r, cannot_write, errno_text(ENOMEM));
                return r;
            }
            const OutputMetadata* with = kept.empty() ? nullptr : &kept;
            const int32_t width = rows.width(), height = rows.height();
            DecoderPasses passes(in, content, options.limits, std::move(d.rows), colour,
                                 options.watermark.enabled() ? &mark : nullptr,
                                 code == kFormatJpeg ? &options.background : nullptr);
            const auto encode_rows = [&](Sink& sink) {
                if (code == kFormatJpeg) {
                    std::unique_ptr<RowSource> once = passes.pass();
                    const bool ok = once && write_jpeg_rows(*once, std::clamp(options.quality, 1, 100), sink, with);
                    if (!once) sink.finish();
                    return ok;
                }
                if (code == kFormatBmp) return write_bmp_rows(passes, sink);
                if (!with) return write_png_rows(passes, options.png_level, sink, threads_of(options));
                PngMetadataSink tagged(sink, *with);
                return write_png_rows(passes, options.png_level, tagged, threads_of(options));
            };
            std::string reason;
            if (!write_out(destination, encode_rows, width, height, code, r, reason)) {
                if (passes.failed())
                    fail(r, cannot_decode, passes.reason());
                else
                    fail(r, cannot_write, reason);
                return r;
            }
            return finish_result(r, source, in.size(), width, height, code);
        } else if (content == kFormatJpeg) {
            // The encoder or the turn needs the whole picture (the turn's
            // copy is costed below, before it is made); the file itself is
            // still never held whole.
            std::string reason;
            if (!drain_rows(rows, d.img, reason)) {
                fail(r, cannot_decode, reason);
                return r;
            }
            d.rows.reset();
        } else {
            // A PNG or BMP whose rows have nowhere to go as they come: the
            // whole-picture decoder is the faster way to the whole picture.
            d.rows.reset();
            if (!decode_whole(in, content, source.name(), options.limits, stage, d.img, r, nullptr, nullptr)) return r;
        }
    }
    if (d.img.data()) {
        stage = Stage::kResize;
        if (resized) {
            const Region region = scale_region(plan.region, d.full_width, d.full_height, d.img.width, d.img.height);
            if (!resize_rgba(d.img, plan.width, plan.height, img, options.filter, &region)) {
                fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
            d.img = RgbaImage();
            if (!apply_orientation(img, d.orientation)) {
                fail(r, "resize: out of memory", errno_text(ENOMEM));
                return r;
            }
        } else {
            std::string reason;
            if (d.orientation >= 5 && !turn_affordable(d.img.width, d.img.height, options.limits, reason)) {
                fail(r, cannot_decode, reason);
                return r;
            }
            if (!apply_orientation(d.img, d.orientation)) {
                fail(r, cannot_decode, errno_text(ENOMEM));
                return r;
            }
            img = std::move(d.img);
        }
    }

    stage = Stage::kResize;
    if (!apply_watermark(img, options.watermark, r)) return r;

    stage = Stage::kEncode;
    if (!holds_alpha(code)) composite_onto(img, options.background.r, options.background.g, options.background.b);
    if (!kept_metadata(d.meta, options, img.width, img.height, kept)) {
        fail(r, cannot_write, errno_text(ENOMEM));
        return r;
    }
    const OutputMetadata* with = kept.empty() ? nullptr : &kept;
    std::string reason;
    const auto encode_picture = [&](Sink& sink) { return encode(img, code, options, sink, with); };
    if (!write_out(destination, encode_picture, img.width, img.height, code, r, reason)) {
        fail(r, cannot_write, reason);
        return r;
    }
    return finish_result(r, source, in.size(), img.width, img.height, code);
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

bool within_budget(const HeaderFacts& facts, uint64_t size, const std::string& name, const Options& options,
                   FormatCode output, Result& result) {
    OutputShape shape;
    shape.format = output;
    FitPlan target;
    if (facts.width <= INT32_MAX && facts.height <= INT32_MAX && facts.width > 0 && facts.height > 0 &&
        plan_fit(static_cast<int32_t>(facts.width), static_cast<int32_t>(facts.height), options.max_width,
                 options.max_height, options.fit, options.gravity, target)) {
        shape.width = static_cast<uint64_t>(target.width);
        shape.height = static_cast<uint64_t>(target.height);
    }
    std::string reason;
    if (within_limits(facts, conversion_peak(facts, size, shape), options.limits, &reason)) return true;
    fail(result, "process_file: cannot decode " + name, std::move(reason));
    return false;
}

bool within_budget(const uint8_t* data, size_t size, const std::string& name, const Options& options,
                   FormatCode output, Result& result) {
    HeaderFacts facts;
    if (!read_header_facts(data, size, facts)) return true;
    return within_budget(facts, size, name, options, output, result);
}

namespace {

bool decode_stored(const uint8_t* data, size_t size, const std::string& name, RgbaImage& out, Result& result,
                   const Limits& limits, PictureMetadata* kept, int* orientation) {
    const FormatCode code = detect_format(data, size);
    if (code == kFormatNone) {
        fail(result, "process_file: unsupported image format: " + name, unsupported_reason(data, size));
        return false;
    }
    PictureMetadata meta;
    bool ok = false;
    switch (code) {
        case kFormatJpeg: ok = decode_jpeg(data, size, limits, out, &meta); break;
        case kFormatPng: ok = decode_png(data, size, limits, out, &meta); break;
        case kFormatBmp: ok = decode_bmp(data, size, limits, out); break;
        case kFormatWebp: ok = decode_webp(data, size, limits, out, &meta); break;
        case kFormatAvif:
        case kFormatHeif: ok = decode_heif(data, size, limits, out, &meta); break;
        case kFormatGif: ok = decode_gif(data, size, limits, out); break;
        case kFormatTiff: ok = decode_tiff(data, size, limits, out, &meta); break;
        default: break;
    }
    // The picture in sRGB. A profile that finds no memory fails like any
    // decoding that finds none; a profile that cannot be used is ignored.
    std::string reason;
    if (ok) {
        ok = convert_to_srgb(out, meta);
        if (!ok) reason = errno_text(ENOMEM);
    } else {
        reason = decode_reason(data, size, code, limits);
    }
    if (!ok) {
        out = RgbaImage();
        fail(result, "process_file: cannot decode " + name, std::move(reason));
        return false;
    }
    if (orientation) *orientation = exif_orientation(meta.exif.data(), meta.exif.size());
    if (kept) *kept = std::move(meta);
    return true;
}

}  // namespace

bool decode_input(const uint8_t* data, size_t size, const std::string& name, RgbaImage& out, Result& result,
                  const Limits& limits, PictureMetadata* kept) {
    int orientation = 1;
    if (!decode_stored(data, size, name, out, result, limits, kept, &orientation)) return false;
    // Upright, as the file asks for it to be shown.
    std::string reason;
    const bool affordable = orientation < 5 || turn_affordable(out.width, out.height, limits, reason);
    if (affordable && apply_orientation(out, orientation)) return true;
    out = RgbaImage();
    fail(result, "process_file: cannot decode " + name, affordable ? errno_text(ENOMEM) : reason);
    return false;
}

bool downscale(RgbaImage& img, const Options& options, Result& result) {
    FitPlan plan;
    if (!plan_fit(img.width, img.height, options.max_width, options.max_height, options.fit, options.gravity, plan))
        return true;
    RgbaImage smaller;
    if (!resize_rgba(img, plan.width, plan.height, smaller, options.filter, &plan.region)) {
        img = RgbaImage();
        fail(result, "resize: out of memory", errno_text(ENOMEM));
        return false;
    }
    img = std::move(smaller);
    return true;
}

FormatCode choose_output_format(const Options& options, const Source& source, FormatCode content,
                                const Destination& destination, Result& result) {
    if (options.format == kFormatNone) {
        // A name ravik cannot write (x.gif) says nothing; the input's name
        // then decides, through the writer its format gets.
        FormatCode code = destination.is_buffer() ? kFormatNone : fmt_from_ext(destination.name().c_str());
        if (!has_writer(code)) code = automatic_output(fmt_from_ext(source.name().c_str()));
        if (code == kFormatNone && (source.in_memory() || destination.is_buffer())) code = automatic_output(content);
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

bool holds_alpha(FormatCode code) { return code != kFormatJpeg; }

bool encode(const RgbaImage& img, FormatCode code, const Options& options, Sink& sink, const OutputMetadata* meta) {
    switch (code) {
        case kFormatJpeg: return write_jpeg(img, std::clamp(options.quality, 1, 100), sink, meta);
        case kFormatPng: {
            if (!meta) return write_png(img, options.png_level, sink, threads_of(options));
            PngMetadataSink with(sink, *meta);
            return write_png(img, options.png_level, with, threads_of(options));
        }
        case kFormatBmp: return write_bmp(img, sink);
        case kFormatWebp:
            return write_webp(img, std::clamp(static_cast<float>(options.quality), 0.0f, 100.0f), sink, meta);
        case kFormatAvif: return write_avif(img, std::clamp(options.quality, 0, 100), threads_of(options), sink);
        default: return false;
    }
}

bool encode_to_file(const RgbaImage& img, FormatCode code, const Options& options, const std::string& path,
                    Result& result, const OutputMetadata* meta) {
    FileSink sink(path.c_str());
    errno = 0;
    if (encode(img, code, options, sink, meta) && sink.commit()) return true;
    std::string reason = encode_reason(img.width, img.height, code);
    fail(result, "process_file: cannot write " + path, reason.empty() ? errno_text(errno) : reason);
    return false;
}

Result convert(const Options& options, const Source& source, const Destination& destination) {
    Stage stage = Stage::kRead;
    try {
        return convert_stages(options, source, destination, stage);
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

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : 1;
}

int codec_threads(int conversions) { return std::max(1, usable_cpus() / std::max(1, conversions)); }

int threads_of(const Options& options) { return options.threads > 0 ? options.threads : codec_threads(1); }

FormatCode sniff_file_format(const char* path) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() < 0) return kFormatNone;
    uint8_t head[kSignatureBytes];
    const ssize_t n = pread(fd.get(), head, sizeof head, 0);
    return n > 0 ? detect_format(head, static_cast<size_t>(n)) : kFormatNone;
}

}  // namespace ravik
