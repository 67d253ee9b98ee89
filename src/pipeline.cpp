// One picture in, one picture out, stage by stage; every failure names its
// stage's message and, where it is known, why.
#include "pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
std::string encode_reason(const RgbaImage& img, FormatCode code) {
    constexpr int32_t kMaxWebpSide = 16383, kMaxJpegSide = 65500;
    if (code == kFormatWebp && img.width > kMaxWebpSide) return "WebP pictures are at most 16383 pixels wide";
    if (code == kFormatWebp && img.height > kMaxWebpSide) return "WebP pictures are at most 16383 pixels high";
    if (code == kFormatJpeg && img.width > kMaxJpegSide) return "JPEG pictures are at most 65500 pixels wide";
    if (code == kFormatJpeg && img.height > kMaxJpegSide) return "JPEG pictures are at most 65500 pixels high";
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
    bool commit() noexcept { return committed_ = finish(); }
    size_t written() const { return out_.size() - start_; }

private:
    std::vector<uint8_t>& out_;
    const size_t start_;
    bool failed_ = false;
    bool committed_ = false;
};

// The stage a conversion is in, for the message of a failure that has no
// message of its own (memory running out in the middle of a stage).
enum class Stage { kRead, kDecode, kResize, kEncode };

Result convert_stages(const Options& options, const Source& source, const Destination& destination, Stage& stage) {
    Result r;
    stage = Stage::kRead;
    InputBytes owned;
    const uint8_t* data = source.data();
    size_t size = source.size();
    if (!source.in_memory()) {
        if (!read_input(source.name(), owned, r)) return r;
        data = owned.data.get();
        size = owned.size;
    } else if (size == 0) {
        fail(r, "process_file: cannot read " + source.name(), "empty input");
        return r;
    } else if (size >= kMaxInputBytes) {
        fail(r, "process_file: input too large (2 GiB or more) " + source.name());
        return r;
    }
    stage = Stage::kDecode;
    const FormatCode content = detect_format(data, size);
    {
        Result unknown;
        const FormatCode output = choose_output_format(options, source, content, destination, unknown);
        if (!within_budget(data, size, source.name(), options, output, r)) return r;
    }
    RgbaImage img;
    PictureMetadata meta;
    if (!decode_input(data, size, source.name(), img, r, options.limits, options.keep_metadata ? &meta : nullptr))
        return r;
    owned = InputBytes();

    stage = Stage::kResize;
    if (!downscale(img, options, r)) return r;
    if (!apply_watermark(img, options.watermark, r)) return r;

    stage = Stage::kEncode;
    const FormatCode code = choose_output_format(options, source, content, destination, r);
    if (code == kFormatNone) return r;
    if (!holds_alpha(code)) composite_onto(img, options.background.r, options.background.g, options.background.b);
    const std::string cannot_write = "process_file: cannot write " + destination.name();
    OutputMetadata kept;
    if (options.keep_metadata) {
        ExifEdit edit;
        edit.keep_gps = options.keep_gps;
        edit.width = img.width;
        edit.height = img.height;
        if (!output_metadata(meta, edit, kept)) {
            fail(r, cannot_write, errno_text(ENOMEM));
            return r;
        }
    }
    const OutputMetadata* with = kept.empty() ? nullptr : &kept;
    if (destination.is_buffer()) {
        BufferSink sink(*destination.buffer());
        if (!encode(img, code, options, sink, with) || !sink.commit()) {
            fail(r, cannot_write, encode_reason(img, code));
            return r;
        }
        r.output_bytes = sink.written();
    } else {
        if (!encode_to_file(img, code, options, destination.name(), r, with)) return r;
        // Both files are measured once the output is written, so a file
        // converted onto itself counts the new size twice.
        file_size(destination.name().c_str(), r.output_bytes);
    }
    if (source.in_memory())
        r.input_bytes = size;
    else
        file_size(source.name().c_str(), r.input_bytes);
    r.ok = true;
    r.width = img.width;
    r.height = img.height;
    r.format = code;
    return r;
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

bool within_budget(const uint8_t* data, size_t size, const std::string& name, const Options& options,
                   FormatCode output, Result& result) {
    HeaderFacts facts;
    if (!read_header_facts(data, size, facts)) return true;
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

// Whether the quarter turn's copy of a decoded picture fits the limits (the
// EXIF orientation is known only once the file is read).
bool turn_affordable(const RgbaImage& img, const Limits& limits, std::string& reason) {
    HeaderFacts facts;
    facts.width = static_cast<uint64_t>(img.width);
    facts.height = static_cast<uint64_t>(img.height);
    OutputShape turned;
    turned.turned = true;
    turned.format = kFormatJpeg;  // encodes in rows: the turn's own peak
    return within_limits(facts, conversion_peak(facts, 0, turned), limits, &reason);
}

bool decode_input(const uint8_t* data, size_t size, const std::string& name, RgbaImage& out, Result& result,
                  const Limits& limits, PictureMetadata* kept) {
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
    // The picture as the file asks for it to be shown: in sRGB, upright.
    // A profile or a turn that finds no memory fails like any decoding that
    // finds none; a profile that cannot be used is ignored.
    std::string reason;
    if (ok) {
        const int orientation = exif_orientation(meta.exif.data(), meta.exif.size());
        if (orientation >= 5 && !turn_affordable(out, limits, reason)) {
            ok = false;
        } else {
            ok = convert_to_srgb(out, meta) && apply_orientation(out, orientation);
            if (!ok) reason = errno_text(ENOMEM);
        }
    } else {
        reason = decode_reason(data, size, code, limits);
    }
    if (!ok) {
        out = RgbaImage();
        fail(result, "process_file: cannot decode " + name, std::move(reason));
        return false;
    }
    if (kept) *kept = std::move(meta);
    return true;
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
            if (!meta) return write_png(img, options.png_level, sink);
            PngMetadataSink with(sink, *meta);
            return write_png(img, options.png_level, with);
        }
        case kFormatBmp: return write_bmp(img, sink);
        case kFormatWebp:
            return write_webp(img, std::clamp(static_cast<float>(options.quality), 0.0f, 100.0f), sink, meta);
        case kFormatAvif: return write_avif(img, std::clamp(options.quality, 0, 100), sink);
        default: return false;
    }
}

bool encode_to_file(const RgbaImage& img, FormatCode code, const Options& options, const std::string& path,
                    Result& result, const OutputMetadata* meta) {
    FileSink sink(path.c_str());
    errno = 0;
    if (encode(img, code, options, sink, meta) && sink.commit()) return true;
    std::string reason = encode_reason(img, code);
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

FormatCode sniff_file_format(const char* path) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() < 0) return kFormatNone;
    uint8_t head[kSignatureBytes];
    const ssize_t n = pread(fd.get(), head, sizeof head, 0);
    return n > 0 ? detect_format(head, static_cast<size_t>(n)) : kFormatNone;
}

}  // namespace ravik
