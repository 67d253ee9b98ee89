// Glue to the codec libraries: the only code that sees stb or libwebp.
#ifndef RAVIK_SRC_CODECS_H
#define RAVIK_SRC_CODECS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image.h"

namespace ravik {

// Heap used for every buffer we allocate ourselves and by the stb libraries.
void* mem_alloc(size_t size) noexcept;
void* mem_realloc(void* p, size_t size) noexcept;
void mem_free(void* p) noexcept;
void* mem_alloc_zeroed(size_t size) noexcept;

// Largest picture, in pixels, that the decoders are asked to decode.
constexpr uint64_t kMaxDecodePixels = uint64_t{16384} * 16384;

// The size a JPEG, PNG or BMP header (webp false) or a WebP header claims;
// false when the header cannot be read.
bool picture_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height);

// Decoders: false when the library gives no picture. The size is passed on
// as the libraries' int count, so callers refuse inputs of 2 GiB or more.
bool decode_stb(const uint8_t* data, size_t size, RgbaImage& out);
bool decode_webp(const uint8_t* data, size_t size, RgbaImage& out);

// Resamples src into a new picture of new_width x new_height: colour in linear
// light, alpha-weighted, clamped edges, Mitchell when shrinking.
bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out);

// Output file that opens on the first byte written, so an encoder that fails
// before producing anything leaves an existing file untouched, and that
// notices every short write and a failed close. Small writes are gathered
// and reach the file in large pieces, at the latest in finish().
class FileSink {
public:
    explicit FileSink(const char* path) : path_(path) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink();

    void write(const void* data, size_t size) noexcept;
    // Closes the file; true when it was opened and every byte reached it.
    bool finish() noexcept;

private:
    void flush() noexcept;
    void put(const void* data, size_t size) noexcept;

    const char* path_;
    FILE* file_ = nullptr;
    bool opened_ = false;
    bool failed_ = false;
    size_t buffered_ = 0;
    unsigned char buffer_[32768];
};

// Encoders: true when the whole file was written.
bool write_jpeg(const RgbaImage& img, int quality, FileSink& sink);
bool write_png(const RgbaImage& img, FileSink& sink);
bool write_bmp(const RgbaImage& img, FileSink& sink);
bool write_webp(const RgbaImage& img, float quality, FileSink& sink);

}  // namespace ravik

#endif
