// Embedded colour profiles: pixels are turned into sRGB with Little CMS
// (relative colorimetric, black-point compensation, 8 bits in and out), so
// that the rest of the pipeline, which assumes sRGB, sees what the file's
// author saw. A profile that cannot be used is ignored: a picture never
// fails to convert because of its profile.
#include <lcms2.h>
#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "colour/colour.h"
#include "image.h"
#include "io/io.h"

namespace ravik {

namespace {

uint64_t be32(const uint8_t* p) {
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
}

// A profile's tag table: 12 bytes a tag after the 128-byte header and the
// count. Real profiles carry 3 to about 40 tags (a printer profile's
// tables for every intent and direction), and their multiProcessElement
// pipelines (mpet) a handful of stages: a curve set, a matrix, a grid,
// another curve set. Little CMS reads at most 100 tags; a pipeline of
// thousands of stages, which a few bytes of table can describe, costs it
// seconds to build and optimise.
constexpr uint64_t kMaxProfileTags = 100;
constexpr uint64_t kMaxProfileStages = 32;

// False when a profile's tag table is out of proportion (more tags than any
// real profile has, or tags beyond its end) or a pipeline of its has more
// stages than any real profile's: such a profile is not used.
bool profile_in_proportion(const uint8_t* icc, size_t size) {
    if (size < 132) return false;
    const uint64_t tags = be32(icc + 128);
    if (tags > kMaxProfileTags || 132 + 12 * tags > size) return false;
    for (uint64_t i = 0; i < tags; ++i) {
        const uint8_t* entry = icc + 132 + 12 * i;
        const uint64_t offset = be32(entry + 4), length = be32(entry + 8);
        if (offset > size || length > size - offset) return false;
        if (length >= 16 && std::memcmp(icc + offset, "mpet", 4) == 0 && be32(icc + offset + 12) > kMaxProfileStages)
            return false;
    }
    return true;
}


// lcms reports damaged profiles through a handler; the profile is simply
// not used, so there is nothing to tell anybody.
void ignore_lcms_error(cmsContext, cmsUInt32Number, const char*) {}

// lcms allocates through these. A failed allocation is noted in the
// context's flag: a profile lcms could not read for want of memory is not
// a damaged profile, and ignoring it would give wrong colours silently.
void note_failure(cmsContext ctx, const void* p) {
    if (p) return;
    if (auto* failed = static_cast<bool*>(cmsGetContextUserData(ctx))) *failed = true;
}
// No honest use of a profile of at most kMaxIccBytes needs more in one
// piece; a damaged one can claim tables of hundreds of megabytes, which
// lcms would allocate and clear before finding the data missing. Refusing
// those makes lcms drop the profile, which is then ignored.
constexpr cmsUInt32Number kMaxLcmsAllocation = cmsUInt32Number{64} << 20;

void* lcms_malloc(cmsContext ctx, cmsUInt32Number size) {
    if (size > kMaxLcmsAllocation) return nullptr;
    void* p = mem_alloc(size);
    note_failure(ctx, p);
    return p;
}
void lcms_free(cmsContext, void* p) { mem_free(p); }
void* lcms_realloc(cmsContext ctx, void* p, cmsUInt32Number size) {
    if (size > kMaxLcmsAllocation) return nullptr;
    void* q = mem_realloc(p, size);
    note_failure(ctx, q);
    return q;
}

// Each lcms context here serves one conversion on one thread, so its
// profiles need no locks. lcms' own mutexes are allocated, and this release
// initialises one without checking that the allocation succeeded; these
// take no memory at all.
unsigned char s_no_mutex;
void* create_no_mutex(cmsContext) { return &s_no_mutex; }
void destroy_no_mutex(cmsContext, void*) {}
cmsBool lock_no_mutex(cmsContext, void*) { return TRUE; }
void unlock_no_mutex(cmsContext, void*) {}

// A plugin record with its header filled in and every hook empty.
template <typename Plugin>
Plugin lcms_plugin(cmsUInt32Number type, cmsUInt32Number version, cmsPluginBase* next) {
    Plugin p;
    std::memset(&p, 0, sizeof p);
    p.base.Magic = cmsPluginMagicNumber;
    p.base.ExpectedVersion = version;
    p.base.Type = type;
    p.base.Next = next;
    return p;
}

cmsPluginMutex s_lcms_mutex = [] {
    auto m = lcms_plugin<cmsPluginMutex>(cmsPluginMutexSig, 2060, nullptr);
    m.CreateMutexPtr = create_no_mutex;
    m.DestroyMutexPtr = destroy_no_mutex;
    m.LockMutexPtr = lock_no_mutex;
    m.UnlockMutexPtr = unlock_no_mutex;
    return m;
}();

cmsPluginMemHandler s_lcms_memory = [] {
    auto h = lcms_plugin<cmsPluginMemHandler>(cmsPluginMemHandlerSig, 2000, &s_lcms_mutex.base);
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
// or threads, and errors go to the silent handler. out_of_memory is set
// when any allocation of lcms' fails (a context that cannot be made is one).
ContextHandle open_context(bool& out_of_memory) {
    out_of_memory = false;
    ContextHandle ctx(cmsCreateContext(&s_lcms_memory, &out_of_memory));
    if (ctx)
        cmsSetLogErrorHandlerTHR(ctx.get(), ignore_lcms_error);
    else
        out_of_memory = true;
    return ctx;
}

ProfileHandle open_profile(cmsContext ctx, const std::vector<uint8_t>& icc) {
    if (icc.empty() || icc.size() > kMaxIccBytes || !profile_in_proportion(icc.data(), icc.size())) return nullptr;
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

// Whether the profile carries a table from device colours to the
// connection space. Little CMS then uses it instead of the matrix and
// curves: the D2Bx tags first, then A2B1 for this intent, else A2B0.
bool has_device_table(cmsHPROFILE profile) {
    for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigDToB0Tag, cmsSigDToB1Tag})
        if (cmsIsTag(profile, tag)) return true;
    return false;
}

// True for a matrix profile with sRGB's colorants and tone curves (and no
// table that would be used instead): the transform would give back the same
// pixels (give or take rounding), so it is not made at all. Only the few
// tags involved are read.
bool is_srgb(cmsHPROFILE profile, const std::vector<uint8_t>& icc) {
    if (colour_space(icc) != cmsSigRgbData || has_device_table(profile)) return false;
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

// Matrix-shaper profiles (Adobe RGB, ProPhoto, Display P3 and nearly every
// other camera or editor profile) are three curves and a matrix. Done here
// through tables made from them, they are exact to a level and about five
// times faster than lcms' 8-bit transform, which interpolates a grid.
struct MatrixShaper {
    float linear[3][256];  // each channel's curve, per stored level
    float matrix[3][3];    // linear profile RGB to linear sRGB
};

constexpr int kEncodeSteps = 16383;
constexpr double kMaxCoefficient = 64.0;
// Each output channel is a sum of three table entries, one per stored
// channel (its curve times its matrix coefficient), in quarter steps of
// the encoding table: integer look-ups and additions only.
constexpr int kFraction = 4;
constexpr int32_t kTop = kEncodeSteps * kFraction;

bool read_colorants(cmsHPROFILE profile, double (&m)[3][3]) {
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
        if (!xyz) return false;
        m[0][c] = xyz->X;
        m[1][c] = xyz->Y;
        m[2][c] = xyz->Z;
    }
    return true;
}

bool invert(const double (&a)[3][3], double (&inv)[3][3]) {
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!(std::fabs(det) > 1e-9)) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Cofactor of (c, r), divided by the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    return true;
}

// False when the profile is not a plain matrix-shaper whose black is at
// zero (black-point compensation then has nothing to do); lcms handles
// those, and profiles with a table besides their matrix.
bool matrix_shaper(cmsContext ctx, cmsHPROFILE profile, MatrixShaper& ms) {
    if (!cmsIsMatrixShaper(profile) || has_device_table(profile)) return false;
    ProfileHandle srgb(cmsCreate_sRGBProfileTHR(ctx));
    double in[3][3], out[3][3], out_inv[3][3];
    if (!srgb || !read_colorants(profile, in) || !read_colorants(srgb.get(), out) || !invert(out, out_inv))
        return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const double m = out_inv[r][0] * in[0][c] + out_inv[r][1] * in[1][c] + out_inv[r][2] * in[2][c];
            // Real colorants give coefficients within a few units; damaged
            // ones could overflow the integer tables.
            if (!(std::fabs(m) <= kMaxCoefficient)) return false;
            ms.matrix[r][c] = static_cast<float>(m);
        }
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[c]));
        if (!curve) return false;
        for (int i = 0; i < 256; ++i) {
            const float v = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(i / 255.0));
            if (!(v >= 0.0f && v <= 1.0f) || (i == 0 && v > 1e-6f)) return false;
            ms.linear[c][i] = v;
        }
    }
    return true;
}

}  // namespace

// One of three ways to sRGB, chosen by prepare: a table per grey level, the
// matrix-shaper tables, or Little CMS' own transform for everything else.
struct SrgbRows::Conversion {
    enum class Kind { kGrey, kMatrixShaper, kTransform };
    Kind kind = Kind::kTransform;
    uint8_t grey[256 * 3];             // kGrey: the RGB of each level
    MatrixShaper ms;                   // kMatrixShaper: read from the profile,
    int32_t part[3][3][256];           // then each output channel's share
    uint8_t encode[kEncodeSteps + 1];  // of each stored one, and sRGB's curve
    bool out_of_memory = false;        // the context's flag, set from inside lcms
    ContextHandle ctx;                 // kTransform: made in the context, and
    TransformHandle transform;         // declared after it, so freed first

    bool choose(const PictureMetadata& meta);
    void fill_grey(cmsHTRANSFORM t);
    void fill_matrix_shaper();
};

void SrgbRows::Conversion::fill_grey(cmsHTRANSFORM t) {
    // A grey picture has one channel: 256 entries say everything. They are
    // worked out exactly (16 bits, no precomputed shortcut, whose coarse
    // sampling of steep curves near black is off by up to 7 levels).
    uint16_t levels[256];
    uint16_t rgb16[256 * 3];
    for (int i = 0; i < 256; ++i) levels[i] = static_cast<uint16_t>(i * 257);
    cmsDoTransform(t, levels, rgb16, 256);
    for (int i = 0; i < 256 * 3; ++i) grey[i] = static_cast<uint8_t>((rgb16[i] * 255u + 32767u) / 65535u);
}

void SrgbRows::Conversion::fill_matrix_shaper() {
    for (int i = 0; i <= kEncodeSteps; ++i) {
        const double v = static_cast<double>(i) / kEncodeSteps;
        const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        encode[i] = static_cast<uint8_t>(std::lround(e * 255));
    }
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 256; ++i)
                part[c][k][i] = static_cast<int32_t>(
                    std::lround(static_cast<double>(ms.matrix[c][k]) * ms.linear[k][i] * kEncodeSteps * kFraction));
}

// Chooses and makes the conversion for the file's profile; false when
// there is none to do (an sRGB profile, one that does not open, does not
// fit the colour model, or of which lcms can make no transform).
bool SrgbRows::Conversion::choose(const PictureMetadata& meta) {
    ProfileHandle profile = open_profile(ctx.get(), meta.icc);
    if (!profile) return false;
    const uint32_t space = colour_space(meta.icc);
    if (meta.grey && space == cmsSigGrayData) {
        TransformHandle t = transform_to_srgb(ctx.get(), profile.get(), TYPE_GRAY_16, TYPE_RGB_16, cmsFLAGS_NOOPTIMIZE);
        if (!t) return false;
        fill_grey(t.get());
        kind = Kind::kGrey;
        return true;
    }
    if (meta.grey || space != cmsSigRgbData || is_srgb(profile.get(), meta.icc)) return false;
    if (matrix_shaper(ctx.get(), profile.get(), ms)) {
        fill_matrix_shaper();
        kind = Kind::kMatrixShaper;
        return true;
    }
    // The transform keeps what it needs of the profile.
    transform = transform_to_srgb(ctx.get(), profile.get(), TYPE_RGBA_8, TYPE_RGBA_8);
    kind = Kind::kTransform;
    return transform != nullptr;
}

SrgbRows::SrgbRows() = default;
SrgbRows::~SrgbRows() = default;

bool SrgbRows::prepare(const PictureMetadata& meta) {
    conversion_.reset();
    if (meta.icc.empty() || meta.icc.size() > kMaxIccBytes) return true;
    std::unique_ptr<Conversion> c(new (std::nothrow) Conversion);
    if (!c) return false;
    c->ctx = open_context(c->out_of_memory);
    if (!c->ctx) return false;
    const bool chosen = c->choose(meta);
    // A profile lcms could not read for want of memory is not a damaged
    // one: ignoring it would give wrong colours silently.
    if (c->out_of_memory) return false;
    if (!chosen) return true;
    // The tables need nothing more from lcms.
    if (c->kind != Conversion::Kind::kTransform) c->ctx.reset();
    conversion_ = std::move(c);
    return true;
}

void SrgbRows::convert(uint8_t* pixels, size_t count) const {
    if (!conversion_ || !pixels) return;
    const Conversion& c = *conversion_;
    uint8_t* p = pixels;
    switch (c.kind) {
        case Conversion::Kind::kGrey:
            for (size_t i = 0; i < count; ++i, p += 4) std::memcpy(p, c.grey + p[0] * 3, 3);
            break;
        case Conversion::Kind::kMatrixShaper:
            for (size_t i = 0; i < count; ++i, p += 4) {
                const uint8_t r = p[0], g = p[1], b = p[2];
                for (int ch = 0; ch < 3; ++ch) {
                    // Out of gamut is clipped, as lcms does.
                    const int32_t v = c.part[ch][0][r] + c.part[ch][1][g] + c.part[ch][2][b] + kFraction / 2;
                    p[ch] = c.encode[(v < 0 ? 0 : v > kTop ? kTop : v) / kFraction];
                }
            }
            break;
        case Conversion::Kind::kTransform: {
            // In place, in pieces lcms' count can hold: it does not write
            // the alpha byte.
            constexpr size_t kPiece = size_t{1} << 20;
            for (size_t done = 0; done < count; done += kPiece) {
                const size_t n = std::min(kPiece, count - done);
                cmsDoTransform(c.transform.get(), p + done * 4, p + done * 4, static_cast<cmsUInt32Number>(n));
            }
            break;
        }
    }
}

bool convert_to_srgb(RgbaImage& img, const PictureMetadata& meta) {
    if (!img.data()) return true;
    SrgbRows rows;
    if (!rows.prepare(meta)) return false;
    rows.convert(img.data(), static_cast<size_t>(img.width) * static_cast<size_t>(img.height));
    return true;
}

bool cmyk_to_srgb(uint8_t* pixels, size_t count, const std::vector<uint8_t>& icc) {
    bool out_of_memory = false;
    ContextHandle ctx = open_context(out_of_memory);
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

std::string profile_description(const std::vector<uint8_t>& icc) {
    bool out_of_memory = false;
    const ContextHandle ctx = open_context(out_of_memory);
    if (!ctx) return std::string();
    const ProfileHandle profile = open_profile(ctx.get(), icc);
    if (!profile) return std::string();
    // In wide characters (UTF-32 here), whichever of its text types the
    // profile uses; cut at a length no description needs.
    wchar_t wide[256];
    if (cmsGetProfileInfo(profile.get(), cmsInfoDescription, "en", "US", wide, sizeof wide) == 0) return std::string();
    std::string out;
    for (size_t i = 0; i < sizeof wide / sizeof wide[0] && wide[i] != 0; ++i) {
        const uint32_t c = static_cast<uint32_t>(wide[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace ravik
