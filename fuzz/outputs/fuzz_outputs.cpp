// Several outputs of one picture from one decode (convert_outputs), from
// bytes in memory into buffers: two formats in three sizes, with the fit,
// shrink on load, a turn, a flop, a smart crop and a sharpen. Each output
// must be what its own conversion gives: the same bytes, or the same
// failure with the buffer as it was.
//
// Input layout: a 6-byte header, then the file.
//   0  bits 0-1, 2-3: the two output formats (JPEG, PNG, WebP, BMP); bit 4:
//      --fast; bits 5-6: fit (inside, cover, fill, contain); bit 7: rotate 90
//   1, 2, 3  the sizes: N x N, N x 0 and 0 x N (0: the picture's size)
//   4  sharpen's sigma in hundredths above 0.3 (0: none)
//   5  bit 0: a smart crop (attention; cover only); bit 1: flop
//
// Files whose header claims more than a megapixel are skipped (slow, not
// wrong), as in the conversion target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "../fuzz_picture.h"
#include "pipeline/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 6;
    if (size < kHeader) return 0;
    const uint8_t* file = data + kHeader;
    const size_t file_size = size - kHeader;
    if (only_slow(file, file_size)) return 0;

    ravik::Options o;
    const ravik::FormatCode first = kFuzzOutputs[data[0] & 3], second = kFuzzOutputs[(data[0] >> 2) & 3];
    o.formats = {first};
    if (second != first) o.formats.push_back(second);
    o.fast = (data[0] & 0x10) != 0;
    o.fit = static_cast<ravik::Fit>((data[0] >> 5) & 3);
    o.rotate = (data[0] & 0x80) ? 90 : 0;
    o.sizes = {{data[1], data[1]}, {data[2], 0}, {0, data[3]}};
    o.sharpen = data[4] ? 0.3 + data[4] / 100.0 : 0.0;
    if ((data[5] & 1) && o.fit == ravik::Fit::kCover) o.smart_crop = ravik::SmartCrop::kAttention;
    o.flop = (data[5] & 2) != 0;

    const ravik::Source source = ravik::Source::memory(file, file_size, "in");
    const std::vector<ravik::Options> variants = ravik::output_variants(o);
    std::vector<std::vector<uint8_t>> many(variants.size(), std::vector<uint8_t>{1, 2, 3});
    std::vector<ravik::OutputTarget> targets;
    for (size_t i = 0; i < variants.size(); ++i)
        targets.push_back({&variants[i], ravik::Destination::buffer(&many[i])});
    const std::vector<ravik::Result> results = ravik::convert_outputs(targets, source);
    if (results.size() != variants.size()) std::abort();
    for (size_t i = 0; i < variants.size(); ++i) {
        std::vector<uint8_t> one = {1, 2, 3};
        const ravik::Result alone = ravik::convert(variants[i], source, ravik::Destination::buffer(&one));
        const ravik::Result& r = results[i];
        if (r.ok != r.message.empty()) std::abort();
        if (r.ok) {
            if (!alone.ok || many[i] != one || r.width != alone.width || r.height != alone.height ||
                r.format != alone.format)
                std::abort();
            continue;
        }
        if (many[i] != std::vector<uint8_t>{1, 2, 3}) std::abort();
        // Held together, the outputs may be over the memory limit where
        // each alone is not, or find no memory at another step; any other
        // failure is the output's own.
        const bool memory = r.reason == "Cannot allocate memory" || r.reason.find("memory limit") != std::string::npos;
        if (!memory && (alone.ok || r.message != alone.message)) std::abort();
    }
    return 0;
}
