// The AV1 decoder every HEIF/AVIF decode uses: libaom, on the calling
// thread, through a decoder plugin registered with each context.
//
// libheif 1.15 picks the plugin of highest priority for every AV1 plane
// it decodes, and its decoding options name a decoder for the primary
// picture only: the alpha auxiliary picture is decoded with the default
// options, so by its dav1d plugin (a thread per core, dav1d's messages on
// stderr, and a small leak for a damaged stream). A plugin registered with
// the context and of a higher priority than libheif's own wins for every
// AV1 plane that context decodes: colour, alpha and each grid tile.
//
// A monochrome frame in limited (video) range is expanded to full range
// here. The AV1 image format wants alpha in full range, and libheif 1.15
// takes an alpha plane's samples as they are stored (16..235 for a file
// that marks its alpha limited) and does the same with a grey picture's,
// while it converts limited-range colour itself.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include "formats/formats.h"
#include "formats/heif_handles.h"
#include "formats/libraries.h"

namespace ravik {

namespace {

// libaom's functions this file calls, bound when it is loaded.
#define RAVIK_AOM_FUNCTIONS(X)                                                                                       \
    X(aom_codec_av1_dx) X(aom_codec_dec_init_ver) X(aom_codec_decode) X(aom_codec_destroy) X(aom_codec_get_frame)    \
    X(aom_codec_peek_stream_info)

struct AomFunctions {
    RAVIK_AOM_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};

AomFunctions s_libaom;

const AomFunctions& libaom() { return s_libaom; }

}  // namespace

RAVIK_DEFINE_BIND(bind_aom, s_libaom, RAVIK_AOM_FUNCTIONS)

}  // namespace ravik

namespace ravik::heif {

namespace {

// Above any priority libheif gives its own plugins (100 is the default).
constexpr int kPriority = 1 << 20;

struct Decoder {
    std::vector<uint8_t> data;
};

heif_error error(const char* message) { return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message}; }
heif_error fine() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }

const char* plugin_name() { return "ravik AV1 decoder (libaom)"; }
void no_op() {}
int supports(heif_compression_format format) { return format == heif_compression_AV1 ? kPriority : 0; }

heif_error new_decoder(void** out) {
    *out = new (std::nothrow) Decoder;
    return *out ? fine() : heif_error{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
}

void free_decoder(void* d) { delete static_cast<Decoder*>(d); }

heif_error push_data(void* d, const void* data, size_t size) {
    auto& bytes = static_cast<Decoder*>(d)->data;
    const auto* p = static_cast<const uint8_t*>(data);
    try {
        bytes.insert(bytes.end(), p, p + size);
    } catch (...) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    return fine();
}

// An enum field of libaom's picture as the number the stream gave: a
// value the enum does not name (a stream may carry any) is no enum value.
template <typename E>
uint32_t number(const E& field) {
    static_assert(sizeof(E) == sizeof(uint32_t), "libaom's enums are 32 bits");
    uint32_t v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

struct CodecClose {
    aom_codec_ctx_t* codec = nullptr;
    ~CodecClose() {
        if (codec) libaom().aom_codec_destroy(codec);
    }
};

// One plane of the decoded frame into the picture, as 8-bit samples or as
// 16-bit ones holding `bits` bits.
bool copy_plane(const aom_image_t& img, int index, heif_image* out, heif_channel channel, int width, int height) {
    const int bits = static_cast<int>(img.bit_depth);
    if (!ok(libheif().heif_image_add_plane(out, channel, width, height, bits))) return false;
    int stride = 0;
    uint8_t* dst = libheif().heif_image_get_plane(out, channel, &stride);
    if (!dst) return false;
    const bool wide_in = (number(img.fmt) & AOM_IMG_FMT_HIGHBITDEPTH) != 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = img.planes[index] + static_cast<ptrdiff_t>(img.stride[index]) * y;
        uint8_t* row = dst + static_cast<ptrdiff_t>(stride) * y;
        if (bits > 8) {
            if (wide_in) {
                std::memcpy(row, src, size_t(width) * 2);
            } else {
                for (int x = 0; x < width; ++x) row[2 * x] = src[x], row[2 * x + 1] = 0;
            }
        } else if (wide_in) {
            for (int x = 0; x < width; ++x) row[x] = src[2 * x];
        } else {
            std::memcpy(row, src, size_t(width));
        }
    }
    return true;
}

// Limited range to full: black at 16 and white at 235, scaled to the bit
// depth, rounded and clamped.
void expand_range(heif_image* out, heif_channel channel, int width, int height, int bits) {
    int stride = 0;
    uint8_t* plane = libheif().heif_image_get_plane(out, channel, &stride);
    const int64_t low = int64_t{16} << (bits - 8), span = int64_t{219} << (bits - 8), max = (int64_t{1} << bits) - 1;
    const auto full = [&](int64_t v) { return std::clamp(((v - low) * max * 2 + span) / (span * 2), int64_t{0}, max); };
    for (int y = 0; y < height; ++y) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(stride) * y;
        if (bits > 8) {
            auto* p = reinterpret_cast<uint16_t*>(row);
            for (int x = 0; x < width; ++x) p[x] = static_cast<uint16_t>(full(p[x]));
        } else {
            for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(full(row[x]));
        }
    }
}

heif_error decode_image(void* d, heif_image** out) {
    *out = nullptr;
    const auto& bytes = static_cast<Decoder*>(d)->data;
    // The sequence header's frame size bounds what libaom allocates: no
    // frame beyond the largest picture ravik decodes by default. The
    // plugin sees no conversion's limits; the decoded picture is held to
    // them by the caller.
    aom_codec_stream_info_t info{};
    if (libaom().aom_codec_peek_stream_info(libaom().aom_codec_av1_dx(), bytes.data(), bytes.size(), &info) != AOM_CODEC_OK ||
        info.w == 0 || info.h == 0 || uint64_t{info.w} * info.h > kMaxDecodePixels)
        return error("AV1 frame size not read");
    aom_codec_ctx_t codec;
    aom_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    cfg.allow_lowbitdepth = 1;
    if (libaom().aom_codec_dec_init_ver(&codec, libaom().aom_codec_av1_dx(), &cfg, 0, AOM_DECODER_ABI_VERSION) != AOM_CODEC_OK) return error("cannot start libaom");
    CodecClose close{&codec};
    if (libaom().aom_codec_decode(&codec, bytes.data(), bytes.size(), nullptr) != AOM_CODEC_OK) return error("damaged AV1 data");
    aom_codec_iter_t iter = nullptr;
    const aom_image_t* img = libaom().aom_codec_get_frame(&codec, &iter);
    if (!img || !img->planes[0]) return error("no AV1 frame");
    const int w = static_cast<int>(img->d_w), h = static_cast<int>(img->d_h);
    if (w <= 0 || h <= 0 || img->bit_depth < 8 || img->bit_depth > 12) return error("AV1 frame not read");
    heif_chroma chroma;
    int cw = w, ch = h;
    switch (number(img->fmt) & ~uint32_t{AOM_IMG_FMT_HIGHBITDEPTH}) {
        case AOM_IMG_FMT_I420:
            chroma = heif_chroma_420;
            cw = (w + 1) / 2, ch = (h + 1) / 2;
            break;
        case AOM_IMG_FMT_I422:
            chroma = heif_chroma_422;
            cw = (w + 1) / 2;
            break;
        case AOM_IMG_FMT_I444: chroma = heif_chroma_444; break;
        default: return error("AV1 frame layout not read");
    }
    if (img->monochrome) chroma = heif_chroma_monochrome;
    heif_image* raw = nullptr;
    const heif_colorspace space = img->monochrome ? heif_colorspace_monochrome : heif_colorspace_YCbCr;
    if (!ok(libheif().heif_image_create(w, h, space, chroma, &raw)) || !raw) return error("out of memory");
    Image picture(raw);
    if (!copy_plane(*img, AOM_PLANE_Y, raw, heif_channel_Y, w, h)) return error("out of memory");
    bool full_range = number(img->range) == AOM_CR_FULL_RANGE;
    if (img->monochrome && !full_range) {
        expand_range(raw, heif_channel_Y, w, h, static_cast<int>(img->bit_depth));
        full_range = true;
    }
    if (!img->monochrome && (!copy_plane(*img, AOM_PLANE_U, raw, heif_channel_Cb, cw, ch) ||
                             !copy_plane(*img, AOM_PLANE_V, raw, heif_channel_Cr, cw, ch)))
        return error("out of memory");
    Nclx nclx(libheif().heif_nclx_color_profile_alloc());
    if (!nclx) return error("out of memory");
    // Values the stream has that libheif knows no name for stay unspecified.
    libheif().heif_nclx_color_profile_set_color_primaries(nclx.get(), static_cast<uint16_t>(number(img->cp)));
    libheif().heif_nclx_color_profile_set_transfer_characteristics(nclx.get(), static_cast<uint16_t>(number(img->tc)));
    libheif().heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), static_cast<uint16_t>(number(img->mc)));
    nclx->full_range_flag = full_range;
    if (!ok(libheif().heif_image_set_nclx_color_profile(raw, nclx.get()))) return error("out of memory");
    *out = picture.release();
    return fine();
}

void set_strict(void*, int) {}

const heif_decoder_plugin kPlugin = {
    3,            plugin_name,  no_op,        no_op,      supports, new_decoder, free_decoder, push_data,
    decode_image, set_strict,   "ravik-aom",
};

}  // namespace

bool use_own_av1_decoder(heif_context* ctx) { return ok(libheif().heif_register_decoder(ctx, &kPlugin)); }

}  // namespace ravik::heif
