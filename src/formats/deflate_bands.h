// One zlib stream made of bands compressed on their own by libdeflate,
// which takes its input whole and cannot go on from an earlier call: a
// picture's filtered rows are compressed a band at a time, on several
// threads, holding a few bands instead of the whole. Each band's stream
// is joined to the next as zlib's sync flush joins them: its last block
// no longer final, and an empty stored block after it to reach a byte.
// Every band starts without the window of the one before; at 4 MiB a band
// that costs about 0.01 % on photos.
#ifndef RAVIK_SRC_FORMATS_DEFLATE_BANDS_H
#define RAVIK_SRC_FORMATS_DEFLATE_BANDS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/io.h"

namespace ravik {

// Where a raw deflate stream's last block starts (the bit of its BFINAL
// flag) and where it ends (the bit after its end-of-block code), from the
// first bit of data; false when the data holds no complete deflate stream.
bool deflate_last_block(const uint8_t* data, size_t size, uint64_t& last_header, uint64_t& end);

class DeflateBands {
public:
    // Bytes of input per band.
    static constexpr size_t kBandBytes = size_t{4} << 20;
    // Bands compressing at once, however many threads there are: each holds
    // its input and its output.
    static constexpr int kMaxThreads = 4;

    // put(data, size) takes the stream's bytes in order, as they are made.
    using Put = void (*)(void* user, const uint8_t* data, size_t size);

    DeflateBands();
    ~DeflateBands();
    DeflateBands(const DeflateBands&) = delete;
    DeflateBands& operator=(const DeflateBands&) = delete;

    // level: libdeflate's; threads: at most this many compress at once (1:
    // in the calling thread). Hands over the zlib header. False when memory
    // runs out.
    bool start(int level, int threads, Put put, void* user);
    // The next bytes of the input.
    bool add(const uint8_t* data, size_t size);
    // The last band, every band's stream in order and the checksum.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace ravik

#endif
