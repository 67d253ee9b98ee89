// The JPEG XL decoder on arbitrary bytes: libjxl's codestream and
// container, the first frame's layers read from their headers, the Exif
// and xml boxes (Brotli-compressed ones too), the header's facts, the
// probe (the boxes and the frames shown, from their headers), and the
// colour encoding made into a profile and converted.
//
// Pictures are held to 4 megapixels (small_picture_limits): a few hundred
// bytes can claim a picture, or a layer, of many more that decodes for real.
#include "../fuzz_picture.h"
#include "colour/colour.h"
#include "io/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ravik::Limits limits = small_picture_limits();
    ravik::HeaderFacts facts;
    if (ravik::detect_format(data, size) == ravik::kFormatJxl && ravik::read_header_facts(data, size, facts) &&
        (facts.orientation < 1 || facts.orientation > 8 || facts.width == 0 || facts.height == 0))
        std::abort();
    if (ravik::detect_format(data, size) == ravik::kFormatJxl) {
        ravik::InputStream in;
        in.open_memory(data, size);
        ravik::ProbedMetadata probed;
        if (ravik::format_record(ravik::kFormatJxl)->probe(in, probed) &&
            (probed.frames < 1 || probed.meta.exif.size() > ravik::kMaxExifBytes ||
             probed.meta.xmp.size() > ravik::kMaxXmpBytes || probed.meta.icc.size() > ravik::kMaxIccBytes))
            std::abort();
    }
    ravik::RgbaImage img;
    ravik::PictureMetadata meta;
    if (!ravik::decode_jxl(data, size, limits, img, &meta)) return 0;
    if (meta.orientation < 1 || meta.orientation > 8 || meta.exif.size() > ravik::kMaxExifBytes ||
        meta.xmp.size() > ravik::kMaxXmpBytes)
        std::abort();
    if (ravik::convert_to_srgb(img, meta)) check_picture(img);
    return 0;
}
