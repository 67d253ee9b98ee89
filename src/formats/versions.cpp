// Versions of the codec libraries, asked of the libraries themselves where
// they can tell, so that a report shows what actually runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <libheif/heif.h>
#include <libimagequant.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>
#include <zimg.h>

#include "formats/formats.h"
#include "formats/heif_handles.h"
#include "formats/tiff_samples.h"

namespace ravik {

namespace {

std::string dotted(unsigned major, unsigned minor, unsigned patch) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", major, minor, patch);
    return buf;
}

// The version at the end of a text such as "libde265 HEVC decoder, version
// 1.0.11" or "AOMedia Project AV1 Decoder v3.6.0": the last run of digits
// and dots that starts with a digit.
std::string trailing_version(const char* text) {
    const std::string s(text ? text : "");
    size_t end = s.size();
    while (end > 0 && !(s[end - 1] >= '0' && s[end - 1] <= '9')) --end;
    size_t begin = end;
    while (begin > 0 && ((s[begin - 1] >= '0' && s[begin - 1] <= '9') || s[begin - 1] == '.')) --begin;
    while (begin < end && s[begin] == '.') ++begin;
    return s.substr(begin, end - begin);
}

// The version of the codec libheif runs with under the plugin id given
// ("libde265", "aom"), from the name the plugin reports; empty when there
// is no such plugin.
std::string heif_codec_version(const char* id) {
    const heif_decoder_descriptor* decoders[16];
    const int n = libheif().heif_get_decoder_descriptors(heif_compression_undefined, decoders, 16);
    for (int i = 0; i < n; ++i) {
        const char* plugin = libheif().heif_decoder_descriptor_get_id_name(decoders[i]);
        if (plugin && std::strcmp(plugin, id) == 0)
            return trailing_version(libheif().heif_decoder_descriptor_get_name(decoders[i]));
    }
    return std::string();
}

}  // namespace

std::vector<LibraryVersion> codec_versions() {
    std::vector<LibraryVersion> out;
    // libjpeg's interface has no version query; the headers' number is the
    // release this program was built against.
    const unsigned jpeg = LIBJPEG_TURBO_VERSION_NUMBER;
    out.push_back({"libjpeg-turbo", dotted(jpeg / 1000000, jpeg / 1000 % 1000, jpeg % 1000), false});
    out.push_back({"libpng", png_get_libpng_ver(nullptr), true});
    const unsigned webp = static_cast<unsigned>(WebPGetDecoderVersion());
    out.push_back({"libwebp", dotted(webp >> 16, (webp >> 8) & 0xff, webp & 0xff), true});
    unsigned major = 0, minor = 0, micro = 0;
    zimg_get_version_info(&major, &minor, &micro);
    out.push_back({"zimg", dotted(major, minor, micro), true});
    // lcms2 encodes 2.14 as 2140.
    const unsigned lcms = static_cast<unsigned>(cmsGetEncodedCMMversion());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u", lcms / 1000, lcms % 1000 / 10);
    out.push_back({"lcms2", buf, true});
    // libdeflate has no version query either.
    out.push_back({"libdeflate", LIBDEFLATE_VERSION_STRING, false});
    out.push_back({"zlib", zlibVersion(), true});
    // The libraries loaded on first use are loaded here: the report shows
    // what runs, or why it cannot.
    std::string why;
    if (load_libraries(kFormatHeif, why)) {
        out.push_back({"libheif", libheif().heif_get_version(), true});
        out.push_back({"libde265", heif_codec_version("libde265"), true});
        out.push_back({"aom", heif_codec_version("aom"), true});
    } else {
        for (const char* name : {"libheif", "libde265", "aom"}) out.push_back({name, "(" + why + ")", true});
    }
    out.push_back({"giflib", dotted(GIFLIB_MAJOR, GIFLIB_MINOR, GIFLIB_RELEASE), false});
    if (load_libraries(kFormatTiff, why)) {
        // "LIBTIFF, Version 4.5.0" and copyright lines after it.
        const char* tiff = libtiff().TIFFGetVersion();
        const char* newline = tiff ? std::strchr(tiff, '\n') : nullptr;
        out.push_back(
            {"libtiff", trailing_version(std::string(tiff ? tiff : "", newline ? newline - tiff : 0).c_str()), true});
    } else {
        out.push_back({"libtiff", "(" + why + ")", true});
    }
    // liq_version() gives a number that lags the release (21600 in 2.17.0).
    out.push_back({"libimagequant", LIQ_VERSION_STRING, false});
    // 0.7.0 as 7000.
    unsigned jxl = 0;
    if (jxl_version(jxl, why))
        out.push_back({"libjxl", dotted(jxl / 1000000, jxl / 1000 % 1000, jxl % 1000), true});
    else
        out.push_back({"libjxl", "(" + why + ")", true});
    return out;
}

}  // namespace ravik
