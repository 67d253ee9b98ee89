// The formats: identification by content and by name, the selector table,
// one file per format with its decoder and encoder (jpeg.cpp, png.cpp and
// png_write.cpp, bmp.cpp, webp.cpp, heif.cpp for HEIF and AVIF input,
// avif.cpp, gif.cpp, tiff.cpp), the metadata carried into outputs, the
// input guards and the codec libraries' versions. The image libraries'
// headers stay in these files (and Little CMS's in colour/, zimg's in
// geometry/resize.cpp); the rest of the library sees this header.
#ifndef RAVIK_SRC_FORMATS_FORMATS_H
#define RAVIK_SRC_FORMATS_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "io/io.h"

namespace ravik {

struct Limits;

// Identification (format.cpp): content decides the decoder; names and the
// selector the encoder.

// The formats read; those up to kFormatAvif are written as well.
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
};

// Bytes enough for detect_format to tell every format it knows (an ISO
// media file's brands follow its first 16 bytes).
constexpr size_t kSignatureBytes = 64;

// The format the first bytes of a buffer announce.
FormatCode detect_format(const uint8_t* data, size_t size);

// The format the extension of a path names (text after its last '.',
// case-insensitive, whole word), whether ravik writes it or only reads it.
FormatCode fmt_from_ext(const char* path);

// True for the formats ravik writes: JPEG, PNG, BMP, WebP, AVIF.
bool has_writer(FormatCode code);

// The format a picture of this format is written in when nothing else
// decides: its own where ravik writes it, JPEG for HEIC/HEIF (as phones do
// when they share one) and PNG for GIF and TIFF; kFormatNone for none.
FormatCode automatic_output(FormatCode input);

// Output-format selector (-1 automatic, 0 PNG, 1 JPEG, 2 WebP, 3 AVIF) to
// its code; kFormatNone for -1 and for any value outside the table.
FormatCode format_from_selector(int selector);

// The output format a face's format option names, one table for the CLI
// and Python: "auto" (kFormatNone: chosen from the names), "jpeg" or
// "jpg", "png", "webp", "bmp", "avif", in any case. False for any other word.
bool parse_format_name(const std::string& name, FormatCode& out);

// Those names for messages: "auto, jpeg (or jpg), png, webp, bmp or avif".
std::string format_names_text();

// The format option's word for a format ravik writes ("jpeg", "png",
// "webp", "bmp", "avif"), nullptr for any other code.
const char* format_word(FormatCode code);

// The name of any format read, for people ("JPEG", "HEIC/HEIF", "TIFF"),
// nullptr for kFormatNone.
const char* format_title(FormatCode code);

// The formats the decoders read, for messages: "JPEG, PNG, BMP, WebP, AVIF,
// HEIC/HEIF, GIF and TIFF".
std::string readable_formats_text();

// Whether the last component of a path ends in an extension that names no
// format ravik writes (".tiff", ".gif", ".jpe"): such an output name is
// refused unless a format is given. A leading dot starts a hidden name, not
// an extension; no extension, or a final ".", is not refused.
bool has_unwritable_extension(const char* path);

// The extensions ravik writes, for messages: ".jpg, .jpeg, .png, .bmp,
// .webp and .avif".
std::string written_extensions_text();

// The usual file extension of any format read ("jpg", "heic", "gif",
// "tif", ...), nullptr for kFormatNone.
const char* format_extension(FormatCode code);

// Normalised file extension of a format ravik writes ("jpg", "png", "bmp",
// "webp", "avif"), nullptr for any other code.
const char* output_extension(FormatCode code);

// A new width x height picture from mem_alloc_picture, its pixels
// unwritten; false when the sides are not positive or memory runs out
// (picture.cpp).
bool new_picture(int32_t width, int32_t height, RgbaImage& out);
// Turns premultiplied colour into straight colour, in place.
void unpremultiply(RgbaImage& img);

// Largest picture, in pixels, that the decoders are asked to decode by
// default (the limits' default, options.h).
constexpr uint64_t kMaxDecodePixels = uint64_t{16384} * 16384;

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

// False when a profile's tag table is out of proportion (more tags than any
// real profile has, or tags beyond its end) or a pipeline of its has more
// stages than any real profile's (guards.cpp): such a profile is not used.
bool profile_in_proportion(const uint8_t* icc, size_t size);

// What a header says about decoding the file (guards.cpp), for the cost
// budget (budget.h).
struct HeaderFacts {
    uint64_t width = 0;
    uint64_t height = 0;
    // What the decoder holds besides the picture while it decodes: libjpeg's
    // coefficient arrays for a progressive or multi-scan JPEG, libwebp's
    // own picture for lossless WebP and its alpha plane.
    uint64_t decoder_bytes = 0;
    // Why the header alone refuses the file: a kind the decoders do not
    // read ("arithmetic-coded JPEG is not read") or headers cut short
    // ("truncated"); empty when there is nothing against it.
    std::string refusal;

    uint64_t pixels() const { return width * height; }
};

// False when the header cannot be read far enough to know the picture's
// size; the decoder then refuses the file itself.
bool read_header_facts(const uint8_t* data, size_t size, HeaderFacts& out);

// The BMP part of it (bmp.cpp): false when the data is no BMP.
bool bmp_header_facts(const uint8_t* data, size_t size, HeaderFacts& out);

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
// TIFF: the Orientation tag is applied by the decoder. From a stream, the
// file is read at the offsets libtiff asks for and never held whole.
bool decode_tiff(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_tiff(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta = nullptr);

// Row decoders: the picture a row at a time, read from the stream in
// chunks, for a conversion that never holds the whole of it. Each reads
// the header at once (the metadata in front of the pixels into meta, when
// given) and applies the same limits and guards as the whole-picture
// decoder, whose pixels its rows equal byte for byte. nullptr when the
// file needs the whole-picture decoder (a kind the row decoder does not
// take, or a header it refuses): the caller then decodes the file whole,
// which fails, where it fails, with its own reason. A row decoder's rows
// fail with reason "truncated" when the input ends early.
//
// JPEG: shrink 1 (the picture), 2, 4 or 8 (libjpeg's scaling in the DCT:
// width and height divided by it, rounded up). CMYK files are not taken.
std::unique_ptr<RowSource> open_jpeg_rows(InputStream& in, const Limits& limits, int shrink,
                                          PictureMetadata* meta = nullptr);
// The largest shrink (1, 2, 4 or 8) that leaves a w x h JPEG at least twice
// the target's size on both axes (target 0 on an axis: unbounded).
int jpeg_shrink_for(int32_t w, int32_t h, int32_t target_w, int32_t target_h);
// PNG: non-interlaced files (Adam7 needs the whole picture).
std::unique_ptr<RowSource> open_png_rows(InputStream& in, const Limits& limits, PictureMetadata* meta = nullptr);
// BMP: uncompressed files, in either row order.
std::unique_ptr<RowSource> open_bmp_rows(InputStream& in, const Limits& limits);

// A picture that can be read as rows more than once, from the top each
// time: for an encoder whose choices need the whole picture seen first.
class RowPasses {
public:
    virtual ~RowPasses() = default;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    // A new pass over the rows from the first; nullptr when the picture
    // cannot be read again (memory, or the input gone).
    virtual std::unique_ptr<RowSource> pass() = 0;
};

// PNG written from passes over the rows (write_png is this over the
// picture's rows): the same bytes as write_png, never holding the picture.
// One pass surveys the picture (colour type, drawn or photo, the samples
// that choose the compressor), the next encodes it; a compressor that
// needs its whole input at once holds only the filtered rows. A picture of
// at most 256 KiB of grey rows is read once and kept.
// Rows of more than 32 MiB, filtered, that libdeflate compresses are
// compressed in bands on up to `threads` threads (deflate_bands.h): at most
// a few bands are held, and the bytes are the same for every count.
bool write_png_rows(RowPasses& picture, int level, Sink& sink, int threads = 1);

// BMP written from passes over the rows: write_bmp's bytes. Rows that are
// not known to be opaque are read first up to the first translucent one
// (every row of an opaque picture); then each row is written at its place
// in a seekable sink (bottom-up: the last row first), holding one row. A
// sink that is not seekable gets the picture gathered whole.
bool write_bmp_rows(RowPasses& picture, Sink& sink);

// JPEG written from rows (write_jpeg is this over the picture's rows).
bool write_jpeg_rows(RowSource& rows, int quality, Sink& sink, const OutputMetadata* meta = nullptr);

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
bool write_png(const RgbaImage& img, int level, Sink& sink, int threads = 1);
// BMP of 24 bits per pixel when every pixel is opaque, else 32.
bool write_bmp(const RgbaImage& img, Sink& sink);
bool write_webp(const RgbaImage& img, float quality, Sink& sink, const OutputMetadata* meta = nullptr);
// quality 0..100; threads: the encoder's (at least 1). The bytes depend on
// the count, never on the run.
bool write_avif(const RgbaImage& img, int quality, int threads, Sink& sink);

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
