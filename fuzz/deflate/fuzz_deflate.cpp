// The walk over a raw deflate stream's blocks (deflate_bands.h), which
// joins the PNG writer's bands, on arbitrary bytes, against zlib's
// inflate: a stream zlib inflates to its end must be walked to the same
// end, and a walk must never read past the bytes it is given.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "formats/deflate_bands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that any read past it shows.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) copy[i] = data[i];
    uint64_t header = 0, end = 0;
    const bool walked = ravik::deflate_last_block(copy.get(), size, header, end);
    if (walked && (header >= end || end > uint64_t{size} * 8)) std::abort();

    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return 0;
    static uint8_t out[1 << 16];
    zs.next_in = copy.get();
    zs.avail_in = static_cast<uInt>(size);
    int ret = Z_OK;
    while (ret == Z_OK) {
        zs.next_out = out;
        zs.avail_out = sizeof out;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_BUF_ERROR && zs.avail_out != 0) break;  // the input ran out
        if (ret == Z_BUF_ERROR) ret = Z_OK;
    }
    const uLong consumed = zs.total_in;
    inflateEnd(&zs);
    if (ret == Z_STREAM_END && (!walked || (end + 7) / 8 != consumed)) std::abort();
    return 0;
}
