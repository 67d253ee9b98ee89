// PNG decoding with libpng (the writer is png_write.cpp).
//
// libpng reports errors by longjmp; the setjmp frame is a small function
// whose locals are all trivially destructible, and what it allocates is held
// in a plain struct that the caller releases.
#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "formats/formats.h"
#include "formats/png_chunks.h"
#include "formats/png_filter.h"
#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {

// No chunk besides IDAT, stored or inflated, may ask libpng for more than
// this (its own default): libpng refuses a file with a longer one, so a few
// bytes cannot claim a huge text or profile. At most this many ancillary
// chunks are kept.
constexpr png_alloc_size_t kMaxChunkBytes = 8000000;
constexpr png_uint_32 kMaxChunks = 1000;
// Widest and tallest picture read (the pixel limit applies as well).
constexpr png_uint_32 kMaxSide = 1u << 24;

// Chunks that do not change the pixels as we decode them: libpng skips them
// unread. Gamma and chromaticity chunks are ignored, as they always were.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0gAMA\0hIST\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr png_byte kMetadataChunks[] = "iCCP\0eXIf";

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void read_input(png_structp png, png_bytep out, size_t length) {
    Input* in = static_cast<Input*>(png_get_io_ptr(png));
    if (length > in->size - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->data + in->pos, length);
    in->pos += length;
}

// The error pointer, when there is one, is a flag set when the file's
// pixel data ends before the rows do.
void on_error(png_structp png, png_const_charp message) {
    auto* short_data = static_cast<bool*>(png_get_error_ptr(png));
    if (short_data && message && std::strcmp(message, "Not enough image data") == 0) *short_data = true;
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct Decoder {
    png_structp png;
    png_infop info;
    Input in;
    uint8_t* pixels;  // from mem_alloc_picture, width * height * 4
    png_uint_32 width;
    png_uint_32 height;
    bool grey;  // stored as grey samples
};

// A palette picture is read as one index per byte at the start of each row
// and expanded here, from the right, in place. An index past the palette
// has no colour and becomes transparent black.
void expand_palette_row(uint8_t* row, size_t width, const uint8_t (&rgba)[256][4]) {
    for (size_t i = width; i-- > 0;) std::memcpy(row + i * 4, rgba[row[i]], 4);
}

// Returns the entries the palette has.
int palette_table(png_structp png, png_infop info, uint8_t (&rgba)[256][4]) {
    std::memset(rgba, 0, sizeof rgba);
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &alpha, &alphas, nullptr);
    for (int i = 0; i < entries && i < 256; ++i) {
        rgba[i][0] = palette[i].red;
        rgba[i][1] = palette[i].green;
        rgba[i][2] = palette[i].blue;
        rgba[i][3] = alpha && i < alphas ? alpha[i] : 255;
    }
    return entries;
}

// ---- What the header says, and the checks made before the decoders run.

bool is_png(const uint8_t* data, size_t size) {
    return size >= 24 && std::memcmp(data, "\x89PNG", 4) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0;
}

// Total length of the IDAT chunks, walking the chunks as far as they go,
// or until it reaches `enough`.
uint64_t png_idat_bytes(InputStream& in, uint64_t enough) {
    uint64_t total = 0;
    PngChunks chunks(in);
    PngChunks::Chunk c;
    while (total < enough && chunks.next(c))
        if (std::memcmp(c.type, "IDAT", 4) == 0) total += c.length;
    return total;
}

// What the row decoder holds: its input chunk, zlib's inflate window and
// state and libpng's, and libpng's row and the row above, which it sizes
// for 8 bytes a pixel once it is to expand to RGBA.
uint64_t row_decoder_bytes(uint64_t width) { return (uint64_t{64} << 10) + (uint64_t{48} << 10) + 16 * width; }

// IHDR, and the chunks before the pixels: a colour key, the palette's
// length, the EXIF orientation. The whole decoder gathers the data of
// several IDAT chunks into one piece (at most the rest of the file) and
// keeps a filter byte a row beside the picture.
bool header_facts(InputStream& in, HeaderFacts& out) {
    out = HeaderFacts();
    const uint8_t* head = in.head();
    if (in.head_size() < 29 || !is_png(head, in.head_size())) return false;
    const uint64_t width = png_be32(head + 16), height = png_be32(head + 20);
    if (width > INT32_MAX || height > INT32_MAX) return false;
    const unsigned depth = head[24], colour = head[25], interlace = head[28];
    out.width = width;
    out.height = height;
    out.depth = static_cast<int>(depth);
    // The combinations the format has; libpng refuses any other.
    static const struct {
        unsigned colour, depths;  // a bit per depth
    } kKinds[] = {{0, 1 << 1 | 1 << 2 | 1 << 4 | 1 << 8 | 1 << 16}, {2, 1 << 8 | 1 << 16},
                  {3, 1 << 1 | 1 << 2 | 1 << 4 | 1 << 8}, {4, 1 << 8 | 1 << 16}, {6, 1 << 8 | 1 << 16}};
    bool known = false;
    for (const auto& k : kKinds) known = known || (k.colour == colour && depth <= 16 && ((k.depths >> depth) & 1));
    char text[96];
    if (!known) {
        std::snprintf(text, sizeof text, "PNG of bit depth %u and colour type %u is not read", depth, colour);
        out.refusal = text;
    } else if (interlace > 1) {
        std::snprintf(text, sizeof text, "PNG of interlace method %u is not read", interlace);
        out.refusal = text;
    }
    out.rows = interlace == PNG_INTERLACE_NONE;
    out.row_bytes = row_decoder_bytes(width);
    bool key = false;
    uint64_t entries = 0, idat_at = 0, idat_length = 0;
    PngChunks chunks(in);
    PngChunks::Chunk c;
    while (chunks.next(c)) {
        if (std::memcmp(c.type, "IDAT", 4) == 0) {
            idat_at = c.data_at;
            idat_length = c.length;
            break;
        }
        if (std::memcmp(c.type, "tRNS", 4) == 0) key = true;
        if (std::memcmp(c.type, "PLTE", 4) == 0) entries = c.length / 3;
        if (std::memcmp(c.type, "eXIf", 4) == 0 && c.length <= kMaxExifBytes) {
            std::vector<uint8_t> exif(c.length);
            if (in.read_at(c.data_at, exif.data(), exif.size()))
                out.orientation = exif_orientation(exif.data(), exif.size());
        }
    }
    out.opaque = !(colour & PNG_COLOR_MASK_ALPHA) && !key &&
                 (colour != PNG_COLOR_TYPE_PALETTE || (depth <= 8 && entries >= 1u << depth));
    // One chunk is inflated in place; IEND and a CRC at least follow it.
    const bool one_chunk = idat_at == 0 || idat_at + idat_length + 16 >= in.size();
    out.decoder_bytes = height + (one_chunk ? 0 : in.size() - idat_at);
    return true;
}

bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    InputStream in;
    in.open_memory(data, size);
    return header_facts(in, out);
}

// False when a PNG's pixel data could not fill the buffer its header asks for.
bool png_buffer_fits(const uint8_t* data, size_t size) {
    InputStream in;
    in.open_memory(data, size);
    return png_stream_fits(in);
}

// ---- Rows without libpng.
//
// libpng inflates with zlib, a row at a time, and then unfilters and widens
// each row: on a 24 MP drawing that is 20 times the time libdeflate takes to
// inflate the same stream, and more than half of the conversion. Once
// libpng has read the chunks before the pixels (checking them and their
// CRCs), the common layouts, not interlaced, of 8 bits or fewer a sample
// and without a colour key, are read here instead: the IDAT chunks, their
// CRCs checked, are inflated by libdeflate in one call, then unfiltered and
// widened to RGBA. Anything short of a stream that inflates to exactly the
// rows (a bad CRC, a cut or damaged stream, surplus data, an unknown
// filter) leaves the decoding to libpng from its first row, so every file
// is judged by libpng's rules as before.

struct FreeDeleter {
    void operator()(void* p) const noexcept { mem_free(p); }
};
struct DecompressorRelease {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// The zlib stream of the IDAT chunks from the one at `at` (the position of
// its data, as libpng leaves it) on: in place when there is one chunk,
// gathered into `joined` otherwise. False when a chunk is cut short, has a
// bad CRC or an impossible length.
bool idat_stream(const Input& in, size_t at, const uint8_t*& stream, size_t& size,
                 std::unique_ptr<uint8_t, FreeDeleter>& joined) {
    constexpr uint32_t kMaxLength = 0x7FFFFFFFu;
    size_t total = 0, chunks = 0;
    for (size_t pos = at;; ++chunks) {
        if (pos < 8 || std::memcmp(in.data + pos - 4, "IDAT", 4) != 0) break;
        const uint32_t length = png_be32(in.data + pos - 8);
        if (length > kMaxLength || in.size - pos < size_t{length} + 4) return false;
        const uint32_t crc = libdeflate_crc32(libdeflate_crc32(0, in.data + pos - 4, 4), in.data + pos, length);
        if (crc != png_be32(in.data + pos + length)) return false;
        total += length;
        pos += size_t{length} + 12;
        if (pos > in.size) break;
    }
    if (chunks == 0) return false;
    if (chunks == 1) {
        stream = in.data + at;
        size = total;
        return true;
    }
    joined.reset(static_cast<uint8_t*>(mem_alloc(std::max<size_t>(total, 1))));
    if (!joined) return false;
    uint8_t* out = joined.get();
    for (size_t pos = at, k = 0; k < chunks; ++k) {
        const uint32_t length = png_be32(in.data + pos - 8);
        std::memcpy(out, in.data + pos, length);
        out += length;
        pos += size_t{length} + 12;
    }
    stream = joined.get();
    size = total;
    return true;
}

// Undoes one row's filter: row (n bytes of filtered samples) and prev (the
// row above, unfiltered; zeros above the first) give cur. B is the bytes of
// a pixel, at least 1. False for an unknown filter.
template <size_t B>
bool unfilter(uint8_t filter, const uint8_t* row, const uint8_t* prev, uint8_t* cur, size_t n) {
    const size_t head = std::min(B, n);
    switch (filter) {
        case 0: std::memcpy(cur, row, n); return true;
        case 1:
            std::memcpy(cur, row, head);
            for (size_t i = B; i < n; ++i) cur[i] = static_cast<uint8_t>(row[i] + cur[i - B]);
            return true;
        case 2:
            for (size_t i = 0; i < n; ++i) cur[i] = static_cast<uint8_t>(row[i] + prev[i]);
            return true;
        case 3:
            for (size_t i = 0; i < head; ++i) cur[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
            for (size_t i = B; i < n; ++i) cur[i] = static_cast<uint8_t>(row[i] + ((cur[i - B] + prev[i]) >> 1));
            return true;
        case 4:
            for (size_t i = 0; i < head; ++i) cur[i] = static_cast<uint8_t>(row[i] + prev[i]);
            for (size_t i = B; i < n; ++i) cur[i] = static_cast<uint8_t>(row[i] + png_filter::paeth(cur[i - B], prev[i], prev[i - B]));
            return true;
        default: return false;
    }
}

// Sub, Average and Paeth of 3 and 4-byte pixels go a pixel at a time in
// SSE2 lanes: each pixel needs the one before it, so a compiler cannot
// vectorise the loops above. n is a whole number of pixels. A pixel moves
// as 4 bytes, a 3-byte one with the next pixel's first byte, which leaves
// its own lanes alone: rows have 4 bytes of room past their end.
inline __m128i load_pixel(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

inline void store_pixel(uint8_t* p, __m128i v) {
    const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, 4);
}

template <size_t B>
bool unfilter_pixels(uint8_t filter, const uint8_t* row, const uint8_t* prev, uint8_t* cur, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // the pixel to the left, and above it
    switch (filter) {
        case 1:
            for (size_t i = 0; i < n; i += B) {
                a = _mm_add_epi8(load_pixel(row + i), a);
                store_pixel(cur + i, a);
            }
            return true;
        case 3:
            for (size_t i = 0; i < n; i += B) {
                a = _mm_add_epi8(load_pixel(row + i), png_filter::average_bytes(a, load_pixel(prev + i)));
                store_pixel(cur + i, a);
            }
            return true;
        case 4:
            // In 16-bit lanes, a kept in them.
            for (size_t i = 0; i < n; i += B) {
                const __m128i b = _mm_unpacklo_epi8(load_pixel(prev + i), zero);
                const __m128i x = _mm_unpacklo_epi8(load_pixel(row + i), zero);
                a = _mm_and_si128(_mm_add_epi16(png_filter::paeth_words(a, b, c), x), _mm_set1_epi16(0xFF));
                store_pixel(cur + i, _mm_packus_epi16(a, a));
                c = b;
            }
            return true;
        default: return unfilter<B>(filter, row, prev, cur, n);
    }
}

bool unfilter_row(size_t bpp, uint8_t filter, const uint8_t* row, const uint8_t* prev, uint8_t* cur, size_t n) {
    switch (bpp) {
        case 1: return unfilter<1>(filter, row, prev, cur, n);
        case 2: return unfilter<2>(filter, row, prev, cur, n);
        case 3: return unfilter_pixels<3>(filter, row, prev, cur, n);
        default: return unfilter_pixels<4>(filter, row, prev, cur, n);
    }
}

struct Layout {
    int colour;  // PNG_COLOR_TYPE_*
    int depth;   // 1, 2, 4 or 8
};

// One unfiltered row in RGBA. cur has kRowPad bytes past its end.
void widen_row(Layout l, const uint8_t* cur, size_t width, const uint8_t (&palette)[256][4], uint8_t* out) {
    switch (l.colour) {
        case PNG_COLOR_TYPE_RGBA: std::memcpy(out, cur, width * 4); return;
        case PNG_COLOR_TYPE_RGB:
            for (size_t x = 0; x < width; ++x) {
                uint32_t v;
                std::memcpy(&v, cur + x * 3, 4);
                v = (v & 0xFFFFFFu) | 0xFF000000u;
                std::memcpy(out + x * 4, &v, 4);
            }
            return;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            for (size_t x = 0; x < width; ++x) {
                const uint32_t v = cur[x * 2] * 0x010101u | uint32_t{cur[x * 2 + 1]} << 24;
                std::memcpy(out + x * 4, &v, 4);
            }
            return;
        default: break;
    }
    const bool grey = l.colour == PNG_COLOR_TYPE_GRAY;
    if (l.depth == 8) {
        for (size_t x = 0; x < width; ++x) {
            if (grey) {
                const uint32_t v = cur[x] * 0x010101u | 0xFF000000u;
                std::memcpy(out + x * 4, &v, 4);
            } else {
                std::memcpy(out + x * 4, palette[cur[x]], 4);
            }
        }
        return;
    }
    // 1, 2 or 4 bits, from the high bits of each byte on; grey levels widen
    // by repeating their bits, as a multiple of 255 / (2^depth - 1).
    const unsigned depth = static_cast<unsigned>(l.depth), mask = (1u << depth) - 1, per_byte = 8 / depth;
    const unsigned scale = 255 / mask;
    for (size_t x = 0; x < width; ++x) {
        const unsigned v = cur[x / per_byte] >> (8 - depth * (x % per_byte + 1)) & mask;
        if (grey) {
            const uint32_t g = (v * scale) * 0x010101u | 0xFF000000u;
            std::memcpy(out + x * 4, &g, 4);
        } else {
            std::memcpy(out + x * 4, palette[v], 4);
        }
    }
}

// Bytes past a row that its pixels may be read and written through.
constexpr size_t kRowPad = 4;

// The picture's buffer, with room for its rows read without libpng.
size_t picture_room(size_t width, size_t height) { return width * 4 * height + height + kRowPad; }

// Reads every row into d.pixels (picture_room bytes): the stream is
// inflated into the end of that room, and each row, once
// unfiltered into a small buffer, is widened to its place at the start,
// which never reaches a row not yet read. False, with libpng's state and
// the input untouched, when libpng is to read the rows instead.
bool read_rows_direct(const Decoder& d, Layout l, const uint8_t (&palette)[256][4]) {
    const size_t width = d.width, height = d.height, stride = width * 4;
    const size_t channels = l.colour == PNG_COLOR_TYPE_RGB    ? 3
                            : l.colour == PNG_COLOR_TYPE_RGBA ? 4
                            : l.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    const size_t n = (width * channels * static_cast<size_t>(l.depth) + 7) / 8;
    const size_t bpp = std::max<size_t>(1, channels * static_cast<size_t>(l.depth) / 8);
    const size_t raw = (n + 1) * height;

    const uint8_t* stream = nullptr;
    size_t stream_size = 0;
    std::unique_ptr<uint8_t, FreeDeleter> joined;
    if (!idat_stream(d.in, d.in.pos, stream, stream_size, joined)) return false;
    std::unique_ptr<libdeflate_decompressor, DecompressorRelease> z(libdeflate_alloc_decompressor());
    std::unique_ptr<uint8_t, FreeDeleter> rows(static_cast<uint8_t*>(mem_alloc(2 * (n + kRowPad))));
    if (!z || !rows) return false;
    uint8_t* const filtered = d.pixels + (picture_room(width, height) - kRowPad - raw);
    if (libdeflate_zlib_decompress(z.get(), stream, stream_size, filtered, raw, nullptr) != LIBDEFLATE_SUCCESS)
        return false;
    joined.reset();

    uint8_t* cur = rows.get();
    uint8_t* prev = cur + n + kRowPad;
    std::memset(rows.get(), 0, 2 * (n + kRowPad));
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = filtered + y * (n + 1);
        if (!unfilter_row(bpp, row[0], row + 1, prev, cur, n)) return false;
        widen_row(l, cur, width, palette, d.pixels + y * stride);
        std::swap(cur, prev);
    }
    return true;
}

// What the chunks before the pixels say.
struct Header {
    png_uint_32 width;
    png_uint_32 height;
    int depth;
    int colour;  // PNG_COLOR_TYPE_*
    int interlace;
    bool palette;
    bool grey;  // stored as grey samples
    bool key;   // a tRNS colour key (or palette alphas)
    int entries;  // in the palette
};

// Reads the chunks up to the pixels, with libpng's limits on the chunks and
// on what they may ask of memory. False for an empty picture or one over
// max_pixels. Runs inside the caller's setjmp frame, as libpng may jump.
bool read_header(png_structp png, png_infop info, bool want_meta, uint64_t max_pixels, Header& h,
                 uint8_t (&rgba)[256][4]) {
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, kMaxChunks);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
    if (!want_meta) png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kMetadataChunks, 2);
    png_read_info(png, info);

    png_get_IHDR(png, info, &h.width, &h.height, &h.depth, &h.colour, &h.interlace, nullptr, nullptr);
    if (h.width == 0 || h.height == 0 || uint64_t{h.width} * h.height > max_pixels) return false;
    h.grey = h.colour == PNG_COLOR_TYPE_GRAY || h.colour == PNG_COLOR_TYPE_GRAY_ALPHA;
    h.palette = h.colour == PNG_COLOR_TYPE_PALETTE;
    h.key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    h.entries = h.palette ? palette_table(png, info, rgba) : 0;
    return true;
}

// Has libpng give each row as RGBA, or a palette picture's as one index a
// byte (expand_palette_row widens them). The passes to read, 0 when the
// rows would not come out that wide. Inside the caller's setjmp frame.
int start_rows(png_structp png, png_infop info, const Header& h) {
    if (h.palette) {
        png_set_packing(png);
    } else {
        png_set_expand(png);  // low grey depths to 8 bits, tRNS to alpha
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == (h.palette ? h.width : size_t{h.width} * 4) ? passes : 0;
}

// The setjmp frame of a decode. True when every row was read; d holds
// whatever was allocated either way.
bool run_decoder(Decoder& d, bool want_meta, uint64_t max_pixels) {
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_set_read_fn(d.png, &d.in, read_input);
    Header h;
    uint8_t rgba[256][4];
    if (!read_header(d.png, d.info, want_meta, max_pixels, h, rgba)) return false;
    const png_uint_32 width = h.width, height = h.height;
    d.grey = h.grey;
    const bool palette = h.palette;
    const size_t stride = size_t{width} * 4;
    d.pixels = static_cast<uint8_t*>(mem_alloc_picture(picture_room(width, height)));
    if (!d.pixels) return false;
    d.width = width;
    d.height = height;
    const bool key = !palette && h.key;
    if (h.interlace == PNG_INTERLACE_NONE && h.depth <= 8 && !key &&
        read_rows_direct(d, Layout{h.colour, h.depth}, rgba))
        return true;

    const int passes = start_rows(d.png, d.info, h);
    if (passes == 0) return false;

    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            uint8_t* row = d.pixels + y * stride;
            png_read_row(d.png, row, nullptr);
            if (palette && passes == 1) expand_palette_row(row, width, rgba);
        }
    }
    if (palette && passes > 1) {
        for (png_uint_32 y = 0; y < height; ++y) expand_palette_row(d.pixels + y * stride, width, rgba);
    }
    return true;
}

// False when there is no memory for them: a picture shown without its
// profile or turn would be silently wrong.
bool copy_metadata(png_structp png, png_infop info, bool grey, PictureMetadata& meta) noexcept {
    meta.grey = grey;
    try {
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 profile_size = 0;
        if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile &&
            profile_size <= kMaxIccBytes) {
            meta.icc.assign(profile, profile + profile_size);
        }
        png_bytep exif = nullptr;
        png_uint_32 exif_size = 0;
        if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif && exif_size <= kMaxExifBytes) {
            meta.exif.assign(exif, exif + exif_size);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The XMP packet (an uncompressed iTXt chunk keyed XML:com.adobe.xmp) and
// the comments (tEXt chunks keyed Comment) of a file, wherever they are in
// it: a walk over the chunks, bounded by the file, each chunk's CRC
// checked; a chunk that does not check out is passed over. Only chunks
// that may hold what is kept are read, so an XMP chunk of more than
// kMaxXmpBytes and room for its keys is passed over unread. False only
// when a copy finds no memory.
bool read_png_text(InputStream& in, PictureMetadata& meta) noexcept {
    static constexpr char kXmpKey[] = "XML:com.adobe.xmp";  // NUL included
    static constexpr char kCommentKey[] = "Comment";
    constexpr uint32_t kMaxXmpChunk = kMaxXmpBytes + (64u << 10);
    try {
        PngChunks chunks(in);
        PngChunks::Chunk c;
        std::vector<uint8_t> data;
        while (chunks.next(c)) {
            const uint32_t length = c.length;
            if (uint64_t{length} + 4 > in.size() - c.data_at) break;  // its CRC is not there
            const bool xmp = std::memcmp(c.type, "iTXt", 4) == 0 && length > sizeof kXmpKey + 2 &&
                             length <= kMaxXmpChunk && meta.xmp.empty();
            const bool comment = std::memcmp(c.type, "tEXt", 4) == 0 && length > sizeof kCommentKey &&
                                 length - sizeof kCommentKey <= 65533 && meta.comments.size() < kMaxComments;
            if (!xmp && !comment) continue;
            data.resize(size_t{length} + 4);
            if (!in.read_at(c.data_at, data.data(), data.size())) break;
            const uint8_t* body = data.data();
            const char* key = xmp ? kXmpKey : kCommentKey;
            const size_t key_size = xmp ? sizeof kXmpKey : sizeof kCommentKey;
            if (std::memcmp(body, key, key_size) != 0 ||
                crc32(crc32(0, c.type, 4), body, length) != png_be32(body + length))
                continue;
            if (xmp) {
                // Compression flag 0, then an empty language tag and translated keyword.
                const uint8_t* p = body + sizeof kXmpKey;
                const uint8_t* end = body + length;
                bool whole = p[0] == 0;
                p += 2;
                for (int field = 0; field < 2 && whole; ++field) {
                    const uint8_t* nul = std::find(p, end, 0);
                    whole = nul != end;
                    p = nul + whole;
                }
                if (whole && static_cast<size_t>(end - p) <= kMaxXmpBytes) meta.xmp.assign(p, end);
            } else {
                meta.comments.emplace_back(reinterpret_cast<const char*>(body) + sizeof kCommentKey,
                                           length - sizeof kCommentKey);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool read_png_text(const uint8_t* data, size_t size, PictureMetadata& meta) noexcept {
    InputStream in;
    in.open_memory(data, size);
    return read_png_text(in, meta);
}

// ---- Rows from a stream.

// The input is read this much at a time.
constexpr size_t kChunkBytes = size_t{64} << 10;

// What a row decoder holds, released by release_rows whatever happened:
// plain data, as libpng jumps out of the frames that use it.
struct RowState {
    png_structp png;
    png_infop info;
    InputStream* in;
    uint8_t* chunk;  // kChunkBytes from mem_alloc
    size_t chunk_size;
    size_t chunk_used;
    bool input_ended;  // the input gave no more bytes while libpng wanted some
    bool short_data;   // the pixel data ended before the rows (on_error)
    Header header;
    uint8_t rgba[256][4];
};

void read_chunked(png_structp png, png_bytep out, size_t length) {
    auto* s = static_cast<RowState*>(png_get_io_ptr(png));
    while (length > 0) {
        if (s->chunk_used == s->chunk_size) {
            const ptrdiff_t got = s->in->read(s->chunk, kChunkBytes);
            if (got <= 0) {
                s->input_ended = got == 0;
                png_error(png, "truncated");
            }
            s->chunk_size = static_cast<size_t>(got);
            s->chunk_used = 0;
        }
        const size_t n = std::min(length, s->chunk_size - s->chunk_used);
        std::memcpy(out, s->chunk + s->chunk_used, n);
        s->chunk_used += n;
        out += n;
        length -= n;
    }
}

// The setjmp frame that reads the header and sets the rows up; false when
// the rows path does not take the file (interlaced, a header refused).
bool start_row_decoder(RowState& s, bool want_meta, uint64_t max_pixels) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s, read_chunked);
    return read_header(s.png, s.info, want_meta, max_pixels, s.header, s.rgba) &&
           s.header.interlace == PNG_INTERLACE_NONE && start_rows(s.png, s.info, s.header) == 1;
}

// The setjmp frame that reads the header with its metadata alone, for a
// probe: any kind of file, of any size.
bool read_probe_header(RowState& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s, read_chunked);
    return read_header(s.png, s.info, true, UINT64_MAX, s.header, s.rgba);
}

// The setjmp frame of one row.
bool read_one_row(RowState& s, uint8_t* row) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_read_row(s.png, row, nullptr);
    return true;
}

class PngRows final : public RowSource {
public:
    explicit PngRows(InputStream& in) {
        std::memset(&s_, 0, sizeof s_);
        s_.in = &in;
    }
    ~PngRows() override {
        if (s_.png) png_destroy_read_struct(&s_.png, s_.info ? &s_.info : nullptr, nullptr);
        mem_free(s_.chunk);
    }

    bool open(const Limits& limits, PictureMetadata* meta) {
        if (!create() || !start_row_decoder(s_, meta != nullptr, limits.max_pixels)) return false;
        const Header& h = s_.header;
        if (meta) {
            // Into meta only once all of it is there: a caller that falls
            // back on the whole decoder fills it afresh.
            PictureMetadata got;
            if (!copy_metadata(s_.png, s_.info, h.grey, got) || !read_png_text(*s_.in, got)) return false;
            *meta = std::move(got);
        }
        width_ = static_cast<int32_t>(h.width);
        height_ = static_cast<int32_t>(h.height);
        // An index past a short palette is transparent.
        opaque_ = !(h.colour & PNG_COLOR_MASK_ALPHA) && !h.key && (!h.palette || h.entries >= 1 << h.depth);
        return true;
    }

    // The metadata of the file, as open() reads it, without setting up rows.
    bool read_metadata(PictureMetadata& meta) {
        return create() && read_probe_header(s_) && copy_metadata(s_.png, s_.info, s_.header.grey, meta) &&
               read_png_text(*s_.in, meta);
    }

    const uint8_t* row(uint8_t* scratch) override {
        if (failed_) return nullptr;
        if (!read_one_row(s_, scratch)) {
            failed_ = true;
            if (s_.input_ended || s_.short_data || s_.in->ended_early()) reason_ = "truncated";
            return nullptr;
        }
        if (s_.header.palette) expand_palette_row(scratch, s_.header.width, s_.rgba);
        return scratch;
    }

private:
    bool create() {
        s_.chunk = static_cast<uint8_t*>(mem_alloc(kChunkBytes));
        if (!s_.chunk) return false;
        s_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s_.short_data, on_error, on_warning);
        if (!s_.png) return false;
        s_.info = png_create_info_struct(s_.png);
        return s_.info != nullptr;
    }

    RowState s_;
    bool failed_ = false;
};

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
    const uint64_t width = png_be32(data + 16), height = png_be32(data + 20), depth = data[24];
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

// A file without all its rows, or with a damaged critical chunk (libpng
// checks their CRCs), gives no picture. Errors past the last row do not
// matter: the rest of the file is never read.
bool decode_png(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    HeaderFacts facts;
    if (!png_buffer_fits(data, size) || (parse_facts(data, size, facts) && !decode_affordable(facts, size, limits)))
        return false;
    Decoder d;
    std::memset(&d, 0, sizeof d);
    d.in = Input{data, size, 0};
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    const bool ok = d.info && run_decoder(d, meta != nullptr, limits.max_pixels) &&
                    (!meta || (copy_metadata(d.png, d.info, d.grey, *meta) && read_png_text(data, size, *meta)));
    png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
    if (!ok) {
        mem_free(d.pixels);
        return false;
    }
    out.width = static_cast<int32_t>(d.width);
    out.height = static_cast<int32_t>(d.height);
    out.pixels = PixelBuffer(d.pixels);
    return true;
}

std::unique_ptr<RowSource> open_png_rows(InputStream& in, const Limits& limits, PictureMetadata* meta) {
    // The header checks need IHDR and the interlace method (byte 28).
    const uint8_t* head = in.head();
    if (in.head_size() < 33 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 || head[28] != PNG_INTERLACE_NONE ||
        !png_stream_fits(in))
        return nullptr;
    in.seek(0);
    HeaderFacts facts;
    facts.width = png_be32(head + 16);
    facts.height = png_be32(head + 20);
    facts.row_bytes = row_decoder_bytes(facts.width);
    if (!rows_affordable(facts, limits)) return nullptr;
    std::unique_ptr<PngRows> rows(new (std::nothrow) PngRows(in));
    if (!rows || !rows->open(limits, meta)) return nullptr;
    return rows;
}

}  // namespace ravik

namespace ravik {

namespace {

bool identify(const uint8_t* data, size_t size) {
    return size >= 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G';
}

// A file cut short lacks its IEND chunk, or has too little pixel data for
// its rows.
bool ends_early(const uint8_t* data, size_t size) {
    static const uint8_t kIend[] = {'I', 'E', 'N', 'D'};
    return std::search(data, data + size, kIend, kIend + 4) == data + size || !png_buffer_fits(data, size);
}

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    const bool decoded = decode_png(in.head(), in.head_size(), limits, out, meta);
    return decoded_status(decoded, in, limits, parse_facts, ends_early);
}

std::unique_ptr<RowSource> rows(InputStream& in, const Limits& limits, int, PictureMetadata* meta) {
    return open_png_rows(in, limits, meta);
}

bool write_to(const RgbaImage& img, const Options& options, Sink& sink) {
    const int colours = options.encoder.colours;
    return colours ? write_png_colours(img, colours, options.png_level, sink)
                   : write_png(img, options.png_level, sink, threads_of(options));
}

bool write_rows_to(RowPasses& passes, const Options& options, Sink& sink) {
    const int colours = options.encoder.colours;
    return colours ? write_png_colours_rows(passes, colours, options.png_level, sink)
                   : write_png_rows(passes, options.png_level, sink, threads_of(options));
}

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    if (!meta) return write_to(img, options, sink);
    PngMetadataSink with(sink, *meta);
    return write_to(img, options, with);
}

bool write_rows(RowPasses& passes, const Options& options, Sink& sink, const OutputMetadata* meta) {
    if (!meta) return write_rows_to(passes, options, sink);
    PngMetadataSink with(sink, *meta);
    return write_rows_to(passes, options, with);
}

// With --colours, as measured on noise from 0.06 to 8.6 MP (the picture
// gathered from rows included, 4 bytes a pixel): libimagequant holds the
// picture in floats with its maps up to 2^22 pixels (72 bytes a pixel at
// most), and converts larger ones row by row (28 at most); the indices it
// maps to and the writer's figure come after.
constexpr uint64_t kQuantiserWholePixels = uint64_t{1} << 22;
constexpr uint32_t kQuantiserWholeBytes = 72;
constexpr uint32_t kQuantiserRowBytes = 28;

// Without: png_encoder_bytes, from the picture or from rows alike.
uint64_t held_bytes(const EncoderLoad& load) {
    const uint64_t pixels = load.width * load.height;
    if (!options_of(load).encoder.colours) return png_encoder_bytes(load);
    return pixels * (pixels <= kQuantiserWholePixels ? kQuantiserWholeBytes : kQuantiserRowBytes);
}

// Every pixel kept and a palette of few colours cannot both be had.
ControlRefusal refuse_controls(const Options& options) {
    ControlRefusal r;
    if (options.encoder.lossless && options.encoder.colours) {
        r.option = "colours";
        r.value = options.encoder.colours;
        r.reason = "a PNG of few colours is not lossless";
    }
    return r;
}

// The widest picture the format's 31-bit sides hold.
constexpr FormatEncoder kEncoder = {INT32_MAX, INT32_MAX, true, 0, 0, 0, write, write_rows, 2, 0, 2, held_bytes,
                                    refuse_controls, nullptr};

const char* const kExtensions[] = {"png", nullptr};

// The metadata as the decoders read it; the frames an animated file's
// acTL chunk, in front of the pixels, gives (the first is the picture).
bool probe(InputStream& in, ProbedMetadata& out) {
    in.seek(0);
    PngRows rows(in);
    if (!rows.read_metadata(out.meta)) return false;
    PngChunks chunks(in);
    PngChunks::Chunk c;
    uint8_t frames[4];
    while (chunks.next(c) && std::memcmp(c.type, "IDAT", 4) != 0) {
        if (std::memcmp(c.type, "acTL", 4) == 0 && c.length == 8 && in.read_at(c.data_at, frames, 4)) {
            out.frames = std::max<uint64_t>(1, png_be32(frames));
            break;
        }
    }
    return true;
}

// Up to this size the whole decoder inflates faster than the row decoder
// (libdeflate against zlib), and a picture this small costs little to
// hold. Larger ones are read as rows.
constexpr uint64_t kSmallPngBytes = uint64_t{64} << 20;

}  // namespace

extern const FormatRecord kPngRecord = {
    kFormatPng, "PNG", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status, rows, kSmallPngBytes,
    true,   // rows read twice cost less than holding the picture
    false,  // a whole picture comes from the whole decoder
    false,  // no scaling on load
    true,   // turned as its EXIF orientation says
    nullptr,  // no animations
    &kEncoder, kFormatPng, probe};

}  // namespace ravik
