// The stb implementations are instantiated here with internal linkage:
// stb_image for BMP input only, from memory, and stb_image_write for PNG and
// BMP output. The codec files reach them through the stb_ functions of
// codecs.h.
#include "codecs.h"
#include "deflate.h"

#include <cstdlib>
#include <cstring>

// The decoder starts from zeroed memory, so that nothing it fails to fill
// can carry whatever the heap held.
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

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#if defined(__GNUC__) && !defined(__clang__)
// Inlined into the functions below, stb_image's context setup draws a
// false "may be used uninitialized" from gcc at -O3 (clang has no such
// warning, and would warn about the unknown name).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ravik {

namespace {

// The image writer's heap. The PNG writer leaks its compressed data when its
// last allocation fails, so each block the writer takes is linked into the
// list of the write in progress, and the PNG write frees whatever is still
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

// The write in progress on this thread; only the PNG writer allocates through stb_image_write.
thread_local WriterHeap* s_writer_heap = nullptr;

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

void sink_write(void* context, void* data, int size) {
    if (size > 0) static_cast<Sink*>(context)->write(data, static_cast<size_t>(size));
}

}  // namespace

bool stb_decode(const uint8_t* data, size_t size, RgbaImage& out) {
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
    out.pixels = PixelBuffer(px);
    return true;
}

bool stb_header_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels)) return false;
    width = w;
    height = h;
    return true;
}

bool stb_encode_png(const RgbaImage& img, Sink& sink) {
    WriterHeap heap;
    s_writer_heap = &heap;
    const int ok = stbi_write_png_to_func(sink_write, &sink, img.width, img.height, 4, img.data(),
                                          static_cast<int>(img.stride()));
    s_writer_heap = nullptr;
    heap.release_all();
    return ok != 0;
}

bool stb_encode_bmp(const RgbaImage& img, Sink& sink) {
    return stbi_write_bmp_to_func(sink_write, &sink, img.width, img.height, 4, img.data()) != 0;
}

}  // namespace ravik
