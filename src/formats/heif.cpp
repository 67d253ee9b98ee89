// HEIF (HEIC from phones) and AVIF: decoding with libheif, HEVC through
// libde265 and every AV1 plane (colour, alpha, tiles) through libaom on the
// calling thread (heif_av1.cpp).
//
// The primary picture is decoded with the container's transforms (rotation,
// mirroring, cropping) applied by libheif; those are authoritative in HEIF,
// so an EXIF orientation is never applied on top (the EXIF block handed on
// says 1). Grids of tiles come out as one picture. Deeper samples are rounded
// to 8 bits. An ICC profile is passed on; an nclx colour description with
// other primaries or transfer than sRGB's becomes an equivalent profile, so
// that the common colour code converts both.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <lcms2.h>
#include <libheif/heif.h>

#include "budget.h"
#include "formats/formats.h"
#include "formats/heif_handles.h"

namespace ravik {

namespace {

struct OptionsFree {
    void operator()(heif_decoding_options* o) const noexcept { heif_decoding_options_free(o); }
};

// The widest or tallest picture libheif may make, for the primary picture
// and every tile, grid canvas or alpha plane behind it: the side of the
// pixel limit (16384 by default). libheif 1.15 limits only sides, and it
// checks a grid's canvas only when decoding: with a wider limit a 2 KB
// file claiming a 28000 x 30000 canvas behind a 32 x 32 picture made it
// allocate 3.3 GB. (So a HEIF panorama wider than that side is refused.)
int side_limit(const Limits& limits) {
    uint64_t side = 1;
    while (side < 65535 && (side + 1) * (side + 1) <= limits.max_pixels) ++side;
    return static_cast<int>(side);
}

// The tone curve of an nclx transfer characteristic, or null for one we
// treat as sRGB's (the BT.709 family, which displays show as sRGB, and the
// HDR curves, which have no faithful 8-bit rendering here).
cmsToneCurve* transfer_curve(cmsContext ctx, int transfer) {
    switch (transfer) {
        case heif_transfer_characteristic_linear: return cmsBuildGamma(ctx, 1.0);
        case heif_transfer_characteristic_ITU_R_BT_470_6_System_M: return cmsBuildGamma(ctx, 2.2);
        case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G: return cmsBuildGamma(ctx, 2.8);
        default: return nullptr;
    }
}

cmsToneCurve* srgb_curve(cmsContext ctx) {
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return cmsBuildParametricToneCurve(ctx, 4, params);
}

bool is_bt709(const heif_color_profile_nclx& n) {
    return n.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
           n.color_primaries == heif_color_primaries_unspecified;
}

// An ICC profile that says what the nclx description says; empty when the
// description is sRGB's (or cannot be made into a profile). False only
// when memory ran out.
bool nclx_profile(const heif_color_profile_nclx& n, std::vector<uint8_t>& icc) {
    cmsToneCurve* special = transfer_curve(nullptr, n.transfer_characteristics);
    if (is_bt709(n) && !special) return true;
    if (!special) special = srgb_curve(nullptr);
    if (!special) return false;
    const cmsCIExyY white = {n.color_primary_white_x, n.color_primary_white_y, 1.0};
    const cmsCIExyYTRIPLE primaries = {{n.color_primary_red_x, n.color_primary_red_y, 1.0},
                                       {n.color_primary_green_x, n.color_primary_green_y, 1.0},
                                       {n.color_primary_blue_x, n.color_primary_blue_y, 1.0}};
    cmsToneCurve* curves[3] = {special, special, special};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(special);
    if (!profile) return true;  // primaries lcms cannot use: left as they are
    cmsUInt32Number bytes = 0;
    bool ok = true;
    if (cmsSaveProfileToMem(profile, nullptr, &bytes) && bytes > 0 && bytes <= kMaxIccBytes) {
        try {
            icc.resize(bytes);
            if (!cmsSaveProfileToMem(profile, icc.data(), &bytes)) icc.clear();
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    cmsCloseProfile(profile);
    return ok;
}

// The picture's colour description into meta; false only when memory ran out.
bool read_colour(const heif_image_handle* h, PictureMetadata& meta) {
    switch (heif_image_handle_get_color_profile_type(h)) {
        case heif_color_profile_type_prof:
        case heif_color_profile_type_rICC: {
            const size_t bytes = heif_image_handle_get_raw_color_profile_size(h);
            if (bytes == 0 || bytes > kMaxIccBytes) return true;
            try {
                meta.icc.resize(bytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
            if (heif_image_handle_get_raw_color_profile(h, meta.icc.data()).code != heif_error_Ok) meta.icc.clear();
            return true;
        }
        case heif_color_profile_type_nclx: {
            heif_color_profile_nclx* raw = nullptr;
            // Owned even when libheif reports an error after making it.
            const heif_error e = heif_image_handle_get_nclx_color_profile(h, &raw);
            heif::Nclx nclx(raw);
            if (e.code != heif_error_Ok || !nclx) return true;
            return nclx_profile(*nclx, meta.icc);
        }
        default: return true;
    }
}

// The picture's EXIF block and XMP packet into meta, the first of each
// within the caps. libheif gives an EXIF item as stored: the offset of the
// TIFF header in 4 bytes, then the block. False only when memory ran out.
bool read_metadata(const heif_image_handle* h, PictureMetadata& meta) {
    constexpr int kMaxBlocks = 32;
    heif_item_id ids[kMaxBlocks];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids, kMaxBlocks);
    std::vector<uint8_t> data;
    for (int i = 0; i < n; ++i) {
        // Each string lasts until the next call into libheif.
        const char* type = heif_image_handle_get_metadata_type(h, ids[i]);
        const bool exif = type && std::strcmp(type, "Exif") == 0;
        const bool mime = type && std::strcmp(type, "mime") == 0;
        const char* content = mime ? heif_image_handle_get_metadata_content_type(h, ids[i]) : nullptr;
        const bool xmp = content && std::strcmp(content, "application/rdf+xml") == 0;
        if ((exif && !meta.exif.empty()) || (xmp && !meta.xmp.empty()) || (!exif && !xmp)) continue;
        const size_t size = heif_image_handle_get_metadata_size(h, ids[i]);
        if (size == 0 || size > (exif ? 4 + kMaxExifBytes : kMaxXmpBytes)) continue;
        try {
            data.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!heif::ok(heif_image_handle_get_metadata(h, ids[i], data.data()))) continue;
        if (xmp) {
            meta.xmp.swap(data);
            continue;
        }
        if (size < 4) continue;
        const uint32_t offset = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
        if (offset > size - 4) continue;
        if (!upright_exif(data.data() + 4 + offset, size - 4 - offset, meta.exif)) return false;
    }
    return true;
}

// Copies libheif's interleaved RGBA (8 bits, or `bits` bits in 16-bit
// little-endian samples) into img, rounding deep samples to 8 bits.
void copy_pixels(const uint8_t* plane, size_t stride, int bits, RgbaImage& img) {
    const uint32_t max = (1u << bits) - 1;
    for (int32_t y = 0; y < img.height; ++y) {
        const uint8_t* src = plane + stride * static_cast<size_t>(y);
        uint8_t* dst = img.data() + img.stride() * static_cast<size_t>(y);
        if (bits <= 8) {
            std::memcpy(dst, src, img.stride());
        } else {
            for (size_t i = 0; i < img.stride(); ++i) {
                const uint32_t v = std::min<uint32_t>(max, uint32_t{src[2 * i]} | uint32_t{src[2 * i + 1]} << 8);
                dst[i] = static_cast<uint8_t>((v * 255 + max / 2) / max);
            }
        }
    }
}

bool decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    heif::Context ctx(heif_context_alloc());
    if (!ctx || !heif::use_own_av1_decoder(ctx.get())) return false;
    heif_context_set_maximum_image_size_limit(ctx.get(), side_limit(limits));
    // Tiles are decoded on the calling thread: the library runs none of its own.
    heif_context_set_max_decoding_threads(ctx.get(), 0);
    if (heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr).code != heif_error_Ok) return false;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok || !raw_handle) return false;
    heif::Handle handle(raw_handle);
    const int w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0) return false;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    if (bits < 1 || bits > 16) return false;
    // Besides our picture libheif holds the decoded planes (up to 4:4:4)
    // and its own RGBA copy, at 2 bytes a sample above 8 bits.
    HeaderFacts facts;
    facts.width = static_cast<uint64_t>(w);
    facts.height = static_cast<uint64_t>(h);
    facts.decoder_bytes = facts.pixels() * (bits > 8 ? 14 : 7);
    if (!decode_affordable(facts, size, limits)) return false;
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return false;
    options->ignore_transformations = 0;
    heif_image* raw_image = nullptr;
    const heif_chroma chroma = bits > 8 ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get()).code != heif_error_Ok ||
        !raw_image)
        return false;
    heif::Image image(raw_image);
    // The decoded picture is the handle's size, transforms applied.
    const int iw = heif_image_get_primary_width(image.get()), ih = heif_image_get_primary_height(image.get());
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || iw <= 0 || ih <= 0 || uint64_t(iw) * uint64_t(ih) > limits.max_pixels ||
        stride < iw * (bits > 8 ? 8 : 4))
        return false;
    const int sample_bits = bits > 8 ? heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) : 8;
    if (sample_bits < 1 || sample_bits > 16) return false;
    RgbaImage img;
    if (!new_picture(iw, ih, img)) return false;
    copy_pixels(plane, static_cast<size_t>(stride), sample_bits, img);
    if (heif_image_handle_is_premultiplied_alpha(handle.get())) unpremultiply(img);
    if (meta && (!read_colour(handle.get(), *meta) || !read_metadata(handle.get(), *meta))) return false;
    out = std::move(img);
    return true;
}

}  // namespace

bool decode_heif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    // libheif is C++ inside: an allocation that fails there may come out as
    // an exception.
    try {
        return decode(data, size, limits, out, meta);
    } catch (...) {
        return false;
    }
}

}  // namespace ravik
