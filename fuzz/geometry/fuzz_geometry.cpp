// The geometry of a conversion from bytes in memory into a buffer: the
// extract, trim, rotate, flip and flop, every fit with enlarging, a share
// of the picture as the box, contain's padding, the smart crops and the
// sharpen, each combined with the others and with the picture's own EXIF
// orientation. Every result is either a picture with no message, or a
// message with the buffer as it was; the rows and the whole picture must
// write the same bytes or fail alike.
//
// Input layout: a 10-byte header, then the file.
//   0  bits 0-1: output (JPEG, PNG, WebP, BMP); bits 2-3: fit (inside,
//      cover, fill, contain); bit 4: enlarge; bits 5-6: smart crop (none,
//      attention, entropy, none); bit 7: the box is a share of the picture
//   1, 2  box width, height (both 0: no box); as a share, byte 1 + 1 in %
//   3  bits 0-3: gravity mod 9; bits 4-5: rotate by 90 degrees that many
//      times; bit 6: flip; bit 7: flop
//   4  trim's threshold in steps of a half per cent, 255: no trim
//   5  sharpen's sigma in hundredths above 0.3 (0: none)
//   6-9  extract X, Y, W, H (W or H 0: none)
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
    constexpr size_t kHeader = 10;
    if (size < kHeader) return 0;
    const uint8_t* file = data + kHeader;
    const size_t file_size = size - kHeader;
    if (only_slow(file, file_size)) return 0;

    ravik::Options o;
    o.format = kFuzzOutputs[data[0] & 3];
    o.fit = static_cast<ravik::Fit>((data[0] >> 2) & 3);
    o.enlarge = (data[0] & 0x10) != 0;
    const int smart = (data[0] >> 5) & 3;
    o.smart_crop = smart == 1 ? ravik::SmartCrop::kAttention : smart == 2 ? ravik::SmartCrop::kEntropy
                                                                          : ravik::SmartCrop::kNone;
    if (data[0] & 0x80) {
        o.resize_percent = data[1] + 1;
    } else {
        o.max_width = data[1];
        o.max_height = data[2];
    }
    o.gravity = static_cast<ravik::Gravity>((data[3] & 0x0F) % 9);
    o.rotate = 90 * ((data[3] >> 4) & 3);
    o.flip = (data[3] & 0x40) != 0;
    o.flop = (data[3] & 0x80) != 0;
    o.trim = data[4] != 255;
    o.trim_threshold = data[4] * 0.5;
    o.sharpen = data[5] ? 0.3 + data[5] / 100.0 : 0.0;
    if (data[8] && data[9]) o.extract = ravik::Box{data[6], data[7], data[8], data[9]};

    const ravik::Source source = ravik::Source::memory(file, file_size, "in");
    std::vector<uint8_t> rows = {1, 2, 3};
    const ravik::Result r = ravik::convert(o, source, ravik::Destination::buffer(&rows));
    if (r.ok != r.message.empty()) std::abort();
    if (!r.ok && rows != std::vector<uint8_t>{1, 2, 3}) std::abort();
    if (r.ok && (rows.size() <= 3 || r.width < 1 || r.height < 1)) std::abort();
    ravik::ConvertControl whole_pictures;
    whole_pictures.route_override = ravik::RouteOverride::kWholePictures;
    std::vector<uint8_t> whole = {1, 2, 3};
    const ravik::Result w = ravik::convert_with(whole_pictures, o, source, ravik::Destination::buffer(&whole));
    if (w.ok != r.ok || (r.ok && whole != rows)) std::abort();
    return 0;
}
