// Identification by content, extension rules, selector table.
#ifndef RAVIK_SRC_FORMAT_H
#define RAVIK_SRC_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace ravik {

enum FormatCode : int { kFormatNone = 0, kFormatJpeg = 1, kFormatPng = 2, kFormatBmp = 3, kFormatWebp = 4 };

// The format the first bytes of a buffer announce.
FormatCode detect_format(const uint8_t* data, size_t size);

// The format the extension of a path names (text after its last '.',
// case-insensitive, whole word).
FormatCode fmt_from_ext(const char* path);

// Output-format selector (-1 automatic, 0 PNG, 1 JPEG, 2 WebP) to its code;
// kFormatNone for -1 and for any value outside the table.
FormatCode format_from_selector(int selector);

// Normalised file extension of a format code ("jpg", "png", "bmp", "webp"),
// nullptr for kFormatNone.
const char* output_extension(FormatCode code);

}  // namespace ravik

#endif
