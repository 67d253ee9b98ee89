// Identification by content, extension rules, selector table.
#ifndef RAVIK_SRC_FORMAT_H
#define RAVIK_SRC_FORMAT_H

#include <cstddef>
#include <cstdint>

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

// The usual file extension of any format read ("jpg", "heic", "gif",
// "tif", ...), nullptr for kFormatNone.
const char* format_extension(FormatCode code);

// Normalised file extension of a format ravik writes ("jpg", "png", "bmp",
// "webp", "avif"), nullptr for any other code.
const char* output_extension(FormatCode code);

}  // namespace ravik

#endif
