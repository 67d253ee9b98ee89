// Versions of the codec libraries, asked of the libraries themselves where
// they can tell, so that a report shows what actually runs.
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>
#include <zimg.h>

#include "codecs.h"

namespace ravik {

namespace {

std::string dotted(unsigned major, unsigned minor, unsigned patch) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", major, minor, patch);
    return buf;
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
    return out;
}

}  // namespace ravik
