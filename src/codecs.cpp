// The stb implementations are instantiated here with internal linkage, built
// for exactly the formats we accept (JPEG, PNG, BMP) and for memory input
// only; libwebp is linked from the system.
#include "codecs.h"
#include "deflate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>

// The decoders start from zeroed memory: the JPEG decoder's state (its
// Huffman tables among it) is a plain malloc, and a file that uses a table
// it never defined would otherwise decode from whatever the heap held.
#define STBI_MALLOC(sz) ::ravik::mem_alloc_zeroed(sz)
#define STBI_REALLOC(p, newsz) ::ravik::mem_realloc(p, newsz)
#define STBI_FREE(p) ::ravik::mem_free(p)
#define STBIW_MALLOC(sz) ::ravik::writer_alloc(sz)
#define STBIW_REALLOC(p, newsz) ::ravik::writer_realloc(p, newsz)
#define STBIW_FREE(p) ::ravik::writer_free(p)

namespace ravik {
namespace {
void* writer_alloc(size_t size) noexcept;
void* writer_realloc(void* p, size_t size) noexcept;
void writer_free(void* p) noexcept;
}  // namespace
}  // namespace ravik

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO

// PNG data is compressed by deflate.cpp: the same bytes as the writer's own
// compressor and checksum, several times faster.
namespace ravik {
namespace {
void* deflate_out_alloc(size_t size) { return STBIW_MALLOC(size); }
void deflate_out_free(void* p) { STBIW_FREE(p); }
}  // namespace
}  // namespace ravik
#define STBIW_ZLIB_COMPRESS(data, data_len, out_len, quality) \
    ::ravik::zlib_compress(data, data_len, out_len, quality, ::ravik::deflate_out_alloc, ::ravik::deflate_out_free)
#define STBIW_CRC32(buffer, len) ::ravik::crc32(buffer, len)

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#endif

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

// The resampler: stb_image_resize2 where the system has it, otherwise the
// packaged 0.9x resizer, which filters the same way when asked for sRGB
// with alpha in channel 3 (linear light, alpha-weighted, clamped edges,
// Mitchell when shrinking).
#define STBIR_MALLOC(size, user) ((void)(user), ::ravik::mem_alloc(size))
#define STBIR_FREE(ptr, user) ((void)(user), ::ravik::mem_free(ptr))
#if __has_include(<stb/stb_image_resize2.h>)
#define RAVIK_STBIR2 1
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize2.h>
#else
#define RAVIK_STBIR2 0
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace ravik {

void* mem_alloc(size_t size) noexcept { return std::malloc(size); }
void* mem_alloc_zeroed(size_t size) noexcept { return std::calloc(1, size); }
void* mem_realloc(void* p, size_t size) noexcept { return std::realloc(p, size); }
void mem_free(void* p) noexcept { std::free(p); }

namespace {

// The image writer's heap. The PNG writer leaks its compressed data when its
// last allocation fails, so each block the writer takes is linked into the
// list of the write in progress, and write_png frees whatever is still
// linked once the writer has returned.
struct WriterBlock {
    WriterBlock* prev;
    WriterBlock* next;
};
static_assert(sizeof(WriterBlock) == 16, "blocks keep the 16-byte alignment malloc gives");

struct WriterHeap {
    WriterBlock blocks{&blocks, &blocks};

    void link(WriterBlock* b) noexcept {
        b->prev = &blocks;
        b->next = blocks.next;
        blocks.next->prev = b;
        blocks.next = b;
    }
    static void unlink(WriterBlock* b) noexcept {
        b->prev->next = b->next;
        b->next->prev = b->prev;
        b->prev = b->next = b;
    }
    void release_all() noexcept {
        while (blocks.next != &blocks) {
            WriterBlock* b = blocks.next;
            unlink(b);
            mem_free(b);
        }
    }
};

// The write in progress; only write_png allocates through stb_image_write.
WriterHeap* s_writer_heap = nullptr;

WriterBlock* adopt(WriterBlock* b) noexcept {
    b->prev = b->next = b;
    if (s_writer_heap) s_writer_heap->link(b);
    return b + 1;
}

void* writer_alloc(size_t size) noexcept {
    if (size > SIZE_MAX - sizeof(WriterBlock)) return nullptr;
    auto* b = static_cast<WriterBlock*>(mem_alloc(sizeof(WriterBlock) + size));
    return b ? adopt(b) : nullptr;
}

// stb_image_write insists on a realloc, but only its own compressor, which
// ours replaces, grows blocks; this one keeps the block listed either way.
[[maybe_unused]] void* writer_realloc(void* p, size_t size) noexcept {
    if (!p) return writer_alloc(size);
    if (size > SIZE_MAX - sizeof(WriterBlock)) return nullptr;
    WriterBlock* b = static_cast<WriterBlock*>(p) - 1;
    WriterBlock* const prev = b->prev;
    WriterHeap::unlink(b);
    auto* grown = static_cast<WriterBlock*>(mem_realloc(b, sizeof(WriterBlock) + size));
    if (grown) return adopt(grown);
    if (prev != b && s_writer_heap) s_writer_heap->link(b);  // still owned, still listed
    return nullptr;
}

void writer_free(void* p) noexcept {
    if (!p) return;
    WriterBlock* b = static_cast<WriterBlock*>(p) - 1;
    WriterHeap::unlink(b);
    mem_free(b);
}

void release_with_mem_free(void* p) { mem_free(p); }
void release_with_webp_free(void* p) { WebPFree(p); }

void sink_write(void* context, void* data, int size) {
    if (size > 0) static_cast<FileSink*>(context)->write(data, static_cast<size_t>(size));
}

}  // namespace

namespace {

// Reads bytes the way stb_image's reader does: 0 past the end.
struct ByteReader {
    const uint8_t* data;
    size_t size;
    size_t pos;

    bool at_end() const { return pos >= size; }
    unsigned get8() { return pos < size ? data[pos++] : (pos++, 0u); }
    unsigned get16() {
        const unsigned hi = get8();
        return (hi << 8) | get8();
    }
};

// Walks one DHT segment as stb_image reads it. False when a table declares
// more than 256 codes: the packaged decoder copies those past the end of its
// table arrays. Sets `more` to false where the decoder itself would stop.
bool huffman_segment_fits(ByteReader& r, bool& more) {
    long left = static_cast<long>(r.get16()) - 2;
    while (left > 0) {
        const unsigned q = r.get8();
        if ((q >> 4) > 1 || (q & 15) > 3) {
            more = false;
            return true;
        }
        unsigned codes = 0;
        for (int i = 0; i < 16; ++i) codes += r.get8();
        if (codes > 256) return false;
        r.pos += codes;
        left -= 17 + static_cast<long>(codes);
    }
    if (left != 0) more = false;
    return true;
}

// True unless a Huffman table the JPEG decoder would read is too long. The
// segments are walked the way the decoder finds them: fill bytes before a
// marker are skipped, stuffed FF 00 pairs and restart markers inside
// entropy-coded data are passed over, and every other marker with a length
// is stepped over by it.
bool jpeg_tables_fit(const uint8_t* data, size_t size) {
    ByteReader r{data, size, 2};
    bool more = true;
    while (more && !r.at_end()) {
        if (r.get8() != 0xFF) continue;
        unsigned m = r.get8();
        while (m == 0xFF && !r.at_end()) m = r.get8();
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
        if (m == 0xD9) break;
        if (m == 0xC4) {
            if (!huffman_segment_fits(r, more)) return false;
        } else {
            const unsigned length = r.get16();
            if (length < 2) break;
            r.pos += length - 2;
        }
    }
    return true;
}

bool starts_as_jpeg(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

uint64_t read_be32(const uint8_t* p) {
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | uint64_t{p[3]};
}

// Total length of the IDAT chunks, walking the chunks as far as they go.
uint64_t png_idat_bytes(const uint8_t* data, size_t size) {
    uint64_t total = 0;
    for (size_t pos = 8; pos + 8 <= size;) {
        const uint64_t length = read_be32(data + pos);
        if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) total += length;
        if (std::memcmp(data + pos + 4, "IEND", 4) == 0 || length > size - pos - 8) break;
        pos += 12 + length;
    }
    return total;
}

// The PNG decoder sizes its inflate buffer from the header alone, before it
// has inflated anything, and then its output buffer: a header of a few dozen
// bytes claiming 16384 x 16384 RGBA gets 2 GiB. Deflate expands at most
// 1032-fold, so a file whose pixel data could not fill half of that buffer
// cannot be a picture and is refused. The decoder also counts that size in
// an int: above 2 GiB (16-bit RGBA at 16384 x 16384, for one) it turns
// negative and becomes a request for some 16 EiB; such files can never
// decode and are refused as well.
bool png_buffer_fits(const uint8_t* data, size_t size) {
    if (size < 26 || std::memcmp(data, "\x89PNG", 4) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) return true;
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
    if (raw > static_cast<uint64_t>(INT32_MAX)) return false;
    constexpr uint64_t kMaxDeflateRatio = 1032;
    return raw / 2 <= kMaxDeflateRatio * png_idat_bytes(data, size) + 65536;
}

// The size a header claims, as the decoder reads it. For JPEG the caller
// has checked the Huffman tables first: the packaged header reader overruns
// on the same tables as the decoder.
bool header_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    int w = 0, h = 0, channels = 0;
    const int ok = webp ? WebPGetInfo(data, size, &w, &h)
                        : stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels);
    if (!ok) return false;
    width = w;
    height = h;
    return true;
}

// Pictures whose header claims more pixels than this are refused before
// decoding: a header of a few bytes could otherwise make the decoders
// allocate several GiB. Every picture of up to 16384 x 16384 stays within it.
bool size_within_limit(const uint8_t* data, size_t size, bool webp) {
    int32_t w = 0, h = 0;
    if (!header_size(data, size, webp, w, h)) return true;  // the decoder rejects it itself
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= kMaxDecodePixels;
}

}  // namespace

bool picture_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height) {
    if (!webp && starts_as_jpeg(data, size) && !jpeg_tables_fit(data, size)) return false;
    return header_size(data, size, webp, width, height);
}

bool decode_stb(const uint8_t* data, size_t size, RgbaImage& out) {
    if (starts_as_jpeg(data, size) && !jpeg_tables_fit(data, size)) return false;
    if (!size_within_limit(data, size, false) || !png_buffer_fits(data, size)) return false;
    int w = 0, h = 0, channels = 0;
    uint8_t* px = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!px) return false;
    // The BMP reader accepts a height of 0 and returns a picture without rows.
    if (w <= 0 || h <= 0) {
        mem_free(px);
        return false;
    }
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_mem_free});
    return true;
}

bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out) {
    if (!size_within_limit(data, size, true)) return false;
    int w = 0, h = 0;
    uint8_t* px = WebPDecodeRGBA(data, size, &w, &h);
    if (!px) return false;
    out.width = w;
    out.height = h;
    out.pixels = PixelBuffer(px, PixelRelease{release_with_webp_free});
    return true;
}

bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out) {
    const size_t bytes = static_cast<size_t>(new_width) * static_cast<size_t>(new_height) * 4;
    PixelBuffer dst(static_cast<uint8_t*>(mem_alloc(bytes)), PixelRelease{release_with_mem_free});
    if (!dst) return false;
    const int in_stride = src.width * 4;
    const int out_stride = new_width * 4;
#if RAVIK_STBIR2
    if (!stbir_resize_uint8_srgb(src.data(), src.width, src.height, in_stride, dst.get(), new_width,
                                 new_height, out_stride, STBIR_RGBA))
        return false;
#else
    // This resizer's default filter is Mitchell on an axis that keeps its
    // size too, which blurs it; there the box filter copies each sample,
    // the point sampling stb_image_resize2 gives such an axis.
    const stbir_filter h_filter = new_width == src.width ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    const stbir_filter v_filter = new_height == src.height ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    if (!stbir_resize(src.data(), src.width, src.height, in_stride, dst.get(), new_width, new_height, out_stride,
                      STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, h_filter, v_filter,
                      STBIR_COLORSPACE_SRGB, nullptr))
        return false;
#endif
    out.width = new_width;
    out.height = new_height;
    out.pixels = std::move(dst);
    return true;
}

FileSink::~FileSink() {
    flush();
    if (file_) std::fclose(file_);
}

void FileSink::write(const void* data, size_t size) noexcept {
    if (failed_ || size == 0) return;
    // The JPEG writer hands over most of its output a byte at a time.
    if (size <= sizeof buffer_ - buffered_) {
        std::memcpy(buffer_ + buffered_, data, size);
        buffered_ += size;
        return;
    }
    flush();
    if (size < sizeof buffer_) {
        std::memcpy(buffer_, data, size);
        buffered_ = size;
    } else {
        put(data, size);
    }
}

void FileSink::flush() noexcept {
    if (buffered_ == 0) return;
    put(buffer_, buffered_);
    buffered_ = 0;
}

void FileSink::put(const void* data, size_t size) noexcept {
    if (failed_) return;
    if (!opened_) {
        opened_ = true;
        file_ = std::fopen(path_, "wb");
        if (!file_) {
            failed_ = true;
            return;
        }
    }
    if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
}

bool FileSink::finish() noexcept {
    flush();
    if (file_) {
        if (std::fclose(file_) != 0) failed_ = true;
        file_ = nullptr;
    }
    return opened_ && !failed_;
}

bool write_jpeg(const RgbaImage& img, int quality, FileSink& sink) {
    const int ok = stbi_write_jpg_to_func(sink_write, &sink, img.width, img.height, 4, img.data(), quality);
    return sink.finish() && ok;
}

bool write_png(const RgbaImage& img, FileSink& sink) {
    WriterHeap heap;
    s_writer_heap = &heap;
    const int ok = stbi_write_png_to_func(sink_write, &sink, img.width, img.height, 4, img.data(),
                                          static_cast<int>(img.stride()));
    s_writer_heap = nullptr;
    heap.release_all();
    return sink.finish() && ok;
}

bool write_bmp(const RgbaImage& img, FileSink& sink) {
    const int ok = stbi_write_bmp_to_func(sink_write, &sink, img.width, img.height, 4, img.data());
    return sink.finish() && ok;
}

bool write_webp(const RgbaImage& img, float quality, FileSink& sink) {
    // libwebp can report success after an allocation failed while it was
    // compressing the alpha plane, with that plane left truncated in the
    // file. So an allocation failure anywhere in the encoding fails it.
    uint8_t* encoded = nullptr;
    errno = 0;
    const size_t size = WebPEncodeRGBA(img.data(), img.width, img.height, static_cast<int>(img.stride()),
                                       quality, &encoded);
    const bool out_of_memory = errno == ENOMEM;
    std::unique_ptr<uint8_t, PixelRelease> hold(encoded, PixelRelease{release_with_webp_free});
    if (size == 0 || !encoded || out_of_memory) return false;
    sink.write(encoded, size);
    return sink.finish();
}

}  // namespace ravik
