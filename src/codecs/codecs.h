// The codecs: one file per format (jpeg, png, bmp, webp), the resizer, the
// output sink and the input guards. Only the files in this folder include
// the codec libraries' headers; the rest of the library sees this header.
#ifndef RAVIK_SRC_CODECS_CODECS_H
#define RAVIK_SRC_CODECS_CODECS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"

namespace ravik {

// Heap used for every buffer we allocate ourselves and by the stb libraries
// (memory.cpp).
void* mem_alloc(size_t size) noexcept;
void* mem_realloc(void* p, size_t size) noexcept;
void mem_free(void* p) noexcept;
// For decoded pictures: the same heap, asking for huge pages where the
// buffer is large enough to profit.
void* mem_alloc_picture(size_t size) noexcept;
// The same heap, zeroed.
void* mem_alloc_zeroed(size_t size) noexcept;
// A new width x height picture from mem_alloc_picture, its pixels
// unwritten; false when the sides are not positive or memory runs out
// (picture.cpp).
bool new_picture(int32_t width, int32_t height, RgbaImage& out);
// Turns premultiplied colour into straight colour, in place.
void unpremultiply(RgbaImage& img);

// Largest picture, in pixels, that the decoders are asked to decode by
// default.
constexpr uint64_t kMaxDecodePixels = Limits().max_pixels;

// Input guards (guards.cpp): checks made on a file's bytes before a decoder
// sees them.

// The size a JPEG, PNG or BMP header (webp false) or a WebP header claims;
// false when the header cannot be read. For telling why a decoder gave up.
bool picture_size(const uint8_t* data, size_t size, bool webp, int32_t& width, int32_t& height);

// False when a JPEG, PNG or BMP header (webp false) or a WebP header claims
// more than max_pixels pixels; true when it cannot be read (the decoder
// refuses it itself).
bool size_within_limit(const uint8_t* data, size_t size, bool webp, uint64_t max_pixels = kMaxDecodePixels);

// False when a PNG's pixel data could not fill the buffer its header asks for.
bool png_buffer_fits(const uint8_t* data, size_t size);

// What a file says, besides its pixels, about how they are to be shown.
struct PictureMetadata {
    std::vector<uint8_t> icc;   // the embedded ICC profile; empty when there is none
    std::vector<uint8_t> exif;  // the EXIF block from its TIFF header on; empty when none
    bool grey = false;          // the file stores grey samples, so only a grey profile fits
    std::vector<uint8_t> xmp;   // the XMP packet; empty when none
    std::vector<std::string> comments;  // JPEG comments, in file order
};

// Metadata larger than this is ignored (left empty), never a reason to
// refuse the picture.
constexpr size_t kMaxIccBytes = size_t{4} << 20;
constexpr size_t kMaxExifBytes = size_t{64} << 10;
constexpr size_t kMaxXmpBytes = size_t{1} << 20;
constexpr size_t kMaxComments = 16;  // each at most a JPEG marker's 65533 bytes

// Metadata written into an output on request (metadata.cpp): the input's
// EXIF and XMP rewritten for the picture as written, and its comments.
// The pixels are sRGB, so no profile is carried.
struct OutputMetadata {
    std::vector<uint8_t> exif;  // from the TIFF header on; empty: none
    std::vector<uint8_t> xmp;
    std::vector<std::string> comments;

    bool empty() const { return exif.empty() && xmp.empty() && comments.empty(); }
};

// A rewritten EXIF block fits one JPEG APP1 segment behind "Exif\0\0".
constexpr size_t kMaxWrittenExifBytes = 65533 - 6;

struct ExifEdit {
    bool keep_gps = false;
    int32_t width = 0;  // of the output: the Exif pixel dimensions, when present, become these
    int32_t height = 0;
};

// Rebuilds an EXIF block (a leading "Exif\0\0" is skipped) for a picture
// written upright in sRGB: orientation 1, colour space sRGB, the pixel
// dimensions of the output; the thumbnail, maker note and (unless
// keep_gps) GPS directory dropped. A pure function over bytes, bounded by
// the input and kMaxWrittenExifBytes: out is left empty when the block
// does not parse or the rebuilt one would not fit. False only when memory
// ran out.
bool rewrite_exif(const uint8_t* exif, size_t size, const ExifEdit& edit, std::vector<uint8_t>& out) noexcept;

// An XMP packet for the same picture: the GPS properties (unless keep_gps)
// and the XMP thumbnail removed, tiff:Orientation set to 1. Linear in the
// packet's size; false only when memory ran out.
bool scrub_xmp(const std::vector<uint8_t>& xmp, bool keep_gps, std::vector<uint8_t>& out) noexcept;

// Both of the above and the comments; false only when memory ran out.
bool output_metadata(const PictureMetadata& in, const ExifEdit& edit, OutputMetadata& out) noexcept;

// Decoders, one per format: false when the file gives no picture. The size
// is passed on as the libraries' int count, so callers refuse inputs of
// 2 GiB or more. When meta is given, the decoder fills it with what the
// file carries. A file whose picture is over the limits' pixels, or whose
// decoding would hold more than their memory (budget.h), is refused before
// the picture is allocated.
bool decode_jpeg(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_png(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                PictureMetadata* meta = nullptr);
bool decode_bmp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out);
bool decode_webp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
// The size a BMP header gives; false when the decoder would not read it.
bool bmp_header_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height);
// False when a BMP the decoder reads ends before the pixels its header
// describes (or, RLE-compressed, is far too short for them).
bool bmp_pixels_present(const uint8_t* data, size_t size);
// HEIF and AVIF: the container's rotation and mirroring are applied, so
// meta never carries an EXIF block to turn the picture again.
bool decode_heif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_gif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out);
// TIFF: the Orientation tag is applied by the decoder.
bool decode_tiff(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);

// Orientation and colour (orientation.cpp, colour.cpp): what the metadata
// asks for is done to the pixels, since the outputs carry no metadata.

// The EXIF Orientation tag (1 to 8) of a block that starts at its TIFF
// header (a leading "Exif\0\0" is skipped); 1 when absent, out of range or
// unreadable.
int exif_orientation(const uint8_t* exif, size_t size);

// Turns img as the tag value says (2 to 8; other values leave it as it is).
// False, with img unchanged, when the turned copy cannot be allocated.
bool apply_orientation(RgbaImage& img, int orientation);

// Converts img in place from the embedded profile to sRGB, alpha untouched.
// Does nothing for an sRGB profile, or one that does not open or does not
// fit the picture's colour model (meta.grey). False only when memory ran
// out, which is not the profile's fault (img is then partly converted).
bool convert_to_srgb(RgbaImage& img, const PictureMetadata& meta);

// False when a profile's tag table is out of proportion (more tags than any
// real profile has, or tags beyond its end) or a pipeline of its has more
// stages than any real profile's (guards.cpp): such a profile is not used.
bool profile_in_proportion(const uint8_t* icc, size_t size);

// Converts count pixels of 4-byte inverted (Adobe) CMYK in place to sRGB
// RGBA through a CMYK profile, alpha 255; false, with the pixels unchanged,
// when the profile cannot be used.
bool cmyk_to_srgb(uint8_t* pixels, size_t count, const std::vector<uint8_t>& icc);

// A rectangle of a picture, in its pixels; edges may fall inside a pixel.
struct Region {
    double left, top, width, height;
};

// Resamples src (resize.cpp), or the region of it when given, into a new
// picture of new_width x new_height: colour in linear light, alpha-weighted,
// clamped edges (pixels beyond a region's edge inside the picture are
// used), the filter on an axis whose size changes. An axis whose region
// starts on a pixel and keeps its size is copied as it is. False when
// memory runs out or the region is not inside the picture.
bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out,
                 Filter filter = Filter::kMitchell, const Region* region = nullptr);

// Composites img onto the opaque colour in linear light (background.cpp):
// each colour becomes a * colour + (1 - a) * background, with a the
// pixel's alpha, and alpha 255. Opaque pixels stay as they are.
void composite_onto(RgbaImage& img, uint8_t red, uint8_t green, uint8_t blue);

// One 8-bit sRGB sample in linear light (0..1), and a linear value back to
// the nearest sRGB sample, by the resizer's tables.
float srgb_to_linear_sample(uint8_t v);
uint8_t linear_to_srgb_sample(float v);

// Where an encoder's bytes go. write() never fails loudly: a sink that
// cannot take the bytes remembers it, and finish() says whether all of them
// arrived.
class Sink {
public:
    virtual void write(const void* data, size_t size) noexcept = 0;
    virtual bool finish() noexcept = 0;

protected:
    ~Sink() = default;
};

// Output file (sink.cpp). Nothing is opened before the first byte, so an
// encoder that fails before producing anything creates nothing. The bytes
// go to a new hidden temporary in the target's directory,
// ".NAME.ravik-PID-XXXXXX", and only commit() moves it over the target
// path, replacing whatever entry is there (a symbolic or hard link
// included) and never writing through it; a sink destroyed without a
// commit removes its temporary, so the previous file stays byte for byte.
// Only a character device or FIFO at the path itself is written into.
// Small writes are gathered and reach the file in large pieces, at the
// latest in finish(); every short write and a failed close are noticed.
class FileSink final : public Sink {
public:
    // Room for the temporary's name (within NAME_MAX), NUL included.
    static constexpr size_t kTempNameSize = 256;

    explicit FileSink(const char* path) : path_(path) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink();

    void write(const void* data, size_t size) noexcept override;
    // Closes the temporary; true when it was opened and every byte reached
    // it. When a file is there to be replaced, the data is synced first.
    bool finish() noexcept override;
    // Finishes (when the encoder has not) and renames the temporary over
    // the target; called once the encoder has succeeded.
    bool commit() noexcept;

private:
    void flush() noexcept;
    void put(const void* data, size_t size) noexcept;
    enum class Target { kReplace, kWriteInto, kRefuse };
    Target examine_target() const noexcept;
    bool open_temp() noexcept;
    bool open_special() noexcept;
    void discard() noexcept;

    const char* path_;
    const char* name_ = nullptr;  // path_'s last component
    int dir_fd_ = -1;             // the folder the output goes into
    int fd_ = -1;
    bool opened_ = false;
    bool failed_ = false;
    bool finished_ = false;
    bool direct_ = false;  // writing into a device or FIFO, not a temporary
    size_t buffered_ = 0;
    int pending_ = -1;                // the temporary's entry for signal handlers (pending.h)
    char temp_[kTempNameSize] = {};  // relative to dir_fd_
    unsigned char buffer_[32768];
};

// Passes a PNG writer's bytes on to next, with the metadata written as
// chunks right after IHDR (eXIf must come before the pixels): eXIf, iTXt
// XML:com.adobe.xmp, and a tEXt Comment per comment without a NUL byte.
class PngMetadataSink final : public Sink {
public:
    PngMetadataSink(Sink& next, const OutputMetadata& meta) : next_(next), meta_(meta) {}
    void write(const void* data, size_t size) noexcept override;
    bool finish() noexcept override { return next_.finish(); }

private:
    void chunk(const char* type, const void* head, size_t head_size, const void* body, size_t body_size) noexcept;

    Sink& next_;
    const OutputMetadata& meta_;
    size_t passed_ = 0;  // bytes of the signature and IHDR passed on so far
};

// Encoders: true when the whole file was written. Metadata, when given, is
// written into the file (WebP: the extended format's EXIF and XMP chunks;
// PNG's go through PngMetadataSink).
bool write_jpeg(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta = nullptr);
// PNG at a compression level of 0 (stored) to 9, or -1 for the default;
// the colour type is the smallest that keeps every pixel (png_write.cpp).
bool write_png(const RgbaImage& img, int level, Sink& sink);
// BMP of 24 bits per pixel when every pixel is opaque, else 32.
bool write_bmp(const RgbaImage& img, Sink& sink);
bool write_webp(const RgbaImage& img, float quality, Sink& sink, const OutputMetadata* meta = nullptr);
// quality 0..100
bool write_avif(const RgbaImage& img, int quality, Sink& sink);


// A codec library this program runs with (versions.cpp).
struct LibraryVersion {
    const char* name;
    std::string version;
    bool at_run_time;  // false: the library cannot tell; the version built against
};

// The codec libraries and their versions, in a fixed order.
std::vector<LibraryVersion> codec_versions();

}  // namespace ravik

#endif
