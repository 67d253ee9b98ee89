// A PNG's chunks walked through an InputStream, for the checks and the
// metadata that lie anywhere in the file: the same walk over a whole file
// in memory (decode_png) and over a file read in pieces (open_png_rows).
#ifndef RAVIK_SRC_FORMATS_PNG_CHUNKS_H
#define RAVIK_SRC_FORMATS_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "io/io.h"

namespace ravik {

uint32_t png_be32(const uint8_t* p);

// The chunks one after another from the first after the signature. Only
// their 8-byte headers are read, a small block at a time: the walk costs
// a read per chunk at most, never the file held whole.
class PngChunks {
public:
    struct Chunk {
        uint8_t type[4];
        uint32_t length;
        uint64_t data_at;  // where its data starts; its CRC follows the data
    };

    explicit PngChunks(InputStream& in) : in_(in) {}
    PngChunks(const PngChunks&) = delete;
    PngChunks& operator=(const PngChunks&) = delete;

    // The next chunk whose header lies within the input; false once the
    // last was IEND or claimed more bytes than the input has, or a read
    // failed.
    bool next(Chunk& chunk);

private:
    static constexpr size_t kBlock = 4096;

    InputStream& in_;
    uint64_t pos_ = 8;
    bool done_ = false;
    uint64_t block_at_ = 0;
    size_t block_size_ = 0;
    uint8_t block_[kBlock];
};

// png_buffer_fits over a stream: it walks only as far as it must to see
// enough pixel data.
bool png_stream_fits(InputStream& in);

}  // namespace ravik

#endif
