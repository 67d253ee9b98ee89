// The decoded picture handed from stage to stage of a conversion, what its
// file says about it besides its pixels, and the codes of the formats.
// Plain data, at the bottom of the library: every folder may use it.
#ifndef RAVIK_SRC_IMAGE_H
#define RAVIK_SRC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravik {

// The formats read; those up to kFormatAvif, GIF and JPEG XL are written
// as well. Each has its record in formats/ (formats.h).
enum FormatCode : int {
    kFormatNone = 0,
    kFormatJpeg = 1,
    kFormatPng = 2,
    kFormatBmp = 3,
    kFormatWebp = 4,
    kFormatAvif = 5,
    kFormatHeif = 6,  // HEIC and other HEIF pictures
    kFormatGif = 7,
    kFormatTiff = 8,
    kFormatJxl = 9,
};

// Every pixel buffer comes from the one heap (mem_alloc and its kin in
// io/io.h) and goes back to it through mem_free.
struct PixelRelease {
    void operator()(uint8_t* p) const noexcept;
};
using PixelBuffer = std::unique_ptr<uint8_t[], PixelRelease>;

// 8-bit RGBA, rows top to bottom, stride width * 4, no padding.
struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    PixelBuffer pixels;

    size_t stride() const { return static_cast<size_t>(width) * 4; }
    size_t byte_size() const { return stride() * static_cast<size_t>(height); }
    uint8_t* data() { return pixels.get(); }
    const uint8_t* data() const { return pixels.get(); }
};

// A picture handed over a row at a time, top to bottom, so that the whole
// of it need never be held: what a row decoder gives, and what the
// resampler and the row encoders take.
class RowSource {
public:
    virtual ~RowSource() = default;
    RowSource() = default;
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // True when the format itself makes every alpha 255 (a JPEG, a PNG
    // without alpha or tRNS): the resampler then keeps no alpha plane.
    bool opaque() const { return opaque_; }
    // The next row, width() * 4 bytes of RGBA: either written into scratch
    // (width() * 4 bytes the caller owns) and scratch returned, or the
    // source's own row, valid as long as the source. nullptr when the
    // picture cannot be read further; reason() then says why where known
    // ("truncated"). Rows are asked for at most height() times.
    virtual const uint8_t* row(uint8_t* scratch) = 0;
    const std::string& reason() const { return reason_; }

protected:
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool opaque_ = false;
    std::string reason_;
};

// The rows of a whole picture (or of pixels laid out as one), without
// copying them.
class ImageRows final : public RowSource {
public:
    ImageRows(const RgbaImage& img, bool opaque) : ImageRows(img.data(), img.width, img.height, opaque) {}
    ImageRows(const uint8_t* pixels, int32_t width, int32_t height, bool opaque) : pixels_(pixels) {
        width_ = width;
        height_ = height;
        opaque_ = opaque;
    }
    const uint8_t* row(uint8_t*) override {
        if (next_ >= height_) return nullptr;
        return pixels_ + static_cast<size_t>(next_++) * static_cast<size_t>(width_) * 4;
    }

private:
    const uint8_t* pixels_;
    int32_t next_ = 0;
};

// One frame of an animation as it is shown: the whole canvas once the
// frame is drawn (the frames before it blended and disposed of as the file
// says), straight RGBA, rows top to bottom, and how long it stays.
struct Frame {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* pixels = nullptr;  // width * 4 bytes a row, without padding
    int delay_ms = 0;
};

// An animation handed over a frame at a time, so that no more than the
// frame in hand (and what the decoder keeps to draw the next one) is ever
// held: what a frame decoder gives and an animation encoder takes.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    FrameSource() = default;
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // The canvas every frame fills.
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // How many frames there are, counted before the first is decoded.
    uint64_t count() const { return count_; }
    // How many times the animation plays; 0: for ever.
    int loops() const { return loops_; }
    // The next frame; its pixels are the source's, valid until the next
    // call. False after the last frame, or when a frame cannot be read:
    // failed() then, and reason() says why where known ("truncated").
    virtual bool next(Frame& frame) = 0;
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }

protected:
    // Ends the frames with a failure; false, for next() to return.
    bool fail(std::string reason) {
        failed_ = true;
        reason_ = std::move(reason);
        return false;
    }

    int32_t width_ = 0;
    int32_t height_ = 0;
    uint64_t count_ = 0;
    int loops_ = 0;
    bool failed_ = false;
    std::string reason_;
};

// What a file says, besides its pixels, about how they are to be shown.
struct PictureMetadata {
    std::vector<uint8_t> icc;   // the embedded ICC profile; empty when there is none
    std::vector<uint8_t> exif;  // the EXIF block from its TIFF header on; empty when none
    bool grey = false;          // the file stores grey samples, so only a grey profile fits
    std::vector<uint8_t> xmp;   // the XMP packet; empty when none
    std::vector<std::string> comments;  // JPEG comments, in file order
    // The turn the format itself stores for the picture, outside any EXIF
    // block (JPEG XL's header), still to be applied: 1 to 8; 0 when it
    // stores none.
    int orientation = 0;
};

// Metadata larger than this is ignored (left empty), never a reason to
// refuse the picture.
constexpr size_t kMaxIccBytes = size_t{4} << 20;
constexpr size_t kMaxExifBytes = size_t{64} << 10;
constexpr size_t kMaxXmpBytes = size_t{1} << 20;
constexpr size_t kMaxComments = 16;  // each at most a JPEG marker's 65533 bytes

}  // namespace ravik

#endif
