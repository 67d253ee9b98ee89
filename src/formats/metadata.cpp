// Metadata carried into an output on request: the input's EXIF block
// rewritten for the picture as written (exif.cpp), its XMP packet scrubbed
// likewise (xmp.cpp), and its comments, with the credits asked for in both;
// and the PNG writer's metadata chunks.
#include <algorithm>
#include <new>
#include <string>

#include <zlib.h>

#include "formats/formats.h"

namespace ravik {

bool output_metadata(const PictureMetadata& in, const ExifEdit& edit, OutputMetadata& out) noexcept {
    if (!rewrite_exif(in.exif.data(), in.exif.size(), edit, out.exif)) return false;
    // An XMP packet kept inside the EXIF block (a TIFF's way, copied into
    // other files by some programs) stands in for a missing one of the
    // file's own; the rewritten block no longer holds it.
    std::vector<uint8_t> nested;
    if (in.xmp.empty() && !exif_xmp(in.exif.data(), in.exif.size(), nested)) return false;
    if (!scrub_xmp(in.xmp.empty() ? nested : in.xmp, edit.keep_gps, out.xmp, edit.credits)) return false;
    try {
        out.comments = in.comments;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PngMetadataSink::chunk(const char* type, const void* head, size_t head_size, const void* body,
                            size_t body_size) noexcept {
    // A chunk's length is 31 bits; what is kept is far below it.
    const uint64_t length = uint64_t{head_size} + body_size;
    if (length > 0x7FFFFFFF) return;
    const uint8_t header[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                               static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1]),
                               static_cast<uint8_t>(type[2]), static_cast<uint8_t>(type[3])};
    // zlib restarts the CRC when given no buffer, so empty parts are skipped.
    uLong crc = crc32(0L, header + 4, 4);
    if (head_size > 0) crc = crc32(crc, static_cast<const Bytef*>(head), static_cast<uInt>(head_size));
    if (body_size > 0) crc = crc32(crc, static_cast<const Bytef*>(body), static_cast<uInt>(body_size));
    const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    next_.write(header, 8);
    next_.write(head, head_size);
    next_.write(body, body_size);
    next_.write(tail, 4);
}

void PngMetadataSink::write(const void* data, size_t size) noexcept {
    // The signature (8 bytes) and IHDR (25: its data is always 13 bytes).
    constexpr size_t kBeforeChunks = 8 + 25;
    const auto* p = static_cast<const uint8_t*>(data);
    if (passed_ < kBeforeChunks) {
        const size_t n = std::min(size, kBeforeChunks - passed_);
        next_.write(p, n);
        passed_ += n;
        p += n;
        size -= n;
        if (passed_ < kBeforeChunks) return;
        if (!meta_.exif.empty()) chunk("eXIf", nullptr, 0, meta_.exif.data(), meta_.exif.size());
        // Keyword, then uncompressed, no language, no translated keyword.
        static const char kXmpHead[] = "XML:com.adobe.xmp\0\0\0\0\0";
        if (!meta_.xmp.empty()) chunk("iTXt", kXmpHead, sizeof kXmpHead - 1, meta_.xmp.data(), meta_.xmp.size());
        for (const std::string& c : meta_.comments)
            if (c.find('\0') == std::string::npos) chunk("tEXt", "Comment", 8, c.data(), c.size());
    }
    if (size > 0) next_.write(p, size);
}

}  // namespace ravik
