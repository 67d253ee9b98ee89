// The packaged stb_image_write, untouched, as the yardstick for ours.
#ifndef RAVIK_TESTS_STB_REFERENCE_H
#define RAVIK_TESTS_STB_REFERENCE_H

#include <vector>

namespace reference {

std::vector<unsigned char> zlib(const unsigned char* data, int len, int quality);
unsigned crc(const unsigned char* data, int len);
std::vector<unsigned char> png(const unsigned char* rgba, int w, int h);
std::vector<unsigned char> bmp(const unsigned char* rgba, int w, int h);

}  // namespace reference

#endif
