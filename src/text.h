// Text shown to people: names made safe to print, and byte counts written
// and read as people write them.
#ifndef RAVIK_SRC_TEXT_H
#define RAVIK_SRC_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravik {

// The text with everything that could forge a line, move the cursor or
// reorder what a terminal shows escaped, as ls -b writes bytes:
//   "\n", "\t", and "\\" for a backslash;
//   "\ooo" (three octal digits) for every other byte below 0x20 and 0x7f;
//   "\ooo" for each byte of a C1 control (U+0080..U+009F, C2 80..C2 9F in
//   UTF-8) and of a bidirectional override or isolate (U+202A..U+202E,
//   U+2066..U+2069), so U+202E comes out as "\342\200\256";
//   "\ooo" for a byte 0x80..0x9F that is not part of valid UTF-8.
// Everything else, valid UTF-8 and other stray bytes included, stays as it is.
std::string escape_control(const std::string& text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t code_point);

// A byte count for people: "3.1 GB", "12.5 MB", and "2 GiB" or "512 MiB"
// for exact multiples.
std::string byte_count_text(uint64_t bytes);

// A byte count as people write it: a number, a fraction allowed ("1.5G"),
// then a unit: none for bytes, K, M, G, T (or KiB ... TiB) for powers of
// 1024, KB, MB, GB, TB for powers of 1000, in any case. False for anything
// else, for 0, and for more than 2^62 bytes.
bool parse_byte_count(const char* text, uint64_t& out);

// The next character of UTF-8 text at pos, which is moved past it: the
// code point, or -1 for a byte that does not start a well-formed sequence
// (then only that byte is consumed), so every invalid byte counts once.
int32_t next_code_point(const unsigned char* text, size_t len, size_t& pos);

// A JSON string, quotes included: '"', '\\' and the controls escaped, valid
// UTF-8 as it is, and each byte of anything else as a lone surrogate
// "\udcXX" (the byte 0xXX), as Python's surrogateescape reads a name's
// bytes, so that a path that is not UTF-8 still comes back byte for byte.
std::string json_string(const std::string& text);

}  // namespace ravik

#endif
