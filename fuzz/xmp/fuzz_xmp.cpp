// The XMP scrubber on arbitrary bytes.
//
// Input layout: one byte, then the packet.
//   0  bit 0: the place is kept (keep_gps).
//      bits 1-2: the packet as it is (0), or its bytes taken as Latin-1
//      text and written as UTF-16LE behind a byte order mark (1), UTF-16BE
//      without one (2) or UTF-32LE behind one (3), so that every encoding
//      sees the same structures.
// What comes out must be at most kMaxXmpBytes, and a fixed point: scrubbed
// again it is the same bytes (so it parses, and nothing is left to remove).
// Removing the place from a packet scrubbed with it kept gives what
// removing it at once gives. With credits, there is always a packet, one
// that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/formats.h"

namespace {

std::vector<uint8_t> encoded(const uint8_t* data, size_t size, int how) {
    std::vector<uint8_t> out;
    if (how == 0) return std::vector<uint8_t>(data, data + size);
    if (how == 1) out = {0xFF, 0xFE};
    if (how == 3) out = {0xFF, 0xFE, 0, 0};
    for (size_t i = 0; i < size; ++i) {
        if (how == 1) out.insert(out.end(), {data[i], 0});
        if (how == 2) out.insert(out.end(), {0, data[i]});
        if (how == 3) out.insert(out.end(), {data[i], 0, 0, 0});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool keep_gps = data[0] & 1;
    const std::vector<uint8_t> packet = encoded(data + 1, size - 1, data[0] >> 1 & 3);
    std::vector<uint8_t> once, twice;
    // With credits there is always a packet, and one that parses.
    ravik::Credits credits;
    credits.artist = "Ann <&> \x01";
    credits.copyright = "\xC2\xA9 2026";
    if (!ravik::scrub_xmp(packet, keep_gps, once, credits)) return 0;  // out of memory
    if (once.empty() || !ravik::scrub_xmp(once, keep_gps, twice) || twice.empty()) std::abort();
    if (!ravik::scrub_xmp(packet, keep_gps, once)) return 0;
    if (once.size() > ravik::kMaxXmpBytes) std::abort();
    if (once.empty()) return 0;
    if (!ravik::scrub_xmp(once, keep_gps, twice) || twice != once) std::abort();
    if (keep_gps) {
        std::vector<uint8_t> at_once, after;
        if (ravik::scrub_xmp(packet, false, at_once) && ravik::scrub_xmp(once, false, after) && after != at_once)
            std::abort();
    }
    return 0;
}
