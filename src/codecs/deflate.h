// The PNG writer's compressor and checksum, rewritten for speed: the same
// output, byte for byte, as stb_image_write's own.
#ifndef RAVIK_SRC_DEFLATE_H
#define RAVIK_SRC_DEFLATE_H

#include <cstddef>

namespace ravik {

// zlib stream of data with one fixed-Huffman block, found by the writer's
// own greedy search with one step of lazy matching over hash chains of at
// most 2 * quality entries; a stored stream when that would be larger. The
// result is allocated with alloc_out; nullptr when out of memory (what
// alloc_out gave is then released with free_out).
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int quality,
                             void* (*alloc_out)(size_t), void (*free_out)(void*));

// CRC-32 (ISO-HDLC, as in PNG chunks).
unsigned int crc32(unsigned char* buffer, int len);

}  // namespace ravik

#endif
