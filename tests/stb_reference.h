// The packaged stb_image_write, untouched, as the yardstick for the BMP
// writer's bytes.
#ifndef RAVIK_TESTS_STB_REFERENCE_H
#define RAVIK_TESTS_STB_REFERENCE_H

#include <vector>

namespace reference {

// The BMP of an RGBA picture with 3 components (24 bits) or 4 (32 bits).
std::vector<unsigned char> bmp(const unsigned char* rgba, int w, int h, int components);

}  // namespace reference

#endif
