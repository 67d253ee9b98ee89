// Identification by content, extension rules and the selector table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/formats.h"

using ravik::FormatCode;

namespace {

struct DetectCase {
    const char* name;
    std::vector<uint8_t> bytes;
    FormatCode expected;
};

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(Format, DetectFormat) {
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
        {"GIF", bytes_of(std::string("GIF89a\x18\0\x10\0\0\0", 12)), ravik::kFormatNone},
        {"text", bytes_of("hello, world"), ravik::kFormatNone},
    };
    for (const DetectCase& c : cases) {
        EXPECT_EQ(ravik::detect_format(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    }
}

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
        {"a.gif", ravik::kFormatNone},
    };
    for (const auto& c : cases) EXPECT_EQ(ravik::fmt_from_ext(c.path), c.expected) << c.path;
}

TEST(Format, SelectorsAndExtensions) {
    const struct {
        int selector;
        FormatCode expected;
    } selectors[] = {
        {-1, ravik::kFormatNone}, {0, ravik::kFormatPng},   {1, ravik::kFormatJpeg},
        {2, ravik::kFormatWebp},  {3, ravik::kFormatNone},  {-2, ravik::kFormatNone},
    };
    for (const auto& c : selectors) EXPECT_EQ(ravik::format_from_selector(c.selector), c.expected) << c.selector;

    EXPECT_EQ(ravik::output_extension(ravik::kFormatNone), nullptr);
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatJpeg), "jpg");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatPng), "png");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatBmp), "bmp");
    EXPECT_STREQ(ravik::output_extension(ravik::kFormatWebp), "webp");
}
