// TIFF: the first directory, decoded with libtiff's RGBA reader, which
// takes every photometric and compression libtiff has (strips and tiles;
// LZW, Deflate, JPEG, PackBits, fax; palette, grey, RGB, CMYK, YCbCr) at
// the depths it knows; the layouts it refuses (2 to 7 and 9 to 15 bits,
// 16-bit palette and CMYK, ...) and CMYK with its own CMYK profile are
// unpacked from libtiff's strips and tiles (tiff_samples.cpp). Rows come
// out as stored and are then turned as the Orientation tag says; an
// embedded ICC profile goes to the colour code, the first directory's tags
// (as EXIF) and XMP to the metadata.
// libtiff reads the input through the stream (bytes in memory in place),
// its messages go nowhere.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include <tiffio.h>

#include "budget.h"
#include "formats/formats.h"
#include "formats/tiff_samples.h"
#include "geometry/geometry.h"

namespace ravik {

namespace {

// libtiff reads the input through the stream, at the offsets it asks for:
// a file is never held whole, only the strips and tiles being decoded.
struct Input {
    InputStream* in;
    toff_t pos;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
    auto* in = static_cast<Input*>(h);
    if (n <= 0 || in->pos >= in->in->size()) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), in->in->size() - in->pos));
    if (!in->in->read_at(in->pos, buf, count)) return 0;  // cut short since it was opened: a short read
    in->pos += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    auto* in = static_cast<Input*>(h);
    toff_t base = 0;
    if (whence == SEEK_CUR) base = in->pos;
    if (whence == SEEK_END) base = in->in->size();
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    in->pos = base + off;
    return in->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Input*>(h)->in->size(); }
// Bytes in memory already are read in place; a file is not mapped (another
// process cutting it short would end this one with a signal).
int map_proc(thandle_t h, void** base, toff_t* size) {
    auto* in = static_cast<Input*>(h);
    if (in->in->head_size() < in->in->size()) return 0;
    *base = const_cast<uint8_t*>(in->in->head());
    *size = in->in->size();
    return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};
struct TiffClose {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

// No single buffer libtiff makes for a picture within our pixel limit
// needs more (a whole 16384 x 16384 RGB picture in one strip is 805 MB).
constexpr tmsize_t kMaxSingleAllocation = tmsize_t{1} << 30;
// How much a file may claim before its picture is allocated. Fax and JBIG
// coding store a blank page in a few bits per row: up to this many pixels
// per byte of file. Every other coding libtiff has (LZW, Deflate, JPEG,
// PackBits, ...) gives at most a few thousand bytes of samples per byte.
constexpr uint64_t kMaxFaxPixelsPerByte = uint64_t{1} << 16;
constexpr uint64_t kMaxSampleBytesPerByte = 4096;
constexpr uint64_t kSlackBytes = uint64_t{1} << 20;

bool claim_fits(TIFF* tif, uint64_t pixels, size_t size) {
    uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    switch (compression) {
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_JBIG: return pixels <= kMaxFaxPixelsPerByte * size;
        default: return (pixels * samples * bits + 7) / 8 <= kMaxSampleBytesPerByte * size + kSlackBytes;
    }
}

// The bytes of a tag libtiff gives as a count and a pointer (the ICC
// profile, the XMP packet) into out, when there and at most cap; false only
// when memory ran out.
bool read_bytes(TIFF* tif, uint32_t tag, size_t cap, std::vector<uint8_t>& out) {
    uint32_t count = 0;
    void* bytes = nullptr;
    if (!TIFFGetField(tif, tag, &count, &bytes) || !bytes || count == 0 || count > cap) return true;
    try {
        const auto* p = static_cast<const uint8_t*>(bytes);
        out.assign(p, p + count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool decode(InputStream& stream, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    const size_t size = static_cast<size_t>(stream.size());
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return false;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(
                                                         std::min<uint64_t>(kMaxSingleAllocation, limits.max_memory)));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent, nullptr);
    Input in{&stream, 0};
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("input", "r", &in, read_proc, write_proc, seek_proc,
                                                           close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) return false;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return false;
    const uint64_t pixels = uint64_t{width} * height;
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || !claim_fits(tif.get(), pixels, size))
        return false;
    HeaderFacts facts;
    facts.width = width;
    facts.height = height;
    if (!decode_affordable(facts, size, limits)) return false;
    uint16_t photometric = 0;
    RgbaImage img;
    if (tiff_own_samples(tif.get())) {
        if (!read_tiff_samples(tif.get(), size, limits, img)) return false;
        TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    } else {
        char message[1024];
        TIFFRGBAImage rgba;
        if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 1, message)) return false;
        // Rows as stored, top row first: the Orientation tag is applied below,
        // all eight values of it (libtiff's reader only flips).
        rgba.req_orientation = ORIENTATION_TOPLEFT;
        rgba.orientation = ORIENTATION_TOPLEFT;
        const int alpha = rgba.alpha;
        photometric = rgba.photometric;
        if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), img)) {
            TIFFRGBAImageEnd(&rgba);
            return false;
        }
        // Packed as A B G R from the high byte down: R G B A in memory on x86-64.
        const int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img.data()), width, height);
        TIFFRGBAImageEnd(&rgba);
        if (!ok) return false;
        // The reader premultiplies unassociated alpha as well.
        if (alpha == EXTRASAMPLE_ASSOCALPHA || alpha == EXTRASAMPLE_UNASSALPHA) unpremultiply(img);
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    if (!apply_orientation(img, orientation)) return false;
    if (meta) {
        meta->grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
        // CMYK is RGB by now (through its own CMYK profile, or by the plain
        // formula, which a CMYK profile no longer fits).
        if (photometric != PHOTOMETRIC_SEPARATED && !read_bytes(tif.get(), TIFFTAG_ICCPROFILE, kMaxIccBytes, meta->icc))
            return false;
        // The file's own first directory is its EXIF: date, camera, the
        // Exif and GPS directories it points to.
        if (!read_bytes(tif.get(), TIFFTAG_XMLPACKET, kMaxXmpBytes, meta->xmp) || !tiff_exif(stream, meta->exif))
            return false;
    }
    out = std::move(img);
    return true;
}

}  // namespace

bool decode_tiff(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    try {
        return decode(in, limits, out, meta);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool decode_tiff(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    InputStream in;
    in.open_memory(data, size);
    return decode_tiff(in, limits, out, meta);
}

}  // namespace ravik
