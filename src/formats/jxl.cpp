// JPEG XL: bare codestreams and the container, read and written with
// libjxl on the calling thread (no parallel runner), what libjxl routes
// through its memory manager (0.7: the decoder's and encoder's state; its
// planes come from malloc, the same heap) taken from ravik's heap.
// libjxl 0.7 does not survive an allocation that fails inside it.
//
// The decoder gives the first frame as shown (zero-length frames blended
// into it), stored as it is: the codestream's orientation is handed on in
// the metadata for the pipeline to apply to the downscaled picture, as an
// EXIF orientation is for a JPEG, and the EXIF block's own is ignored (the
// codestream's is authoritative). Pixels come out as 8-bit RGBA; a picture
// coded in libjxl's own colour space (XYB, what lossy files hold) is
// rendered straight to sRGB, any other carries its colour encoding as an
// ICC profile for the common colour code; CMYK (a black extra channel) is
// not read. EXIF and XMP come from the container's Exif and "xml " boxes,
// Brotli-compressed ones ("brob") decompressed within the metadata caps.
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "formats/formats.h"
#include "formats/libraries.h"
#include "io/io.h"
#include "text.h"

namespace ravik {

namespace {

// libjxl's functions this file calls, bound when it is loaded.
#define RAVIK_JXL_FUNCTIONS(X) \
    X(JxlColorEncodingSetToSRGB) X(JxlDecoderCloseInput) X(JxlDecoderCreate) X(JxlDecoderDestroy) \
    X(JxlDecoderGetBasicInfo) X(JxlDecoderGetBoxSizeRaw) X(JxlDecoderGetBoxType) \
    X(JxlDecoderGetColorAsEncodedProfile) X(JxlDecoderGetColorAsICCProfile) X(JxlDecoderGetExtraChannelInfo) \
    X(JxlDecoderGetFrameHeader) X(JxlDecoderGetICCProfileSize) X(JxlDecoderImageOutBufferSize) \
    X(JxlDecoderProcessInput) X(JxlDecoderReleaseBoxBuffer) X(JxlDecoderSetBoxBuffer) \
    X(JxlDecoderSetCoalescing) X(JxlDecoderSetDecompressBoxes) X(JxlDecoderSetImageOutBuffer) \
    X(JxlDecoderSetInput) X(JxlDecoderSetKeepOrientation) X(JxlDecoderSetPreferredColorProfile) \
    X(JxlDecoderSetUnpremultiplyAlpha) X(JxlDecoderSkipFrames) X(JxlDecoderSubscribeEvents) \
    X(JxlDecoderVersion) X(JxlEncoderAddBox) X(JxlEncoderAddImageFrame) X(JxlEncoderAddJPEGFrame) \
    X(JxlEncoderCloseBoxes) X(JxlEncoderCloseFrames) X(JxlEncoderCloseInput) X(JxlEncoderCreate) \
    X(JxlEncoderDestroy) X(JxlEncoderFrameSettingsCreate) X(JxlEncoderFrameSettingsSetOption) \
    X(JxlEncoderGetError) X(JxlEncoderGetRequiredCodestreamLevel) X(JxlEncoderInitBasicInfo) \
    X(JxlEncoderProcessOutput) X(JxlEncoderSetBasicInfo) X(JxlEncoderSetCodestreamLevel) \
    X(JxlEncoderSetColorEncoding) X(JxlEncoderSetFrameDistance) X(JxlEncoderSetFrameLossless) \
    X(JxlEncoderStoreJPEGMetadata) X(JxlEncoderUseBoxes) X(JxlEncoderUseContainer)

struct JxlFunctions {
    RAVIK_JXL_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

JxlFunctions s_libjxl;

const JxlFunctions& libjxl() { return s_libjxl; }

constexpr uint8_t kContainer[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

bool identify(const uint8_t* data, size_t size) {
    return (size >= 2 && data[0] == 0xFF && data[1] == 0x0A) ||
           (size >= sizeof kContainer && std::memcmp(data, kContainer, sizeof kContainer) == 0);
}

void* heap_alloc(void*, size_t size) { return mem_alloc(size); }
void heap_free(void*, void* address) { mem_free(address); }

const JxlMemoryManager kHeap = {nullptr, heap_alloc, heap_free};

struct DecoderFree {
    void operator()(JxlDecoder* d) const noexcept { libjxl().JxlDecoderDestroy(d); }
};
using Decoder = std::unique_ptr<JxlDecoder, DecoderFree>;

struct EncoderFree {
    void operator()(JxlEncoder* e) const noexcept { libjxl().JxlEncoderDestroy(e); }
};
using Encoder = std::unique_ptr<JxlEncoder, EncoderFree>;

// A decoder over data, the picture kept as stored and the events asked
// for; null when libjxl cannot make one. The input is left open: bytes
// ending early make libjxl ask for more, where with the end marked it
// would fail (and print why on stderr).
Decoder open_decoder(const uint8_t* data, size_t size, int events) {
    Decoder dec(libjxl().JxlDecoderCreate(&kHeap));
    if (!dec || libjxl().JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
        libjxl().JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        libjxl().JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
        return nullptr;
    return dec;
}

// Why the basic info and the extra channels refuse the picture: colours
// ravik cannot show; empty when nothing does.
std::string kind_refusal(JxlDecoder* dec, const JxlBasicInfo& info) {
    for (uint32_t i = 0; i < info.num_extra_channels; ++i) {
        JxlExtraChannelInfo channel;
        if (libjxl().JxlDecoderGetExtraChannelInfo(dec, i, &channel) == JXL_DEC_SUCCESS && channel.type == JXL_CHANNEL_BLACK)
            return "JPEG XL in CMYK is not read";
    }
    return std::string();
}

// The layers the first frame as shown is drawn from: the frames up to
// the first one shown for a time (or the last), each of its own size and
// place, which may reach far outside the picture.
struct Layers {
    uint32_t count = 1;
    uint64_t pixels = 0;  // of them all
    // The largest one.
    uint32_t width = 0;
    uint32_t height = 0;
};

// Layers beyond this many in the first frame are not read.
constexpr uint32_t kMaxLayers = 1000;

// The first frame's layers, from their headers alone (libjxl reads them
// without decoding a pixel); false when the bytes end before the last of
// them or do not parse.
bool read_layers(const uint8_t* data, size_t size, Layers& out) {
    out = Layers();
    out.count = 0;
    Decoder dec = open_decoder(data, size, JXL_DEC_FRAME);
    if (!dec || libjxl().JxlDecoderSetCoalescing(dec.get(), JXL_FALSE) != JXL_DEC_SUCCESS) return false;
    while (out.count <= kMaxLayers && libjxl().JxlDecoderProcessInput(dec.get()) == JXL_DEC_FRAME) {
        JxlFrameHeader frame;
        if (libjxl().JxlDecoderGetFrameHeader(dec.get(), &frame) != JXL_DEC_SUCCESS) return false;
        const uint64_t pixels = uint64_t{frame.layer_info.xsize} * frame.layer_info.ysize;
        ++out.count;
        out.pixels += pixels;
        if (pixels >= uint64_t{out.width} * out.height) {
            out.width = frame.layer_info.xsize;
            out.height = frame.layer_info.ysize;
        }
        if (frame.duration > 0 || frame.is_last) return true;
    }
    return out.count > kMaxLayers;
}

// What libjxl holds while it decodes, besides the input and our picture,
// as measured on photos, drawn pictures and noise: a lossy picture (XYB
// colours, VarDCT) without extra channels 3 to 4 bytes a pixel of each
// layer; with an alpha channel some 40 (its planes are decoded whole, as
// floats, and converted); a lossless one (or any other kept in its own
// colours) 4 bytes a sample (a progressive one, squeezed, some 5). A
// frame drawn from several layers holds a float canvas besides for each
// of them, and some MB of tables and state come on top.
uint64_t decoder_bytes(const JxlBasicInfo& info, const Layers& layers) {
    const uint64_t channels = info.num_color_channels + info.num_extra_channels;
    const uint64_t per_pixel = info.uses_original_profile ? 4 * channels
                               : info.num_extra_channels > 0 ? 36 + 4 * uint64_t{info.num_extra_channels}
                                                              : 4;
    const uint64_t canvas = uint64_t{info.xsize} * info.ysize;
    return per_pixel * layers.pixels + (layers.count - 1) * 4 * channels * canvas + (uint64_t{6} << 20);
}

// The facts of a picture of this basic info and these layers; data is
// what holds them (for the extra channels' kinds).
void fill_facts(JxlDecoder* dec, const JxlBasicInfo& info, const Layers& layers, HeaderFacts& out) {
    out.width = info.xsize;
    out.height = info.ysize;
    out.depth = static_cast<int>(info.bits_per_sample);
    out.orientation = info.orientation >= 1 && info.orientation <= 8 ? static_cast<int>(info.orientation) : 1;
    out.opaque = info.alpha_bits == 0;
    out.decoder_bytes = decoder_bytes(info, layers);
    out.refusal = kind_refusal(dec, info);
    if (out.refusal.empty() && layers.count > kMaxLayers)
        out.refusal = "JPEG XL of more than " + std::to_string(kMaxLayers) + " layers in a frame is not read";
}

// The layers of the bytes given, or the picture alone as one layer when
// their headers do not all come within them.
Layers layers_of(const uint8_t* data, size_t size, const JxlBasicInfo& info) {
    Layers layers;
    if (read_layers(data, size, layers)) return layers;
    layers = Layers();
    layers.pixels = uint64_t{info.xsize} * info.ysize;
    layers.width = info.xsize;
    layers.height = info.ysize;
    return layers;
}

// The header's facts from the basic info and the layers' headers; false
// when the bytes end before the basic info (the head is then grown) or do
// not parse.
bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    if (!identify(data, size)) return false;
    Decoder dec = open_decoder(data, size, JXL_DEC_BASIC_INFO);
    if (!dec) return false;
    if (libjxl().JxlDecoderProcessInput(dec.get()) != JXL_DEC_BASIC_INFO) return false;
    JxlBasicInfo info;
    if (libjxl().JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS || info.xsize == 0 || info.ysize == 0)
        return false;
    fill_facts(dec.get(), info, layers_of(data, size, info), out);
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) {
    std::string why;
    return load_libraries(kFormatJxl, why) && facts_from_head(in, out, parse_facts);
}

bool is_srgb(const JxlColorEncoding& c) {
    return c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY ||
            (c.color_space == JXL_COLOR_SPACE_RGB && c.primaries == JXL_PRIMARIES_SRGB));
}

// Asks for sRGB where libjxl renders the colours itself (a picture in
// XYB), and puts the colour encoding of the pixels it gives into meta as a
// profile when they are not sRGB; false only when memory ran out.
bool read_colour(JxlDecoder* dec, const JxlBasicInfo& info, PictureMetadata& meta) {
    JxlColorEncoding srgb;
    libjxl().JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE);
    libjxl().JxlDecoderSetPreferredColorProfile(dec, &srgb);
    meta.grey = info.num_color_channels == 1;
    JxlColorEncoding data;
    if (libjxl().JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) == JXL_DEC_SUCCESS &&
        is_srgb(data))
        return true;
    size_t bytes = 0;
    if (libjxl().JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &bytes) != JXL_DEC_SUCCESS ||
        bytes == 0 || bytes > kMaxIccBytes)
        return true;
    try {
        meta.icc.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (libjxl().JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, meta.icc.data(), bytes) !=
        JXL_DEC_SUCCESS)
        meta.icc.clear();
    return true;
}

// The box being read into a buffer of ours: an Exif or "xml " box, its
// contents growing up to its cap.
class BoxReader {
public:
    explicit BoxReader(JxlDecoder* dec) : dec_(dec) {}

    // At a box's start: reads it when it is a box wanted and not read yet.
    // False only when memory ran out.
    bool start(PictureMetadata& meta) {
        if (!finish(meta)) return false;
        JxlBoxType type;
        if (libjxl().JxlDecoderGetBoxType(dec_, type, JXL_TRUE) != JXL_DEC_SUCCESS) return true;
        if (std::memcmp(type, "Exif", 4) == 0 && meta.exif.empty()) {
            kind_ = kExif;
            cap_ = 4 + kMaxExifBytes;
        } else if (std::memcmp(type, "xml ", 4) == 0 && meta.xmp.empty()) {
            kind_ = kXmp;
            cap_ = kMaxXmpBytes;
        } else {
            return true;
        }
        // A stored box's size is known, a compressed one's only once it is
        // read: the buffer grows to the cap, where the box is given up.
        JxlBoxType stored;
        uint64_t raw = 0;
        const bool known = libjxl().JxlDecoderGetBoxType(dec_, stored, JXL_FALSE) == JXL_DEC_SUCCESS &&
                           std::memcmp(stored, "brob", 4) != 0 &&
                           libjxl().JxlDecoderGetBoxSizeRaw(dec_, &raw) == JXL_DEC_SUCCESS;
        if (known && raw > cap_) {
            kind_ = kNone;
            return true;
        }
        return grow(known && raw > 0 ? static_cast<size_t>(raw) : std::min<size_t>(cap_, size_t{64} << 10));
    }

    // The buffer is full and the box goes on: a larger one, up to the cap,
    // or the box given up. False only when memory ran out.
    bool more() {
        if (kind_ == kNone) return true;
        const size_t left = libjxl().JxlDecoderReleaseBoxBuffer(dec_);
        filled_ = buffer_.size() - left;
        if (buffer_.size() >= cap_) {
            kind_ = kNone;
            filled_ = 0;
            return true;
        }
        return grow(std::min(cap_, buffer_.size() * 2));
    }

    // The box read so far into meta (at the next box or the end of the
    // file). False only when memory ran out.
    bool finish(PictureMetadata& meta) {
        if (kind_ == kNone) return true;
        const size_t left = libjxl().JxlDecoderReleaseBoxBuffer(dec_);
        const size_t size = buffer_.size() - left;
        const Kind kind = kind_;
        kind_ = kNone;
        filled_ = 0;
        if (kind == kXmp) {
            buffer_.resize(size);
            meta.xmp.swap(buffer_);
            return true;
        }
        // A 4-byte offset to the TIFF header, then the block.
        if (size < 4) return true;
        const uint32_t offset = uint32_t{buffer_[0]} << 24 | uint32_t{buffer_[1]} << 16 | uint32_t{buffer_[2]} << 8 |
                                buffer_[3];
        if (offset > size - 4) return true;
        return upright_exif(buffer_.data() + 4 + offset, size - 4 - offset, meta.exif);
    }

private:
    enum Kind { kNone, kExif, kXmp };

    bool grow(size_t size) {
        try {
            buffer_.resize(size);
        } catch (const std::bad_alloc&) {
            kind_ = kNone;
            return false;
        }
        if (libjxl().JxlDecoderSetBoxBuffer(dec_, buffer_.data() + filled_, buffer_.size() - filled_) != JXL_DEC_SUCCESS)
            kind_ = kNone;
        return true;
    }

    JxlDecoder* dec_;
    Kind kind_ = kNone;
    size_t cap_ = 0;
    size_t filled_ = 0;
    std::vector<uint8_t> buffer_;
};

// The first frame into out, its colours and metadata into meta when given.
Status decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    // The input is marked as ended only once the picture is decoded: the
    // boxes behind it need the end marked.
    const int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE | (meta ? JXL_DEC_BOX : 0);
    Decoder dec = open_decoder(data, size, events);
    if (!dec || libjxl().JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
        return Status::refused(errno_text(ENOMEM));
    if (meta && libjxl().JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
        return Status::refused(errno_text(ENOMEM));
    JxlBasicInfo info = {};
    HeaderFacts facts;
    RgbaImage img;
    BoxReader box(dec.get());
    const JxlPixelFormat format = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    bool have_info = false, complete = false, closed = false;
    for (;;) {
        const JxlDecoderStatus status = libjxl().JxlDecoderProcessInput(dec.get());
        switch (status) {
            case JXL_DEC_BASIC_INFO: {
                if (libjxl().JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS || info.xsize == 0 ||
                    info.ysize == 0 || info.xsize > INT32_MAX || info.ysize > INT32_MAX)
                    return Status::refused();
                const Layers layers = layers_of(data, size, info);
                fill_facts(dec.get(), info, layers, facts);
                if (meta) meta->orientation = facts.orientation;
                std::string reason = limits_reason(facts, decode_peak(facts, size), limits);
                HeaderFacts largest;
                largest.width = layers.width;
                largest.height = layers.height;
                if (reason.empty() && largest.pixels() > limits.max_pixels)
                    reason = "a layer of " + limits_reason(largest, 0, limits);
                if (!reason.empty()) return Status::refused(reason);
                have_info = true;
                break;
            }
            case JXL_DEC_COLOR_ENCODING:
                if (meta && !read_colour(dec.get(), info, *meta)) return Status::refused(errno_text(ENOMEM));
                break;
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                size_t bytes = 0;
                if (complete) {
                    out = std::move(img);
                    return Status::done();
                }
                if (!have_info || img.data() ||
                    libjxl().JxlDecoderImageOutBufferSize(dec.get(), &format, &bytes) != JXL_DEC_SUCCESS)
                    return Status::refused();
                if (!new_picture(static_cast<int32_t>(info.xsize), static_cast<int32_t>(info.ysize), img))
                    return Status::refused(errno_text(ENOMEM));
                if (bytes != img.byte_size() ||
                    libjxl().JxlDecoderSetImageOutBuffer(dec.get(), &format, img.data(), img.byte_size()) != JXL_DEC_SUCCESS)
                    return Status::refused();
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                // The first frame is all: the rest of the file only for the
                // boxes that may follow it, without decoding more frames.
                if (!meta || !info.have_container) {
                    out = std::move(img);
                    return Status::done();
                }
                if (info.have_animation) libjxl().JxlDecoderSkipFrames(dec.get(), SIZE_MAX / 2);
                complete = true;
                break;
            case JXL_DEC_BOX:
                if (!box.start(*meta)) return Status::refused(errno_text(ENOMEM));
                break;
            case JXL_DEC_BOX_NEED_MORE_OUTPUT:
                if (!box.more()) return Status::refused(errno_text(ENOMEM));
                break;
            case JXL_DEC_SUCCESS:
                if (!complete) return Status::refused();
                if (meta && !box.finish(*meta)) return Status::refused(errno_text(ENOMEM));
                out = std::move(img);
                return Status::done();
            case JXL_DEC_NEED_MORE_INPUT:
                if (!complete) return Status::refused("truncated");
                if (!closed) {
                    libjxl().JxlDecoderCloseInput(dec.get());
                    closed = true;
                    break;
                }
                out = std::move(img);
                return Status::done();
            default:
                // Boxes damaged behind the picture lose only themselves.
                if (complete) {
                    out = std::move(img);
                    return Status::done();
                }
                return Status::refused();
        }
    }
}

}  // namespace

RAVIK_DEFINE_BIND(bind_jxl, s_libjxl, RAVIK_JXL_FUNCTIONS)

bool jxl_version(unsigned& version, std::string& why) {
    if (!load_libraries(kFormatJxl, why)) return false;
    version = libjxl().JxlDecoderVersion();
    return true;
}

bool decode_jxl(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatJxl, why)) return false;
    try {
        return decode(data, size, limits, out, meta).ok;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravik

namespace ravik {

namespace {

constexpr size_t kOutputChunk = size_t{256} << 10;

// Hands what libjxl has made on to the sink, a chunk at a time, until the
// file is complete; false when libjxl fails or memory runs out.
bool drain(JxlEncoder* enc, Sink& sink) {
    std::unique_ptr<uint8_t[], PixelRelease> chunk(static_cast<uint8_t*>(mem_alloc(kOutputChunk)));
    if (!chunk) return false;
    for (;;) {
        uint8_t* next = chunk.get();
        size_t room = kOutputChunk;
        const JxlEncoderStatus status = libjxl().JxlEncoderProcessOutput(enc, &next, &room);
        sink.write(chunk.get(), static_cast<size_t>(next - chunk.get()));
        if (status == JXL_ENC_SUCCESS) return true;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return false;
    }
}

// An encoder for one file: in the container when boxes are to go in, at
// the codestream level its basic info needs.
Encoder open_encoder(bool boxes) {
    Encoder enc(libjxl().JxlEncoderCreate(&kHeap));
    if (!enc) return nullptr;
    if (boxes && (libjxl().JxlEncoderUseContainer(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
                  libjxl().JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS))
        return nullptr;
    return enc;
}

// The effort from the options: libjxl's 1 (fastest) to 9, 7 by default.
int effort_of(const Options& options) {
    const int effort = options.encoder.effort;
    return effort >= 1 && effort <= 9 ? effort : kDefaultJxlEffort;
}

bool encode(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatJxl, why)) return false;
    const bool boxes = meta && (!meta->exif.empty() || !meta->xmp.empty());
    Encoder enc = open_encoder(boxes);
    if (!enc) return false;
    const bool alpha = has_transparency(img);
    JxlBasicInfo info;
    libjxl().JxlEncoderInitBasicInfo(&info);
    info.xsize = static_cast<uint32_t>(img.width);
    info.ysize = static_cast<uint32_t>(img.height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.alpha_bits = alpha ? 8 : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    // Lossless keeps the sRGB samples themselves; lossy codes XYB.
    info.uses_original_profile = options.encoder.lossless ? JXL_TRUE : JXL_FALSE;
    if (libjxl().JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return false;
    if (libjxl().JxlEncoderGetRequiredCodestreamLevel(enc.get()) == 10 &&
        libjxl().JxlEncoderSetCodestreamLevel(enc.get(), 10) != JXL_ENC_SUCCESS)
        return false;
    JxlColorEncoding srgb;
    libjxl().JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    if (libjxl().JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) return false;
    // Without patches (libjxl's search for repeated shapes, from effort 5
    // on): on flat and smooth pictures it holds three to four times what
    // the rest of the encoder does (a plain colour: some 230 bytes a
    // pixel); photos come out byte for byte the same, text and drawings
    // larger.
    JxlEncoderFrameSettings* settings = libjxl().JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings ||
        libjxl().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort_of(options)) !=
            JXL_ENC_SUCCESS ||
        libjxl().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_PATCHES, 0) != JXL_ENC_SUCCESS)
        return false;
    if (options.encoder.lossless ? libjxl().JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS
                         : libjxl().JxlEncoderSetFrameDistance(settings, jxl_distance(options.quality)) != JXL_ENC_SUCCESS)
        return false;
    // An opaque picture is handed over without its alpha samples, which
    // libjxl would otherwise take for an extra channel.
    const JxlPixelFormat format = {alpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (alpha) {
        if (libjxl().JxlEncoderAddImageFrame(settings, &format, img.data(), img.byte_size()) != JXL_ENC_SUCCESS) return false;
    } else {
        const size_t pixels = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
        std::unique_ptr<uint8_t[], PixelRelease> rgb(static_cast<uint8_t*>(mem_alloc_picture(pixels * 3)));
        if (!rgb) return false;
        const uint8_t* from = img.data();
        uint8_t* to = rgb.get();
        for (size_t i = 0; i < pixels; ++i, from += 4, to += 3) std::memcpy(to, from, 3);
        if (libjxl().JxlEncoderAddImageFrame(settings, &format, rgb.get(), pixels * 3) != JXL_ENC_SUCCESS) return false;
    }
    libjxl().JxlEncoderCloseFrames(enc.get());
    if (boxes) {
        // Behind the codestream, which then stays whole in one jxlc box
        // (boxes given before the frame split it into jxlp boxes around
        // them, where exiftool finds no picture size); uncompressed, as
        // metadata readers expect. The Exif box's contents start with the
        // offset of the TIFF header, here 0.
        if (!meta->exif.empty()) {
            std::vector<uint8_t> exif(4 + meta->exif.size(), 0);
            std::memcpy(exif.data() + 4, meta->exif.data(), meta->exif.size());
            if (libjxl().JxlEncoderAddBox(enc.get(), "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
                return false;
        }
        if (!meta->xmp.empty() &&
            libjxl().JxlEncoderAddBox(enc.get(), "xml ", meta->xmp.data(), meta->xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return false;
        libjxl().JxlEncoderCloseBoxes(enc.get());
    }
    libjxl().JxlEncoderCloseInput(enc.get());
    return drain(enc.get(), sink);
}

// The sink finished after an encoding; libjxl is C++ inside, so an
// allocation that fails there may come out as an exception.
template <typename Encode>
bool finished(Sink& sink, const Encode& encode) {
    bool encoded = false;
    try {
        encoded = encode();
    } catch (...) {
        encoded = false;
    }
    return sink.finish() && encoded;
}

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    return finished(sink, [&] { return encode(img, options, sink, meta); });
}

// Why JPEG XL cannot hold a JPEG as it is, from its frame header, before
// libjxl is asked (which would say it on stderr); empty when it can.
std::string untranscodable(const uint8_t* data, size_t size) {
    JpegCoding coding;
    if (!jpeg_coding(data, size, coding)) return std::string();
    if (coding.marker != 0xC0 && coding.marker != 0xC1 && coding.marker != 0xC2)
        return "JPEG XL holds baseline and progressive JPEGs losslessly, not lossless, hierarchical or "
               "arithmetic-coded ones";
    if (coding.precision != 8)
        return "JPEG XL holds JPEGs of 8 bits losslessly, not of " + std::to_string(coding.precision);
    if (coding.components != 1 && coding.components != 3)
        return "JPEG XL holds JPEGs of 1 or 3 components losslessly, not of " + std::to_string(coding.components) +
               (coding.components == 4 ? " (CMYK)" : "");
    return std::string();
}

// Why libjxl did not take a JPEG for lossless transcoding.
std::string transcode_reason(JxlEncoderError error) {
    switch (error) {
        case JXL_ENC_ERR_OOM: return errno_text(ENOMEM);
        case JXL_ENC_ERR_JBRD: return "the JPEG's layout cannot be kept for rebuilding it bit for bit";
        default: return "JPEG XL cannot hold this JPEG losslessly";
    }
}

bool transcode(const uint8_t* data, size_t size, const Options& options, Sink& sink, std::string& reason) {
    reason = untranscodable(data, size);
    if (!reason.empty() || !load_libraries(kFormatJxl, reason)) return false;
    Encoder enc = open_encoder(true);
    if (!enc || libjxl().JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS) return false;
    JxlEncoderFrameSettings* settings = libjxl().JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings ||
        libjxl().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort_of(options)) !=
            JXL_ENC_SUCCESS)
        return false;
    if (libjxl().JxlEncoderAddJPEGFrame(settings, data, size) != JXL_ENC_SUCCESS) {
        reason = transcode_reason(libjxl().JxlEncoderGetError(enc.get()));
        return false;
    }
    libjxl().JxlEncoderCloseInput(enc.get());
    return drain(enc.get(), sink);
}

bool write_transcoded(const uint8_t* data, size_t size, const Options& options, Sink& sink, std::string& reason) {
    return finished(sink, [&] { return transcode(data, size, options, sink, reason); });
}

// The metadata a decode reads and the frames shown, from the frames' and
// boxes' headers alone: libjxl skips the frames' pixels when they are not
// asked for. The whole file is read: boxes may follow the codestream.
bool probe_bytes(const uint8_t* data, size_t size, ProbedMetadata& out) {
    Decoder dec = open_decoder(data, size, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_BOX);
    if (!dec || libjxl().JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS) return false;
    libjxl().JxlDecoderCloseInput(dec.get());
    JxlBasicInfo info = {};
    BoxReader box(dec.get());
    uint64_t frames = 0;
    for (;;) {
        switch (libjxl().JxlDecoderProcessInput(dec.get())) {
            case JXL_DEC_BASIC_INFO:
                if (libjxl().JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return false;
                break;
            case JXL_DEC_COLOR_ENCODING:
                if (!read_colour(dec.get(), info, out.meta)) return false;
                break;
            case JXL_DEC_FRAME:
                ++frames;
                break;
            case JXL_DEC_BOX:
                if (!box.start(out.meta)) return false;
                break;
            case JXL_DEC_BOX_NEED_MORE_OUTPUT:
                if (!box.more()) return false;
                break;
            case JXL_DEC_SUCCESS:
                out.frames = std::max<uint64_t>(frames, 1);
                return box.finish(out.meta);
            default:
                return false;
        }
    }
}

bool probe(InputStream& in, ProbedMetadata& out) {
    std::string why;
    if (!load_libraries(kFormatJxl, why)) return false;
    try {
        return in.grow_head(static_cast<size_t>(std::min<uint64_t>(in.size(), SIZE_MAX))) &&
               probe_bytes(in.head(), in.head_size(), out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A reason's own text may find no memory either: the pipeline then says
// the stage's message with the system's words.
Status decode_record(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatJxl, why)) return Status::refused(std::move(why));
    return decode(in.head(), in.head_size(), limits, out, meta);
}

// What libjxl's encoder holds besides the picture, as measured on photos,
// noise, gradients and plain colours (bytes a pixel; and some MB of
// tables), patches off: lossy (VarDCT) 72, 98 with transparency, at
// efforts 1 to 7; from effort 8 on it searches with its perceptual metric,
// 290. Lossless 88 (opaque) and 98 at efforts 1 to 7, 88 and 120 at 8, 136
// and 170 at 9. An opaque picture's RGB copy is included.
uint64_t held_bytes(const EncoderLoad& load) {
    const Options& options = options_of(load);
    const uint64_t width = load.width, height = load.height;
    const bool opaque = load.opaque;
    const int effort = effort_of(options);
    uint64_t per_pixel = 0;
    if (options.encoder.lossless)
        per_pixel = effort >= 9 ? (opaque ? 136 : 170) : effort == 8 ? (opaque ? 88 : 120) : opaque ? 88 : 98;
    else
        per_pixel = effort >= 8 ? 290 : opaque ? 72 : 98;
    const uint64_t fixed = uint64_t{8} << 20;
    const uint64_t pixels = width > 0 && height > UINT64_MAX / width ? UINT64_MAX : width * height;
    return pixels > (UINT64_MAX - fixed) / per_pixel ? UINT64_MAX : pixels * per_pixel + fixed;
}

// libjxl's efforts are 1 to 9.
ControlRefusal refuse_controls(const Options& options) {
    ControlRefusal r;
    if (options.encoder.effort == 0) {
        r.option = "effort";
        r.value = 0;
        r.reason = "JPEG XL takes an effort of 1 to 9";
    }
    return r;
}

// Level 10 codestreams hold sides of up to 2^30 pixels. The costs are the
// default effort's; held_bytes gives them for the options.
constexpr FormatEncoder kEncoder = {int32_t{1} << 30, int32_t{1} << 30, true, 98, 72, uint64_t{8} << 20, write,
                                    nullptr, 0, 0, 0, held_bytes, refuse_controls, nullptr};

const char* const kExtensions[] = {"jxl", nullptr};

}  // namespace

float jxl_distance(int quality) {
    const float q = static_cast<float>(std::clamp(quality, 0, 100));
    return q >= 30 ? 0.1f + (100 - q) * 0.09f : 53.0f / 3000.0f * q * q - 23.0f / 20.0f * q + 25.0f;
}

extern const FormatRecord kJxlRecord = {
    kFormatJxl, "JPEG XL", kExtensions, identify, header_facts,
    true,  // libjxl reads from memory
    decode_record,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // the codestream's orientation, not the EXIF block's
    nullptr,                          // its animations are read as their first frame
    &kEncoder, kFormatJxl, probe};

// A JPEG's DCT coefficients and what rebuilds the file bit for bit;
// libjxl holds some 60 bytes a pixel besides the JPEG while it transcodes
// (57 measured on noise, 50 on a photo).
extern const Transcoder kJpegToJxl = {kFormatJpeg, kFormatJxl, 60, uint64_t{8} << 20, write_transcoded};

}  // namespace ravik
