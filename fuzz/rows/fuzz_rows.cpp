// The core's conversion from bytes in memory into a buffer, with what the
// C interface cannot ask for: shrink on load, the fit modes and gravities,
// the filters, the picture decoded whole or flowing as rows. Every result
// is either a picture with no message or a message with the buffer as it
// was; the row and whole-picture ways must agree on it.
//
// Input layout: a 4-byte header, then the file.
//   0  bits 0-1: output (JPEG, PNG, WebP, BMP); bit 2: --fast; bits 3-4
//      mod 3: fit (inside, cover, fill); bits 5-7: filter mod 5
//   1, 2  box width, height (both 0: no downscale)
//   3  gravity mod 9, and bit 7: keep the metadata
//
// Files whose header claims more than a megapixel are skipped (slow, not
// wrong), as in the conversion target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/formats.h"
#include "../fuzz_picture.h"
#include "pipeline/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 4;
    if (size < kHeader) return 0;
    const uint8_t* file = data + kHeader;
    const size_t file_size = size - kHeader;
    if (only_slow(file, file_size)) return 0;

    ravik::Options o;
    o.format = kFuzzOutputs[data[0] & 3];
    o.fast = (data[0] & 4) != 0;
    o.fit = static_cast<ravik::Fit>(((data[0] >> 3) & 3) % 3);
    o.filter = static_cast<ravik::Filter>((data[0] >> 5) % 5);
    o.max_width = data[1];
    o.max_height = data[2];
    o.gravity = static_cast<ravik::Gravity>((data[3] & 0x7F) % 9);
    o.keep_metadata = (data[3] & 0x80) != 0;

    const ravik::Source source = ravik::Source::memory(file, file_size, "in");
    std::vector<uint8_t> rows = {1, 2, 3};
    const ravik::Result r = ravik::convert(o, source, ravik::Destination::buffer(&rows));
    if (r.ok != r.message.empty()) std::abort();
    if (!r.ok && rows != std::vector<uint8_t>{1, 2, 3}) std::abort();
    if (r.ok && (rows.size() <= 3 || r.width < 1 || r.height < 1)) std::abort();
    // Shrink on load changes the pixels; without it both ways write the
    // same bytes, or fail alike.
    if (!o.fast) {
        ravik::ConvertControl whole_pictures;
        whole_pictures.route_override = ravik::RouteOverride::kWholePictures;
        std::vector<uint8_t> whole = {1, 2, 3};
        const ravik::Result w = ravik::convert_with(whole_pictures, o, source, ravik::Destination::buffer(&whole));
        if (w.ok != r.ok || (r.ok && whole != rows)) std::abort();
    }
    return 0;
}
