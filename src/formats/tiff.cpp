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
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>

#include "formats/formats.h"
#include "formats/tiff_samples.h"
#include "geometry/geometry.h"
#include "io/io.h"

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
    void operator()(TIFFOpenOptions* o) const noexcept { libtiff().TIFFOpenOptionsFree(o); }
};
struct TiffClose {
    void operator()(TIFF* t) const noexcept { libtiff().TIFFClose(t); }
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
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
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
    if (!libtiff().TIFFGetField(tif, tag, &count, &bytes) || !bytes || count == 0 || count > cap) return true;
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
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(libtiff().TIFFOpenOptionsAlloc());
    if (!options) return false;
    libtiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(
                                                         std::min<uint64_t>(kMaxSingleAllocation, limits.max_memory)));
    libtiff().TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent, nullptr);
    libtiff().TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent, nullptr);
    Input in{&stream, 0};
    std::unique_ptr<TIFF, TiffClose> tif(libtiff().TIFFClientOpenExt("input", "r", &in, read_proc, write_proc, seek_proc,
                                                           close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) return false;
    uint32_t width = 0, height = 0;
    if (!libtiff().TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !libtiff().TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return false;
    const uint64_t pixels = uint64_t{width} * height;
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || !claim_fits(tif.get(), pixels, size))
        return false;
    HeaderFacts facts;
    facts.width = width;
    facts.height = height;
    // The input is read through the stream, never held.
    if (!decode_affordable(facts, 0, limits)) return false;
    uint16_t photometric = 0;
    RgbaImage img;
    if (tiff_own_samples(tif.get())) {
        if (!read_tiff_samples(tif.get(), size, limits, img)) return false;
        libtiff().TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    } else {
        char message[1024];
        TIFFRGBAImage rgba;
        if (!libtiff().TIFFRGBAImageOK(tif.get(), message) || !libtiff().TIFFRGBAImageBegin(&rgba, tif.get(), 1, message)) return false;
        // Rows as stored, top row first: the Orientation tag is applied below,
        // all eight values of it (libtiff's reader only flips).
        rgba.req_orientation = ORIENTATION_TOPLEFT;
        rgba.orientation = ORIENTATION_TOPLEFT;
        const int alpha = rgba.alpha;
        photometric = rgba.photometric;
        if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), img)) {
            libtiff().TIFFRGBAImageEnd(&rgba);
            return false;
        }
        // Packed as A B G R from the high byte down: R G B A in memory on x86-64.
        const int ok = libtiff().TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img.data()), width, height);
        libtiff().TIFFRGBAImageEnd(&rgba);
        if (!ok) return false;
        // The reader premultiplies unassociated alpha as well.
        if (alpha == EXTRASAMPLE_ASSOCALPHA || alpha == EXTRASAMPLE_UNASSALPHA) unpremultiply(img);
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    libtiff().TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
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

TiffFunctions s_libtiff;

}  // namespace

const TiffFunctions& libtiff() { return s_libtiff; }

RAVIK_DEFINE_BIND(bind_tiff, s_libtiff, RAVIK_TIFF_FUNCTIONS)

bool decode_tiff(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatTiff, why)) return false;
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

namespace ravik {

namespace {

bool identify(const uint8_t* d, size_t n) {
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    return n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0 ||
                      std::memcmp(d, "II+\0", 4) == 0 || std::memcmp(d, "MM\0+", 4) == 0);
}

// The first directory opened through the stream, as the decoder opens it.
struct OpenTiff {
    Input in;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options;
    std::unique_ptr<TIFF, TiffClose> tif;

    bool open(InputStream& stream, const Limits& limits) {
        in = Input{&stream, 0};
        options.reset(libtiff().TIFFOpenOptionsAlloc());
        if (!options) return false;
        libtiff().TIFFOpenOptionsSetMaxSingleMemAlloc(
            options.get(), static_cast<tmsize_t>(std::min<uint64_t>(kMaxSingleAllocation, limits.max_memory)));
        libtiff().TIFFOpenOptionsSetErrorHandlerExtR(options.get(), silent, nullptr);
        libtiff().TIFFOpenOptionsSetWarningHandlerExtR(options.get(), silent, nullptr);
        tif.reset(libtiff().TIFFClientOpenExt("input", "r", &in, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                    map_proc, unmap_proc, options.get()));
        return tif != nullptr;
    }
};

uint16_t tag16(TIFF* tif, uint32_t tag, uint16_t otherwise) {
    uint16_t v = otherwise;
    libtiff().TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// The largest strip or tile as stored, which libtiff reads whole.
uint64_t largest_piece(TIFF* tif) {
    uint64_t* counts = nullptr;
    if (!libtiff().TIFFGetField(tif, libtiff().TIFFIsTiled(tif) ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
        return 0;
    const uint32_t n = libtiff().TIFFIsTiled(tif) ? libtiff().TIFFNumberOfTiles(tif) : libtiff().TIFFNumberOfStrips(tif);
    uint64_t most = 0;
    for (uint32_t i = 0; i < n; ++i) most = std::max(most, counts[i]);
    return most;
}

// Whether a strip or tile lies beyond the end of the file.
bool pieces_beyond_end(TIFF* tif, uint64_t size) {
    uint64_t *offsets = nullptr, *counts = nullptr;
    const bool tiled = libtiff().TIFFIsTiled(tif);
    if (!libtiff().TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !libtiff().TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
        return false;
    const uint32_t n = tiled ? libtiff().TIFFNumberOfTiles(tif) : libtiff().TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i)
        if (offsets[i] > size || counts[i] > size - offsets[i]) return true;
    return false;
}

// The first directory's picture as the decoder gives it (turned as its
// Orientation tag says), and what libtiff and the decoder hold besides
// it, as measured: the largest strip or tile as stored (kept until the
// file is closed), and a strip or tile decoded (of every plane when they
// are stored apart) or, later, the turned copy. Kinds libtiff has no codec
// for, and floating-point samples, are refused.
// Whether the first directory (its offset in the header, its entries)
// lies beyond the end of the file: cut short.
bool directory_cut_short(InputStream& in) {
    uint8_t h[16];
    if (in.size() < 8 || !in.read_at(0, h, 8)) return true;
    const bool big_endian = h[0] == 'M', big = h[2] == 43 || h[3] == 43;
    auto number = [&](const uint8_t* p, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{p[big_endian ? bytes - 1 - i : i]} << (8 * i);
        return v;
    };
    if (big && (in.size() < 16 || !in.read_at(8, h + 8, 8))) return true;
    const uint64_t at = big ? number(h + 8, 8) : number(h + 4, 4);
    const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12;
    uint8_t c[8];
    if (at > in.size() || in.size() - at < static_cast<uint64_t>(count_bytes) || !in.read_at(at, c, count_bytes))
        return true;
    const uint64_t count = number(c, count_bytes);
    return count > (in.size() - at - count_bytes) / entry_bytes;
}

bool read_facts(InputStream& stream, HeaderFacts& out) {
    out = HeaderFacts();
    OpenTiff t;
    Limits unlimited;
    unlimited.max_memory = UINT64_MAX;
    if (!t.open(stream, unlimited)) {
        if (!directory_cut_short(stream)) return false;
        out.refusal = "truncated";
        return true;
    }
    TIFF* tif = t.tif.get();
    uint32_t width = 0, height = 0;
    if (!libtiff().TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !libtiff().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0)
        return false;
    const uint16_t orientation = tag16(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    const bool turned = orientation >= 5 && orientation <= 8;
    out.decoder_orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    out.width = turned ? height : width;
    out.height = turned ? width : height;
    out.depth = tag16(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const uint16_t samples = tag16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const uint16_t compression = tag16(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const uint16_t format = tag16(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const bool separate = tag16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    const uint64_t piece = libtiff().TIFFIsTiled(tif) ? libtiff().TIFFTileSize64(tif) : libtiff().TIFFStripSize64(tif);
    out.decoder_bytes = largest_piece(tif) + std::max(piece * (separate ? samples : 1), turned ? out.pixels() * 4 : 0);
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    out.opaque = !libtiff().TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds) || extra == 0;
    char text[96];
    if (!libtiff().TIFFIsCODECConfigured(compression)) {
        std::snprintf(text, sizeof text, "TIFF of compression %u is not read", compression);
        out.refusal = text;
    } else if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP ||
               format == SAMPLEFORMAT_COMPLEXINT) {
        out.refusal = "TIFF of floating-point or complex samples is not read";
    }
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) {
    std::string why;
    if (!load_libraries(kFormatTiff, why)) return false;
    try {
        return read_facts(in, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Why the decoder gave up where the file shows it: cut short, or a kind
// libtiff's reader does not take, in its words.
std::string failure_reason(InputStream& stream, const Limits& limits) {
    HeaderFacts facts;
    if (header_facts(stream, facts)) {
        std::string reason = limits_reason(facts, decode_peak(facts, 0), limits);
        if (!reason.empty()) return reason;
    }
    if (stream.ended_early()) return "truncated";
    OpenTiff t;
    Limits unlimited;
    unlimited.max_memory = UINT64_MAX;
    if (!t.open(stream, unlimited)) return stream.ended_early() ? "truncated" : std::string();
    if (pieces_beyond_end(t.tif.get(), stream.size())) return "truncated";
    char message[1024] = "";
    if (libtiff().TIFFRGBAImageOK(t.tif.get(), message)) return std::string();
    std::string why = message;
    const std::string sorry = "Sorry, ";
    if (why.compare(0, sorry.size(), sorry) == 0) why.erase(0, sorry.size());
    return why.empty() ? why : "TIFF not read: " + why;
}

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatTiff, why)) return Status::refused(std::move(why));
    if (decode_tiff(in, limits, out, meta)) return Status::done();
    try {
        return Status::refused(failure_reason(in, limits));
    } catch (const std::bad_alloc&) {
        return Status::refused(errno_text(ENOMEM));
    }
}

// The first directory's profile, XMP packet and EXIF (tiff_exif), the
// EXIF counted only when the directory points to an Exif or GPS one (every
// TIFF has a first directory); a frame for each directory of the file.
bool probe_metadata(InputStream& in, ProbedMetadata& out) {
    OpenTiff t;
    Limits unlimited;
    unlimited.max_memory = UINT64_MAX;
    if (!t.open(in, unlimited)) return false;
    TIFF* tif = t.tif.get();
    if (!read_bytes(tif, TIFFTAG_ICCPROFILE, kMaxIccBytes, out.meta.icc) ||
        !read_bytes(tif, TIFFTAG_XMLPACKET, kMaxXmpBytes, out.meta.xmp) || !tiff_exif(in, out.meta.exif))
        return false;
    uint64_t directory = 0;
    if (!libtiff().TIFFGetField(tif, TIFFTAG_EXIFIFD, &directory) && !libtiff().TIFFGetField(tif, TIFFTAG_GPSIFD, &directory))
        out.meta.exif.clear();
    out.frames = std::max<uint64_t>(1, libtiff().TIFFNumberOfDirectories(tif));
    return true;
}

bool probe(InputStream& in, ProbedMetadata& out) {
    std::string why;
    if (!load_libraries(kFormatTiff, why)) return false;
    try {
        return probe_metadata(in, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

const char* const kExtensions[] = {"tif", "tiff", nullptr};

}  // namespace

// Read through the stream, never whole; written as PNG.
extern const FormatRecord kTiffRecord = {
    kFormatTiff, "TIFF", kExtensions, identify, header_facts,
    false,  // the decoder reads through the stream
    decode_status,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // the decoder applies the Orientation tag
    nullptr, nullptr, kFormatPng, probe};

}  // namespace ravik
