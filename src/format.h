// Identification by content, extension rules, selector table.
#ifndef RAVIK_SRC_FORMAT_H
#define RAVIK_SRC_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravik {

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

}  // namespace ravik

#endif
