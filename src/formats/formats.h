// The formats: one record per format (FormatRecord), filled by the format's
// own file (jpeg.cpp, png.cpp and png_write.cpp, bmp.cpp, webp.cpp,
// heif.cpp for HEIF and AVIF input and avif.cpp for AVIF output, gif.cpp,
// tiff.cpp, jxl.cpp) and listed in one table (format.cpp): identification,
// what a header says and what decoding it costs, the whole-picture and row
// decoders, the encoder and its limits, names and extensions. The rest of
// the library asks the records and never switches on a format. Also the
// metadata carried into outputs (metadata.cpp, exif.cpp, xmp.cpp) and the
// codec libraries' versions, and the palette quantiser (quantise.cpp) of
// GIF output. The image libraries' headers stay in these files
// (and Little CMS's in colour/, zimg's in geometry/resize.cpp; expat's in
// xmp.cpp; libimagequant's in quantise.cpp and png_colours.cpp).
#ifndef RAVIK_SRC_FORMATS_FORMATS_H
#define RAVIK_SRC_FORMATS_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "io/io.h"
#include "options.h"

namespace ravik {

struct OutputMetadata;
class RowPasses;

// What a header says about a file, read before any large buffer exists:
// the numbers the cost budget and the route of a conversion need.
struct HeaderFacts {
    // The picture the decoders give, in pixels: a GIF's logical screen, an
    // animation's canvas, a HEIF picture with its container's turn applied,
    // a TIFF turned as its Orientation tag says.
    uint64_t width = 0;
    uint64_t height = 0;
    int depth = 8;  // bits per sample as stored (the decoders give 8)
    // The EXIF orientation still to be applied once decoded (1 to 8): 1
    // when there is none or the decoder applies the file's own.
    int orientation = 1;
    // The turn the decoder applies itself, as an EXIF orientation (1 to
    // 8): HEIF's container transforms, TIFF's Orientation tag. Width and
    // height are the picture after it.
    int decoder_orientation = 1;
    // The format itself makes every alpha 255 (a JPEG, a PNG without alpha
    // or a colour key): the resampler then keeps no alpha plane.
    bool opaque = false;
    // The row decoder takes the file (the format has one, and not this
    // kind: an interlaced PNG, a CMYK JPEG, an RLE BMP).
    bool rows = false;
    // Bytes the whole-picture decoder holds at its peak besides the input
    // and the picture it makes (libjpeg's coefficients, libwebp's or
    // libheif's own copy, libtiff's strips, a TIFF's turned copy).
    uint64_t decoder_bytes = 0;
    // Bytes the row decoder holds at its peak besides the rows it hands
    // over: its input chunk and its own state.
    uint64_t row_bytes = 0;
    // Why the header alone refuses the file: a kind the decoders do not
    // read ("arithmetic-coded JPEG is not read") or headers cut short
    // ("truncated"); empty when there is nothing against it.
    std::string refusal;
    // An animation's frames, as many as the head read shows (the frame
    // decoder counts them all once the file is read): 2 or more, and
    // more_frames when the head ends before the last. 1 for a still
    // picture or a format without a frame decoder.
    uint64_t frames = 1;
    bool more_frames = false;
    // Bytes the frame decoder holds at its peak, the frame it hands over
    // included: the canvas, and what it keeps to draw the next frame.
    uint64_t frames_bytes = 0;

    uint64_t pixels() const { return width * height; }
};

// How a decoder's work went: done, or refused, with why in words where the
// file shows it: a limit ("48x32 is over the 10-pixel limit"), a file cut
// short ("truncated"), a kind not read ("TIFF with 32-bit float samples is
// not read"); empty when nothing tells.
struct Status {
    bool ok = false;
    std::string reason;

    static Status done() { return Status{true, std::string()}; }
    static Status refused(std::string why = std::string()) { return Status{false, std::move(why)}; }
};

// Bytes a picture of these facts takes to decode whole: the input when the
// decoder reads it from memory, the picture and the decoder's own buffers,
// and a few rows and MB of tables and libraries' state.
uint64_t decode_peak(const HeaderFacts& facts, uint64_t input_bytes);

// Bytes a row decoder holds at its peak: its own state (row_bytes), the
// row it hands over and the input's head, never the picture.
uint64_t row_decode_peak(const HeaderFacts& facts);

// What the metadata a row decoder read holds while its rows pass: the
// blocks (twice when they are kept: the copy written out) and a colour
// profile's transform.
uint64_t metadata_bytes(const PictureMetadata& meta, bool kept);

// Row buffers, tables and libraries' fixed state: a few rows of the
// picture's width and a MB whatever the size. Part of every peak.
uint64_t slack_bytes(uint64_t width);

// Why a picture of these facts needing `peak` bytes is outside the limits:
// the header's refusal, "20000x15000 is over the 16384x16384-pixel limit"
// or "needs 3.1 GB, over the 2 GiB memory limit"; empty within them.
std::string limits_reason(const HeaderFacts& facts, uint64_t peak, const Limits& limits);

// Why an animation of these facts (its canvas, and `frames` frames) is not
// converted frame by frame: "1200 frames, over the 1000-frame limit", or
// "300 frames of 1000x1000 are over the 16384x16384-pixel limit" (the
// frames' canvases together), "at least 1200 frames" when the facts'
// count is a head's; empty within the limits.
std::string frames_reason(const HeaderFacts& facts, uint64_t frames, const Limits& limits);

// The check a decoder makes itself once its header is read: within the
// pixel limit, and decoding within the memory limit.
bool decode_affordable(const HeaderFacts& facts, uint64_t input_bytes, const Limits& limits);

// The same check for a row decoder.
bool rows_affordable(const HeaderFacts& facts, const Limits& limits);

// What an encoder is given, for what it holds (encoder_bytes).
struct EncoderLoad {
    uint64_t width = 0;
    uint64_t height = 0;
    bool opaque = false;    // every pixel is
    bool rows = false;      // from write_rows, else the whole picture to write
    bool seekable = true;   // the output can seek (not a FIFO or a device)
    int threads = 1;        // the codec threads
    int level = -1;         // PNG's compression level
    const Options* options = nullptr;  // the encoder's controls; nullptr: the defaults
    // The frames write_frames writes as one animation (each width x
    // height), the encoded ones held until the file is made; 0: a still
    // picture, by write or write_rows.
    uint64_t frames = 0;
};

// Why an encoder cannot write with the options' controls: the option that
// asks it (its long name, "effort"), its value as stored in the options (a
// word's value for a word), and why ("WebP takes an effort of 0 to 6").
struct ControlRefusal {
    const char* option = nullptr;  // nullptr: nothing refused
    int value = 0;
    std::string reason;

    bool refused() const { return option != nullptr; }
};

// What an encoder takes and what it cannot write.
struct FormatEncoder {
    // The widest and tallest picture the format holds.
    int32_t max_width;
    int32_t max_height;
    // Keeps transparency; a picture for a format without it is composited
    // onto the options' background first.
    bool alpha;
    // What the encoder holds besides the picture it is given at its peak,
    // as measured: per pixel of it on the costliest pictures (noise, drawn
    // pictures, transparency), per pixel when every pixel is opaque, and
    // whatever the size.
    uint32_t bytes_per_pixel;
    uint32_t opaque_bytes_per_pixel;
    uint64_t fixed_bytes;
    // Writes the picture into the sink, with the metadata when given; true
    // when every byte was handed over and the sink finished.
    bool (*write)(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta);
    // The same from passes over the rows, never holding the picture;
    // nullptr when the encoder needs it whole. It reads `passes` passes.
    bool (*write_rows)(RowPasses& rows, const Options& options, Sink& sink, const OutputMetadata* meta);
    int passes;
    // What write_rows holds, per pixel of the picture, at its peak.
    uint32_t rows_bytes_per_pixel;
    // The passes write_rows reads over rows known to be opaque: fewer where
    // a pass only learns whether there is alpha (BMP's).
    int opaque_passes;
    // What the encoder holds where the figures above do not tell it: an
    // encoder that takes large pictures in bands of a bounded size, whose
    // rows need an output that can seek, or whose controls change what it
    // holds (JPEG's coefficients kept for fitted tables or progressive
    // scans, lossless WebP, AVIF's whole chroma, GIF's and PNG's palettes)
    // or that writes animations (EncoderLoad::frames), as measured.
    // nullptr: the figures tell.
    uint64_t (*held_bytes)(const EncoderLoad& load);
    // Why the encoder cannot write with the options' controls (a value its
    // format cannot take); nullptr when it takes every value of every one.
    ControlRefusal (*refuse_controls)(const Options& options);
    // Writes the frames as one animation, each frame as write would take
    // it; nullptr for a format that holds one picture. What it holds
    // besides the frame it is given is held_bytes' of a load with frames.
    bool (*write_frames)(FrameSource& frames, const Options& options, Sink& sink, const OutputMetadata* meta);
};

// What an encoder holds at its peak besides a width x height picture
// (opaque: every pixel is), or besides the rows it reads (rows), under the
// options' controls (cost.cpp).
uint64_t encoder_bytes(const FormatEncoder& encoder, const Options& options, uint64_t width, uint64_t height,
                       bool opaque, bool rows);

// What a probe reads of a file besides its header facts, never a pixel:
// the metadata the decoders read (the profile, the EXIF block, the XMP
// packet; where the format may keep them after the pixels, the file is
// walked for them) and the frames of an animation.
struct ProbedMetadata {
    PictureMetadata meta;
    uint64_t frames = 1;
};

// Bytes an encoder holds besides the picture it is given at its peak
// (cost.cpp): its held_bytes, else its figures.
uint64_t encoder_bytes(const FormatEncoder& e, const EncoderLoad& load);

// A load's controls: its options, or the defaults.
const Options& options_of(const EncoderLoad& load);

// One format: how it is recognised, read and written, and named.
struct FormatRecord {
    FormatCode code;
    // For people: "JPEG", "HEIC/HEIF".
    const char* title;
    // The extensions names are read by, nullptr-terminated; the first is
    // the usual one ("jpg", "jpeg").
    const char* const* extensions;
    // True when the first bytes (at least kSignatureBytes, or the whole
    // input when it is shorter) are a file of this format.
    bool (*identify)(const uint8_t* data, size_t size);
    // The header facts from the stream's head, which it grows as far as
    // the header goes (up to kMaxHeaderBytes); false when the header cannot
    // be read far enough to know the picture's size (the decoder then
    // refuses the file itself).
    bool (*read_header)(InputStream& in, HeaderFacts& out);
    // The whole-picture decoder reads its input from memory: the input is
    // read whole first (and costed).
    bool whole_input;
    // Decodes the picture whole; the metadata into meta when given. The
    // picture is over the limits' pixels, or decoding it would hold more
    // than their memory: refused before it is allocated.
    Status (*decode)(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta);
    // The row decoder, reading from the start of the stream in chunks
    // (shrink: JPEG's scaling in the DCT, 1, 2, 4 or 8); nullptr when the
    // format has none. It returns nullptr when the file needs the whole
    // decoder, which then refuses it, where it fails, with its reason.
    std::unique_ptr<RowSource> (*open_rows)(InputStream& in, const Limits& limits, int shrink,
                                            PictureMetadata* meta);
    // Rows are read only for pictures of more than this many decoded bytes:
    // below it the whole decoder is the faster way (PNG: libdeflate's
    // inflate against zlib's).
    uint64_t rows_above_bytes;
    // Reading the rows twice costs less than holding the picture, for an
    // encoder that reads them twice (PNG's survey): not so for JPEG, whose
    // decoding is the conversion's largest cost.
    bool cheap_rereads;
    // A whole picture is gathered from the row decoder rather than the
    // whole decoder (JPEG: the same decoder, never the file held whole).
    bool gathers_rows;
    // The row decoder scales on load (open_rows' shrink; JPEG's DCT).
    bool shrinks_on_load;
    // The EXIF block's orientation turns the decoded picture (JPEG, PNG,
    // WebP); HEIF and TIFF apply their containers' own, and their EXIF
    // orientation never turns the picture again.
    bool turned_by_exif;
    // The frame decoder of an animation, over a stream of the whole file
    // (which it reads from memory, as the whole decoder does): the
    // frames counted, the loop count and the canvas read, and the limits
    // (frames_reason, and the memory of frames_bytes) applied before any
    // frame is decoded; the metadata into meta when given. nullptr for a
    // format without animations; the decoder returns nullptr, with status'
    // reason set where known, when the file gives no frames.
    std::unique_ptr<FrameSource> (*open_frames)(InputStream& in, const Limits& limits, PictureMetadata* meta,
                                                Status& status);
    // The encoder; nullptr for a format only read.
    const FormatEncoder* encoder;
    // What a picture of this format is written as when nothing else
    // decides: its own where there is an encoder, JPEG for HEIC/HEIF (as
    // phones do when they share one), PNG for GIF (a still picture in more
    // than 256 colours once resized) and TIFF. With every frame kept, a
    // format that reads and writes animations is written as itself.
    FormatCode automatic_output;
    // The metadata and frames of the file from the start of the stream, as
    // a probe reports them; false when they cannot be read (memory, or
    // headers that do not parse). nullptr: the format carries none, one
    // frame.
    bool (*probe)(InputStream& in, ProbedMetadata& out);
};

// Bytes enough for identification to tell every format (an ISO media
// file's brands follow its first 16 bytes).
constexpr size_t kSignatureBytes = 64;

// The head is read on until a header shows the picture's size, up to this
// much: a JPEG may carry megabytes of profile before its frame.
constexpr size_t kMaxHeaderBytes = size_t{16} << 20;

// Header facts from a parse of the head (for a record's read_header): the
// head grown, four times at a step up to kMaxHeaderBytes, until the parse
// knows the picture's size and does not find its headers cut short (nor,
// of an animation, ends before its second frame).
bool facts_from_head(InputStream& in, HeaderFacts& out, bool (*parse)(const uint8_t*, size_t, HeaderFacts&));

// The status of a whole-picture decoder that read `in` from memory: done
// when it decoded, else refused with the limit the header's facts (from
// parse) break, or as "truncated" when cut_short says the file is, or
// without a reason.
Status decoded_status(bool decoded, InputStream& in, const Limits& limits,
                      bool (*parse)(const uint8_t*, size_t, HeaderFacts&), bool (*cut_short)(const uint8_t*, size_t));

// A lossless transcoding from one format into another, without decoding
// the pixels: a JPEG's DCT coefficients into JPEG XL, with what rebuilds
// the JPEG file bit for bit (jxl.cpp). Listed in format.cpp beside the
// records.
struct Transcoder {
    FormatCode from;
    FormatCode to;
    // What the transcoding holds at its peak besides the input, as
    // measured: per pixel of the picture, and whatever the size.
    uint32_t bytes_per_pixel;
    uint64_t fixed_bytes;
    // Writes the input's bytes transcoded into the sink; true when every
    // byte was handed over and the sink finished; false otherwise, with
    // why in reason where it is known (the input holds what the other
    // format cannot keep).
    bool (*write)(const uint8_t* data, size_t size, const Options& options, Sink& sink, std::string& reason);
};

// The transcoding from a format; nullptr when it has none.
const Transcoder* transcoder_from(FormatCode from);

// The record of a format; nullptr for kFormatNone and unknown codes.
const FormatRecord* format_record(FormatCode code);

// Every record, in the order messages list the formats.
const FormatRecord* const* format_records(size_t& count);

// Identification (format.cpp): content decides the decoder; names and the
// selector the encoder.

// The format the first bytes of a buffer announce.
FormatCode detect_format(const uint8_t* data, size_t size);

// Why bytes no record takes are not read, where their first bytes show it:
// "a JPEG 2000 picture (ravik reads JPEG, PNG, ...)", else "not a picture
// ravik reads (JPEG, PNG, ...)".
std::string unsupported_reason(const uint8_t* data, size_t size);

// The header facts of a whole file in memory, through its record; false
// when no record takes it or its header cannot be read.
bool read_header_facts(const uint8_t* data, size_t size, HeaderFacts& out);

// The format the extension of a path names (text after its last '.',
// case-insensitive, whole word), whether ravik writes it or only reads it.
FormatCode fmt_from_ext(const char* path);

// True for the formats ravik writes: JPEG, PNG, BMP, WebP, AVIF, GIF, JPEG XL.
bool has_writer(FormatCode code);

// Whether the format's encoder writes animations (WebP, GIF).
bool writes_frames(FormatCode code);

// Why an animation is not written in a format that holds one picture:
// "PNG holds no animation (WebP and GIF do)".
std::string holds_no_animation(FormatCode code);

// The format a picture of this format is written in when nothing else
// decides (FormatRecord::automatic_output); with Frames::kAll a format
// that reads and writes animations is written as itself. kFormatNone for
// none.
FormatCode automatic_output(FormatCode input, Frames frames = Frames::kFirst);

// Output-format selector (-1 automatic, 0 PNG, 1 JPEG, 2 WebP, 3 AVIF) to
// its code; kFormatNone for -1 and for any value outside the table.
FormatCode format_from_selector(int selector);

// The name of any format read, for people ("JPEG", "HEIC/HEIF", "TIFF"),
// nullptr for kFormatNone.
const char* format_title(FormatCode code);

// The formats the decoders read, for messages: "JPEG, PNG, BMP, WebP, AVIF,
// HEIC/HEIF, GIF, TIFF and JPEG XL".
std::string readable_formats_text();

// Whether the last component of a path ends in an extension that names no
// format ravik writes (".tiff", ".heic", ".jpe"): such an output name is
// refused unless a format is given. A leading dot starts a hidden name, not
// an extension; no extension, or a final ".", is not refused.
bool has_unwritable_extension(const char* path);

// The extensions ravik writes, for messages: ".jpg, .jpeg, .png, .bmp,
// .webp, .avif, .gif and .jxl".
std::string written_extensions_text();

// The usual file extension of any format read ("jpg", "heic", "gif",
// "tif", ...), nullptr for kFormatNone.
const char* format_extension(FormatCode code);

// Normalised file extension of a format ravik writes ("jpg", "png", "bmp",
// "webp", "avif", "gif", "jxl"), nullptr for any other code.
const char* output_extension(FormatCode code);

// Why the format's encoder cannot write a width x height picture ("WebP
// pictures are at most 16383 pixels wide"); empty when it can.
std::string encoder_refusal(FormatCode code, int64_t width, int64_t height);
// The same, then why it cannot write with the options' controls ("WebP
// takes an effort of 0 to 6").
std::string encoder_refusal(FormatCode code, int64_t width, int64_t height, const Options& options);

// Why the format's encoder cannot write with the options' controls, and the
// option that asks it; nothing refused for a format without an encoder.
ControlRefusal control_refusal(FormatCode code, const Options& options);

// A new width x height picture from mem_alloc_picture, its pixels
// unwritten; false when the sides are not positive or memory runs out
// (picture.cpp).
bool new_picture(int32_t width, int32_t height, RgbaImage& out);
// Turns premultiplied colour into straight colour, in place.
void unpremultiply(RgbaImage& img);
// Whether some pixel of the picture is not opaque.
bool has_transparency(const RgbaImage& img);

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

// Who made a picture and who holds its rights, as an output carries them
// in its EXIF block (Artist, Copyright) and its XMP packet (dc:creator,
// dc:rights); empty: not written.
struct Credits {
    std::string artist;
    std::string copyright;

    bool empty() const { return artist.empty() && copyright.empty(); }
};

struct ExifEdit {
    bool keep_gps = false;
    // Written in place of the block's own, into a block of their own when
    // there is none to rewrite.
    Credits credits;
    // Of the output: the Exif pixel dimensions, when present, become these
    // (0: they stay as they are).
    int32_t width = 0;
    int32_t height = 0;
};

// EXIF (exif.cpp): blocks read by one bounded reader of TIFF directories.

// The Orientation tag (1 to 8) of an EXIF block that starts at its TIFF
// header (a leading "Exif\0\0" is skipped); 1 when absent, out of range or
// unreadable.
int exif_orientation(const uint8_t* exif, size_t size);

// Whether an EXIF block (a leading "Exif\0\0" is skipped) has a GPS
// directory with an entry in it.
bool exif_has_gps(const uint8_t* exif, size_t size);

// Rebuilds an EXIF block (a leading "Exif\0\0" is skipped) for a picture
// written upright in sRGB: orientation 1, colour space sRGB, the pixel
// dimensions of the output; the thumbnail, maker note, the tags of how a
// TIFF stores its pixels, their colours and map position, other programs'
// resource blocks, and (unless keep_gps) the GPS directory dropped; an XMP
// packet in the first directory taken out; IPTC records there without
// their location datasets (unless keep_gps), or dropped when they do not
// parse. A pure function over bytes, bounded by the input and
// kMaxWrittenExifBytes: out is left empty when the block does not parse or
// the rebuilt one would not fit, unless the edit has credits: then out
// holds a block with them alone. False only when memory ran out.
bool rewrite_exif(const uint8_t* exif, size_t size, const ExifEdit& edit, std::vector<uint8_t>& out) noexcept;

// An EXIF block for a picture its decoder has turned upright already
// (rewrite_exif keeping GPS and the pixel dimensions): orientation 1.
bool upright_exif(const uint8_t* exif, size_t size, std::vector<uint8_t>& out) noexcept;

// The XMP packet a block's first directory holds (tag 0x02BC); out is
// empty when there is none. False only when memory ran out.
bool exif_xmp(const uint8_t* exif, size_t size, std::vector<uint8_t>& out) noexcept;

// A TIFF file's first directory, with its Exif and GPS directories, as the
// EXIF block of its picture (as upright_exif: the decoder turns the
// picture), read through the stream.
// Empty when the file has no classic TIFF header or nothing to carry.
// False only when memory ran out.
bool tiff_exif(InputStream& in, std::vector<uint8_t>& out) noexcept;

// An XMP packet for the same picture (xmp.cpp), parsed as XML with its
// namespaces (UTF-8, UTF-16 or UTF-32) and written again as UTF-8: the
// place properties of any namespace (unless keep_gps) and the XMP
// thumbnail removed, tiff:Orientation set to 1. out is left empty when the
// packet does not parse, declares a document type, or comes out over
// kMaxXmpBytes. Credits replace the packet's dc:creator and dc:rights (in
// a description of their own); with credits, a packet that is empty or
// left empty becomes one with them alone. False only when memory ran out.
bool scrub_xmp(const std::vector<uint8_t>& xmp, bool keep_gps, std::vector<uint8_t>& out,
               const Credits& credits = Credits()) noexcept;

// Both of the above and the comments; an XMP packet inside the EXIF block
// stands in for a missing one. False only when memory ran out.
bool output_metadata(const PictureMetadata& in, const ExifEdit& edit, OutputMetadata& out) noexcept;

// The decoders behind the records, for the tests and the fuzz targets:
// false when the file gives no picture. The size is passed on as the
// libraries' int count, so callers refuse inputs of 2 GiB or more. When
// meta is given, the decoder fills it with what the file carries. A file
// whose picture is over the limits' pixels, or whose decoding would hold
// more than their memory, is refused before the picture is allocated.
bool decode_jpeg(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_png(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                PictureMetadata* meta = nullptr);
bool decode_bmp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out);
bool decode_webp(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
// HEIF and AVIF: the container's rotation and mirroring are applied, so
// the EXIF block meta carries says orientation 1.
bool decode_heif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_gif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out);

// Frame decoders over a whole file in memory, which must outlive the
// source (the records' open_frames): nullptr, with status' reason where
// known, when the file gives no frames. A still picture gives one frame.
// GIF: drawn on the logical screen (widened by a first frame that reaches
// past it, as the still decoder does; later frames cut to it), each frame
// over what its predecessor's disposal left, its transparent colour
// showing what lies below; the file read on to its end once, counting the
// frames, before the first is decoded.
std::unique_ptr<FrameSource> open_gif_frames(const uint8_t* data, size_t size, const Limits& limits, Status& status);
// WebP: libwebp's demuxing decoder, which blends and disposes the frames.
std::unique_ptr<FrameSource> open_webp_frames(const uint8_t* data, size_t size, const Limits& limits,
                                              PictureMetadata* meta, Status& status);
// TIFF: the Orientation tag is applied by the decoder; meta carries the
// first directory as EXIF (tiff_exif) and the XMP tag. From a stream, the
// file is read at the offsets libtiff asks for and never held whole.
bool decode_tiff(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                 PictureMetadata* meta = nullptr);
bool decode_tiff(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta = nullptr);
// JPEG XL: the first frame as stored; the codestream's orientation, still
// to be applied, in meta's orientation. The whole file is read (for the
// boxes behind the codestream) only when meta is given.
bool decode_jxl(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out,
                PictureMetadata* meta = nullptr);

// How a JPEG is coded, as its frame header says: the start-of-frame marker
// (0xC0 baseline, 0xC1 extended, 0xC2 progressive, 0xC3 lossless, 0xC5 to
// 0xC7 hierarchical, 0xC9 up arithmetic), bits a sample and components.
// False without a frame header.
struct JpegCoding {
    unsigned marker = 0;
    unsigned precision = 0;
    unsigned components = 0;
};
bool jpeg_coding(const uint8_t* data, size_t size, JpegCoding& out);

// The size a BMP header gives; false when the decoder would not read it.
bool bmp_header_size(const uint8_t* data, size_t size, int32_t& width, int32_t& height);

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

// What write_png_rows (and write_png) holds at its peak besides the
// picture it is given, for the size, the level and the threads of `load`:
// the filtered rows and their stream up to 8 Mi pixels, bands of a bounded
// size above.
uint64_t png_encoder_bytes(const EncoderLoad& load);

// BMP written from passes over the rows: write_bmp's bytes. Rows that are
// not known to be opaque are read first up to the first translucent one
// (every row of an opaque picture); then each row is written at its place
// in a seekable sink (bottom-up: the last row first), holding one row. A
// sink that is not seekable gets the picture gathered whole.
bool write_bmp_rows(RowPasses& picture, Sink& sink);

// PNG of at most `colours` (2..256) colours, chosen and dithered by
// libimagequant, then written as write_png writes (png_colours.cpp). The
// quantiser takes the picture whole: the rows' form gathers it first.
bool write_png_colours(const RgbaImage& img, int colours, int level, Sink& sink);
bool write_png_colours_rows(RowPasses& picture, int colours, int level, Sink& sink);

// JPEG written from rows (write_jpeg is this over the picture's rows), at
// the options' quality and with their controls; with a quality alone, as
// the C interface writes it (standard Huffman tables, chroma by quality).
bool write_jpeg_rows(RowSource& rows, const Options& options, Sink& sink, const OutputMetadata* meta = nullptr);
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

// The encoders behind the records: true when the whole file was written.
// Metadata, when given, is written into the file (WebP: the extended
// format's EXIF and XMP chunks; AVIF: EXIF and XMP items; PNG's go through
// PngMetadataSink).
// JPEG, WebP and AVIF at the options' quality and with their controls, or
// at a quality alone with every control at its default.
bool write_jpeg(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta = nullptr);
bool write_jpeg(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta = nullptr);
// PNG at a compression level of 0 (stored) to 9, or -1 for the default;
// the colour type is the smallest that keeps every pixel (png_write.cpp).
bool write_png(const RgbaImage& img, int level, Sink& sink, int threads = 1);
// BMP of 24 bits per pixel when every pixel is opaque, else 32.
bool write_bmp(const RgbaImage& img, Sink& sink);
bool write_webp(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta = nullptr);
bool write_webp(const RgbaImage& img, float quality, Sink& sink, const OutputMetadata* meta = nullptr);
// GIF of the picture in at most `colours` colours (2..256), dithered
// where it has more; alpha below 128 is transparent, the rest opaque.
bool write_gif(const RgbaImage& img, int colours, Sink& sink);
// The animation writers behind the records: WebP through libwebp's
// animation encoder (which keeps only the part of each frame that
// changes) with the still encoder's settings; GIF with a palette per frame,
// the first frame's kept where it holds the frame's colours exactly, and
// each frame only where it changes.
bool write_webp_frames(FrameSource& frames, const Options& options, Sink& sink, const OutputMetadata* meta = nullptr);
bool write_gif_frames(FrameSource& frames, int colours, Sink& sink);

// A picture in a palette (quantise.cpp): at most 256 straight RGBA
// colours and one index a pixel.
struct PalettePicture {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t palette[256][4] = {};
    int count = 0;
    PixelBuffer indices;  // width * height, rows top to bottom
};

// Alpha as GIF holds it: below 128 transparent (0, 0, 0, 0), else opaque.
inline void binary_alpha(uint8_t* px) {
    if (px[3] < 128)
        px[0] = px[1] = px[2] = px[3] = 0;
    else
        px[3] = 255;
}

// The picture in at most `colours` colours (2..256): its own colours
// exactly when it has no more (every fully transparent pixel counting as
// one colour), else a palette chosen by libimagequant and the pixels
// dithered (Floyd-Steinberg at `dithering`, 0..1) into it. With
// binary_alpha, every pixel is first taken as binary_alpha makes it. With
// a transparent slot, one entry of the palette (at most `colours`) is
// fully transparent, used by the picture or not. False when memory runs
// out.
struct QuantiseGoal {
    int colours = 256;
    float dithering = 1.0f;
    bool binary_alpha = false;
    bool transparent_slot = false;
};
bool quantise(const uint8_t* pixels, int32_t width, int32_t height, const QuantiseGoal& goal, PalettePicture& out);

// What quantise holds at its peak for a picture of that many pixels (the
// indices it makes included), as measured on the costliest pictures
// (photos of fine grain, with transparency): libimagequant's histogram,
// its copy of the picture in floating point and its maps for dithering,
// up to 76 bytes a pixel; less a pixel beyond a few megapixels.
uint64_t quantise_bytes(uint64_t pixels);

// quality 0..100; aom on the options' codec threads (threads_of): the
// bytes depend on the count, never on the run.
bool write_avif(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta = nullptr);
bool write_avif(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta = nullptr);

// Libraries loaded on first use (libraries.cpp, libraries.h).

// Loads the libraries the decoders and the encoder of a format call, once
// for the process (from any thread): none for JPEG, PNG, WebP and BMP,
// whose libraries every run links; libheif and libaom for HEIF and AVIF,
// libtiff for TIFF, giflib for GIF, libjxl for JPEG XL. False, with why ("libheif is not
// installed"), when one cannot be loaded; a format's files ask before
// they call its library.
bool load_libraries(FormatCode code, std::string& why);

// The same for libimagequant, which the palettes of GIF output and PNG's
// few colours call (quantise.cpp, png_colours.cpp).
bool load_quantiser(std::string& why);

// The same for the font libraries, which a watermark in a font of the
// user's calls (typeface.cpp). The font is opened before any worker is
// confined, so workers inherit them.
bool load_fonts(std::string& why);

// From now on no library is loaded (one not loaded yet fails as "libtiff is
// not loaded in a confined worker"): for a worker about to be confined,
// which could not map one. Load the libraries its entries need first.
void stop_loading_libraries() noexcept;

// Codec threads (threads.cpp).

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// The codec threads (Options::threads) of each of `conversions`
// conversions running at once: the usable CPUs shared out among them, at
// least one each. One conversion alone gets them all; the runners of
// several set this in the options they convert with.
int codec_threads(int conversions);

// The options' codec threads, decided (codec_threads(1)) when 0: what the
// encoders' records hand their codecs.
int threads_of(const Options& options);

// The JPEG XL distance (libjxl's Butteraugli target: 1.0 visually
// lossless, up to 25) of a quality 0..100: 0.1 + (100 - q) * 0.09 from 30
// up (90: 1.0, 100: 0.1), a quadratic below that meets it there and gives
// 25 at 0; as libjxl's own tools map it.
float jxl_distance(int quality);

// libjxl's version (0.7.0 as 7000), loading it; false with why when it
// cannot be loaded.
bool jxl_version(unsigned& version, std::string& why);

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
