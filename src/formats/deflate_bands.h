// One zlib stream made of bands compressed on their own by libdeflate,
// which takes its input whole and cannot go on from an earlier call: a
// picture's filtered rows are compressed a band at a time, on several
// threads, holding a few bands instead of the whole. Each band is
// compressed with the last 32 KiB of the band before in front of it, so
// that its matches reach back as far as in one stream over everything,
// and the stream made of that is rebased to begin at the band's own bytes
// (rebase_deflate). Each band's stream is joined to the next as zlib's
// sync flush joins them: its last block no longer final, and an empty
// stored block after it to reach a byte.
#ifndef RAVIK_SRC_FORMATS_DEFLATE_BANDS_H
#define RAVIK_SRC_FORMATS_DEFLATE_BANDS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/io.h"

namespace ravik {

// A raw deflate stream (data, size bytes: complete, its last block final)
// made again into `out` (room bytes) to give only what it gives from byte
// `skip` on, for a decoder that has the bytes before in its window: the
// blocks before skip left out; the block skip falls in begun again with
// its own header at the first symbol from skip on (the bytes from skip of
// a match across it stored in a block ahead of it, taken from `decoded`,
// the first decoded_size bytes the stream gives); the blocks after it as
// they are. With last false its final block is made not final and an
// empty stored block follows it, to end on a byte. Returns the bytes
// written; 0 when the data is no complete deflate stream, gives fewer
// than skip bytes, has a match across skip that decoded does not reach
// the end of, or the result does not fit. out may be decoded's buffer,
// not data's.
size_t rebase_deflate(const uint8_t* data, size_t size, uint64_t skip, const uint8_t* decoded, size_t decoded_size,
                      bool last, uint8_t* out, size_t room);

class DeflateBands {
public:
    // Bytes of input per band.
    static constexpr size_t kBandBytes = size_t{4} << 20;
    // Bytes of the band before compressed in front of each band: deflate's
    // window.
    static constexpr size_t kPrefixBytes = size_t{32} << 10;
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
