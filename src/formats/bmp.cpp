// BMP: our own decoder (no packaged library reads the format's many
// variants), and encoding as 24 bits per pixel when every pixel is opaque,
// else as 32 bits with an alpha mask (a version 4 header, which readers
// need to see the alpha).
//
// Read: the OS/2 1.x header (12 bytes), OS/2 2.x headers (16 to 64 bytes)
// and Windows' 40/52/56/108/124-byte headers; 1, 2, 4 and 8-bit palettes;
// 16 and 32-bit pixels with the default layout or bit fields (any
// contiguous masks, alpha included); 24-bit; RLE8 and RLE4; rows bottom-up
// or top-down. Anything else (JPEG or PNG inside, Huffman, RLE24, 64-bit)
// is refused rather than guessed at.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "formats/formats.h"
#include "io/io.h"

namespace ravik {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// One channel's bit field: the mask's position and width, and for fields
// of up to 8 bits the 8-bit value of each field value.
struct Field {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;  // the largest value the field holds (mask >> shift)
    uint8_t level[256];
};

// False for a mask whose bits are not contiguous. Fields of up to 8 bits
// widen by repeating their bits (5 bits abcde give abcdeabc), as every
// 16-bit writer expects; wider ones are scaled and rounded.
bool make_field(uint32_t mask, Field& f) {
    f.mask = mask;
    f.shift = 0;
    f.max = 0;
    if (mask == 0) return true;
    while (!(mask & 1)) {
        mask >>= 1;
        ++f.shift;
    }
    if ((mask & (mask + 1)) != 0) return false;
    f.max = mask;
    if (f.max <= 255) {
        int bits = 0;
        while (mask >> bits) ++bits;
        for (uint32_t v = 0; v <= f.max; ++v) {
            uint32_t wide = 0;
            for (int filled = 0; filled < 8; filled += bits)
                wide |= 8 - bits - filled >= 0 ? v << (8 - bits - filled) : v >> (bits + filled - 8);
            f.level[v] = static_cast<uint8_t>(wide);
        }
    }
    return true;
}

uint8_t field_value(uint32_t v, const Field& f) {
    const uint64_t x = (v & f.mask) >> f.shift;
    if (f.max <= 255) return f.level[x];
    return static_cast<uint8_t>((x * 255 + f.max / 2) / f.max);
}

struct BmpHeader {
    uint32_t offset = 0;       // where the pixels start
    uint32_t header = 0;       // size of the info header
    uint64_t width = 0;
    uint64_t height = 0;       // rows, whichever way they are stored
    bool top_down = false;
    uint32_t bpp = 0;
    uint32_t compression = kRgb;
    uint32_t colours_used = 0;
    size_t palette_at = 0;     // first palette entry
    size_t entry_size = 4;     // 3 in OS/2 1.x files
    uint32_t masks[4] = {};    // R G B A, for bit fields
    bool has_masks = false;
    bool truncated = false;    // the file ends inside its headers
    bool known_header = false; // a header size the decoder reads
};

// Reads and checks the headers; false for anything the decoder does not
// read. Sizes and offsets are checked against the file later.
bool parse_header(const uint8_t* d, size_t n, BmpHeader& h) {
    if (n < 2 || d[0] != 'B' || d[1] != 'M') return false;
    if (n < 18) {
        h.truncated = true;
        return false;
    }
    h.offset = le32(d + 10);
    h.header = le32(d + 14);
    const bool windows = h.header == 40 || h.header == 52 || h.header == 56 || h.header == 108 || h.header == 124;
    h.known_header = h.header == 12 || (h.header >= 16 && h.header < 40) || h.header == 64 || windows;
    if (h.known_header && h.header > n - 14) {
        h.truncated = true;
        return false;
    }
    const uint8_t* info = d + 14;
    if (h.header == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        h.bpp = le16(info + 10);
        h.entry_size = 3;
    } else if (h.header >= 16 && h.header <= 124) {
        // OS/2 2.x headers take any length from 16 to 64 bytes; missing
        // fields are zero. Windows' are 40, 52, 56, 108 or 124 bytes.
        const bool os2 = h.header < 40 || h.header == 64;
        if (!h.known_header) return false;
        const int32_t height = static_cast<int32_t>(le32(info + 8));
        if (height == INT32_MIN) return false;
        h.width = le32(info + 4);
        if (h.width > INT32_MAX) return false;
        h.top_down = height < 0;
        h.height = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
        h.bpp = le16(info + 14);
        if (h.header >= 20) h.compression = le32(info + 16);
        if (h.header >= 36) h.colours_used = le32(info + 32);
        // OS/2's own compressions 3 (Huffman) and 4 (RLE24) share numbers
        // with Windows' bit fields and JPEG: neither is read.
        if (os2 && h.compression != kRgb && h.compression != kRle8 && h.compression != kRle4) return false;
        size_t end = 14 + h.header;
        if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
            const size_t count = h.compression == kAlphaBitFields || h.header >= 56 ? 4 : 3;
            // A 40-byte header is followed by its masks; longer ones hold them.
            const size_t at = 14 + 40;
            if (h.header == 40) end += count * 4;
            if (at + count * 4 > n) {
                h.truncated = true;
                return false;
            }
            for (size_t i = 0; i < count; ++i) h.masks[i] = le32(d + at + i * 4);
            h.has_masks = true;
        }
        h.palette_at = end;
    } else {
        return false;
    }
    if (h.header == 12) h.palette_at = 14 + 12;
    if (h.width == 0 || h.height == 0) return false;
    switch (h.compression) {
        case kRgb: return h.bpp == 1 || h.bpp == 2 || h.bpp == 4 || h.bpp == 8 || h.bpp == 16 || h.bpp == 24 || h.bpp == 32;
        case kRle8: return h.bpp == 8;
        case kRle4: return h.bpp == 4;
        case kBitFields:
        case kAlphaBitFields: return h.bpp == 16 || h.bpp == 32;
        default: return false;
    }
}

// Bytes one stored row takes, padding included, and without padding.
uint64_t row_bytes(const BmpHeader& h) { return (h.width * h.bpp + 7) / 8; }
uint64_t stride_bytes(const BmpHeader& h) { return (row_bytes(h) + 3) / 4 * 4; }

// An RLE stream encodes at most this many pixels per byte when it is the
// picture of something (a run of 255 pixels takes 2 bytes; an end of line
// 2 bytes for the rest of a row): a header of a few bytes cannot ask for a
// huge picture whose data is not there.
constexpr uint64_t kMaxRlePixelsPerByte = 1024;
constexpr uint64_t kRleSlackPixels = uint64_t{1} << 20;

// The size checks made before anything is allocated (the pixel and
// memory limits aside).
bool layout_fits(const BmpHeader& h, size_t n) {
    if (h.offset < h.palette_at || h.offset >= n) return false;
    const uint64_t data = n - h.offset;
    if (h.compression == kRle8 || h.compression == kRle4)
        return h.width * h.height <= kMaxRlePixelsPerByte * data + kRleSlackPixels;
    // The last row may lack its padding.
    return stride_bytes(h) * (h.height - 1) + row_bytes(h) <= data;
}

// The palette as RGBA: entries the file does not hold, or indices past
// what it holds, give opaque black.
struct Palette {
    uint8_t rgba[256][4];
};

void read_palette(const uint8_t* d, const BmpHeader& h, Palette& p) {
    std::memset(p.rgba, 0, sizeof p.rgba);
    for (auto& e : p.rgba) e[3] = 255;
    const uint32_t full = 1u << h.bpp;
    uint64_t count = h.colours_used == 0 || h.colours_used > full ? full : h.colours_used;
    // A short palette ends where the pixels begin.
    count = std::min<uint64_t>(count, (h.offset - h.palette_at) / h.entry_size);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = d + h.palette_at + i * h.entry_size;
        p.rgba[i][0] = e[2];
        p.rgba[i][1] = e[1];
        p.rgba[i][2] = e[0];
    }
}

// The output row for stored row y (rows are stored bottom-up unless the
// height was negative).
uint64_t picture_row(const BmpHeader& h, uint64_t y) { return h.top_down ? y : h.height - 1 - y; }

uint8_t* out_row(RgbaImage& img, const BmpHeader& h, uint64_t y) {
    return img.data() + img.stride() * picture_row(h, y);
}

// One stored row of each kind, as RGBA.
void indexed_row(const uint8_t* src, const BmpHeader& h, const Palette& pal, uint8_t* dst) {
    const unsigned bits = h.bpp, per_byte = 8 / bits, mask = (1u << bits) - 1;
    for (uint64_t x = 0; x < h.width; ++x, dst += 4) {
        const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % per_byte));
        std::memcpy(dst, pal.rgba[(src[x / per_byte] >> shift) & mask], 4);
    }
}

void bgr_row(const uint8_t* src, const BmpHeader& h, uint8_t* dst) {
    for (uint64_t x = 0; x < h.width; ++x, src += 3, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
    }
}

// 16 and 32-bit pixels through their fields. Returns the OR of the row's
// alpha values.
uint8_t fields_row(const uint8_t* src, const BmpHeader& h, const Field (&f)[4], uint8_t* dst) {
    const unsigned bytes = h.bpp / 8;
    uint8_t any_alpha = 0;
    for (uint64_t x = 0; x < h.width; ++x, src += bytes, dst += 4) {
        const uint32_t v = bytes == 2 ? le16(src) : le32(src);
        for (int c = 0; c < 3; ++c) dst[c] = f[c].mask ? field_value(v, f[c]) : 0;
        dst[3] = f[3].mask ? field_value(v, f[3]) : 255;
        any_alpha |= dst[3];
    }
    return any_alpha;
}

// The fields of a 16 or 32-bit file: its masks, or the default layout;
// false for a mask the decoder does not read.
bool make_fields(const BmpHeader& h, Field (&fields)[4]) {
    uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};  // 16 bits: 5-5-5
    if (h.has_masks)
        std::memcpy(masks, h.masks, sizeof masks);
    else if (h.bpp == 32)
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000u;
    if (h.bpp == 16)
        for (uint32_t& m : masks) m &= 0xFFFF;
    for (int c = 0; c < 4; ++c)
        if (!make_field(masks[c], fields[c])) return false;
    return true;
}

// A plain 32-bit file's fourth byte is alpha unless it is zero everywhere:
// many writers leave it zero for opaque pictures.
bool alpha_unless_zero(const BmpHeader& h) { return !h.has_masks && h.bpp == 32; }

// How an RLE stream ends: at its end-of-bitmap mark, past its last row,
// or with rows still to come when the data runs out (a file cut short).
enum class RleEnd { kMark, kFilled, kShort };

// Walks an RLE8 or RLE4 stream, calling put(x, stored row, index) for
// each pixel it sets within the picture.
template <typename Put>
RleEnd walk_rle(const uint8_t* px, size_t n, const BmpHeader& h, Put put) {
    const bool four = h.compression == kRle4;
    uint64_t x = 0, y = 0;
    size_t i = 0;
    const auto set = [&](unsigned index) {
        if (x < h.width && y < h.height) put(x, y, index);
        ++x;
    };
    // The data ran out: only a stream that had reached the end of its
    // last row lacks nothing but the mark.
    const auto ran_out = [&] { return y + 1 == h.height && x >= h.width ? RleEnd::kFilled : RleEnd::kShort; };
    while (y < h.height) {
        if (i + 2 > n) return ran_out();
        const unsigned count = px[i], value = px[i + 1];
        i += 2;
        if (count > 0) {
            for (unsigned k = 0; k < count && x < h.width; ++k) set(four ? (k & 1 ? value & 15 : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            return RleEnd::kMark;
        } else if (value == 2) {  // delta: move right and up (in stored rows)
            if (i + 2 > n) return ran_out();
            x += px[i];
            y += px[i + 1];
            i += 2;
        } else {  // absolute: `value` pixels follow, padded to an even byte count
            const size_t bytes = four ? (value + 1) / 2 : value;
            if (i + bytes > n) return RleEnd::kShort;
            for (unsigned k = 0; k < value; ++k) {
                const uint8_t b = px[i + (four ? k / 2 : k)];
                if (x < h.width) set(four ? (k & 1 ? b & 15 : b >> 4) : b);
            }
            i += bytes + (bytes & 1);
        }
    }
    return RleEnd::kFilled;
}

// RLE8 and RLE4. Pixels the stream never sets (skipped by a delta, or left
// by an early end of line or of the bitmap) stay transparent black. False
// when the data ends with rows still to come: the file is cut short.
bool decode_rle(const uint8_t* px, size_t n, const BmpHeader& h, const Palette& pal, RgbaImage& img) {
    std::memset(img.data(), 0, img.byte_size());
    return walk_rle(px, n, h, [&](uint64_t x, uint64_t y, unsigned index) {
               std::memcpy(out_row(img, h, y) + x * 4, pal.rgba[index], 4);
           }) != RleEnd::kShort;
}

void put_le(uint8_t*& p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

bool opaque(const RgbaImage& img) {
    const uint8_t* px = img.data();
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    uint8_t all = 0xFF;
    for (size_t i = 0; i < n && all == 0xFF; i += 4096) {
        const size_t end = std::min(n, i + 4096);
        for (size_t j = i; j < end; ++j) all &= px[j * 4 + 3];
    }
    return all == 0xFF;
}


// Rows read from a stream a block at a time, in the order they are shown
// whichever order they are stored in.
class BmpRows final : public RowSource {
public:
    // Rows are read at least this many bytes at a time.
    static constexpr uint64_t kBlockBytes = uint64_t{64} << 10;

    BmpRows(InputStream& in, const BmpHeader& h) : in_(in), h_(h) {
        width_ = static_cast<int32_t>(h.width);
        height_ = static_cast<int32_t>(h.height);
    }

    static uint64_t block_rows(const BmpHeader& h) { return std::max<uint64_t>(1, kBlockBytes / stride_bytes(h)); }

    bool open() {
        if (h_.bpp <= 8) {
            // The palette lies in front of the pixels, within 256 entries.
            if (!in_.grow_head(std::min<uint64_t>(h_.offset, h_.palette_at + 256 * h_.entry_size))) return false;
            read_palette(in_.head(), h_, pal_);
        } else if (h_.bpp != 24 && !make_fields(h_, fields_)) {
            return false;
        }
        block_.reset(static_cast<uint8_t*>(mem_alloc(stride_bytes(h_) * block_rows(h_))));
        if (!block_) return false;
        opaque_ = h_.bpp <= 8 || h_.bpp == 24 || fields_[3].mask == 0;
        if (alpha_unless_zero(h_)) {
            if (!alpha_all_zero(force_opaque_)) return false;
            opaque_ = force_opaque_;
        }
        return true;
    }

    const uint8_t* row(uint8_t* scratch) override {
        if (failed_ || next_ >= h_.height) return nullptr;
        const uint64_t stored = picture_row(h_, next_++);
        if (stored < first_ || stored >= first_ + count_) {
            const uint64_t rows = block_rows(h_);
            const uint64_t first = h_.top_down ? stored : stored + 1 >= rows ? stored + 1 - rows : 0;
            if (!load(first, std::min(rows, h_.height - first))) {
                failed_ = true;
                if (in_.ended_early()) reason_ = "truncated";
                return nullptr;
            }
        }
        const uint8_t* src = block_.get() + stride_bytes(h_) * (stored - first_);
        if (h_.bpp <= 8) {
            indexed_row(src, h_, pal_, scratch);
        } else if (h_.bpp == 24) {
            bgr_row(src, h_, scratch);
        } else {
            fields_row(src, h_, fields_, scratch);
            if (force_opaque_)
                for (uint64_t i = 3; i < h_.width * 4; i += 4) scratch[i] = 255;
        }
        return scratch;
    }

private:
    // Stored rows first .. first + count - 1 into the block; the file's
    // last row may lack its padding.
    bool load(uint64_t first, uint64_t count) {
        const uint64_t stride = stride_bytes(h_);
        first_ = first;
        count_ = 0;
        if (!in_.read_at(h_.offset + stride * first, block_.get(), stride * (count - 1) + row_bytes(h_))) return false;
        count_ = count;
        return true;
    }

    // Reads the pixels once ahead, as far as the first alpha that is not
    // zero: the rule needs the whole picture, the rows only a block of it.
    bool alpha_all_zero(bool& zero) {
        const uint64_t rows = block_rows(h_);
        for (uint64_t first = 0; first < h_.height; first += rows) {
            const uint64_t count = std::min(rows, h_.height - first);
            if (!load(first, count)) return false;
            const uint8_t* p = block_.get();
            uint8_t any = 0;
            for (uint64_t i = 3; i < count * h_.width * 4; i += 4) any |= p[i];
            if (any) {
                zero = false;
                return true;
            }
        }
        zero = true;
        return true;
    }

    InputStream& in_;
    const BmpHeader h_;
    Palette pal_;
    Field fields_[4];
    PixelBuffer block_;
    uint64_t first_ = 0;  // the stored rows in the block
    uint64_t count_ = 0;
    uint64_t next_ = 0;  // the next row shown
    bool force_opaque_ = false;
    bool failed_ = false;
};

}  // namespace

bool bmp_header_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    BmpHeader h;
    if (!parse_header(data, size, h) || h.width > INT32_MAX || h.height > INT32_MAX) return false;
    width = static_cast<int32_t>(h.width);
    height = static_cast<int32_t>(h.height);
    return true;
}

bool decode_bmp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    BmpHeader h;
    if (!parse_header(data, size, h) || !layout_fits(h, size)) return false;
    HeaderFacts facts;
    facts.width = h.width;
    facts.height = h.height;
    if (!decode_affordable(facts, size, limits)) return false;
    Field fields[4];
    if ((h.bpp == 16 || h.bpp == 32) && !make_fields(h, fields)) return false;
    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height), img)) return false;
    const uint8_t* px = data + h.offset;
    const uint64_t stride = stride_bytes(h);
    if (h.bpp <= 8) {
        Palette pal;
        read_palette(data, h, pal);
        if (h.compression == kRgb) {
            for (uint64_t y = 0; y < h.height; ++y) indexed_row(px + stride * y, h, pal, out_row(img, h, y));
        } else if (!decode_rle(px, size - h.offset, h, pal, img)) {
            return false;
        }
    } else if (h.bpp == 24) {
        for (uint64_t y = 0; y < h.height; ++y) bgr_row(px + stride * y, h, out_row(img, h, y));
    } else {
        uint8_t any_alpha = 0;
        for (uint64_t y = 0; y < h.height; ++y) any_alpha |= fields_row(px + stride * y, h, fields, out_row(img, h, y));
        if (!any_alpha && alpha_unless_zero(h))
            for (size_t i = 3; i < img.byte_size(); i += 4) img.data()[i] = 255;
    }
    out = std::move(img);
    return true;
}

namespace {

// The file a width x height picture is written as: 24 bits a pixel when
// it is opaque, else 32 with BI_BITFIELDS masks; rows bottom to top.
struct BmpLayout {
    size_t width = 0;
    size_t height = 0;
    bool alpha = false;
    size_t pixel_bytes = 3;
    size_t row = 0;  // padded to 4 bytes
    uint32_t offset = 0;  // of the first row stored (the picture's last)

    // False when the file would be 4 GiB or more.
    bool plan(int32_t w, int32_t h, bool with_alpha) {
        width = static_cast<size_t>(w);
        height = static_cast<size_t>(h);
        alpha = with_alpha;
        pixel_bytes = alpha ? 4 : 3;
        row = (width * pixel_bytes + 3) & ~size_t{3};
        offset = 14 + (alpha ? 108 : 40);
        return offset + uint64_t{row} * height <= UINT32_MAX;
    }

    // Where row y (from the top) is stored.
    uint64_t row_offset(size_t y) const { return offset + uint64_t{row} * (height - 1 - y); }

    void put_head(Sink& sink) const {
        uint8_t head[14 + 108] = {};
        uint8_t* p = head;
        *p++ = 'B';
        *p++ = 'M';
        put_le(p, static_cast<uint32_t>(offset + uint64_t{row} * height), 4);
        put_le(p, 0, 4);
        put_le(p, offset, 4);
        put_le(p, offset - 14, 4);
        put_le(p, static_cast<uint32_t>(width), 4);
        put_le(p, static_cast<uint32_t>(height), 4);  // positive: rows bottom to top
        put_le(p, 1, 2);
        put_le(p, alpha ? 32 : 24, 2);
        put_le(p, alpha ? 3 : 0, 4);  // BI_BITFIELDS : BI_RGB
        p += 20;                      // image size (may be 0), resolution, colour counts
        if (alpha) {
            for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put_le(p, mask, 4);
        }
        sink.write(head, offset);
    }

    // One row of RGBA as stored; the padding of out stays as it is.
    void pack(const uint8_t* src, uint8_t* out) const {
        for (size_t x = 0; x < width; ++x, src += 4, out += pixel_bytes) {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
            if (alpha) out[3] = src[3];
        }
    }
};

enum class Alpha { kOpaque, kTranslucent, kUnread };

// Reads rows up to the first that is not opaque.
Alpha survey_alpha(RowSource& rows, uint8_t* scratch) {
    const size_t width = static_cast<size_t>(rows.width());
    for (int32_t y = 0; y < rows.height(); ++y) {
        const uint8_t* r = rows.row(scratch);
        if (!r) return Alpha::kUnread;
        uint8_t all = 0xFF;
        for (size_t x = 0; x < width; ++x) all &= r[x * 4 + 3];
        if (all != 0xFF) return Alpha::kTranslucent;
    }
    return Alpha::kOpaque;
}

// The file of a picture in memory, in order; the sink is not finished.
bool put_picture(const RgbaImage& img, Sink& sink) {
    BmpLayout l;
    if (img.width <= 0 || img.height <= 0 || !img.data() || !l.plan(img.width, img.height, !opaque(img))) return false;
    l.put_head(sink);
    const PixelBuffer buffer(static_cast<uint8_t*>(mem_alloc_zeroed(l.row)));
    if (!buffer) return false;
    for (size_t y = l.height; y-- > 0;) {
        l.pack(img.data() + y * img.stride(), buffer.get());
        sink.write(buffer.get(), l.row);
    }
    return true;
}

// Rows come top-down and are stored bottom-up: each is written at its
// offset in a seekable output, holding one row. Into any other output the
// picture is gathered whole and written as write_bmp writes it. Whether it
// is opaque is read on a first pass, up to its first translucent row, when
// the rows do not say so themselves.
bool encode_bmp(RowPasses& picture, Sink& sink) {
    const int32_t w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0) return false;
    const size_t width = static_cast<size_t>(w);
    PixelBuffer scratch(static_cast<uint8_t*>(mem_alloc(width * 4)));
    if (!scratch) return false;
    std::unique_ptr<RowSource> rows = picture.pass();
    if (!rows || rows->width() != w || rows->height() != h) return false;
    bool alpha = false;
    if (!rows->opaque()) {
        const Alpha seen = survey_alpha(*rows, scratch.get());
        if (seen == Alpha::kUnread) return false;
        alpha = seen == Alpha::kTranslucent;
        rows.reset();
        rows = picture.pass();
        if (!rows || rows->width() != w || rows->height() != h) return false;
    }
    BmpLayout l;
    if (!l.plan(w, h, alpha)) return false;
    if (!sink.seekable()) {
        RgbaImage img;
        if (!new_picture(w, h, img)) return false;
        for (size_t y = 0; y < l.height; ++y) {
            uint8_t* line = img.data() + y * img.stride();
            const uint8_t* r = rows->row(line);
            if (!r) return false;
            if (r != line) std::memcpy(line, r, img.stride());
        }
        rows.reset();
        return put_picture(img, sink);
    }
    l.put_head(sink);
    const PixelBuffer line(static_cast<uint8_t*>(mem_alloc_zeroed(l.row)));
    if (!line) return false;
    for (size_t y = 0; y < l.height; ++y) {
        const uint8_t* r = rows->row(scratch.get());
        if (!r) return false;
        l.pack(r, line.get());
        sink.write_at(l.row_offset(y), line.get(), l.row);
    }
    return true;
}

}  // namespace

bool write_bmp(const RgbaImage& img, Sink& sink) { return put_picture(img, sink) && sink.finish(); }

bool write_bmp_rows(RowPasses& picture, Sink& sink) {
    const bool ok = encode_bmp(picture, sink);
    return sink.finish() && ok;
}

std::unique_ptr<RowSource> open_bmp_rows(InputStream& in, const Limits& limits) {
    BmpHeader h;
    if (!parse_header(in.head(), in.head_size(), h) || h.compression == kRle8 || h.compression == kRle4 ||
        !layout_fits(h, in.size()))
        return nullptr;
    HeaderFacts facts;
    facts.width = h.width;
    facts.height = h.height;
    facts.row_bytes = stride_bytes(h) * BmpRows::block_rows(h);
    if (!rows_affordable(facts, limits)) return nullptr;
    std::unique_ptr<BmpRows> rows(new (std::nothrow) BmpRows(in, h));
    if (!rows || !rows->open()) return nullptr;
    return rows;
}

}  // namespace ravik

namespace ravik {

namespace {

bool identify(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 'B' && data[1] == 'M'; }

// A header the decoder does not read, or cut short, is refused with what
// it is; the rows are read a block at a time, and straight into the
// picture by the whole decoder.
bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    BmpHeader h;
    const bool read = parse_header(data, size, h);
    if (!read && !h.truncated && !h.known_header && !identify(data, size)) return false;
    out.width = h.width;
    out.height = h.height;
    char text[96];
    if (h.truncated) {
        out.refusal = "truncated";
    } else if (!h.known_header) {
        std::snprintf(text, sizeof text, "BMP with a %u-byte header is not read", h.header);
        out.refusal = text;
    } else if (!read && (h.width == 0 || h.height == 0)) {
        out.refusal = "BMP without pixels";
    } else if (!read) {
        std::snprintf(text, sizeof text, "BMP of bit depth %u and compression %u is not read", h.bpp, h.compression);
        out.refusal = text;
    }
    if (!read) return true;
    const bool rle = h.compression == kRle8 || h.compression == kRle4;
    out.depth = static_cast<int>(std::min<uint32_t>(h.bpp, 8));
    out.rows = !rle;
    // A plain 32-bit file is opaque when its fourth bytes are all zero,
    // which only reading them tells.
    out.opaque = !rle && (h.bpp <= 8 || h.bpp == 24 || (h.bpp == 16 && !h.has_masks) ||
                          (h.has_masks && h.masks[3] == 0));
    out.row_bytes = stride_bytes(h) * BmpRows::block_rows(h);
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) { return facts_from_head(in, out, parse_facts); }

// A BMP the decoder reads ends before the pixels its header describes
// (RLE-compressed: is far too short for them, or its stream ends with rows
// to come and no end-of-bitmap mark).
bool cut_short(const uint8_t* data, size_t size) {
    BmpHeader h;
    if (!parse_header(data, size, h)) return false;
    if (!layout_fits(h, size)) return true;
    if (h.compression != kRle8 && h.compression != kRle4) return false;
    return walk_rle(data + h.offset, size - h.offset, h, [](uint64_t, uint64_t, unsigned) {}) == RleEnd::kShort;
}

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata*) {
    const bool decoded = decode_bmp(in.head(), in.head_size(), limits, out);
    return decoded_status(decoded, in, limits, parse_facts, cut_short);
}

std::unique_ptr<RowSource> rows(InputStream& in, const Limits& limits, int, PictureMetadata*) {
    return open_bmp_rows(in, limits);
}

bool write(const RgbaImage& img, const Options&, Sink& sink, const OutputMetadata*) { return write_bmp(img, sink); }

bool write_rows(RowPasses& passes, const Options&, Sink& sink, const OutputMetadata*) {
    return write_bmp_rows(passes, sink);
}

// A row of the file from rows (from a picture: in the slack of every
// peak); rows into an output that cannot seek are gathered into the
// picture.
uint64_t held_bytes(const EncoderLoad& load) {
    if (!load.rows) return 0;
    return load.width * 4 + (load.seekable ? 0 : load.width * load.height * 4);
}

// A row at a time, from the picture or placed at its offset as it comes
// (the rows read twice when they may hold alpha, to learn whether they
// do); sides of 31 bits.
constexpr FormatEncoder kEncoder = {INT32_MAX, INT32_MAX, true, 0, 0, 0, write, write_rows, 2, 0, 1, held_bytes,
                                    nullptr, nullptr};

const char* const kExtensions[] = {"bmp", nullptr};

}  // namespace

extern const FormatRecord kBmpRecord = {
    kFormatBmp, "BMP", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status, rows,
    0,      // rows for every size
    true,   // rows read twice cost less than holding the picture
    false,  // a whole picture comes from the whole decoder
    false,  // no scaling on load
    false,  // no metadata
    nullptr, &kEncoder, kFormatBmp, nullptr};

}  // namespace ravik
