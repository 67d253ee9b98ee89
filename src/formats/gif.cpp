// GIF: the first frame, decoded with giflib's record-level interface (the
// file is read up to the end of that frame, never further), drawn on the
// logical screen as a viewer shows it: places the frame does not cover are
// transparent, and so is the frame's transparent colour.
//
// giflib refuses a frame whose LZW minimum code size is above 8 (indices
// wider than a byte), which the format allows up to 11 (codes stay within
// 12 bits) and browsers show. Such a frame is read here by a small LZW
// decoder of our own (WideLzw): giflib keeps every other frame, and this
// one follows the same rules (the frame's pixels or a refusal, indices
// past the palette opaque black).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "formats/formats.h"
#include "formats/libraries.h"

namespace ravik {

namespace {

// giflib's functions this file calls, bound when it is loaded.
#define RAVIK_GIF_FUNCTIONS(X) \
    X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetExtension) X(DGifGetExtensionNext) \
    X(DGifGetImageDesc) X(DGifGetLine)

struct GifFunctions {
    RAVIK_GIF_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

GifFunctions s_giflib;

const GifFunctions& giflib() { return s_giflib; }

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int read_input(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<Input*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* g) const noexcept {
        int error = 0;
        giflib().DGifCloseFile(g, &error);
    }
};

// LZW with 12-bit codes yields at most 4096 pixels per code, about 2730 per
// byte: a frame claiming more pixels than the rest of the file could hold
// is refused before its picture is allocated. The logical screen may be
// larger than the first frame, but not without bound: a 16384 x 16384
// screen takes a file of 64 KB.
constexpr uint64_t kMaxPixelsPerByte = 4096;
constexpr uint64_t kSlackPixels = uint64_t{1} << 16;
constexpr uint64_t kSlackScreenPixels = uint64_t{1} << 22;

// An LZW stream of the minimum code sizes giflib refuses (9 to 11): codes
// of up to 12 bits, read LSB first from the frame's data sub-blocks. Every
// code gives at least one pixel, so the work is bounded by the frame's
// pixels and the data's length.
class WideLzw {
public:
    WideLzw(const uint8_t* data, size_t size, size_t pos, int min_code_size)
        : data_(data), size_(size), pos_(pos), min_(min_code_size), clear_(1 << min_code_size) {
        reset();
    }

    // The next count indices into out; false when the stream ends, is
    // damaged, or its data runs out first.
    bool read(uint16_t* out, size_t count) {
        size_t done = 0;
        while (done < count) {
            if (pending_ > 0) {
                out[done++] = stack_[--pending_];
                continue;
            }
            int code = 0;
            if (!next_code(code) || code == clear_ + 1) return false;
            if (code == clear_) {
                reset();
                continue;
            }
            if (old_ < 0) {
                if (code > clear_) return false;
                old_ = first_ = code;
                out[done++] = static_cast<uint16_t>(code);
                continue;
            }
            int at = code;
            if (code == next_) {
                stack_[pending_++] = static_cast<uint16_t>(first_);
                at = old_;
            } else if (code > next_) {
                return false;
            }
            while (at >= clear_) {
                stack_[pending_++] = suffix_[at];
                at = prefix_[at];
            }
            stack_[pending_++] = static_cast<uint16_t>(at);
            first_ = at;
            if (next_ < kCodes) {
                prefix_[next_] = static_cast<uint16_t>(old_);
                suffix_[next_] = static_cast<uint16_t>(first_);
                ++next_;
                if (next_ == 1 << width_ && width_ < 12) ++width_;
            }
            old_ = code;
        }
        return true;
    }

private:
    static constexpr int kCodes = 4096;

    void reset() {
        width_ = min_ + 1;
        next_ = clear_ + 2;
        old_ = -1;
    }

    // The next byte of the sub-blocks; false at their end or the data's.
    bool next_byte(uint8_t& b) {
        while (block_left_ == 0) {
            if (pos_ >= size_ || data_[pos_] == 0) return false;
            block_left_ = data_[pos_++];
        }
        if (pos_ >= size_) return false;
        b = data_[pos_++];
        --block_left_;
        return true;
    }

    bool next_code(int& code) {
        while (bit_count_ < width_) {
            uint8_t b = 0;
            if (!next_byte(b)) return false;
            bits_ |= uint32_t{b} << bit_count_;
            bit_count_ += 8;
        }
        code = static_cast<int>(bits_ & ((1u << width_) - 1));
        bits_ >>= width_;
        bit_count_ -= width_;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    size_t block_left_ = 0;
    uint32_t bits_ = 0;
    int bit_count_ = 0;
    const int min_;
    const int clear_;
    int width_ = 0;
    int next_ = 0;
    int old_ = -1;
    int first_ = 0;
    uint16_t prefix_[kCodes] = {};
    uint16_t suffix_[kCodes] = {};
    uint16_t stack_[kCodes + 1] = {};
    int pending_ = 0;
};

// A frame giflib refused for its code size, read from its image
// descriptor at `at` (after the ',' that starts it): the descriptor and
// palette into frame and map, and the LZW stream's reader. Null when the
// frame is not of such a code size or its descriptor is cut short.
std::unique_ptr<WideLzw> wide_frame(const uint8_t* data, size_t size, size_t at, GifImageDesc& frame,
                                    std::vector<GifColorType>& map) {
    if (size < at || size - at < 10) return nullptr;
    const uint8_t* d = data + at;
    frame.Left = d[0] | d[1] << 8;
    frame.Top = d[2] | d[3] << 8;
    frame.Width = d[4] | d[5] << 8;
    frame.Height = d[6] | d[7] << 8;
    frame.Interlace = (d[8] & 0x40) != 0;
    size_t pos = at + 9;
    if (d[8] & 0x80) {
        const size_t colours = size_t{2} << (d[8] & 7);
        if (size - pos < colours * 3 + 1) return nullptr;
        map.resize(colours);
        for (size_t i = 0; i < colours; ++i) map[i] = {data[pos + 3 * i], data[pos + 3 * i + 1], data[pos + 3 * i + 2]};
        pos += colours * 3;
    }
    const int code_size = data[pos++];
    if (code_size < 9 || code_size > 11) return nullptr;
    return std::unique_ptr<WideLzw>(new WideLzw(data, size, pos, code_size));
}

// The rows of an interlaced frame in the order they are stored.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
    return rows;
}

bool decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    Input in{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(giflib().DGifOpen(&in, read_input, &error));
    if (!gif) return false;
    int transparent = -1;
    GifImageDesc frame{};
    std::vector<GifColorType> local;
    std::unique_ptr<WideLzw> wide;
    for (;;) {
        GifRecordType type;
        if (giflib().DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
        if (type == TERMINATE_RECORD_TYPE) return false;  // no frame at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (giflib().DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
            // The graphic control block before the frame names its transparent colour.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
            while (ext)
                if (giflib().DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return false;
        const size_t desc_at = in.pos;
        if (giflib().DGifGetImageDesc(gif.get()) != GIF_ERROR) {
            frame = gif->Image;
        } else {
            wide = wide_frame(data, size, desc_at, frame, local);
            if (!wide) return false;
        }
        break;
    }
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) return false;
    const uint64_t frame_pixels = uint64_t(frame.Width) * uint64_t(frame.Height);
    if (frame_pixels > kMaxPixelsPerByte * (size - in.pos) + kSlackPixels) return false;
    // A first frame reaching past the logical screen widens it, as viewers do.
    const int64_t width = std::max<int64_t>(gif->SWidth, int64_t{frame.Left} + frame.Width);
    const int64_t height = std::max<int64_t>(gif->SHeight, int64_t{frame.Top} + frame.Height);
    const uint64_t screen_pixels = uint64_t(width) * uint64_t(height);
    if (screen_pixels > kMaxPixelsPerByte * size + kSlackScreenPixels) return false;
    HeaderFacts facts;
    facts.width = static_cast<uint64_t>(width);
    facts.height = static_cast<uint64_t>(height);
    if (!decode_affordable(facts, size, limits)) return false;

    // Indices past the palette, or with no palette at all, give opaque
    // black (the last entry: wide codes reach past 256).
    uint8_t palette[257][4];
    for (auto& e : palette) e[0] = e[1] = e[2] = 0, e[3] = 255;
    const GifColorType* colours = nullptr;
    int count = 0;
    if (wide && !local.empty()) {
        colours = local.data(), count = static_cast<int>(local.size());
    } else if (!wide && frame.ColorMap) {
        colours = frame.ColorMap->Colors, count = frame.ColorMap->ColorCount;
    } else if (gif->SColorMap) {
        colours = gif->SColorMap->Colors, count = gif->SColorMap->ColorCount;
    }
    if (colours)
        for (int i = 0; i < std::min(count, 256); ++i) {
            palette[i][0] = colours[i].Red;
            palette[i][1] = colours[i].Green;
            palette[i][2] = colours[i].Blue;
        }
    if (transparent >= 0) palette[transparent][3] = 0, palette[transparent][0] = palette[transparent][1] = palette[transparent][2] = 0;

    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), img)) return false;
    std::memset(img.data(), 0, img.byte_size());
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    std::vector<uint16_t> wide_line(wide ? line.size() : 0);
    for (const int y : row_order(frame.Height, frame.Interlace)) {
        uint8_t* dst = img.data() + img.stride() * static_cast<size_t>(frame.Top + y) + size_t{4} * frame.Left;
        if (wide) {
            if (!wide->read(wide_line.data(), wide_line.size())) return false;
            for (const uint16_t index : wide_line) std::memcpy(dst, palette[std::min<uint16_t>(index, 256)], 4), dst += 4;
        } else {
            if (giflib().DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return false;
            for (const GifPixelType index : line) std::memcpy(dst, palette[index], 4), dst += 4;
        }
    }
    out = std::move(img);
    return true;
}

}  // namespace

RAVIK_DEFINE_BIND(bind_gif, s_giflib, RAVIK_GIF_FUNCTIONS)

bool decode_gif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    std::string why;
    if (!load_libraries(kFormatGif, why)) return false;
    try {
        return decode(data, size, limits, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravik

namespace ravik {

namespace {

bool identify(const uint8_t* data, size_t size) {
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

unsigned le16(const uint8_t* p) { return unsigned{p[0]} | unsigned{p[1]} << 8; }

// Where the blocks up to the first frame end: the first frame's descriptor
// found (at `frame`), the trailer before any frame, the data ending first,
// or a block no GIF has.
enum class Walk { kFrame, kNoFrame, kEnded, kDamaged };

// From the start of the blocks (after the screen and its palette), or
// from `from` when given.
Walk walk_to_frame(const uint8_t* d, size_t n, size_t& frame, size_t from = 0) {
    if (n < 13) return Walk::kEnded;
    size_t pos = 13;
    if (d[10] & 0x80) pos += size_t{3} << ((d[10] & 7) + 1);
    if (from) pos = from;
    for (;;) {
        if (pos >= n) return Walk::kEnded;
        if (d[pos] == 0x2C) {
            frame = pos;
            return pos + 10 <= n ? Walk::kFrame : Walk::kEnded;
        }
        if (d[pos] == 0x3B) return Walk::kNoFrame;
        if (d[pos] != 0x21) return Walk::kDamaged;
        // An extension: its label, then sub-blocks up to an empty one.
        pos += 2;
        while (pos < n && d[pos] != 0) pos += size_t{1} + d[pos];
        if (pos >= n) return Walk::kEnded;
        ++pos;
    }
}

// Where the first frame's LZW code size is, after its descriptor and its
// own palette; false when the file ends first.
bool code_size_at(const uint8_t* d, size_t n, size_t frame, size_t& at) {
    const unsigned flags = d[frame + 9];
    at = frame + 10;
    if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
    return at < n;
}

// Where the blocks after a frame start: past its descriptor, its palette,
// its code size and its data's sub-blocks; 0 when the file ends first.
size_t after_frame(const uint8_t* d, size_t n, size_t frame) {
    size_t pos = 0;
    if (!code_size_at(d, n, frame, pos)) return 0;
    ++pos;
    while (pos < n && d[pos] != 0) pos += size_t{1} + d[pos];
    return pos < n ? pos + 1 : 0;
}

// Whether the first frame's data runs past the end of the file.
bool frame_cut_short(const uint8_t* d, size_t n) {
    size_t frame = 0;
    const Walk walk = walk_to_frame(d, n, frame);
    if (walk == Walk::kEnded) return true;
    if (walk != Walk::kFrame) return false;
    return after_frame(d, n, frame) == 0;
}

// The frames of the file, each a descriptor whose data is all there.
uint64_t count_frames(const uint8_t* d, size_t n) {
    uint64_t frames = 0;
    size_t frame = 0, from = 0;
    while (walk_to_frame(d, n, frame, from) == Walk::kFrame && (from = after_frame(d, n, frame)) != 0) ++frames;
    return frames;
}

// LZW codes are at most 12 bits: a first code size of 12 or more leaves
// no room for the codes the table grows into.
constexpr unsigned kMaxCodeSize = 11;

// Why the decoder gave up where the file shows it: cut short, or a code
// size it does not read.
bool frame_refused(const uint8_t* d, size_t n, std::string& reason) {
    if (frame_cut_short(d, n)) {
        reason = "truncated";
        return true;
    }
    size_t frame = 0, at = 0;
    if (walk_to_frame(d, n, frame) != Walk::kFrame || !code_size_at(d, n, frame, at) || d[at] <= 8) return false;
    reason = "GIF of LZW code size " + std::to_string(d[at]) + " is not read";
    return true;
}

// The logical screen, widened by a first frame that reaches past it as
// the decoder widens it; the decoder draws the frame straight into the
// picture, a line and the rows' order beside it.
bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    if (!identify(data, size) || size < 13) return false;
    out.width = le16(data + 6);
    out.height = le16(data + 8);
    size_t frame = 0;
    switch (walk_to_frame(data, size, frame)) {
        case Walk::kEnded: out.refusal = "truncated"; break;
        case Walk::kNoFrame: out.refusal = "GIF without a picture"; break;
        case Walk::kDamaged: break;  // the decoder refuses it
        case Walk::kFrame: {
            const uint64_t left = le16(data + frame + 1), top = le16(data + frame + 3);
            const uint64_t w = le16(data + frame + 5), h = le16(data + frame + 7);
            out.width = std::max<uint64_t>(out.width, left + w);
            out.height = std::max<uint64_t>(out.height, top + h);
            out.decoder_bytes = w + 4 * h;
            size_t at = 0;
            if (code_size_at(data, size, frame, at) && data[at] > kMaxCodeSize)
                out.refusal = "GIF of LZW code size " + std::to_string(data[at]) + " is not read";
            break;
        }
    }
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) { return facts_from_head(in, out, parse_facts); }

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata*) {
    std::string reason;
    if (!load_libraries(kFormatGif, reason)) return Status::refused(std::move(reason));
    if (decode_gif(in.head(), in.head_size(), limits, out)) return Status::done();
    HeaderFacts facts;
    if (parse_facts(in.head(), in.head_size(), facts))
        reason = limits_reason(facts, decode_peak(facts, in.size()), limits);
    if (reason.empty()) frame_refused(in.head(), in.head_size(), reason);
    return Status::refused(std::move(reason));
}

const char* const kExtensions[] = {"gif", nullptr};

// No metadata is read; the frames counted over the whole file.
bool probe(InputStream& in, ProbedMetadata& out) {
    InputBytes owned;
    const uint8_t* data = nullptr;
    size_t size = 0;
    Result unread;
    if (!in.read_whole(owned, data, size, unread)) return false;
    out.frames = std::max<uint64_t>(1, count_frames(data, size));
    return true;
}

}  // namespace

// Read only; written as PNG, which keeps its transparency.
extern const FormatRecord kGifRecord = {
    kFormatGif, "GIF", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // no metadata
    nullptr, kFormatPng, probe};

}  // namespace ravik
