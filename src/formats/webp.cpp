// WebP: decoding and lossy encoding with libwebp, animations through its
// demuxing decoder (which blends and disposes the frames) and its
// animation encoder, metadata into an animation through its muxer.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "formats/formats.h"
#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {
constexpr uint8_t kIccFlag = 0x20;
constexpr uint8_t kExifFlag = 0x08;
constexpr uint8_t kXmpFlag = 0x04;

struct WebPRelease {
    void operator()(uint8_t* p) const noexcept { WebPFree(p); }
};
}  // namespace

bool read_webp_metadata(const uint8_t* data, size_t size, PictureMetadata& meta);

namespace {

bool identify(const uint8_t* data, size_t size) {
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

struct DemuxFree {
    void operator()(WebPDemuxer* d) const noexcept { WebPDemuxDelete(d); }
};

// What decoding a frame of these bytes holds besides the canvas it is
// drawn on: a lossless frame's 32-bit copy, or a lossy frame's alpha plane
// and its filtering, as for a still picture.
uint64_t frame_decoder_bytes(const WebPIterator& frame) {
    const uint64_t pixels = uint64_t(frame.width) * uint64_t(frame.height);
    if (frame.fragment.size >= 4 && std::memcmp(frame.fragment.bytes, "VP8L", 4) == 0) return pixels * 4;
    return frame.has_alpha ? pixels * 25 / 4 : 0;
}

// An animation's frames, and what its frame decoder holds: the demuxing
// decoder's canvas and the one before it, and the costliest frame's own
// decoding; the frames of the bytes given, which may be a head.
void animation_facts(const WebPDemuxer* demux, HeaderFacts& out) {
    out.frames = std::max<uint64_t>(1, WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT));
    uint64_t costliest = 0;
    WebPIterator frame;
    if (WebPDemuxGetFrame(demux, 1, &frame)) {
        do costliest = std::max(costliest, frame_decoder_bytes(frame));
        while (WebPDemuxNextFrame(&frame));
        WebPDemuxReleaseIterator(&frame);
    }
    out.frames_bytes = out.pixels() * 8 + costliest;
}

// libwebp decodes a lossless picture into its own 32-bit copy of the whole
// picture before handing rows over; a lossy picture's alpha plane is kept
// whole, and decoding a losslessly compressed plane takes a 32-bit copy
// and its filtering as well: 6.25 bytes a pixel, as measured. An
// animation's first frame is drawn on the canvas by the demuxing decoder,
// which holds the canvas and the previous one; its frames, one by one, on
// the same two, a copy of each made where a profile converts it. The EXIF
// orientation is read when its chunk is in the bytes given.
bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    WebPBitstreamFeatures features;
    if (!identify(data, size) || WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
        return false;
    out.width = static_cast<uint64_t>(features.width);
    out.height = static_cast<uint64_t>(features.height);
    out.opaque = !features.has_alpha && !features.has_animation;
    if (features.has_animation)
        out.decoder_bytes = out.pixels() * 8;
    else if (features.format == 2)
        out.decoder_bytes = out.pixels() * 4;
    else if (features.has_alpha)
        out.decoder_bytes = out.pixels() * 25 / 4;
    PictureMetadata meta;
    const bool read = read_webp_metadata(data, size, meta);
    if (read) out.orientation = exif_orientation(meta.exif.data(), meta.exif.size());
    if (features.has_animation) {
        const WebPData input = {data, size};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemuxPartial(&input, &state));
        if (demux) animation_facts(demux.get(), out);
        out.more_frames = state != WEBP_DEMUX_DONE;
        if (!read || !meta.icc.empty()) out.frames_bytes += out.pixels() * 4;
    }
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) { return facts_from_head(in, out, parse_facts); }

struct AnimDecoderFree {
    void operator()(WebPAnimDecoder* d) const noexcept { WebPAnimDecoderDelete(d); }
};

// An animation's first frame as shown: drawn on the canvas (transparent
// where it does not reach) by libwebp's demuxing decoder.
// Besides the picture, the decoder holds the canvas and the previous one.
bool decode_first_frame(const uint8_t* data, size_t size, HeaderFacts facts, const Limits& limits, RgbaImage& out) {
    facts.decoder_bytes = facts.pixels() * 8;
    if (!decode_affordable(facts, size, limits)) return false;
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return false;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData input = {data, size};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderFree> dec(WebPAnimDecoderNew(&input, &options));
    WebPAnimInfo info;
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) || info.frame_count < 1) return false;
    if (uint64_t{info.canvas_width} * info.canvas_height > facts.pixels()) return false;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas) return false;
    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(info.canvas_width), static_cast<int32_t>(info.canvas_height), img))
        return false;
    std::memcpy(img.data(), canvas, img.byte_size());
    out = std::move(img);
    return true;
}

}  // namespace

// Decoded straight into our buffer; libwebp's own copies (a lossless
// picture, an alpha plane) are counted against the limits first.
bool decode_webp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    HeaderFacts facts;
    if (!parse_facts(data, size, facts) || !decode_affordable(facts, size, limits)) return false;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return false;
    if (config.input.has_animation) {
        if (!decode_first_frame(data, size, facts, limits, out)) return false;
        return !meta || read_webp_metadata(data, size, *meta);
    }
    const int w = config.input.width, h = config.input.height;
    if (w <= 0 || h <= 0) return false;
    const size_t stride = static_cast<size_t>(w) * 4, bytes = stride * static_cast<size_t>(h);
    PixelBuffer px(static_cast<uint8_t*>(mem_alloc_picture(bytes)));
    if (!px) return false;
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = px.get();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = bytes;
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return false;
    out.width = w;
    out.height = h;
    out.pixels = std::move(px);
    return !meta || read_webp_metadata(data, size, *meta);
}

namespace {

// A file cut short is shorter than its RIFF header says.
bool ends_early(const uint8_t* data, size_t size);

// The frames as libwebp's demuxing decoder draws them: each the canvas it
// keeps, handed over as it is.
class WebpFrames final : public FrameSource {
public:
    WebpFrames(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // The frames counted and costed by the demuxer alone, before the
    // decoder allocates its canvases.
    bool open(const Limits& limits, PictureMetadata* meta, Status& status) {
        HeaderFacts facts;
        const WebPData input = {data_, size_};
        std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&input));
        const uint32_t frames = demux ? WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT) : 0;
        if (!parse_facts(data_, size_, facts) || frames < 1)
            return refuse(status, ends_early(data_, size_) ? "truncated" : "");
        facts.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
        facts.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
        animation_facts(demux.get(), facts);
        PictureMetadata read;
        if (!read_webp_metadata(data_, size_, read)) return refuse(status, errno_text(ENOMEM));
        if (!read.icc.empty()) facts.frames_bytes += facts.pixels() * 4;
        facts.decoder_bytes = facts.frames_bytes - facts.pixels() * 4;  // the canvas is the picture
        std::string reason = limits_reason(facts, decode_peak(facts, size_), limits);
        if (reason.empty()) reason = frames_reason(facts, frames, limits);
        if (!reason.empty()) return refuse(status, reason);
        demux.reset();
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return refuse(status, std::string());
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        dec_.reset(WebPAnimDecoderNew(&input, &options));
        WebPAnimInfo info;
        if (!dec_ || !WebPAnimDecoderGetInfo(dec_.get(), &info) || info.frame_count != frames ||
            uint64_t{info.canvas_width} * info.canvas_height != facts.pixels())
            return refuse(status, ends_early(data_, size_) ? "truncated" : "");
        if (meta) *meta = std::move(read);
        width_ = static_cast<int32_t>(info.canvas_width);
        height_ = static_cast<int32_t>(info.canvas_height);
        count_ = info.frame_count;
        loops_ = static_cast<int>(info.loop_count);
        status = Status::done();
        return true;
    }

    bool next(Frame& out) override {
        if (failed_ || !WebPAnimDecoderHasMoreFrames(dec_.get())) return false;
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(dec_.get(), &canvas, &timestamp) || !canvas)
            return fail(ends_early(data_, size_) ? "truncated" : "");
        out.width = width_;
        out.height = height_;
        out.pixels = canvas;
        out.delay_ms = timestamp - timestamp_;
        timestamp_ = timestamp;
        return true;
    }

private:
    struct AnimDecoderFree {
        void operator()(WebPAnimDecoder* d) const noexcept { WebPAnimDecoderDelete(d); }
    };

    static bool refuse(Status& status, std::string reason) {
        status = Status::refused(std::move(reason));
        return false;
    }

    const uint8_t* data_;
    size_t size_;
    std::unique_ptr<WebPAnimDecoder, AnimDecoderFree> dec_;
    int timestamp_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> open_webp_frames(const uint8_t* data, size_t size, const Limits& limits,
                                              PictureMetadata* meta, Status& status) {
    try {
        std::unique_ptr<WebpFrames> frames(new WebpFrames(data, size));
        if (!frames->open(limits, meta, status)) return nullptr;
        return frames;
    } catch (const std::bad_alloc&) {
        status = Status::refused(errno_text(ENOMEM));
        return nullptr;
    }
}

namespace {

void put_le(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_chunk(Sink& sink, const char* fourcc, const std::vector<uint8_t>& payload) {
    uint8_t head[8];
    std::memcpy(head, fourcc, 4);
    put_le(head + 4, static_cast<uint32_t>(payload.size()), 4);
    sink.write(head, 8);
    sink.write(payload.data(), payload.size());
    if (payload.size() & 1) sink.write("", 1);
}

// Whether a plain lossless file's picture uses its alpha: a bit of the
// VP8L header, after its signature byte and the 14-bit sides.
bool lossless_alpha(const uint8_t* file, size_t size) {
    return size >= 25 && std::memcmp(file + 12, "VP8L", 4) == 0 && (file[24] & 0x10) != 0;
}

// The encoder's file in the extended format with the metadata's EXIF and
// XMP chunks after the picture's, as the container orders them. The
// encoder writes a plain VP8 or VP8L file, or VP8X, ALPH and VP8 for a
// lossy picture with alpha, whose flags are kept.
bool write_with_metadata(const uint8_t* file, size_t size, const RgbaImage& img, const OutputMetadata& meta,
                         Sink& sink) {
    constexpr uint8_t kAlphaFlag = 0x10;
    if (size < 20 || std::memcmp(file, "RIFF", 4) != 0 || std::memcmp(file + 8, "WEBP", 4) != 0) return false;
    uint8_t flags = lossless_alpha(file, size) ? kAlphaFlag : 0;
    size_t body = 12;
    if (std::memcmp(file + 12, "VP8X", 4) == 0) {
        if (size < 30) return false;
        flags = file[20] & kAlphaFlag;
        body = 30;
    }
    const bool exif = !meta.exif.empty() && meta.exif.size() < (uint32_t{1} << 31);
    const bool xmp = !meta.xmp.empty() && meta.xmp.size() < (uint32_t{1} << 31);
    if (exif) flags |= kExifFlag;
    if (xmp) flags |= kXmpFlag;
    auto padded = [](size_t n) { return 8 + n + (n & 1); };
    const uint64_t riff = 4 + 18 + (size - body) + (exif ? padded(meta.exif.size()) : 0) +
                          (xmp ? padded(meta.xmp.size()) : 0);
    if (riff > UINT32_MAX - 1) return false;
    uint8_t head[30] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0};
    put_le(head + 4, static_cast<uint32_t>(riff), 4);
    head[20] = flags;
    put_le(head + 24, static_cast<uint32_t>(img.width - 1), 3);
    put_le(head + 27, static_cast<uint32_t>(img.height - 1), 3);
    sink.write(head, sizeof head);
    sink.write(file + body, size - body);
    if (exif) write_chunk(sink, "EXIF", meta.exif);
    if (xmp) write_chunk(sink, "XMP ", meta.xmp);
    return true;
}

}  // namespace

namespace {

struct AnimEncoderFree {
    void operator()(WebPAnimEncoder* e) const noexcept { WebPAnimEncoderDelete(e); }
};
struct DataFree {
    void operator()(WebPData* d) const noexcept { WebPDataClear(d); }
};
struct MuxFree {
    void operator()(WebPMux* m) const noexcept { WebPMuxDelete(m); }
};

// The animation with the metadata's EXIF and XMP chunks, by libwebp's
// muxer, which orders the chunks and sets the flags.
bool with_metadata(const WebPData& file, const OutputMetadata& meta, WebPData& out) {
    std::unique_ptr<WebPMux, MuxFree> mux(WebPMuxCreate(&file, 0));
    if (!mux) return false;
    const WebPData exif = {meta.exif.data(), meta.exif.size()}, xmp = {meta.xmp.data(), meta.xmp.size()};
    if (!meta.exif.empty() && WebPMuxSetChunk(mux.get(), "EXIF", &exif, 1) != WEBP_MUX_OK) return false;
    if (!meta.xmp.empty() && WebPMuxSetChunk(mux.get(), "XMP ", &xmp, 1) != WEBP_MUX_OK) return false;
    return WebPMuxAssemble(mux.get(), &out) == WEBP_MUX_OK;
}

struct PictureFree {
    void operator()(WebPPicture* p) const noexcept { WebPPictureFree(p); }
};

struct WriterClear {
    void operator()(WebPMemoryWriter* w) const noexcept { WebPMemoryWriterClear(w); }
};

// libwebp's lossless presets (WebPConfigLosslessPreset) pair each method
// with how hard its search for matches works, its quality: one effort
// sets both.
constexpr int kLosslessSearch[7] = {0, 20, 25, 50, 75, 90, 100};

bool lossless_coding(const EncoderControls& c) { return c.lossless || c.near_lossless < 100; }

int effort_of(const EncoderControls& c) { return c.effort < 0 ? kDefaultWebpEffort : c.effort; }

// The encoder's settings: lossy as WebPEncodeRGBA sets them (its default
// preset at the quality), with the effort as its method; lossless with the
// effort's preset, every pixel kept (the colours under transparent pixels
// too) unless near-lossless moves them.
bool configure(const Options& options, WebPConfig& config) {
    const EncoderControls& c = options.encoder;
    const int effort = std::clamp(effort_of(c), 0, 6);
    const float quality = std::clamp(static_cast<float>(options.quality), 0.0f, 100.0f);
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality)) return false;
    config.method = effort;
    if (lossless_coding(c)) {
        config.lossless = 1;
        config.quality = static_cast<float>(kLosslessSearch[effort]);
        config.near_lossless = std::clamp(c.near_lossless, 0, 100);
        config.exact = c.near_lossless >= 100;
    } else {
        config.use_sharp_yuv = c.sharp_yuv;
    }
    return WebPValidateConfig(&config) != 0;
}

}  // namespace

bool write_webp_frames(FrameSource& frames, const Options& settings, Sink& sink, const OutputMetadata* meta) {
    // As for a still picture, an allocation failure anywhere fails it.
    errno = 0;
    WebPAnimEncoderOptions options;
    WebPConfig config;
    if (!WebPAnimEncoderOptionsInit(&options) || !configure(settings, config))
        return false;
    options.anim_params.loop_count = frames.loops();
    options.anim_params.bgcolor = 0;  // the frames are drawn on transparency
    const int width = frames.width(), height = frames.height();
    std::unique_ptr<WebPAnimEncoder, AnimEncoderFree> encoder(WebPAnimEncoderNew(width, height, &options));
    WebPPicture picture;
    if (!encoder || !WebPPictureInit(&picture)) return false;
    std::unique_ptr<WebPPicture, PictureFree> hold(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    // Timestamps in milliseconds from the start, as the encoder takes them.
    int64_t timestamp = 0;
    Frame frame;
    while (frames.next(frame)) {
        if (!WebPPictureImportRGBA(&picture, frame.pixels, width * 4) ||
            !WebPAnimEncoderAdd(encoder.get(), &picture, static_cast<int>(timestamp), &config))
            return false;
        timestamp += frame.delay_ms;
        if (timestamp > INT_MAX) return false;
    }
    WebPData file;
    WebPDataInit(&file);
    std::unique_ptr<WebPData, DataFree> file_held(&file);
    if (frames.failed() || !WebPAnimEncoderAdd(encoder.get(), nullptr, static_cast<int>(timestamp), nullptr) ||
        !WebPAnimEncoderAssemble(encoder.get(), &file) || errno == ENOMEM)
        return false;
    encoder.reset();
    if (meta && (!meta->exif.empty() || !meta->xmp.empty())) {
        WebPData muxed;
        WebPDataInit(&muxed);
        std::unique_ptr<WebPData, DataFree> muxed_held(&muxed);
        if (!with_metadata(file, *meta, muxed)) return false;
        sink.write(muxed.bytes, muxed.size);
    } else {
        sink.write(file.bytes, file.size);
    }
    return sink.finish();
}

bool write_webp(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter written;
    if (!configure(options, config) || !WebPPictureInit(&picture)) return false;
    WebPMemoryWriterInit(&written);
    std::unique_ptr<WebPMemoryWriter, WriterClear> hold_written(&written);
    std::unique_ptr<WebPPicture, PictureFree> hold_picture(&picture);
    picture.width = img.width;
    picture.height = img.height;
    // The RGBA is made YUV at once for plain lossy coding; lossless coding,
    // and the sharp conversion, start from ARGB.
    picture.use_argb = config.lossless || config.use_sharp_yuv;
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &written;
    // libwebp can report success after an allocation failed while it was
    // compressing the alpha plane, with that plane left truncated in the
    // file. So an allocation failure anywhere in the encoding fails it.
    errno = 0;
    const bool encoded = WebPPictureImportRGBA(&picture, img.data(), static_cast<int>(img.stride())) &&
                         WebPEncode(&config, &picture);
    const bool out_of_memory = errno == ENOMEM;
    hold_picture.reset();
    if (!encoded || out_of_memory || written.size == 0) return false;
    if (meta && (!meta->exif.empty() || !meta->xmp.empty())) {
        if (!write_with_metadata(written.mem, written.size, img, *meta, sink)) return false;
    } else {
        sink.write(written.mem, written.size);
    }
    return sink.finish();
}

bool write_webp(const RgbaImage& img, float quality, Sink& sink, const OutputMetadata* meta) {
    Options options;
    options.quality = static_cast<int>(std::lround(quality));
    return write_webp(img, options, sink, meta);
}

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The extended format's ICCP, EXIF and XMP chunks, when its VP8X header says
// they are there, and the frames of an animation (its ANMF chunks): a walk
// over the RIFF chunks, bounded by the file and the RIFF size, that reads
// only their headers and the copies. False only when a copy finds no
// memory; a chunk over its cap, or a container that does not parse, simply
// gives no metadata.
bool read_webp_metadata(InputStream& in, PictureMetadata& meta, uint64_t* frames) {
    uint8_t head[30];
    if (in.size() < 30 || !in.read_at(0, head, 30) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WEBPVP8X", 8) != 0)
        return true;
    const uint64_t end = std::min<uint64_t>(in.size(), uint64_t{le32(head + 4)} + 8);
    const uint8_t flags = head[20];
    uint64_t at = 12, anmf = 0;
    uint8_t chunk[8];
    while (end >= 8 && at <= end - 8 && in.read_at(at, chunk, 8)) {
        const uint32_t length = le32(chunk + 4);
        if (length > end - at - 8) break;
        std::vector<uint8_t>* to = nullptr;
        size_t cap = 0;
        if (std::memcmp(chunk, "ICCP", 4) == 0 && (flags & kIccFlag) && meta.icc.empty()) {
            to = &meta.icc;
            cap = kMaxIccBytes;
        } else if (std::memcmp(chunk, "EXIF", 4) == 0 && (flags & kExifFlag) && meta.exif.empty()) {
            to = &meta.exif;
            cap = kMaxExifBytes;
        } else if (std::memcmp(chunk, "XMP ", 4) == 0 && (flags & kXmpFlag) && meta.xmp.empty()) {
            to = &meta.xmp;
            cap = kMaxXmpBytes;
        } else if (std::memcmp(chunk, "ANMF", 4) == 0) {
            ++anmf;
        }
        if (to && length <= cap) {
            try {
                to->resize(length);
            } catch (const std::bad_alloc&) {
                return false;
            }
            if (!in.read_at(at + 8, to->data(), length)) to->clear();
        }
        at += 8 + uint64_t{length} + (length & 1);
    }
    if (frames) *frames = std::max<uint64_t>(1, anmf);
    return true;
}

bool read_webp_metadata(const uint8_t* data, size_t size, PictureMetadata& meta) {
    InputStream in;
    in.open_memory(data, size);
    return read_webp_metadata(in, meta, nullptr);
}

}  // namespace ravik

namespace ravik {

namespace {

// A file cut short is shorter than its RIFF header says.
bool ends_early(const uint8_t* data, size_t size) {
    if (size < 8) return true;
    return uint64_t{le32(data + 4)} + 8 > size;
}

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    const bool decoded = decode_webp(in.head(), in.head_size(), limits, out, meta);
    return decoded_status(decoded, in, limits, parse_facts, ends_early);
}

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    return write_webp(img, options, sink, meta);
}

bool write_frames(FrameSource& frames, const Options& options, Sink& sink, const OutputMetadata* meta) {
    return write_webp_frames(frames, options, sink, meta);
}

std::unique_ptr<FrameSource> frames_of(InputStream& in, const Limits& limits, PictureMetadata* meta, Status& status) {
    return open_webp_frames(in.head(), in.head_size(), limits, meta, status);
}

ControlRefusal refuse_controls(const Options& options) {
    const EncoderControls& c = options.encoder;
    ControlRefusal r;
    if (c.effort > 6) {
        r.option = "effort";
        r.value = c.effort;
        r.reason = "WebP takes an effort of 0 to 6";
    } else if (c.chroma == Chroma::k444 && !lossless_coding(c)) {
        r.option = "chroma";
        r.value = static_cast<int>(c.chroma);
        r.reason = "lossy WebP always halves chroma; lossless keeps it whole";
    }
    return r;
}

// What libwebp holds besides the picture, by effort, as measured on noise
// (the costliest picture) from 0.06 to 3.8 MP at every quality: bytes a
// pixel with transparency and without, and MB whatever the size. Lossy
// coding holds its YUV copy, its tokens (most at quality 100) and the
// stream; a picture with transparency has its alpha plane coded
// losslessly first, with the plane's own ARGB copy, hash chains and
// references, more of them the harder it works. Lossless coding holds an
// ARGB copy, the hash chains and references of every search it makes, and
// from effort 3 on histograms of some 15 MB.
struct WebpCost {
    uint32_t alpha, opaque, fixed_mb;
};
constexpr WebpCost kLossyCosts[7] = {{29, 10, 1}, {36, 8, 1},  {35, 10, 1}, {36, 29, 1},
                                     {42, 29, 1}, {42, 29, 7}, {53, 29, 9}};
constexpr WebpCost kLosslessCosts[7] = {{28, 28, 1},  {35, 35, 1},  {39, 39, 1},  {47, 47, 13},
                                        {47, 47, 16}, {54, 54, 16}, {66, 59, 16}};
// The sharp conversion starts from an ARGB copy and keeps its own planes;
// near-lossless coding its own copy of the picture's rows.
constexpr uint32_t kSharpYuvBytes = 6;
constexpr uint32_t kNearLosslessBytes = 2;

// The animation encoder holds the frame given in 32 bits, the canvas as it
// was before it and as disposed, the rectangles it tries (with and without
// the previous frame disposed of) and one of them being encoded: 60 bytes a
// pixel, as measured on frames of fine grain and translucency; and each
// frame encoded (2 bytes a pixel) until the file is made and assembled.
constexpr uint64_t kFramesBytes = 60;
constexpr uint64_t kEncodedFrameBytes = 2;

uint64_t held_bytes(const EncoderLoad& load) {
    if (load.frames > 0) {
        const uint64_t pixels = load.width * load.height;
        if (pixels > UINT64_MAX / 256 || load.frames > UINT64_MAX / 4 / (pixels * kEncodedFrameBytes + 1))
            return UINT64_MAX;
        return pixels * kFramesBytes + (uint64_t{kLossyCosts[kDefaultWebpEffort].fixed_mb} << 20) +
               load.frames * pixels * kEncodedFrameBytes;
    }
    const EncoderControls& c = options_of(load).encoder;
    const bool lossless = lossless_coding(c);
    const int effort = std::clamp(effort_of(c), 0, 6);
    const WebpCost& cost = (lossless ? kLosslessCosts : kLossyCosts)[effort];
    uint64_t per_pixel = load.opaque ? cost.opaque : cost.alpha;
    if (!lossless && c.sharp_yuv) per_pixel += kSharpYuvBytes;
    if (c.near_lossless < 100) per_pixel += kNearLosslessBytes;
    return load.width * load.height * per_pixel + (uint64_t{cost.fixed_mb} << 20);
}

// The format stores each side in 14 bits. The figures are those of the
// default effort's lossy coding.
constexpr WebpCost kDefaultCost = kLossyCosts[kDefaultWebpEffort];
constexpr FormatEncoder kEncoder = {16383, 16383, true, kDefaultCost.alpha, kDefaultCost.opaque,
                                    uint64_t{kDefaultCost.fixed_mb} << 20, write, nullptr, 0, 0, 0, held_bytes,
                                    refuse_controls, write_frames};

const char* const kExtensions[] = {"webp", nullptr};

bool probe(InputStream& in, ProbedMetadata& out) { return read_webp_metadata(in, out.meta, &out.frames); }

}  // namespace

extern const FormatRecord kWebpRecord = {
    kFormatWebp, "WebP", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status,
    nullptr, 0, false, false, false,  // no row decoder
    true,                             // turned as its EXIF orientation says
    frames_of, &kEncoder, kFormatWebp, probe};

}  // namespace ravik
