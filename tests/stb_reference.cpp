// stb_image_write exactly as packaged, with its own compressor and checksum:
// the library's PNG compressor and writers must give the same bytes.
#include "stb_reference.h"

#include <cstdlib>
#include <cstring>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace reference {
namespace {

void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

}  // namespace

std::vector<unsigned char> zlib(const unsigned char* data, int len, int quality) {
    int out_len = 0;
    unsigned char* z = stbi_zlib_compress(const_cast<unsigned char*>(data), len, &out_len, quality);
    std::vector<unsigned char> out(z, z + out_len);
    std::free(z);
    return out;
}

unsigned crc(const unsigned char* data, int len) { return stbiw__crc32(const_cast<unsigned char*>(data), len); }

std::vector<unsigned char> png(const unsigned char* rgba, int w, int h) {
    std::vector<unsigned char> out;
    stbi_write_png_to_func(append, &out, w, h, 4, rgba, w * 4);
    return out;
}

std::vector<unsigned char> bmp(const unsigned char* rgba, int w, int h) {
    std::vector<unsigned char> out;
    stbi_write_bmp_to_func(append, &out, w, h, 4, rgba);
    return out;
}

}  // namespace reference
