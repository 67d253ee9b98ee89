// PNG decoding with libpng (the writer is png_write.cpp).
//
// libpng reports errors by longjmp; the setjmp frame is a small function
// whose locals are all trivially destructible, and what it allocates is held
// in a plain struct that the caller releases.
#include <algorithm>
#include <cstring>
#include <new>

#include <png.h>
#include <zlib.h>

#include "budget.h"
#include "codecs.h"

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

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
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

void palette_table(png_structp png, png_infop info, uint8_t (&rgba)[256][4]) {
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
}

// The setjmp frame of a decode. True when every row was read; d holds
// whatever was allocated either way.
bool run_decoder(Decoder& d, bool want_meta, uint64_t max_pixels) {
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_set_read_fn(d.png, &d.in, read_input);
    png_set_user_limits(d.png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(d.png, kMaxChunkBytes);
    png_set_chunk_cache_max(d.png, kMaxChunks);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
    if (!want_meta) png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, kMetadataChunks, 2);
    png_read_info(d.png, d.info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(d.png, d.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0 || uint64_t{width} * height > max_pixels) return false;

    d.grey = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA;
    const bool palette = colour == PNG_COLOR_TYPE_PALETTE;
    if (palette) {
        png_set_packing(d.png);
    } else {
        png_set_expand(d.png);  // low grey depths to 8 bits, tRNS to alpha
        png_set_strip_16(d.png);
        png_set_gray_to_rgb(d.png);
        png_set_filler(d.png, 0xFF, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    if (png_get_rowbytes(d.png, d.info) != (palette ? width : size_t{width} * 4)) return false;

    uint8_t rgba[256][4];
    if (palette) palette_table(d.png, d.info, rgba);
    const size_t stride = size_t{width} * 4;
    d.pixels = static_cast<uint8_t*>(mem_alloc_picture(stride * height));
    if (!d.pixels) return false;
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
    d.width = width;
    d.height = height;
    return true;
}

// False when there is no memory for them: a picture shown without its
// profile or turn would be silently wrong.
bool copy_metadata(const Decoder& d, PictureMetadata& meta) noexcept {
    meta.grey = d.grey;
    try {
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 profile_size = 0;
        if (png_get_iCCP(d.png, d.info, &name, &compression, &profile, &profile_size) && profile &&
            profile_size <= kMaxIccBytes) {
            meta.icc.assign(profile, profile + profile_size);
        }
        png_bytep exif = nullptr;
        png_uint_32 exif_size = 0;
        if (png_get_eXIf_1(d.png, d.info, &exif_size, &exif) && exif && exif_size <= kMaxExifBytes) {
            meta.exif.assign(exif, exif + exif_size);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The XMP packet (an uncompressed iTXt chunk keyed XML:com.adobe.xmp) and
// the comments (tEXt chunks keyed Comment) of a whole file in memory: a walk
// over the chunks, bounded by the file, each chunk's CRC checked; a chunk
// that does not check out is passed over. False only when a copy finds no
// memory.
bool read_png_text(const uint8_t* data, size_t size, PictureMetadata& meta) noexcept {
    static constexpr char kXmpKey[] = "XML:com.adobe.xmp";  // NUL included
    static constexpr char kCommentKey[] = "Comment";
    try {
        size_t at = 8;
        while (at <= size && size - at >= 12) {
            const uint32_t length = be32(data + at);
            if (length > size - at - 12) break;
            const uint8_t* type = data + at + 4;
            const uint8_t* body = data + at + 8;
            const bool xmp = std::memcmp(type, "iTXt", 4) == 0 && length > sizeof kXmpKey + 2 &&
                             std::memcmp(body, kXmpKey, sizeof kXmpKey) == 0 && meta.xmp.empty();
            const bool comment = std::memcmp(type, "tEXt", 4) == 0 && length > sizeof kCommentKey &&
                                 std::memcmp(body, kCommentKey, sizeof kCommentKey) == 0 &&
                                 meta.comments.size() < kMaxComments;
            if ((xmp || comment) && crc32(crc32(0, type, 4), body, length) == be32(body + length)) {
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
                } else if (length - sizeof kCommentKey <= 65533) {
                    meta.comments.emplace_back(reinterpret_cast<const char*>(body) + sizeof kCommentKey,
                                               length - sizeof kCommentKey);
                }
            }
            if (std::memcmp(type, "IEND", 4) == 0) break;
            at += size_t{length} + 12;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

// A file without all its rows, or with a damaged critical chunk (libpng
// checks their CRCs), gives no picture. Errors past the last row do not
// matter: the rest of the file is never read.
bool decode_png(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    HeaderFacts facts;
    if (!png_buffer_fits(data, size) || (read_header_facts(data, size, facts) && !decode_affordable(facts, size, limits)))
        return false;
    Decoder d;
    std::memset(&d, 0, sizeof d);
    d.in = Input{data, size, 0};
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    const bool ok = d.info && run_decoder(d, meta != nullptr, limits.max_pixels) &&
                    (!meta || (copy_metadata(d, *meta) && read_png_text(data, size, *meta)));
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

}  // namespace ravik
