// Embedded colour profiles: pixels are turned into sRGB with Little CMS
// (relative colorimetric, black-point compensation, 8 bits in and out), so
// that the rest of the pipeline, which assumes sRGB, sees what the file's
// author saw. A profile that cannot be used is ignored: a picture never
// fails to convert because of its profile.
#include <lcms2.h>
#include <lcms2_plugin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#include "codecs.h"

namespace ravik {

namespace {

// lcms reports damaged profiles through a handler; the profile is simply
// not used, so there is nothing to tell anybody.
void ignore_lcms_error(cmsContext, cmsUInt32Number, const char*) {}

// lcms allocates through these, so an allocation failure inside it is one
// of ours (and fails the profile, not the process).
void* lcms_malloc(cmsContext, cmsUInt32Number size) { return mem_alloc(size); }
void lcms_free(cmsContext, void* p) { mem_free(p); }
void* lcms_realloc(cmsContext, void* p, cmsUInt32Number size) { return mem_realloc(p, size); }

cmsPluginMemHandler s_lcms_memory = [] {
    cmsPluginMemHandler h;
    std::memset(&h, 0, sizeof h);
    h.base.Magic = cmsPluginMagicNumber;
    h.base.ExpectedVersion = 2000;
    h.base.Type = cmsPluginMemHandlerSig;
    h.MallocPtr = lcms_malloc;
    h.FreePtr = lcms_free;
    h.ReallocPtr = lcms_realloc;
    return h;
}();

struct ContextDeleter {
    void operator()(cmsContext c) const noexcept { cmsDeleteContext(c); }
};
struct ProfileDeleter {
    void operator()(void* p) const noexcept { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
struct TransformDeleter {
    void operator()(void* t) const noexcept { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t)); }
};
using ContextHandle = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;
using ProfileHandle = std::unique_ptr<void, ProfileDeleter>;
using TransformHandle = std::unique_ptr<void, TransformDeleter>;

// Each conversion has its own lcms context: nothing is shared between calls
// or threads, and errors go to the silent handler.
ContextHandle open_context() {
    ContextHandle ctx(cmsCreateContext(&s_lcms_memory, nullptr));
    if (ctx) cmsSetLogErrorHandlerTHR(ctx.get(), ignore_lcms_error);
    return ctx;
}

ProfileHandle open_profile(cmsContext ctx, const std::vector<uint8_t>& icc) {
    if (icc.empty() || icc.size() > kMaxIccBytes) return nullptr;
    return ProfileHandle(cmsOpenProfileFromMemTHR(ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// The colour space the profile's header names. Read from the bytes, since
// the field can hold any value and lcms hands it over as an enum.
uint32_t colour_space(const std::vector<uint8_t>& icc) {
    if (icc.size() < 20) return 0;
    return static_cast<uint32_t>(icc[16]) << 24 | static_cast<uint32_t>(icc[17]) << 16 |
           static_cast<uint32_t>(icc[18]) << 8 | icc[19];
}

// The sRGB colorants adapted to D50, as every sRGB matrix profile stores them.
constexpr double kSrgbColorants[3][3] = {
    {0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// True for a matrix profile with sRGB's colorants and tone curves: the
// transform would give back the same pixels (give or take rounding), so it
// is not made at all. Only the few tags involved are read.
bool is_srgb(cmsHPROFILE profile, const std::vector<uint8_t>& icc) {
    if (colour_space(icc) != cmsSigRgbData) return false;
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorants[c]));
        if (!xyz || std::fabs(xyz->X - kSrgbColorants[c][0]) > 0.002 ||
            std::fabs(xyz->Y - kSrgbColorants[c][1]) > 0.002 || std::fabs(xyz->Z - kSrgbColorants[c][2]) > 0.002)
            return false;
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[c]));
        if (!curve) return false;
        for (int i = 0; i <= 32; ++i) {
            const double v = i / 32.0;
            if (std::fabs(cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v)) - srgb_to_linear(v)) > 0.002)
                return false;
        }
    }
    return true;
}

// The transform from profile (in the given pixel format) to sRGB RGBA, or
// null when lcms cannot make one (a damaged profile, an unusable class).
TransformHandle transform_to_srgb(cmsContext ctx, cmsHPROFILE profile, cmsUInt32Number in_format,
                                  cmsUInt32Number out_format, cmsUInt32Number flags = 0) {
    ProfileHandle srgb(cmsCreate_sRGBProfileTHR(ctx));
    if (!srgb) return nullptr;
    return TransformHandle(cmsCreateTransformTHR(ctx, profile, in_format, srgb.get(), out_format,
                                                 INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION | flags));
}

void convert_rgb(cmsHTRANSFORM t, RgbaImage& img) {
    // In place, a row at a time: the alpha byte is not written by lcms.
    for (int32_t y = 0; y < img.height; ++y) {
        uint8_t* row = img.data() + img.stride() * static_cast<size_t>(y);
        cmsDoTransform(t, row, row, static_cast<cmsUInt32Number>(img.width));
    }
}

void convert_grey(cmsHTRANSFORM t, RgbaImage& img) {
    // A grey picture has one channel: 256 entries say everything. They are
    // worked out exactly (16 bits, no precomputed shortcut, whose coarse
    // sampling of steep curves near black is off by up to 7 levels).
    uint16_t levels[256];
    uint16_t rgb16[256 * 3];
    uint8_t rgb[256 * 3];
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<uint16_t>(i * 257);
    cmsDoTransform(t, levels, rgb16, 256);
    for (int i = 0; i < 256 * 3; ++i) rgb[i] = static_cast<uint8_t>((rgb16[i] * 255u + 32767u) / 65535u);
    uint8_t* p = img.data();
    for (size_t i = 0, n = static_cast<size_t>(img.width) * img.height; i < n; ++i, p += 4)
        std::memcpy(p, rgb + p[0] * 3, 3);
}

}  // namespace

void convert_to_srgb(RgbaImage& img, const PictureMetadata& meta) {
    if (meta.icc.empty() || !img.data()) return;
    ContextHandle ctx = open_context();
    if (!ctx) return;
    ProfileHandle profile = open_profile(ctx.get(), meta.icc);
    if (!profile) return;
    const uint32_t space = colour_space(meta.icc);
    if (meta.grey && space == cmsSigGrayData) {
        TransformHandle t = transform_to_srgb(ctx.get(), profile.get(), TYPE_GRAY_16, TYPE_RGB_16, cmsFLAGS_NOOPTIMIZE);
        if (t) convert_grey(t.get(), img);
    } else if (!meta.grey && space == cmsSigRgbData && !is_srgb(profile.get(), meta.icc)) {
        TransformHandle t = transform_to_srgb(ctx.get(), profile.get(), TYPE_RGBA_8, TYPE_RGBA_8);
        if (t) convert_rgb(t.get(), img);
    }
}

bool is_srgb_profile(const std::vector<uint8_t>& icc) {
    ContextHandle ctx = open_context();
    if (!ctx) return false;
    ProfileHandle profile = open_profile(ctx.get(), icc);
    return profile && is_srgb(profile.get(), icc);
}

bool cmyk_to_srgb(uint8_t* pixels, size_t count, const std::vector<uint8_t>& icc) {
    ContextHandle ctx = open_context();
    if (!ctx) return false;
    ProfileHandle profile = open_profile(ctx.get(), icc);
    if (!profile || colour_space(icc) != cmsSigCmykData) return false;
    // Adobe's CMYK JPEGs store the inks inverted (255: no ink), and the
    // decoder hands them over as stored.
    TransformHandle t = transform_to_srgb(ctx.get(), profile.get(), TYPE_CMYK_8_REV, TYPE_RGBA_8);
    if (!t) return false;
    constexpr size_t kChunk = 4096;
    for (size_t done = 0; done < count; done += kChunk) {
        const size_t n = std::min(kChunk, count - done);
        uint8_t* p = pixels + done * 4;
        cmsDoTransform(t.get(), p, p, static_cast<cmsUInt32Number>(n));
        for (size_t i = 0; i < n; ++i) p[i * 4 + 3] = 255;
    }
    return true;
}

}  // namespace ravik
