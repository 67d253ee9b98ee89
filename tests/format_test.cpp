// Identification by content, extension rules and the selector table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/formats.h"

using ravik::FormatCode;

namespace {

// One row of the detection table; the name is printed when the row fails.
struct DetectCase {
    const char* name;
    std::vector<uint8_t> bytes;
    FormatCode expected;
};

// Input with zero bytes must come as a std::string built with an explicit length, since
// construction from a bare literal stops at the first zero.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// Feeds detect_format the shortest accepted input, near misses and truncated headers, so both the
// signatures and the lengths they require are pinned down.
TEST(Format, DetectFormat) {
    // PNG compares four bytes yet needs eight to be present, so the 7-byte signature fails. The
    // RIFF size in bytes 4 to 7 is not looked at. For ftyp files the box size bounds the search
    // for brands: with 0x18 (24) the avif at bytes 20 to 23 counts and gives AVIF, with 0x14 (20)
    // it lies outside and the file stays HEIF. A box that claims 24 bytes when only 12 are there
    // gives no format.
    const DetectCase cases[] = {
        {"empty", {}, ravik::kFormatNone},
        {"one byte FF", {0xFF}, ravik::kFormatNone},
        {"one byte B", {0x42}, ravik::kFormatNone},
        {"FF D8 alone is JPEG", {0xFF, 0xD8}, ravik::kFormatJpeg},
        {"JPEG start", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1}, ravik::kFormatJpeg},
        {"FF D9 goes to the RIFF test", {0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ravik::kFormatNone},
        {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ravik::kFormatPng},
        {"PNG tests four bytes only", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}, ravik::kFormatPng},
        {"PNG signature cut to 7 bytes", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, ravik::kFormatNone},
        {"89 without PNG", {0x89, 'P', 'N', 'F', 0x0D, 0x0A, 0x1A, 0x0A}, ravik::kFormatNone},
        {"BM alone", {0x42, 0x4D}, ravik::kFormatBmp},
        {"BM and anything", {0x42, 0x4D, 0xFF, 0xD8, 0x89}, ravik::kFormatBmp},
        {"BA", {0x42, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ravik::kFormatNone},
        {"RIFF WEBP", bytes_of(std::string("RIFF\x01\x02\x03\x04WEBP", 12)), ravik::kFormatWebp},
        {"RIFF WEBP longer", bytes_of(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), ravik::kFormatWebp},
        {"RIFF WEBX", bytes_of(std::string("RIFF\0\0\0\0WEBX", 12)), ravik::kFormatNone},
        {"RIFF WEB, 11 bytes", bytes_of(std::string("RIFF\0\0\0\0WEB", 11)), ravik::kFormatNone},
        {"RIFF WAVE", bytes_of(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), ravik::kFormatNone},
        {"GIF89a", bytes_of(std::string("GIF89a\x18\0\x10\0\0\0", 12)), ravik::kFormatGif},
        {"GIF87a", bytes_of("GIF87a"), ravik::kFormatGif},
        {"GIF88a", bytes_of("GIF88a"), ravik::kFormatNone},
        {"TIFF little-endian", bytes_of(std::string("II*\0\x08\0\0\0", 8)), ravik::kFormatTiff},
        {"TIFF big-endian", bytes_of(std::string("MM\0*\0\0\0\x08", 8)), ravik::kFormatTiff},
        {"BigTIFF", bytes_of(std::string("II+\0\x08\0\0\0", 8)), ravik::kFormatTiff},
        {"II without 42", bytes_of(std::string("II\0*\x08\0\0\0", 8)), ravik::kFormatNone},
        {"HEIC brand", bytes_of(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), ravik::kFormatHeif},
        {"HEIX brand", bytes_of(std::string("\0\0\0\x10" "ftypheix\0\0\0\0", 16)), ravik::kFormatHeif},
        {"AVIF brand", bytes_of(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28)), ravik::kFormatAvif},
        {"mif1 with avif among the brands", bytes_of(std::string("\0\0\0\x18" "ftypmif1\0\0\0\0miafavif", 24)),
         ravik::kFormatAvif},
        {"avif past the ftyp box is not read", bytes_of(std::string("\0\0\0\x14" "ftypmif1\0\0\0\0miafavif", 24)),
         ravik::kFormatHeif},
        {"mif1 alone is HEIF", bytes_of(std::string("\0\0\0\x14" "ftypmif1\0\0\0\0miaf", 20)), ravik::kFormatHeif},
        {"MP4 video", bytes_of(std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24)), ravik::kFormatNone},
        {"ftyp cut short", bytes_of(std::string("\0\0\0\x18" "ftypheic", 12)), ravik::kFormatNone},
        {"text", bytes_of("hello, world"), ravik::kFormatNone},
    };
    for (const DetectCase& c : cases) {
        // For the empty row, data() may be null, so detect_format has to look at the length before
        // it reads a byte.
        EXPECT_EQ(ravik::detect_format(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    }
}

// Only the text after the last dot of the last path component counts, whole and in either case:
// "archive.webp.tmp" is judged by tmp, and the dot in "dir.png/file" belongs to the directory. A
// name that is nothing but an extension, such as ".png", still counts here.
TEST(Format, FmtFromExt) {
    const struct {
        const char* path;
        FormatCode expected;
    } cases[] = {
        {"photo.JPG", ravik::kFormatJpeg},
        {"IMG.JpEg", ravik::kFormatJpeg},
        {"a.jpg", ravik::kFormatJpeg},
        {"a.b.Png", ravik::kFormatPng},
        {".png", ravik::kFormatPng},
        {"dir/x.bmp", ravik::kFormatBmp},
        {"X.BMP", ravik::kFormatBmp},
        {"a.webp", ravik::kFormatWebp},
        {"a.WebP", ravik::kFormatWebp},
        {"scan.jpe", ravik::kFormatNone},
        {"a.jpgx", ravik::kFormatNone},
        {"a.pn", ravik::kFormatNone},
        {"archive.webp.tmp", ravik::kFormatNone},
        {"dir.d/file", ravik::kFormatNone},
        {"dir.png/file", ravik::kFormatNone},
        {"name.", ravik::kFormatNone},
        {"noext", ravik::kFormatNone},
        {"", ravik::kFormatNone},
        {"a.gif", ravik::kFormatGif},
        {"IMG_0002.HEIC", ravik::kFormatHeif},
        {"a.heif", ravik::kFormatHeif},
        {"a.avif", ravik::kFormatAvif},
        {"scan.TIF", ravik::kFormatTiff},
        {"scan.tiff", ravik::kFormatTiff},
        {"a.hei", ravik::kFormatNone},
    };
    for (const auto& c : cases) EXPECT_EQ(ravik::fmt_from_ext(c.path), c.expected) << c.path;
}

TEST(Format, SelectorsAndExtensions) {
    // Both -1 and numbers outside 0 to 3 give kFormatNone, so the result alone cannot tell "no
    // choice" from an unknown selector.
    const struct {
        int selector;
        FormatCode expected;
    } selectors[] = {
        {-1, ravik::kFormatNone}, {0, ravik::kFormatPng},   {1, ravik::kFormatJpeg},
        {2, ravik::kFormatWebp},  {3, ravik::kFormatAvif},  {4, ravik::kFormatNone},
        {-2, ravik::kFormatNone},
    };
    for (const auto& c : selectors) EXPECT_EQ(ravik::format_from_selector(c.selector), c.expected) << c.selector;

    // The null case is compared as a pointer, the others by their text, which comes without a dot.
    EXPECT_EQ(ravik::output_extension(ravik::kFormatNone), nullptr);
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatJpeg), "jpg");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatPng), "png");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatBmp), "bmp");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatWebp), "webp");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatAvif), "avif");

    // Read-only formats have no output extension: their pictures are
    // written as JPEG (HEIF) or PNG (GIF, TIFF) when nothing else decides.
    const struct {
        // What was read, and below it what is written when neither the name nor an option decides.
        // Having a writer does not make a format its own automatic output: .gif is among the
        // written extensions further down, yet GIF input becomes PNG.
        FormatCode input;
        FormatCode written;
    } automatic[] = {
        {ravik::kFormatJpeg, ravik::kFormatJpeg}, {ravik::kFormatAvif, ravik::kFormatAvif},
        {ravik::kFormatHeif, ravik::kFormatJpeg}, {ravik::kFormatGif, ravik::kFormatPng},
        {ravik::kFormatTiff, ravik::kFormatPng},  {ravik::kFormatNone, ravik::kFormatNone},
    };
    for (const auto& c : automatic) {
        EXPECT_EQ(ravik::automatic_output(c.input), c.written) << c.input;
        // Keeps two answers in step: a format has an output extension exactly when it has a
        // writer. The kFormatNone row checks the negative side, with a null extension and no
        // writer.
        EXPECT_EQ(ravik::output_extension(c.input) != nullptr, ravik::has_writer(c.input)) << c.input;
    }
}

// Every format read has a name and an extension that leads back to it;
// output names are refused exactly for the extensions of the formats only
// read (and unknown ones). The format option's words are the option
// table's (settings_test).
TEST(Format, OneTableForWordsNamesAndExtensions) {
    // Relies on the format codes being consecutive from kFormatJpeg to kFormatTiff. A format
    // numbered outside that range is not visited unless the bounds are moved.
    for (int i = ravik::kFormatJpeg; i <= ravik::kFormatTiff; ++i) {
        const auto code = static_cast<FormatCode>(i);
        SCOPED_TRACE(i);
        // These two are fatal because the extension is joined to a std::string below, and doing
        // that with a null pointer is undefined.
        ASSERT_NE(ravik::format_title(code), nullptr);
        ASSERT_NE(ravik::format_extension(code), nullptr);
        EXPECT_EQ(ravik::fmt_from_ext((std::string("x.") + ravik::format_extension(code)).c_str()), code);
        // Refusal must be the exact opposite of has_writer, so giving a format a writer has to
        // change both answers together.
        EXPECT_EQ(ravik::has_unwritable_extension((std::string("d/x.") + ravik::format_extension(code)).c_str()),
                  !ravik::has_writer(code));
    }
    EXPECT_EQ(ravik::format_title(ravik::kFormatNone), nullptr);
    // The lists are compared word for word, so a new format means editing them here. JPEG appears
    // under two extensions in the first; HEIC/HEIF and TIFF appear only in the second, as they are
    // read but not written.
    EXPECT_EQ(ravik::written_extensions_text(), ".jpg, .jpeg, .png, .bmp, .webp, .avif, .gif and .jxl");
    EXPECT_EQ(ravik::readable_formats_text(), "JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL");
    // Only "x.jpe" has an extension that is refused. The others count as having none: a leading
    // dot in "a/.tiff", nothing after the dot in "x.", and a dot in the directory of "x.tiff/y".
    // The leading dot is thus treated differently from fmt_from_ext, which takes ".png" as PNG.
    for (const char* name : {"x.jpe", "a/.tiff", "noext", "x.", "x.tiff/y"})
        EXPECT_EQ(ravik::has_unwritable_extension(name), std::string(name) == "x.jpe") << name;
}
