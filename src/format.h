// Identification by content, extension rules, selector table.
#ifndef RAVIK_SRC_FORMAT_H
#define RAVIK_SRC_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// The output format a face's format option names, one table for the CLI
// and Python: "auto" (kFormatNone: chosen from the names), "jpeg" or
// "jpg", "png", "webp", "bmp", in any case. False for any other word.
bool parse_format_name(const std::string& name, FormatCode& out);

// Those names for messages: "auto, jpeg (or jpg), png, webp or bmp".
std::string format_names_text();

// The formats the decoders read, for messages: "JPEG, PNG, BMP and WebP".
const char* readable_formats_text();

// Whether the last component of a path ends in an extension that names no
// format ravik writes (".tiff", ".jpe"): such an output name is refused
// unless a format is given. A leading dot starts a hidden name, not an
// extension; no extension, or a final ".", is not refused.
bool has_unwritable_extension(const char* path);

// The extensions ravik writes, for messages: ".jpg, .jpeg, .png, .bmp and .webp".
std::string written_extensions_text();

// Normalised file extension of a format code ("jpg", "png", "bmp", "webp"),
// nullptr for kFormatNone.
const char* output_extension(FormatCode code);

}  // namespace ravik

#endif
