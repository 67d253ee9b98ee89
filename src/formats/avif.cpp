// AVIF output through libheif's AV1 encoder (aom): 8-bit 4:2:0, alpha kept
// where the picture has any, full-range BT.601 YCbCr tagged as sRGB; kept
// EXIF and XMP as the picture's metadata items.
//
// libheif was measured against libavif, which drives the same aom: libavif
// encodes a 1600x1067 photo some 1.6 times faster at the same speed
// setting, but aborts the process when an allocation fails, which libheif
// reports. At speed 6 libheif takes about 2.3 times the WebP encoding time
// of a photo (4.4 times on pure noise); speed 5 would take 8 to 15 times.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <libheif/heif.h>

#include "formats/formats.h"
#include "formats/heif_handles.h"
#include "io/io.h"

namespace ravik {

namespace {

// aom's speed is 0 (slowest) to 9; the effort counts the other way.
constexpr int kMaxEffort = 9;

// What an encode is asked, from the options.
struct AvifSettings {
    int quality;  // 0..100
    int speed;
    int threads;  // aom's: the bytes depend on the count, never on the run
    bool whole_chroma;
    bool lossless;
};

AvifSettings avif_settings(const Options& options) {
    const EncoderControls& c = options.encoder;
    const int effort = std::clamp(c.effort < 0 ? kDefaultAvifEffort : c.effort, 0, kMaxEffort);
    return AvifSettings{std::clamp(options.quality, 0, 100), kMaxEffort - effort, std::max(threads_of(options), 1),
                        c.lossless || c.chroma == Chroma::k444, c.lossless};
}

struct EncoderFree {
    void operator()(heif_encoder* e) const noexcept { libheif().heif_encoder_release(e); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* o) const noexcept { libheif().heif_encoding_options_free(o); }
};

heif_error write_to_sink(heif_context*, const void* data, size_t size, void* sink) {
    static_cast<Sink*>(sink)->write(data, size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

bool encode(const RgbaImage& img, const AvifSettings& settings, Sink& sink, const OutputMetadata* meta) {
    heif::Context ctx(libheif().heif_context_alloc());
    if (!ctx) return false;
    heif_encoder* raw_encoder = nullptr;
    if (!heif::ok(libheif().heif_context_get_encoder_for_format(ctx.get(), heif_compression_AV1, &raw_encoder)) || !raw_encoder)
        return false;
    std::unique_ptr<heif_encoder, EncoderFree> encoder(raw_encoder);
    // quality 0..100 on the encoder's own scale (libheif maps it onto aom's
    // quantizer 63..0); alpha at the same quality. Lossless: the planes and
    // alpha coded exactly.
    if (!heif::ok(libheif().heif_encoder_set_lossy_quality(encoder.get(), settings.quality)) ||
        !heif::ok(libheif().heif_encoder_set_parameter_integer(encoder.get(), "speed", settings.speed)) ||
        !heif::ok(libheif().heif_encoder_set_parameter_integer(encoder.get(), "threads", settings.threads)) ||
        !heif::ok(libheif().heif_encoder_set_parameter_string(encoder.get(), "chroma", settings.whole_chroma ? "444" : "420")))
        return false;
    libheif().heif_encoder_set_parameter_integer(encoder.get(), "alpha-quality", settings.quality);
    if (settings.lossless && (!heif::ok(libheif().heif_encoder_set_lossless(encoder.get(), 1)) ||
                              !heif::ok(libheif().heif_encoder_set_parameter_boolean(encoder.get(), "lossless-alpha", 1))))
        return false;

    const bool alpha = has_transparency(img);
    heif_image* raw_image = nullptr;
    if (!heif::ok(libheif().heif_image_create(img.width, img.height, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw_image)) ||
        !raw_image)
        return false;
    heif::Image image(raw_image);
    if (!heif::ok(libheif().heif_image_add_plane(image.get(), heif_channel_interleaved, img.width, img.height, 8))) return false;
    int stride = 0;
    uint8_t* plane = libheif().heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    if (!plane) return false;
    for (int32_t y = 0; y < img.height; ++y) {
        const uint8_t* src = img.data() + img.stride() * static_cast<size_t>(y);
        uint8_t* dst = plane + static_cast<size_t>(stride) * static_cast<size_t>(y);
        if (alpha) {
            std::memcpy(dst, src, img.stride());
        } else {
            for (int32_t x = 0; x < img.width; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
        }
    }

    heif::Nclx nclx(libheif().heif_nclx_color_profile_alloc());
    std::unique_ptr<heif_encoding_options, OptionsFree> options(libheif().heif_encoding_options_alloc());
    if (!nclx || !options) return false;
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    // Lossless: the RGB planes themselves (identity matrix), as nothing
    // else comes back exactly.
    nclx->matrix_coefficients =
        settings.lossless ? heif_matrix_coefficients_RGB_GBR : heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    if (!heif::ok(libheif().heif_image_set_nclx_color_profile(image.get(), nclx.get()))) return false;
    options->save_alpha_channel = alpha;
    options->output_nclx_profile = nclx.get();

    heif_image_handle* raw_handle = nullptr;
    if (!heif::ok(libheif().heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &raw_handle))) return false;
    heif::Handle handle(raw_handle);
    if (meta) {
        // libheif finds the TIFF header and stores its offset in front.
        if (!meta->exif.empty() && meta->exif.size() <= kMaxWrittenExifBytes &&
            !heif::ok(libheif().heif_context_add_exif_metadata(ctx.get(), handle.get(), meta->exif.data(),
                                                     static_cast<int>(meta->exif.size()))))
            return false;
        if (!meta->xmp.empty() && meta->xmp.size() <= kMaxXmpBytes &&
            !heif::ok(libheif().heif_context_add_XMP_metadata(ctx.get(), handle.get(), meta->xmp.data(),
                                                    static_cast<int>(meta->xmp.size()))))
            return false;
    }
    heif_writer writer{1, write_to_sink};
    return heif::ok(libheif().heif_context_write(ctx.get(), &writer, &sink));
}

}  // namespace

bool write_avif(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    std::string why;
    if (!load_libraries(kFormatAvif, why)) {
        sink.finish();
        return false;
    }
    bool encoded = false;
    // libheif is C++ inside: an allocation that fails there may come out as
    // an exception.
    try {
        encoded = encode(img, avif_settings(options), sink, meta);
    } catch (...) {
        encoded = false;
    }
    return sink.finish() && encoded;
}

bool write_avif(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta) {
    Options options;
    options.quality = quality;
    return write_avif(img, options, sink, meta);
}

}  // namespace ravik

namespace ravik {

namespace {

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    return write_avif(img, options, sink, meta);
}

}  // namespace

// What libheif's YCbCr copy and aom's frames and buffers hold besides the
// picture, as measured on noise (the costliest picture) from 0.06 to 8.6
// MP at qualities 10 to 100: bytes a pixel with an alpha plane and
// without, and MB whatever the size, for chroma halved, whole, and
// lossless coding (whole planes, coded exactly), at speeds 9 to 6 and at
// the slower ones, which hold some 50 MB more around 4 MP.
struct AvifCost {
    uint32_t alpha, opaque, fixed_mb;
};
constexpr AvifCost kAvifCosts[3][2] = {{{33, 29, 22}, {33, 29, 75}},   // 4:2:0
                                       {{53, 49, 26}, {53, 49, 90}},   // 4:4:4
                                       {{63, 58, 25}, {63, 58, 85}}};  // lossless
constexpr int kSlowFromEffort = 4;

const AvifCost& avif_cost(const Options& options) {
    const AvifSettings s = avif_settings(options);
    const int mode = s.lossless ? 2 : s.whole_chroma ? 1 : 0;
    return kAvifCosts[mode][kMaxEffort - s.speed >= kSlowFromEffort ? 1 : 0];
}

// And aom's threads: 2 MB once there are several, and 2.5 MB for each past
// the first (their rows and buffers; how many hold theirs at once varies
// from run to run: at 1200 x 800 with alpha at quality 100, up to 3.5 MB
// more on 2 threads than on one, 6.9 on 4, 13.6 on 8, 17.8 on 15).
uint64_t held_bytes(const EncoderLoad& load) {
    const AvifCost& cost = avif_cost(options_of(load));
    const uint64_t threads = static_cast<uint64_t>(std::max(threads_of(options_of(load)), 1));
    return load.width * load.height * (load.opaque ? cost.opaque : cost.alpha) +
           (uint64_t{cost.fixed_mb} << 20) + (threads > 1 ? (2u << 20) + (threads - 1) * (5u << 19) : 0);
}

// AV1 frames are at most 65536 pixels a side. The figures are those of the
// default settings.
constexpr AvifCost kDefaultCost = kAvifCosts[0][kDefaultAvifEffort >= kSlowFromEffort ? 1 : 0];
extern const FormatEncoder kAvifEncoder = {65536, 65536, true, kDefaultCost.alpha, kDefaultCost.opaque,
                                           uint64_t{kDefaultCost.fixed_mb} << 20, write, nullptr, 0, 0, 0,
                                           held_bytes, nullptr, nullptr};

}  // namespace ravik
