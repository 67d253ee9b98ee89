// stb_image_write exactly as packaged: the BMP writer must give its bytes.
#include "stb_reference.h"

#include <cstdlib>
#include <cstring>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace reference {
namespace {

// stb may call this many times for one picture, so each chunk goes at the end of the vector that
// bmp() passes as context.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

}  // namespace

// The stb call takes no row stride, so pixels are packed tightly first: with 3 components alpha is
// dropped and pixel 1 starts at byte 3.
std::vector<unsigned char> bmp(const unsigned char* rgba, int w, int h, int components) {
    std::vector<unsigned char> packed;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) packed.insert(packed.end(), rgba + i * 4, rgba + i * 4 + components);
    std::vector<unsigned char> out;
    stbi_write_bmp_to_func(append, &out, w, h, components, packed.data());
    return out;
}

}  // namespace reference
