// Checks made on a file's bytes before a decoder sees them: headers that
// claim more pixels than we decode, and PNG headers that claim more rows
// than their data could hold.
#include <algorithm>
#include <cstring>

#include <webp/decode.h>

#include "formats/formats.h"
#include "formats/png_chunks.h"

namespace ravik {

namespace {

uint64_t read_be32(const uint8_t* p) { return png_be32(p); }

// Total length of the IDAT chunks, walking the chunks as far as they go,
// or until it reaches `enough`.
uint64_t png_idat_bytes(InputStream& in, uint64_t enough = UINT64_MAX) {
    uint64_t total = 0;
    PngChunks chunks(in);
    PngChunks::Chunk c;
    while (total < enough && chunks.next(c))
        if (std::memcmp(c.type, "IDAT", 4) == 0) total += c.length;
    return total;
}

uint64_t png_idat_bytes(const uint8_t* data, size_t size) {
    InputStream in;
    in.open_memory(data, size);
    return png_idat_bytes(in);
}

bool is_png(const uint8_t* data, size_t size) {
    return size >= 24 && std::memcmp(data, "\x89PNG", 4) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0;
}

// What a JPEG's frame header and first scan header say.
struct JpegFrame {
    unsigned marker = 0;  // the start-of-frame marker, 0xC0 to 0xCF
    uint64_t width = 0;
    uint64_t height = 0;
    unsigned components = 0;
    unsigned h[4] = {};  // sampling factors of the first four components
    unsigned v[4] = {};
    unsigned first_scan_components = 0;  // 0: no scan header found
};

// Segments are stepped over by their lengths up to the first scan header
// (or as far as the data goes). False without a frame header.
bool jpeg_frame(const uint8_t* data, size_t size, JpegFrame& f) {
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) break;
        const unsigned m = data[pos + 1];
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame && f.marker == 0) {
            if (length < 8 || pos + 10 > size) return false;
            f.marker = m;
            f.height = data[pos + 5] << 8 | data[pos + 6];
            f.width = data[pos + 7] << 8 | data[pos + 8];
            f.components = data[pos + 9];
            for (unsigned c = 0; c < f.components && c < 4 && pos + 12 + 3 * c <= size; ++c) {
                f.h[c] = data[pos + 11 + 3 * c] >> 4;
                f.v[c] = data[pos + 11 + 3 * c] & 15;
            }
        } else if (m == 0xDA && f.marker != 0) {
            if (pos + 5 <= size) f.first_scan_components = data[pos + 4];
            break;
        }
        if (length < 2) break;
        pos += 2 + length;
    }
    return f.marker != 0;
}

// The frame size of a JPEG.
bool jpeg_frame_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    JpegFrame f;
    if (!jpeg_frame(data, size, f)) return false;
    width = static_cast<int32_t>(f.width);
    height = static_cast<int32_t>(f.height);
    return true;
}

uint64_t round_up(uint64_t n, uint64_t step) { return step == 0 ? n : (n + step - 1) / step * step; }

// libjpeg keeps the whole picture's DCT coefficients, 128 bytes per 8x8
// block of each component (blocks rounded up to whole sampling units), for
// a progressive file and for one whose scans do not each hold every
// component; a file of one interleaved scan is decoded a few rows at a time.
void jpeg_facts(const JpegFrame& f, HeaderFacts& out) {
    out.width = f.width;
    out.height = f.height;
    // Arithmetic-coded frames: 0xC9 to 0xCB and 0xCD to 0xCF.
    if (f.marker >= 0xC9) {
        out.refusal = "arithmetic-coded JPEG is not read";
        return;
    }
    const bool progressive = f.marker == 0xC2 || f.marker == 0xC6;
    const bool multi_scan = f.first_scan_components != 0 && f.first_scan_components < f.components;
    if (!progressive && !multi_scan) return;
    unsigned max_h = 1, max_v = 1;
    for (unsigned c = 0; c < f.components && c < 4; ++c) {
        max_h = std::max(max_h, f.h[c]);
        max_v = std::max(max_v, f.v[c]);
    }
    for (unsigned c = 0; c < f.components && c < 4; ++c) {
        const uint64_t h = std::max(f.h[c], 1u), v = std::max(f.v[c], 1u);
        const uint64_t across = (f.width * h + 8 * max_h - 1) / (8 * max_h);
        const uint64_t down = (f.height * v + 8 * max_v - 1) / (8 * max_v);
        out.decoder_bytes += round_up(across, h) * round_up(down, v) * 128;
    }
}

// The size a header claims, as far as it can be read.
bool header_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    if (webp) {
        int w = 0, h = 0;
        if (!WebPGetInfo(data, size, &w, &h)) return false;
        width = w;
        height = h;
        return true;
    }
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return jpeg_frame_size(data, size, width, height);
    if (is_png(data, size)) {
        const uint64_t w = read_be32(data + 16), h = read_be32(data + 20);
        if (w > INT32_MAX || h > INT32_MAX) return false;
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
        return true;
    }
    return bmp_header_size(data, size, width, height);
}

}  // namespace

uint32_t png_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool PngChunks::next(Chunk& chunk) {
    if (done_) return false;
    const uint64_t size = in_.size();
    if (pos_ > size || size - pos_ < 8) return done_ = true, false;
    const uint8_t* header = nullptr;
    if (pos_ + 8 <= in_.head_size()) {
        header = in_.head() + pos_;
    } else {
        if (pos_ < block_at_ || pos_ + 8 > block_at_ + block_size_) {
            block_at_ = pos_;
            block_size_ = static_cast<size_t>(std::min<uint64_t>(kBlock, size - pos_));
            if (!in_.read_at(block_at_, block_, block_size_)) {
                block_size_ = 0;
                return done_ = true, false;
            }
        }
        header = block_ + (pos_ - block_at_);
    }
    chunk.length = png_be32(header);
    std::memcpy(chunk.type, header + 4, 4);
    chunk.data_at = pos_ + 8;
    done_ = std::memcmp(chunk.type, "IEND", 4) == 0 || chunk.length > size - pos_ - 8;
    pos_ += uint64_t{chunk.length} + 12;
    return true;
}

// The PNG decoder sizes the picture from the header before it has inflated
// anything: a header of a few dozen bytes could claim 16384 x 16384 RGBA and
// get 1 GiB for a picture whose rows are not there. Deflate expands at most
// 1032-fold, so a file whose pixel data could not fill half of the rows its
// header claims cannot be a picture and is refused before that.
bool png_stream_fits(InputStream& in) {
    const uint8_t* data = in.head();
    const size_t size = in.head_size();
    if (size < 26 || !is_png(data, size)) return true;
    const uint64_t width = read_be32(data + 16), height = read_be32(data + 20), depth = data[24];
    uint64_t channels;
    switch (data[25]) {
        case 0: case 3: channels = 1; break;
        case 2: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return true;  // the decoder refuses it itself
    }
    if (width > (1u << 24) || height > (1u << 24) || depth > 16) return true;  // likewise
    const uint64_t raw = (width * depth + 7) / 8 * height * channels + height;
    constexpr uint64_t kMaxDeflateRatio = 1032;
    const uint64_t half = raw / 2;
    if (half <= 65536) return true;
    const uint64_t enough = (half - 65536 + kMaxDeflateRatio - 1) / kMaxDeflateRatio;
    return png_idat_bytes(in, enough) >= enough;
}

bool png_buffer_fits(const uint8_t* data, size_t size) {
    InputStream in;
    in.open_memory(data, size);
    return png_stream_fits(in);
}

// Pictures whose header claims more pixels than the limit are refused before
// decoding: a header of a few bytes could otherwise make the decoders
// allocate several GiB. Every picture of up to 16384 x 16384 stays within it.
bool size_within_limit(const uint8_t* data, size_t size, bool webp, uint64_t max_pixels) {
    int32_t w = 0, h = 0;
    if (!header_size(data, size, webp, w, h)) return true;  // the decoder rejects it itself
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= max_pixels;
}

bool picture_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    return header_size(data, size, webp, width, height);
}

// A profile's tag table: 12 bytes a tag after the 128-byte header and the
// count. Real profiles carry 3 to about 40 tags (a printer profile's
// tables for every intent and direction), and their multiProcessElement
// pipelines (mpet) a handful of stages: a curve set, a matrix, a grid,
// another curve set. Little CMS reads at most 100 tags; a pipeline of
// thousands of stages, which a few bytes of table can describe, costs it
// seconds to build and optimise.
constexpr uint64_t kMaxProfileTags = 100;
constexpr uint64_t kMaxProfileStages = 32;

bool profile_in_proportion(const uint8_t* icc, size_t size) {
    if (size < 132) return false;
    const uint64_t tags = read_be32(icc + 128);
    if (tags > kMaxProfileTags || 132 + 12 * tags > size) return false;
    for (uint64_t i = 0; i < tags; ++i) {
        const uint8_t* entry = icc + 132 + 12 * i;
        const uint64_t offset = read_be32(entry + 4), length = read_be32(entry + 8);
        if (offset > size || length > size - offset) return false;
        if (length >= 16 && std::memcmp(icc + offset, "mpet", 4) == 0 && read_be32(icc + offset + 12) > kMaxProfileStages)
            return false;
    }
    return true;
}

// libwebp decodes a lossless picture into its own 32-bit copy of the whole
// picture before handing rows over; a lossy picture's alpha plane is kept
// whole (1 byte per pixel), and decoding a losslessly compressed plane may
// take a 32-bit copy as well. The PNG decoder joins the data of several
// IDAT chunks into one piece before inflating it.
bool read_header_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK || features.width <= 0 || features.height <= 0)
            return false;
        out.width = static_cast<uint64_t>(features.width);
        out.height = static_cast<uint64_t>(features.height);
        if (features.format == 2)
            out.decoder_bytes = out.pixels() * 4;
        else if (features.has_alpha)
            out.decoder_bytes = out.pixels() * 5;
        return true;
    }
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
        JpegFrame f;
        if (!jpeg_frame(data, size, f)) return false;
        jpeg_facts(f, out);
        return true;
    }
    if (bmp_header_facts(data, size, out)) return true;
    int32_t w = 0, h = 0;
    if (!header_size(data, size, false, w, h) || w < 0 || h < 0) return false;
    out.width = static_cast<uint64_t>(w);
    out.height = static_cast<uint64_t>(h);
    if (is_png(data, size)) out.decoder_bytes = png_idat_bytes(data, size);
    return true;
}

}  // namespace ravik
