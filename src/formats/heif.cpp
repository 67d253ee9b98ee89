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
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <lcms2.h>
#include <libheif/heif.h>

#include "formats/formats.h"
#include "formats/heif_handles.h"
#include "io/io.h"

namespace ravik {

namespace {

struct OptionsFree {
    void operator()(heif_decoding_options* o) const noexcept { libheif().heif_decoding_options_free(o); }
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
    switch (libheif().heif_image_handle_get_color_profile_type(h)) {
        case heif_color_profile_type_prof:
        case heif_color_profile_type_rICC: {
            const size_t bytes = libheif().heif_image_handle_get_raw_color_profile_size(h);
            if (bytes == 0 || bytes > kMaxIccBytes) return true;
            try {
                meta.icc.resize(bytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
            if (libheif().heif_image_handle_get_raw_color_profile(h, meta.icc.data()).code != heif_error_Ok) meta.icc.clear();
            return true;
        }
        case heif_color_profile_type_nclx: {
            heif_color_profile_nclx* raw = nullptr;
            // Owned even when libheif reports an error after making it.
            const heif_error e = libheif().heif_image_handle_get_nclx_color_profile(h, &raw);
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
    const int n = libheif().heif_image_handle_get_list_of_metadata_block_IDs(h, nullptr, ids, kMaxBlocks);
    std::vector<uint8_t> data;
    for (int i = 0; i < n; ++i) {
        // Each string lasts until the next call into libheif.
        const char* type = libheif().heif_image_handle_get_metadata_type(h, ids[i]);
        const bool exif = type && std::strcmp(type, "Exif") == 0;
        const bool mime = type && std::strcmp(type, "mime") == 0;
        const char* content = mime ? libheif().heif_image_handle_get_metadata_content_type(h, ids[i]) : nullptr;
        const bool xmp = content && std::strcmp(content, "application/rdf+xml") == 0;
        if ((exif && !meta.exif.empty()) || (xmp && !meta.xmp.empty()) || (!exif && !xmp)) continue;
        const size_t size = libheif().heif_image_handle_get_metadata_size(h, ids[i]);
        if (size == 0 || size > (exif ? 4 + kMaxExifBytes : kMaxXmpBytes)) continue;
        try {
            data.resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!heif::ok(libheif().heif_image_handle_get_metadata(h, ids[i], data.data()))) continue;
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

// What a handle says: the picture's size with the container's turn
// applied, its depth and alpha, and what libheif holds besides our picture
// while it decodes, as measured: its own RGBA copy at 8 bits (the decoded
// planes are gone by then); above 8 bits its 16-bit planes and
// conversions, 18 bytes a pixel (20 with alpha); a MB of its own state
// (a grid's tiles, the boxes). The codec's own frames, and a copy of the
// coded data where it counts, come on top (codec_bytes).
void handle_facts(const heif_image_handle* handle, HeaderFacts& facts) {
    facts = HeaderFacts();
    facts.width = static_cast<uint64_t>(std::max(0, libheif().heif_image_handle_get_width(handle)));
    facts.height = static_cast<uint64_t>(std::max(0, libheif().heif_image_handle_get_height(handle)));
    const int bits = libheif().heif_image_handle_get_luma_bits_per_pixel(handle);
    facts.depth = bits;
    facts.opaque = !libheif().heif_image_handle_has_alpha_channel(handle);
    facts.decoder_bytes = facts.pixels() * (bits > 8 ? (facts.opaque ? 18 : 20) : 4) + (uint64_t{1} << 20);
}

// libheif's first error, kept: its message lives only as long as the
// context that made it.
struct Failure {
    heif_error_code code = heif_error_Ok;
    heif_suberror_code subcode = heif_suberror_Unspecified;
    std::string message;
};

// Stores the first error only.
bool failed(heif_error e, Failure* first) {
    if (first && first->code == heif_error_Ok) *first = Failure{e.code, e.subcode, e.message ? e.message : ""};
    return false;
}

heif_error error_of(heif_error_code code, heif_suberror_code subcode) {
    return heif_error{code, subcode, ""};
}

bool decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta,
            Failure* error) {
    heif::Context ctx(libheif().heif_context_alloc());
    if (!ctx || !heif::use_own_av1_decoder(ctx.get()))
        return failed(error_of(heif_error_Memory_allocation_error, heif_suberror_Unspecified), error);
    libheif().heif_context_set_maximum_image_size_limit(ctx.get(), side_limit(limits));
    // Tiles are decoded on the calling thread: the library runs none of its own.
    libheif().heif_context_set_max_decoding_threads(ctx.get(), 0);
    const heif_error read = libheif().heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr);
    if (read.code != heif_error_Ok) return failed(read, error);
    heif_image_handle* raw_handle = nullptr;
    const heif_error primary = libheif().heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    if (primary.code != heif_error_Ok || !raw_handle) return failed(primary, error);
    heif::Handle handle(raw_handle);
    const int w = libheif().heif_image_handle_get_width(handle.get()), h = libheif().heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0) return failed(error_of(heif_error_Invalid_input, heif_suberror_Invalid_image_size), error);
    // No depth: no decoder knows the picture's codec.
    const int bits = libheif().heif_image_handle_get_luma_bits_per_pixel(handle.get());
    if (bits < 1) return failed(error_of(heif_error_Unsupported_feature, heif_suberror_Unsupported_codec), error);
    if (bits > 16) return failed(error_of(heif_error_Unsupported_feature, heif_suberror_Unsupported_bit_depth), error);
    HeaderFacts facts;
    handle_facts(handle.get(), facts);
    if (!decode_affordable(facts, size, limits))
        return failed(error_of(heif_error_Memory_allocation_error, heif_suberror_Security_limit_exceeded), error);
    std::unique_ptr<heif_decoding_options, OptionsFree> options(libheif().heif_decoding_options_alloc());
    if (!options) return false;
    options->ignore_transformations = 0;
    heif_image* raw_image = nullptr;
    const heif_chroma chroma = bits > 8 ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
    const heif_error decoded = libheif().heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, chroma, options.get());
    if (decoded.code != heif_error_Ok || !raw_image) return failed(decoded, error);
    heif::Image image(raw_image);
    // The decoded picture is the handle's size, transforms applied.
    const int iw = libheif().heif_image_get_primary_width(image.get()), ih = libheif().heif_image_get_primary_height(image.get());
    int stride = 0;
    const uint8_t* plane = libheif().heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || iw <= 0 || ih <= 0 || uint64_t(iw) * uint64_t(ih) > limits.max_pixels ||
        stride < iw * (bits > 8 ? 8 : 4))
        return false;
    const int sample_bits = bits > 8 ? libheif().heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) : 8;
    if (sample_bits < 1 || sample_bits > 16) return false;
    RgbaImage img;
    if (!new_picture(iw, ih, img)) return false;
    copy_pixels(plane, static_cast<size_t>(stride), sample_bits, img);
    if (libheif().heif_image_handle_is_premultiplied_alpha(handle.get())) unpremultiply(img);
    if (meta && (!read_colour(handle.get(), *meta) || !read_metadata(handle.get(), *meta))) return false;
    out = std::move(img);
    return true;
}

}  // namespace

namespace {

// decode, and libheif's first error when it fails.
bool decode_caught(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta,
                   Failure* error) {
    // libheif is C++ inside: an allocation that fails there may come out as
    // an exception.
    try {
        return decode(data, size, limits, out, meta, error);
    } catch (...) {
        return failed(error_of(heif_error_Memory_allocation_error, heif_suberror_Unspecified), error);
    }
}

HeifFunctions s_libheif;

}  // namespace

const HeifFunctions& libheif() { return s_libheif; }

RAVIK_DEFINE_BIND(bind_heif, s_libheif, RAVIK_HEIF_FUNCTIONS)

bool decode_heif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    std::string why;
    return load_libraries(kFormatHeif, why) && decode_caught(data, size, limits, out, meta, nullptr);
}

}  // namespace ravik

namespace ravik {

namespace {

bool brand_is(const uint8_t* b, const char* name) { return std::memcmp(b, name, 4) == 0; }

// An ISO base media file (HEIF, AVIF) starts with its ftyp box: size, "ftyp",
// the major brand, a minor version, then the compatible brands. The
// pictures say what they hold in the major brand, or, under the generic
// "mif1"/"msf1", among the compatible ones.
FormatCode iso_media_format(const uint8_t* d, size_t n) {
    if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0) return kFormatNone;
    const uint64_t box = uint64_t{d[0]} << 24 | uint64_t{d[1]} << 16 | uint64_t{d[2]} << 8 | d[3];
    // Brands are looked for within the first kSignatureBytes only, so that
    // those bytes alone decide (real ftyp boxes are shorter).
    const uint64_t limit = std::min<uint64_t>(n, kSignatureBytes);
    const size_t end = static_cast<size_t>(box == 0 ? limit : box < 16 ? 16 : std::min<uint64_t>(box, limit));
    static const char* const kAvif[] = {"avif", "avis"};
    static const char* const kHeif[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"};
    const auto among = [](const uint8_t* b, const char* const* names, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (brand_is(b, names[i])) return true;
        return false;
    };
    if (among(d + 8, kAvif, 2)) return kFormatAvif;
    const bool generic = brand_is(d + 8, "mif1") || brand_is(d + 8, "msf1");
    if (!generic) return among(d + 8, kHeif, 10) ? kFormatHeif : kFormatNone;
    for (size_t at = 16; at + 4 <= end; at += 4)
        if (among(d + at, kAvif, 2)) return kFormatAvif;
    return kFormatHeif;
}

bool identify_avif(const uint8_t* data, size_t size) { return iso_media_format(data, size) == kFormatAvif; }
bool identify_heif(const uint8_t* data, size_t size) { return iso_media_format(data, size) == kFormatHeif; }

// libheif reads the boxes it needs through the stream, at the offsets it
// asks for: the header without the picture's data.
struct StreamReader {
    InputStream* in;
    int64_t pos;
};

int64_t reader_position(void* user) { return static_cast<StreamReader*>(user)->pos; }

int reader_read(void* data, size_t size, void* user) {
    auto* r = static_cast<StreamReader*>(user);
    if (r->pos < 0 || !r->in->read_at(static_cast<uint64_t>(r->pos), data, size)) return 1;
    r->pos += static_cast<int64_t>(size);
    return 0;
}

int reader_seek(int64_t position, void* user) {
    static_cast<StreamReader*>(user)->pos = position;
    return 0;
}

heif_reader_grow_status reader_size(int64_t target, void* user) {
    const auto* r = static_cast<StreamReader*>(user);
    return target >= 0 && static_cast<uint64_t>(target) <= r->in->size() ? heif_reader_grow_status_size_reached
                                                                         : heif_reader_grow_status_size_beyond_eof;
}

// The widest side libheif is asked to describe when the header is read:
// the limits judge the size afterwards, with their own words.
constexpr int kHeaderSideLimit = 1 << 20;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The first box of a type among the boxes in [begin, end) of the stream;
// false when there is none (or the boxes do not parse). Full boxes' version
// and flags are the first 4 bytes of the contents.
bool find_box(InputStream& in, uint64_t begin, uint64_t end, const char* type, uint64_t& contents,
              uint64_t& contents_end) {
    uint64_t at = begin;
    for (int n = 0; n < 4096 && at + 8 <= end; ++n) {
        uint8_t head[16];
        if (!in.read_at(at, head, 8)) return false;
        uint64_t size = be32(head), header = 8;
        if (size == 1) {
            if (at + 16 > end || !in.read_at(at + 8, head + 8, 8)) return false;
            size = uint64_t{be32(head + 8)} << 32 | be32(head + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header || size > end - at) return false;
        if (std::memcmp(head + 4, type, 4) == 0) {
            contents = at + header;
            contents_end = at + size;
            return true;
        }
        at += size;
    }
    return false;
}

// The bytes a pixel of the decoded planes of the picture's codec
// configurations (av1C, hvcC: the colour picture's and its alpha plane's,
// a grid's tiles'), the largest: 1 grey, 1.5 at 4:2:0, 3 at 4:4:4; 0 when
// the boxes do not tell.
double plane_bytes(InputStream& in, bool av1) {
    uint64_t meta = 0, meta_end = 0, iprp = 0, iprp_end = 0, ipco = 0, ipco_end = 0;
    if (!find_box(in, 0, in.size(), "meta", meta, meta_end) ||
        !find_box(in, meta + 4, meta_end, "iprp", iprp, iprp_end) || !find_box(in, iprp, iprp_end, "ipco", ipco, ipco_end))
        return 0;
    double most = 0;
    uint64_t at = ipco, config = 0, config_end = 0;
    while (find_box(in, at, ipco_end, av1 ? "av1C" : "hvcC", config, config_end)) {
        uint8_t c[17];
        const size_t need = av1 ? 4 : 17;
        if (config_end - config >= need && in.read_at(config, c, need)) {
            double planes;
            if (av1) {
                const bool mono = c[2] & 0x10, across = c[2] & 0x08, down = c[2] & 0x04;
                planes = mono ? 1.0 : 1.0 + 2.0 / ((across ? 2 : 1) * (down ? 2 : 1));
            } else {
                static const double kByFormat[4] = {1.0, 1.5, 2.0, 3.0};  // grey, 4:2:0, 4:2:2, 4:4:4
                planes = kByFormat[c[16] & 3];
            }
            most = std::max(most, planes);
        }
        at = config_end;
    }
    return most;
}

// What the codec holds besides libheif's pictures, as measured. aom (on
// the calling thread, heif_av1.cpp): its frame and the buffers of its
// filters, 4.6 bytes a pixel and 2.45 times the planes' bytes (4:4:4 when
// the boxes do not tell), 2 more while an alpha plane is decoded beside
// the colour's, twice that above 8 bits, and 2 MB of state. libde265's
// frames are gone before libheif's copies peak, but at 8 bits and 4:4:4 a
// copy of the coded data is still held then.
uint64_t codec_bytes(InputStream& in, const HeaderFacts& facts, bool av1) {
    const double planes = plane_bytes(in, av1);
    if (!av1) return facts.depth <= 8 && (planes == 0 || planes >= 3.0) ? in.size() : 0;
    const double per_pixel =
        (4.6 + 2.45 * (planes == 0 ? 3.0 : planes) + (facts.opaque ? 0 : 2)) * (facts.depth > 8 ? 2 : 1);
    return static_cast<uint64_t>(per_pixel * static_cast<double>(facts.pixels())) + (uint64_t{2} << 20);
}

bool read_facts(InputStream& in, HeaderFacts& out, Failure* error) {
    out = HeaderFacts();
    heif::Context ctx(libheif().heif_context_alloc());
    if (!ctx) return failed(error_of(heif_error_Memory_allocation_error, heif_suberror_Unspecified), error);
    libheif().heif_context_set_maximum_image_size_limit(ctx.get(), kHeaderSideLimit);
    static const heif_reader kReader = {1, reader_position, reader_read, reader_seek, reader_size};
    StreamReader reader{&in, 0};
    const heif_error read = libheif().heif_context_read_from_reader(ctx.get(), &kReader, &reader, nullptr);
    if (read.code != heif_error_Ok) return failed(read, error);
    heif_image_handle* raw_handle = nullptr;
    const heif_error primary = libheif().heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
    if (primary.code != heif_error_Ok || !raw_handle) return failed(primary, error);
    heif::Handle handle(raw_handle);
    handle_facts(handle.get(), out);
    return out.width > 0 && out.height > 0;
}

// The primary item's id (pitm) in the meta box at [meta, meta_end); false
// when the boxes do not tell. Full boxes: version and flags, then the
// fields, 16 bits wide at version 0, 32 above.
bool primary_item(InputStream& in, uint64_t meta, uint64_t meta_end, uint32_t& id) {
    uint64_t pitm = 0, pitm_end = 0;
    uint8_t b[8];
    if (!find_box(in, meta + 4, meta_end, "pitm", pitm, pitm_end) || pitm_end - pitm < 6 || !in.read_at(pitm, b, 6))
        return false;
    if (b[0] != 0 && (pitm_end - pitm < 8 || !in.read_at(pitm, b, 8))) return false;
    id = b[0] == 0 ? uint32_t{b[4]} << 8 | b[5] : be32(b + 4);
    return true;
}

// A turn as the matrix it applies to a pixel's place (x right, y down).
struct Turn {
    int a, b, c, d;  // (x, y) -> (a x + b y, c x + d y)

    Turn then(const Turn& t) const {
        return Turn{t.a * a + t.b * c, t.a * b + t.b * d, t.c * a + t.d * c, t.c * b + t.d * d};
    }
    bool operator==(const Turn& t) const { return a == t.a && b == t.b && c == t.c && d == t.d; }
};

// The EXIF orientations 1 to 8 as turns of the stored picture.
constexpr Turn kExifTurns[8] = {{1, 0, 0, 1},  {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},
                                {0, 1, 1, 0},  {0, -1, 1, 0}, {0, -1, -1, 0}, {0, 1, -1, 0}};

// The primary item's rotation (irot: anticlockwise quarter turns) and
// mirroring (imir), in the order its properties list them (ipma into
// ipco), as an EXIF orientation; 1 when there are none or the boxes do not
// tell. A mirroring of axis 0 turns the picture upside down and one of
// axis 1 left to right, as libheif shows them (and so the decoder).
int container_orientation(InputStream& in) {
    uint64_t meta = 0, meta_end = 0, iprp = 0, iprp_end = 0, ipco = 0, ipco_end = 0, ipma = 0, ipma_end = 0;
    uint32_t primary = 0;
    if (!find_box(in, 0, in.size(), "meta", meta, meta_end) || !primary_item(in, meta, meta_end, primary) ||
        !find_box(in, meta + 4, meta_end, "iprp", iprp, iprp_end) ||
        !find_box(in, iprp, iprp_end, "ipco", ipco, ipco_end) || !find_box(in, iprp, iprp_end, "ipma", ipma, ipma_end))
        return 1;
    uint8_t b[8];
    if (ipma_end - ipma < 8 || !in.read_at(ipma, b, 8)) return 1;
    const bool wide_ids = b[0] >= 1, wide_indices = b[3] & 1;
    const uint32_t entries = be32(b + 4);
    uint64_t at = ipma + 8;
    for (uint32_t e = 0; e < entries && e < 65536; ++e) {
        uint8_t item[5];
        const size_t id_bytes = wide_ids ? 4 : 2;
        if (ipma_end - at < id_bytes + 1 || !in.read_at(at, item, id_bytes + 1)) return 1;
        const uint32_t id = wide_ids ? be32(item) : uint32_t{item[0]} << 8 | item[1];
        const unsigned count = item[id_bytes];
        at += id_bytes + 1;
        const uint64_t list_bytes = uint64_t{count} * (wide_indices ? 2 : 1);
        if (ipma_end - at < list_bytes) return 1;
        if (id != primary) {
            at += list_bytes;
            continue;
        }
        Turn turn = kExifTurns[0];
        for (unsigned k = 0; k < count; ++k, at += wide_indices ? 2 : 1) {
            uint8_t v[2];
            if (!in.read_at(at, v, wide_indices ? 2 : 1)) return 1;
            const unsigned index = wide_indices ? (v[0] & 0x7F) << 8 | v[1] : v[0] & 0x7F;
            // The index-th box of ipco, from 1.
            uint64_t box = ipco, size = 0;
            uint8_t head[8];
            bool found = false;
            for (unsigned n = 1; !found && index > 0 && box + 8 <= ipco_end; ++n, box += size) {
                if (!in.read_at(box, head, 8)) return 1;
                size = be32(head);
                if (size < 8 || size > ipco_end - box) return 1;
                found = n == index;
            }
            uint8_t value = 0;
            if (!found || size < 9 || !in.read_at(box - size + 8, &value, 1)) continue;
            if (std::memcmp(head + 4, "irot", 4) == 0) {
                for (unsigned q = 0; q < (value & 3u); ++q) turn = turn.then(kExifTurns[7]);
            } else if (std::memcmp(head + 4, "imir", 4) == 0) {
                turn = turn.then(kExifTurns[(value & 1) ? 1 : 3]);
            }
        }
        for (int o = 0; o < 8; ++o)
            if (turn == kExifTurns[o]) return o + 1;
        return 1;
    }
    return 1;
}

// Whether the primary item (pitm) is of a type libheif decodes: HEVC,
// AV1, or a grid, overlay or derived picture of them; true when the boxes
// do not tell.
bool primary_decodable(InputStream& in) {
    uint64_t meta = 0, meta_end = 0, iinf = 0, iinf_end = 0;
    uint32_t primary = 0;
    if (!find_box(in, 0, in.size(), "meta", meta, meta_end) || !primary_item(in, meta, meta_end, primary) ||
        !find_box(in, meta + 4, meta_end, "iinf", iinf, iinf_end))
        return true;
    // Full boxes: the fields 16 bits wide at version 0 (infe: 2), 32 above.
    uint8_t b[14], iinf_version = 0;
    if (!in.read_at(iinf, &iinf_version, 1)) return true;
    uint64_t at = iinf + (iinf_version == 0 ? 6 : 8), infe = 0, infe_end = 0;
    while (find_box(in, at, iinf_end, "infe", infe, infe_end)) {
        at = infe_end;
        if (infe_end - infe < 12 || !in.read_at(infe, b, 12) || b[0] < 2) continue;
        const bool wide = b[0] >= 3;
        if (wide && (infe_end - infe < 14 || !in.read_at(infe, b, 14))) continue;
        if ((wide ? be32(b + 4) : uint32_t{b[4]} << 8 | b[5]) != primary) continue;
        const uint8_t* type = b + (wide ? 10 : 8);
        for (const char* known : {"hvc1", "av01", "grid", "iovl", "iden"})
            if (std::memcmp(type, known, 4) == 0) return true;
        return false;
    }
    return true;
}

bool facts_of(InputStream& in, HeaderFacts& out, bool av1) {
    std::string why;
    if (!load_libraries(kFormatHeif, why)) return false;
    try {
        if (!read_facts(in, out, nullptr)) {
            if (primary_decodable(in)) return false;
            out = HeaderFacts();
            out.refusal = std::string(av1 ? "AVIF" : "HEIC/HEIF") + " of a codec other than HEVC and AV1 is not read";
            return true;
        }
        out.decoder_bytes += codec_bytes(in, out, av1);
        out.decoder_orientation = container_orientation(in);
        return true;
    } catch (...) {
        return false;
    }
}

bool heic_facts(InputStream& in, HeaderFacts& out) { return facts_of(in, out, false); }
bool avif_facts(InputStream& in, HeaderFacts& out) { return facts_of(in, out, true); }

// Whether the boxes at the top of the file run past its end: cut short.
bool boxes_cut_short(InputStream& in) {
    uint64_t at = 0;
    for (int n = 0; n < 4096 && at < in.size(); ++n) {
        uint8_t head[16];
        if (in.size() - at < 8 || !in.read_at(at, head, 8)) return true;
        uint64_t size = be32(head);
        if (size == 1) {
            if (in.size() - at < 16 || !in.read_at(at + 8, head + 8, 8)) return true;
            size = uint64_t{be32(head + 8)} << 32 | be32(head + 12);
        }
        if (size == 0) return false;  // to the end of the file
        if (size < 8) return false;   // damaged, not cut
        if (size > in.size() - at) return true;
        at += size;
    }
    return false;
}

// Why libheif gave up, in words: a file cut short, a kind not read, or
// libheif's own words.
std::string error_reason(const Failure& e, const char* title) {
    if (e.code == heif_error_Ok) return std::string();
    if (e.subcode == heif_suberror_End_of_data) return "truncated";
    if (e.code == heif_error_Memory_allocation_error && e.subcode != heif_suberror_Security_limit_exceeded)
        return errno_text(ENOMEM);
    if (e.subcode == heif_suberror_Unsupported_codec)
        return std::string(title) + " of a codec other than HEVC and AV1 is not read";
    if (e.subcode == heif_suberror_Unsupported_bit_depth)
        return std::string(title) + " of more than 16 bits a sample is not read";
    return e.message;
}

Status decode_record(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta, const char* title,
                     bool (*facts_of)(InputStream&, HeaderFacts&)) {
    std::string why;
    if (!load_libraries(kFormatHeif, why)) return Status::refused(std::move(why));
    Failure error;
    if (decode_caught(in.head(), in.head_size(), limits, out, meta, &error)) return Status::done();
    HeaderFacts facts;
    std::string reason;
    if (facts_of(in, facts)) reason = limits_reason(facts, decode_peak(facts, in.size()), limits);
    if (reason.empty() && boxes_cut_short(in)) reason = "truncated";
    if (reason.empty()) reason = error_reason(error, title);
    return Status::refused(std::move(reason));
}

Status decode_avif(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    return decode_record(in, limits, out, meta, "AVIF", avif_facts);
}

Status decode_heic(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    return decode_record(in, limits, out, meta, "HEIC/HEIF", heic_facts);
}

// The primary picture's profile as stored (an nclx description is none),
// EXIF and XMP; one frame.
bool probe_metadata(InputStream& in, ProbedMetadata& out) {
    heif::Context ctx(libheif().heif_context_alloc());
    if (!ctx) return false;
    libheif().heif_context_set_maximum_image_size_limit(ctx.get(), kHeaderSideLimit);
    static const heif_reader kReader = {1, reader_position, reader_read, reader_seek, reader_size};
    StreamReader reader{&in, 0};
    heif_image_handle* raw_handle = nullptr;
    if (!heif::ok(libheif().heif_context_read_from_reader(ctx.get(), &kReader, &reader, nullptr)) ||
        !heif::ok(libheif().heif_context_get_primary_image_handle(ctx.get(), &raw_handle)) || !raw_handle)
        return false;
    heif::Handle handle(raw_handle);
    const heif_color_profile_type type = libheif().heif_image_handle_get_color_profile_type(handle.get());
    if ((type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) &&
        !read_colour(handle.get(), out.meta))
        return false;
    return read_metadata(handle.get(), out.meta);
}

bool probe(InputStream& in, ProbedMetadata& out) {
    std::string why;
    if (!load_libraries(kFormatHeif, why)) return false;
    try {
        return probe_metadata(in, out);
    } catch (...) {
        return false;
    }
}

const char* const kAvifExtensions[] = {"avif", nullptr};
const char* const kHeifExtensions[] = {"heic", "heif", nullptr};

}  // namespace

extern const FormatEncoder kAvifEncoder;

extern const FormatRecord kAvifRecord = {
    kFormatAvif, "AVIF", kAvifExtensions, identify_avif, avif_facts,
    true,  // libheif reads from memory
    decode_avif,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // libheif applies the container's turn
    nullptr,                          // no animations
    &kAvifEncoder, kFormatAvif, probe};

// Shared as JPEG, as phones do.
extern const FormatRecord kHeifRecord = {
    kFormatHeif, "HEIC/HEIF", kHeifExtensions, identify_heif, heic_facts,
    true,  // libheif reads from memory
    decode_heic,
    nullptr, 0, false, false, false,  // no row decoder
    false,                            // libheif applies the container's turn
    nullptr, nullptr, kFormatJpeg, probe};

}  // namespace ravik
