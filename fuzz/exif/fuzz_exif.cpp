// The metadata parsers on arbitrary bytes.
//
// Input layout: one byte, then the block.
//   0  bit 0 clear: the block is an EXIF block; its orientation turns a
//      picture of (1 + bits 1-3) x (1 + bits 4-6) pixels, which must come
//      out as the same pixels rearranged.
//      With bit 7 set as well, the block is instead rebuilt for an output
//      (GPS kept when bit 6 is set): what comes out must be bounded,
//      upright, and a fixed point; rebuilt with credits, there is always a
//      block, a fixed point too. (The XMP scrubber has its own target.)
//      bit 0 set: the block is an ICC profile, applied to a small RGBA
//      picture (grey samples when bit 1 is set) and to inverted CMYK.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fuzz_picture.h"
#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"

namespace {

void exif(const uint8_t* data, size_t size, uint8_t mode) {
    const int orientation = ravik::exif_orientation(data, size);
    if (orientation < 1 || orientation > 8) std::abort();
    const int w = 1 + (mode >> 1 & 7), h = 1 + (mode >> 4 & 7);
    ravik::RgbaImage img = pattern_picture(w, h);
    if (!ravik::apply_orientation(img, orientation)) return;
    const bool swapped = orientation >= 5;
    if (img.width != (swapped ? h : w) || img.height != (swapped ? w : h)) std::abort();
    // Each pixel's first byte is unique in so small a picture: all must be there.
    std::vector<bool> seen(256);
    for (int i = 0; i < w * h; ++i) seen[img.data()[i * 4]] = true;
    const ravik::RgbaImage before = pattern_picture(w, h);
    for (int i = 0; i < w * h; ++i)
        if (!seen[before.data()[i * 4]]) std::abort();
}

void rewrite(const uint8_t* data, size_t size, uint8_t mode) {
    ravik::ExifEdit edit;
    edit.keep_gps = mode & 0x40;
    edit.width = 1 + (mode >> 1 & 7);
    edit.height = 1 + (mode >> 4 & 3);
    std::vector<uint8_t> once, twice;
    if (!ravik::rewrite_exif(data, size, edit, once)) return;  // out of memory
    if (once.size() > ravik::kMaxWrittenExifBytes) std::abort();
    if (!once.empty()) {
        if (ravik::exif_orientation(once.data(), once.size()) != 1) std::abort();
        if (!ravik::rewrite_exif(once.data(), once.size(), edit, twice) || twice != once) std::abort();
        // Nothing nested is left for the XMP of the output to take.
        std::vector<uint8_t> nested;
        if (ravik::exif_xmp(once.data(), once.size(), nested) && !nested.empty()) std::abort();
    }
    std::vector<uint8_t> nested;
    ravik::exif_xmp(data, size, nested);
    if (nested.size() > ravik::kMaxXmpBytes) std::abort();
    // With credits there is always a block, and it is a fixed point too.
    edit.credits.artist = "Ann";
    edit.credits.copyright = "(c) 2026 Ann Example";
    if (!ravik::rewrite_exif(data, size, edit, once)) return;
    if (once.empty() || once.size() > ravik::kMaxWrittenExifBytes) std::abort();
    if (!ravik::rewrite_exif(once.data(), once.size(), edit, twice) || twice != once) std::abort();
}

void icc(const uint8_t* data, size_t size, uint8_t mode) {
    ravik::PictureMetadata meta;
    meta.icc.assign(data, data + size);
    meta.grey = mode & 2;
    ravik::RgbaImage img = pattern_picture(5, 3);
    if (meta.grey)
        for (size_t i = 0; i < img.byte_size(); i += 4) img.data()[i + 1] = img.data()[i + 2] = img.data()[i];
    const ravik::RgbaImage before = pattern_picture(5, 3);
    if (!ravik::convert_to_srgb(img, meta)) std::abort();  // memory cannot run out here
    for (size_t i = 3; i < img.byte_size(); i += 4)
        if (img.data()[i] != before.data()[i]) std::abort();  // alpha is never touched
    uint8_t cmyk[6 * 4];
    for (size_t i = 0; i < sizeof cmyk; ++i) cmyk[i] = static_cast<uint8_t>(i * 41);
    if (ravik::cmyk_to_srgb(cmyk, 6, meta.icc))
        for (size_t i = 3; i < sizeof cmyk; i += 4)
            if (cmyk[i] != 255) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        icc(data + 1, size - 1, data[0]);
    else if (data[0] & 0x80)
        rewrite(data + 1, size - 1, data[0]);
    else
        exif(data + 1, size - 1, data[0]);
    return 0;
}
