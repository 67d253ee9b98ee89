// GIF: decoded with giflib's record-level interface, each frame drawn on
// the logical screen as a viewer shows it: places no frame has covered are
// transparent, and so is a frame's transparent colour where nothing lies
// below it. The still decoder reads the file up to the end of its first
// frame, never further; the frame decoder walks the whole file once to
// count the frames, then draws them one by one, each over what its
// predecessor's disposal left. Written through giflib as well, in
// palettes from the quantiser (quantise.cpp).
//
// giflib refuses a frame whose LZW minimum code size is above 8 (indices
// wider than a byte), which the format allows up to 11 (codes stay within
// 12 bits) and browsers show. Such a frame is read here by a small LZW
// decoder of our own (WideLzw): giflib keeps every other frame, and this
// one follows the same rules (the frame's pixels or a refusal, indices
// past the palette opaque black).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "formats/colour_table.h"
#include "formats/formats.h"
#include "formats/libraries.h"
#include "io/io.h"

namespace ravik {

namespace {

// giflib's functions this file calls, bound when it is loaded.
#define RAVIK_GIF_FUNCTIONS(X)                                                                                    \
    X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetImageDesc) X(DGifGetLine) X(EGifOpen)              \
    X(EGifCloseFile) X(EGifSetGifVersion) X(EGifPutScreenDesc) X(EGifGCBToExtension) X(EGifPutExtension)        \
    X(EGifPutExtensionLeader) X(EGifPutExtensionBlock) X(EGifPutExtensionTrailer) X(EGifPutImageDesc)            \
    X(EGifPutLine) X(GifMakeMapObject) X(GifFreeMapObject)

struct GifFunctions {
    RAVIK_GIF_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

GifFunctions s_giflib;

const GifFunctions& giflib() { return s_giflib; }

constexpr size_t kNone = static_cast<size_t>(-1);

// The file as giflib reads it: its header (signature, screen and global
// palette), then from the frame asked for on, so that each frame is read
// by a giflib handle of its own as if it were the file's first.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t header_end;
    size_t jump_to;  // where reading goes on at header_end; kNone: straight on
};

int read_input(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<Input*>(gif->UserData);
    size_t done = 0;
    const size_t want = static_cast<size_t>(std::max(length, 0));
    while (done < want) {
        if (in->pos == in->header_end && in->jump_to != kNone) {
            in->pos = in->jump_to;
            in->jump_to = kNone;
        }
        const size_t end = in->jump_to != kNone ? in->header_end : in->size;
        const size_t n = std::min(want - done, end > in->pos ? end - in->pos : 0);
        if (n == 0) break;
        std::memcpy(out + done, in->data + in->pos, n);
        in->pos += n;
        done += n;
    }
    return static_cast<int>(done);
}

struct GifClose {
    void operator()(GifFileType* g) const noexcept {
        int error = 0;
        giflib().DGifCloseFile(g, &error);
    }
};

// LZW with 12-bit codes yields at most 4096 pixels per code, about 2730 per
// byte: a frame claiming more pixels than the rest of the file could hold
// is refused before it is read. The logical screen may be larger than the
// first frame, but not without bound: a 16384 x 16384 screen takes a file
// of 64 KB.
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

unsigned le16(const uint8_t* p) { return unsigned{p[0]} | unsigned{p[1]} << 8; }

// Where the screen descriptor and the global palette end.
size_t header_end(const uint8_t* d, size_t n) {
    if (n < 13) return 13;
    return 13 + ((d[10] & 0x80) ? size_t{3} << ((d[10] & 7) + 1) : 0);
}

// What the graphic control block before a frame says of it.
struct Control {
    int disposal = 0;      // 2: its place cleared after it, 3: what was there put back; else kept
    int delay_cs = 0;      // hundredths of a second
    int transparent = -1;  // the index that leaves what lies below
};

// Where the blocks from `pos` (a block's start) up to the next frame end:
// the frame's descriptor found (at `frame`), the trailer first, the data
// ending first, or a block no GIF has. On the way, the last graphic
// control block goes into control, and an application block's loop count
// (NETSCAPE2.0 or ANIMEXTS1.0: repeats after the first play, 0 for ever)
// into loops.
enum class Walk { kFrame, kNoFrame, kEnded, kDamaged };

Walk walk_to_frame(const uint8_t* d, size_t n, size_t pos, size_t& frame, Control* control = nullptr,
                   int* loops = nullptr) {
    if (n < 13) return Walk::kEnded;
    for (;;) {
        if (pos >= n) return Walk::kEnded;
        if (d[pos] == 0x2C) {
            frame = pos;
            return pos + 10 <= n ? Walk::kFrame : Walk::kEnded;
        }
        if (d[pos] == 0x3B) return Walk::kNoFrame;
        if (d[pos] != 0x21) return Walk::kDamaged;
        // An extension: its label, then sub-blocks up to an empty one.
        const size_t label = pos + 1;
        pos += 2;
        if (pos < n && label < n) {
            const size_t length = d[pos];
            const uint8_t* first = d + pos + 1;
            if (d[label] == 0xF9 && length >= 4 && pos + 5 <= n && control) {
                control->disposal = (first[0] >> 2) & 7;
                control->delay_cs = static_cast<int>(le16(first + 1));
                control->transparent = (first[0] & 1) ? first[3] : -1;
            }
            const size_t next = pos + 1 + length;
            if (d[label] == 0xFF && length == 11 && next + 4 <= n && loops &&
                (std::memcmp(first, "NETSCAPE2.0", 11) == 0 || std::memcmp(first, "ANIMEXTS1.0", 11) == 0) &&
                d[next] >= 3 && d[next + 1] == 1)
                *loops = static_cast<int>(le16(d + next + 2));
        }
        while (pos < n && d[pos] != 0) pos += size_t{1} + d[pos];
        if (pos >= n) return Walk::kEnded;
        ++pos;
    }
}

// The first frame's descriptor, walked from the header.
Walk walk_to_frame(const uint8_t* d, size_t n, size_t& frame) { return walk_to_frame(d, n, header_end(d, n), frame); }

// Where a frame's LZW code size is, after its descriptor (at `frame`) and
// its own palette; false when the file ends first.
bool code_size_at(const uint8_t* d, size_t n, size_t frame, size_t& at) {
    const unsigned flags = d[frame + 9];
    at = frame + 10;
    if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
    return at < n;
}

// Where a frame's data ends, after the empty sub-block that closes it;
// false when the file ends first.
bool frame_end(const uint8_t* d, size_t n, size_t frame, size_t& end) {
    size_t pos = 0;
    if (!code_size_at(d, n, frame, pos)) return false;
    ++pos;
    while (pos < n && d[pos] != 0) pos += size_t{1} + d[pos];
    if (pos >= n) return false;
    end = pos + 1;
    return true;
}

// Whether the first frame's data runs past the end of the file.
bool frame_cut_short(const uint8_t* d, size_t n) {
    size_t frame = 0, end = 0;
    const Walk walk = walk_to_frame(d, n, frame);
    if (walk == Walk::kEnded) return true;
    return walk == Walk::kFrame && !frame_end(d, n, frame, end);
}

// The frames of the file, each a descriptor whose data is all there.
uint64_t count_frames(const uint8_t* d, size_t n) {
    uint64_t frames = 0;
    size_t frame = 0, end = 0;
    for (size_t pos = header_end(d, n); walk_to_frame(d, n, pos, frame) == Walk::kFrame && frame_end(d, n, frame, end);
         pos = end)
        ++frames;
    return frames;
}

// LZW codes are at most 12 bits: a first code size of 12 or more leaves
// no room for the codes the table grows into.
constexpr unsigned kMaxCodeSize = 11;

// Why a frame (its descriptor at `frame`) was not read, where the file
// shows it: cut short, or a code size giflib and WideLzw do not read.
std::string frame_reason(const uint8_t* d, size_t n, size_t frame) {
    size_t at = 0, end = 0;
    if (!frame_end(d, n, frame, end)) return "truncated";
    if (code_size_at(d, n, frame, at) && d[at] > kMaxCodeSize)
        return "GIF of LZW code size " + std::to_string(d[at]) + " is not read";
    return std::string();
}

// Why the still decoder gave up where the file shows it: cut short, or a
// code size it does not read.
bool frame_refused(const uint8_t* d, size_t n, std::string& reason) {
    if (frame_cut_short(d, n)) {
        reason = "truncated";
        return true;
    }
    size_t frame = 0;
    if (walk_to_frame(d, n, frame) != Walk::kFrame) return false;
    reason = frame_reason(d, n, frame);
    return !reason.empty();
}

// The canvas: the logical screen, widened by a first frame that reaches
// past it, as viewers do. False without a first frame.
bool canvas_size(const uint8_t* d, size_t n, uint64_t& width, uint64_t& height) {
    size_t frame = 0;
    if (n < 13 || walk_to_frame(d, n, frame) != Walk::kFrame) return false;
    width = std::max<uint64_t>(le16(d + 6), uint64_t{le16(d + frame + 1)} + le16(d + frame + 5));
    height = std::max<uint64_t>(le16(d + 8), uint64_t{le16(d + frame + 3)} + le16(d + frame + 7));
    return true;
}

// Why a canvas of that size is not read from a file of `size` bytes;
// empty when it can be.
std::string screen_refusal(uint64_t width, uint64_t height, uint64_t size) {
    const uint64_t most = size > (UINT64_MAX - kSlackScreenPixels) / kMaxPixelsPerByte
                              ? UINT64_MAX
                              : kMaxPixelsPerByte * size + kSlackScreenPixels;
    if (width * height <= most) return std::string();
    return "GIF screen of " + std::to_string(width) + "x" + std::to_string(height) + " is more than its " +
           std::to_string(size) + " bytes can draw";
}

bool identify(const uint8_t* data, size_t size) {
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

// The logical screen, widened by a first frame that reaches past it as
// the decoder widens it; the still decoder draws the frame straight into
// the picture, a line and the rows' order beside it; the frame decoder
// keeps its canvas and what a frame covers. The frames in the head.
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
            out.frames_bytes = out.pixels() * 8;
            size_t at = 0;
            if (code_size_at(data, size, frame, at) && data[at] > kMaxCodeSize)
                out.refusal = "GIF of LZW code size " + std::to_string(data[at]) + " is not read";
            size_t end = 0;
            uint64_t frames = 1;
            Walk walk = Walk::kEnded;
            while ((walk = frame_end(data, size, frame, end) ? walk_to_frame(data, size, end, frame) : Walk::kEnded) ==
                   Walk::kFrame)
                ++frames;
            out.frames = frames;
            out.more_frames = walk == Walk::kEnded;
            break;
        }
    }
    return true;
}

// The screen is judged against the whole file's size, which the head may
// not be.
bool header_facts(InputStream& in, HeaderFacts& out) {
    if (!facts_from_head(in, out, parse_facts)) return false;
    if (out.refusal.empty()) out.refusal = screen_refusal(out.width, out.height, in.size());
    if (in.head_size() >= in.size()) out.more_frames = false;
    return true;
}

// Why the file gives no picture: its header's refusal or the limits, else
// a first frame cut short or of a code size that is not read.
std::string refusal_of(const uint8_t* data, size_t size, const Limits& limits) {
    std::string reason;
    HeaderFacts facts;
    if (parse_facts(data, size, facts)) {
        if (facts.refusal.empty()) facts.refusal = screen_refusal(facts.width, facts.height, size);
        reason = limits_reason(facts, decode_peak(facts, size), limits);
    }
    if (reason.empty()) frame_refused(data, size, reason);
    return reason;
}

// Draws the frame whose descriptor starts at `frame` on the canvas where
// it falls: its colours opaque, its transparent colour leaving what lies
// below, indices past its palette (or without one) opaque black. The frame
// is read by a giflib handle of its own, or by WideLzw for the code sizes
// giflib refuses. False when the frame cannot be read: damaged, cut short,
// or claiming more pixels than the rest of the file could hold (refused
// before anything is read into the canvas).
bool draw_frame(const uint8_t* data, size_t size, size_t frame, const Control& control, RgbaImage& canvas) {
    Input in{data, size, 0, header_end(data, size), frame};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(giflib().DGifOpen(&in, read_input, &error));
    if (!gif) return false;
    GifRecordType type;
    if (giflib().DGifGetRecordType(gif.get(), &type) == GIF_ERROR || type != IMAGE_DESC_RECORD_TYPE) return false;
    const size_t desc_at = in.pos;
    GifImageDesc desc{};
    std::vector<GifColorType> local;
    std::unique_ptr<WideLzw> wide;
    if (giflib().DGifGetImageDesc(gif.get()) != GIF_ERROR) {
        desc = gif->Image;
    } else {
        wide = wide_frame(data, size, desc_at, desc, local);
        if (!wide) return false;
    }
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return false;
    const uint64_t frame_pixels = uint64_t(desc.Width) * uint64_t(desc.Height);
    if (frame_pixels > kMaxPixelsPerByte * (size - std::min(size, in.pos)) + kSlackPixels) return false;

    uint8_t palette[257][4];
    for (auto& e : palette) e[0] = e[1] = e[2] = 0, e[3] = 255;
    const GifColorType* colours = nullptr;
    int count = 0;
    if (wide && !local.empty()) {
        colours = local.data(), count = static_cast<int>(local.size());
    } else if (!wide && desc.ColorMap) {
        colours = desc.ColorMap->Colors, count = desc.ColorMap->ColorCount;
    } else if (gif->SColorMap) {
        colours = gif->SColorMap->Colors, count = gif->SColorMap->ColorCount;
    }
    if (colours)
        for (int i = 0; i < std::min(count, 256); ++i) {
            palette[i][0] = colours[i].Red;
            palette[i][1] = colours[i].Green;
            palette[i][2] = colours[i].Blue;
        }

    // The part of the frame on the canvas.
    const int32_t left = desc.Left, top = desc.Top;
    const int32_t across = std::max(0, std::min(desc.Width, canvas.width - left));
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    std::vector<uint16_t> wide_line(wide ? line.size() : 0);
    for (const int y : row_order(desc.Height, desc.Interlace)) {
        if (wide) {
            if (!wide->read(wide_line.data(), wide_line.size())) return false;
        } else if (giflib().DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
            return false;
        }
        if (top + y >= canvas.height) continue;
        uint8_t* dst = canvas.data() + canvas.stride() * static_cast<size_t>(top + y) + size_t{4} * left;
        for (int32_t x = 0; x < across; ++x, dst += 4) {
            const int index = wide ? wide_line[x] : line[x];
            if (index != control.transparent) std::memcpy(dst, palette[std::min(index, 256)], 4);
        }
    }
    return true;
}

// The first frame on a transparent canvas of the screen's size (widened by
// the frame), within the limits.
bool decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    uint64_t width = 0, height = 0;
    if (!canvas_size(data, size, width, height) || !screen_refusal(width, height, size).empty()) return false;
    HeaderFacts facts;
    facts.width = width;
    facts.height = height;
    if (!decode_affordable(facts, size, limits)) return false;
    Control control;
    size_t frame = 0;
    if (walk_to_frame(data, size, header_end(data, size), frame, &control) != Walk::kFrame) return false;
    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), img)) return false;
    std::memset(img.data(), 0, img.byte_size());
    if (!draw_frame(data, size, frame, control, img)) return false;
    out = std::move(img);
    return true;
}

// Every frame, one at a time, on a canvas the source keeps: the frame in
// hand, and the part of the canvas a frame that puts back what was there
// before it covers.
class GifFrames final : public FrameSource {
public:
    GifFrames(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(header_end(data, size)) {}

    bool open(const Limits& limits, Status& status) {
        uint64_t width = 0, height = 0;
        if (!canvas_size(data_, size_, width, height)) {
            status = Status::refused(refusal_of(data_, size_, limits));
            return false;
        }
        // The frames and the loop count, walking the blocks once.
        int repeats = -1;
        size_t pos = pos_, frame = 0, end = 0;
        uint64_t frames = 0;
        while (walk_to_frame(data_, size_, pos, frame, nullptr, &repeats) == Walk::kFrame) {
            ++frames;
            if (!frame_end(data_, size_, frame, end)) break;  // decoding it says so
            pos = end;
        }
        HeaderFacts facts;
        facts.width = width;
        facts.height = height;
        facts.refusal = screen_refusal(width, height, size_);
        facts.decoder_bytes = facts.pixels() * 4;
        std::string reason = limits_reason(facts, decode_peak(facts, size_), limits);
        if (reason.empty()) reason = frames_reason(facts, frames, limits);
        if (!reason.empty()) {
            status = Status::refused(reason);
            return false;
        }
        if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), canvas_)) {
            status = Status::refused(errno_text(ENOMEM));
            return false;
        }
        std::memset(canvas_.data(), 0, canvas_.byte_size());
        width_ = canvas_.width;
        height_ = canvas_.height;
        count_ = frames;
        // No application block: played once; else once and its repeats.
        loops_ = repeats < 0 ? 1 : repeats == 0 ? 0 : repeats + 1;
        status = Status::done();
        return true;
    }

    bool next(Frame& out) override {
        if (drawn_ >= count_ || failed_) return false;
        dispose();
        Control control;
        size_t frame = 0, end = 0;
        if (walk_to_frame(data_, size_, pos_, frame, &control) != Walk::kFrame) return fail(std::string());
        if (!frame_end(data_, size_, frame, end)) return fail("truncated");
        const Rect place = placed(frame);
        if (control.disposal == 3 && !keep(place)) return fail(errno_text(ENOMEM));
        if (!draw_frame(data_, size_, frame, control, canvas_)) return fail(frame_reason(data_, size_, frame));
        last_ = place;
        last_disposal_ = control.disposal;
        pos_ = end;
        ++drawn_;
        out.width = width_;
        out.height = height_;
        out.pixels = canvas_.data();
        out.delay_ms = control.delay_cs * 10;
        return true;
    }

private:
    // A frame's place on the canvas.
    struct Rect {
        int32_t left = 0, top = 0, width = 0, height = 0;
    };


    Rect placed(size_t frame) const {
        Rect r;
        const int64_t left = le16(data_ + frame + 1), top = le16(data_ + frame + 3);
        const int64_t right = std::min<int64_t>(canvas_.width, left + le16(data_ + frame + 5));
        const int64_t bottom = std::min<int64_t>(canvas_.height, top + le16(data_ + frame + 7));
        if (left >= right || top >= bottom) return r;
        r.left = static_cast<int32_t>(left);
        r.top = static_cast<int32_t>(top);
        r.width = static_cast<int32_t>(right - left);
        r.height = static_cast<int32_t>(bottom - top);
        return r;
    }

    // The canvas under the frame, for putting it back after the frame.
    bool keep(const Rect& r) {
        const size_t row = size_t{4} * static_cast<size_t>(r.width);
        try {
            kept_.resize(row * static_cast<size_t>(r.height));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int32_t y = 0; y < r.height; ++y)
            std::memcpy(kept_.data() + row * y, canvas_.data() + at(r.left, r.top + y), row);
        return true;
    }

    size_t at(int32_t x, int32_t y) const { return canvas_.stride() * static_cast<size_t>(y) + size_t{4} * x; }

    // What the last frame's disposal leaves for the next.
    void dispose() {
        const size_t row = size_t{4} * static_cast<size_t>(last_.width);
        for (int32_t y = 0; y < last_.height && (last_disposal_ == 2 || last_disposal_ == 3); ++y) {
            uint8_t* dst = canvas_.data() + at(last_.left, last_.top + y);
            if (last_disposal_ == 2)
                std::memset(dst, 0, row);
            else
                std::memcpy(dst, kept_.data() + row * y, row);
        }
        last_ = Rect();
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_;  // where the blocks before the next frame start
    RgbaImage canvas_;
    std::vector<uint8_t> kept_;
    Rect last_;
    int last_disposal_ = 0;
    uint64_t drawn_ = 0;
};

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

std::unique_ptr<FrameSource> open_gif_frames(const uint8_t* data, size_t size, const Limits& limits, Status& status) {
    std::string why;
    if (!load_libraries(kFormatGif, why)) {
        status = Status::refused(std::move(why));
        return nullptr;
    }
    try {
        std::unique_ptr<GifFrames> frames(new GifFrames(data, size));
        if (!frames->open(limits, status)) return nullptr;
        return frames;
    } catch (const std::bad_alloc&) {
        status = Status::refused(errno_text(ENOMEM));
        return nullptr;
    }
}

namespace {

// giflib's writes go into the sink, which keeps any failure for finish().
int write_output(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<Sink*>(gif->UserData)->write(data, static_cast<size_t>(std::max(length, 0)));
    return length;
}

struct EncoderClose {
    void operator()(GifFileType* g) const noexcept {
        int error = 0;
        giflib().EGifCloseFile(g, &error);
    }
};
using Encoder = std::unique_ptr<GifFileType, EncoderClose>;

struct MapFree {
    void operator()(ColorMapObject* m) const noexcept { giflib().GifFreeMapObject(m); }
};

// A palette as giflib's colour map, of as many entries as the next power
// of two (the rest black): an index is as many bits as that power.
std::unique_ptr<ColorMapObject, MapFree> colour_map(const PalettePicture& p) {
    int size = 2;
    while (size < p.count) size *= 2;
    GifColorType colours[256] = {};
    for (int i = 0; i < p.count; ++i) colours[i] = GifColorType{p.palette[i][0], p.palette[i][1], p.palette[i][2]};
    return std::unique_ptr<ColorMapObject, MapFree>(giflib().GifMakeMapObject(size, colours));
}

int transparent_index(const PalettePicture& p) {
    for (int i = 0; i < p.count; ++i)
        if (p.palette[i][3] == 0) return i;
    return -1;
}

// A GIF89a file's start: the screen with its global palette.
Encoder open_encoder(Sink& sink, int32_t width, int32_t height, const ColorMapObject* map) {
    int error = 0;
    Encoder gif(giflib().EGifOpen(&sink, write_output, &error));
    if (!gif) return nullptr;
    giflib().EGifSetGifVersion(gif.get(), true);
    if (giflib().EGifPutScreenDesc(gif.get(), width, height, 8, 0, map) == GIF_ERROR) return nullptr;
    return gif;
}

bool put_control(GifFileType* gif, int disposal, int delay_cs, int transparent) {
    GraphicsControlBlock control{disposal, false, delay_cs, transparent < 0 ? NO_TRANSPARENT_COLOR : transparent};
    GifByteType block[4];
    giflib().EGifGCBToExtension(&control, block);
    return giflib().EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block) != GIF_ERROR;
}

// The file's end: the trailer, and the sink finished.
bool close_encoder(Encoder gif, Sink& sink) {
    int error = 0;
    return giflib().EGifCloseFile(gif.release(), &error) != GIF_ERROR && sink.finish();
}

bool write_still(const RgbaImage& img, int colours, Sink& sink) {
    QuantiseGoal goal;
    goal.colours = colours;
    goal.binary_alpha = true;
    PalettePicture q;
    if (!quantise(img.data(), img.width, img.height, goal, q)) return false;
    const auto map = colour_map(q);
    if (!map) return false;
    Encoder gif = open_encoder(sink, img.width, img.height, map.get());
    const int transparent = transparent_index(q);
    if (!gif || (transparent >= 0 && !put_control(gif.get(), 0, 0, transparent)) ||
        giflib().EGifPutImageDesc(gif.get(), 0, 0, img.width, img.height, false, nullptr) == GIF_ERROR)
        return false;
    for (int32_t y = 0; y < img.height; ++y)
        if (giflib().EGifPutLine(gif.get(), q.indices.get() + static_cast<size_t>(y) * img.width, img.width) ==
            GIF_ERROR)
            return false;
    return close_encoder(std::move(gif), sink);
}

// A rectangle of the canvas; empty when a side is 0.
struct Box {
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom past the last pixel

    bool empty() const { return right <= left || bottom <= top; }
    void add(int32_t x, int32_t y) {
        if (empty()) {
            *this = Box{x, y, x + 1, y + 1};
            return;
        }
        left = std::min(left, x), top = std::min(top, y);
        right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
    }
    void add(const Box& b) {
        if (b.empty()) return;
        add(b.left, b.top);
        add(b.right - 1, b.bottom - 1);
    }
};

// An animation's frames as GIF, a frame behind the source: how a frame is
// disposed of depends on the next. Each frame is written only where it
// changes what is shown, its unchanged pixels there in its transparent
// colour (which shows what lies below, and compresses to little); a frame
// that makes shown pixels transparent has the one before it cleared
// after it, over a rectangle that covers them.
class GifAnimation {
public:
    GifAnimation(FrameSource& frames, int colours, Sink& sink)
        : frames_(frames), sink_(sink), width_(frames.width()), height_(frames.height()) {
        goal_.colours = colours;
        goal_.binary_alpha = true;
        goal_.transparent_slot = true;
    }

    bool write() {
        const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
        before_.assign(pixels, 0);
        shown_.resize(pixels);
        coming_.resize(pixels);
        Frame frame;
        if (!frames_.next(frame) || !quantise(frame.pixels, width_, height_, goal_, pending_)) return false;
        for (int i = 0; i < pending_.count; ++i) global_.add(pixel_at(pending_.palette[i]));
        const auto map = colour_map(pending_);
        if (!map) return false;
        gif_ = open_encoder(sink_, width_, height_, map.get());
        if (!gif_ || !put_loops()) return false;
        pending_global_ = true;
        pending_delay_ = frame.delay_ms;
        show(pending_, shown_);
        while (frames_.next(frame)) {
            incoming_global_ = in_global_palette(frame.pixels);
            if (!incoming_global_ && !quantise(frame.pixels, width_, height_, goal_, incoming_)) return false;
            show(incoming_, coming_);
            // Pixels the coming frame makes transparent are cleared with
            // the pending frame.
            Box cleared;
            for (int32_t y = 0; y < height_; ++y)
                for (int32_t x = 0; x < width_; ++x) {
                    const size_t i = at(x, y);
                    if (coming_[i] == 0 && shown_[i] != 0) cleared.add(x, y);
                }
            if (!put_pending(cleared)) return false;
            std::swap(shown_, coming_);
            std::swap(pending_, incoming_);
            pending_global_ = incoming_global_;
            pending_delay_ = frame.delay_ms;
        }
        return !frames_.failed() && put_pending(Box()) && close_encoder(std::move(gif_), sink_);
    }

private:
    size_t at(int32_t x, int32_t y) const { return static_cast<size_t>(y) * static_cast<size_t>(width_) + x; }

    // The colours a quantised frame shows.
    static void show(const PalettePicture& p, std::vector<uint32_t>& out) {
        uint32_t colour[256];
        for (int i = 0; i < p.count; ++i) colour[i] = pixel_at(p.palette[i]);
        const uint8_t* index = p.indices.get();
        for (size_t i = 0; i < out.size(); ++i) out[i] = colour[index[i]];
    }

    // The frame in the first frame's palette, when that holds every colour
    // of it exactly: into incoming_, indices and palette.
    bool in_global_palette(const uint8_t* pixels) {
        const size_t count = shown_.size();
        if (!incoming_.indices) {
            incoming_.indices = PixelBuffer(static_cast<uint8_t*>(mem_alloc(count)));
            if (!incoming_.indices) throw std::bad_alloc();
        }
        uint8_t* index = incoming_.indices.get();
        for (size_t i = 0; i < count; ++i) {
            uint8_t px[4];
            std::memcpy(px, pixels + i * 4, 4);
            binary_alpha(px);
            const int found = global_.find(pixel_at(px));
            if (found < 0) return false;
            index[i] = static_cast<uint8_t>(found);
        }
        incoming_.width = width_;
        incoming_.height = height_;
        incoming_.count = global_.count();
        for (int i = 0; i < global_.count(); ++i) {
            const uint32_t c = global_.colour(i);
            std::memcpy(incoming_.palette[i], &c, 4);
        }
        return true;
    }

    bool put_loops() {
        const int loops = frames_.loops();
        if (loops == 1) return true;  // played once: no application block
        const int repeats = loops == 0 ? 0 : std::min(loops - 1, 65535);
        const GifByteType count[3] = {1, static_cast<GifByteType>(repeats & 0xFF), static_cast<GifByteType>(repeats >> 8)};
        return giflib().EGifPutExtensionLeader(gif_.get(), APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
               giflib().EGifPutExtensionBlock(gif_.get(), 11, "NETSCAPE2.0") != GIF_ERROR &&
               giflib().EGifPutExtensionBlock(gif_.get(), 3, count) != GIF_ERROR &&
               giflib().EGifPutExtensionTrailer(gif_.get()) != GIF_ERROR;
    }

    // Writes the pending frame over what is shown before it (before_),
    // cleared after it over its rectangle when `cleared` holds pixels;
    // before_ becomes what the next frame is drawn over.
    bool put_pending(const Box& cleared) {
        Box box;
        for (int32_t y = 0; y < height_; ++y)
            for (int32_t x = 0; x < width_; ++x)
                if (shown_[at(x, y)] != before_[at(x, y)]) box.add(x, y);
        box.add(cleared);
        if (box.empty()) box = Box{0, 0, 1, 1};
        const int transparent = transparent_index(pending_);
        const int disposal = cleared.empty() ? DISPOSE_DO_NOT : DISPOSE_BACKGROUND;
        const int delay_cs = std::min(65535, std::max(2, (pending_delay_ + 5) / 10));
        std::unique_ptr<ColorMapObject, MapFree> local;
        if (!pending_global_) {
            local = colour_map(pending_);
            if (!local) return false;
        }
        const int w = box.right - box.left, h = box.bottom - box.top;
        // giflib keeps a copy of the last frame's own palette, which it
        // drops without freeing when the next frame has none.
        if (!local && gif_->Image.ColorMap) {
            giflib().GifFreeMapObject(gif_->Image.ColorMap);
            gif_->Image.ColorMap = nullptr;
        }
        if (!put_control(gif_.get(), disposal, delay_cs, transparent) ||
            giflib().EGifPutImageDesc(gif_.get(), box.left, box.top, w, h, false, local.get()) == GIF_ERROR)
            return false;
        std::vector<GifPixelType> line(static_cast<size_t>(w));
        const uint8_t* index = pending_.indices.get();
        for (int32_t y = box.top; y < box.bottom; ++y) {
            for (int32_t x = box.left; x < box.right; ++x) {
                const size_t i = at(x, y);
                line[x - box.left] = transparent >= 0 && shown_[i] == before_[i] ? transparent : index[i];
            }
            if (giflib().EGifPutLine(gif_.get(), line.data(), w) == GIF_ERROR) return false;
        }
        before_ = shown_;
        if (disposal == DISPOSE_BACKGROUND)
            for (int32_t y = box.top; y < box.bottom; ++y)
                std::fill(before_.begin() + at(box.left, y), before_.begin() + at(box.right, y), 0);
        return true;
    }

    FrameSource& frames_;
    Sink& sink_;
    const int32_t width_, height_;
    QuantiseGoal goal_;
    Encoder gif_;
    ColourTable global_;  // the first frame's palette: the file's
    // What is shown before the pending frame, once it is drawn, and once
    // the coming frame is drawn: one colour a pixel, 0 transparent.
    std::vector<uint32_t> before_, shown_, coming_;
    PalettePicture pending_, incoming_;
    bool pending_global_ = false, incoming_global_ = false;
    int pending_delay_ = 0;
};

}  // namespace

bool write_gif(const RgbaImage& img, int colours, Sink& sink) {
    std::string why;
    if (!load_libraries(kFormatGif, why)) return false;
    try {
        return write_still(img, colours, sink);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool write_gif_frames(FrameSource& frames, int colours, Sink& sink) {
    std::string why;
    if (!load_libraries(kFormatGif, why)) return false;
    try {
        GifAnimation animation(frames, colours, sink);
        return animation.write();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata*) {
    std::string reason;
    if (!load_libraries(kFormatGif, reason)) return Status::refused(std::move(reason));
    if (decode_gif(in.head(), in.head_size(), limits, out)) return Status::done();
    return Status::refused(refusal_of(in.head(), in.head_size(), limits));
}

std::unique_ptr<FrameSource> frames_of(InputStream& in, const Limits& limits, PictureMetadata*, Status& status) {
    return open_gif_frames(in.head(), in.head_size(), limits, status);
}

int colours_of(const Options& options) { return options.encoder.colours ? options.encoder.colours : 256; }

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata*) {
    return write_gif(img, colours_of(options), sink);
}

bool write_frames(FrameSource& frames, const Options& options, Sink& sink, const OutputMetadata*) {
    return write_gif_frames(frames, colours_of(options), sink);
}

// The encoder holds what the quantiser does and 1 MiB; an animation's
// writer besides what is shown before and after a frame and the coming
// frame, 4 bytes a pixel each, and two frames' indices.
constexpr uint64_t kFixedBytes = uint64_t{1} << 20;
constexpr uint64_t kFramesBytes = 14;

uint64_t held_bytes(const EncoderLoad& load) {
    const uint64_t pixels = load.width * load.height;
    if (pixels > UINT64_MAX / 128) return UINT64_MAX;
    const uint64_t held = quantise_bytes(pixels) + kFixedBytes;
    return load.frames > 0 ? held + pixels * kFramesBytes : held;
}

// The format stores each side in 16 bits.
constexpr FormatEncoder kEncoder = {65535, 65535, true, 0, 0, 0, write, nullptr, 0, 0, 0, held_bytes, nullptr,
                                    write_frames};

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

// A still picture is written as PNG unless GIF is asked for: resized, it
// seldom keeps to 256 colours.
extern const FormatRecord kGifRecord = {
    kFormatGif, "GIF", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // no metadata
    frames_of, &kEncoder, kFormatPng, probe};

}  // namespace ravik
