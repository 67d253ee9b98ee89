// The rebase of a raw deflate stream (deflate_bands.h), which joins the PNG
// writer's bands, on arbitrary bytes: two bytes choose the byte to rebase
// at (a share of what the stream gives) and whether the stream is the last
// band; the rest is the stream. What zlib inflates to its end must be
// rebased, and the result, inflated after the bytes before that one, must
// give the bytes from it on and end in a final block exactly when it is
// the last. A rebase never reads past the bytes it is given.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/deflate_bands.h"

namespace {

constexpr size_t kMostOutput = size_t{1} << 20;

// What a raw stream gives inflated after `window`, up to kMostOutput
// bytes; whether it reached its final block's end.
bool inflate_raw(const uint8_t* data, size_t size, const uint8_t* window, size_t window_size,
                 std::vector<uint8_t>& out) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) std::abort();
    if (window_size > 0 && inflateSetDictionary(&zs, window, static_cast<uInt>(window_size)) != Z_OK) std::abort();
    out.resize(kMostOutput);
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return ret == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned share = data[0];
    const bool last = (data[1] & 1) != 0;
    const size_t stream_size = size - 2;
    // A copy of exactly the stream's size, so that any read past it shows.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[stream_size ? stream_size : 1]);
    if (stream_size) std::memcpy(stream.get(), data + 2, stream_size);
    std::vector<uint8_t> whole;
    const bool complete = inflate_raw(stream.get(), stream_size, nullptr, 0, whole);
    const size_t skip = whole.size() * share / 255;

    const size_t room = stream_size + 1024;
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    const size_t n = ravik::rebase_deflate(stream.get(), stream_size, skip, whole.data(), whole.size(), last,
                                           out.get(), room);
    if (!complete) return 0;  // zlib's checks are stricter than the walk's
    if (n == 0) std::abort();
    std::vector<uint8_t> rest;
    const bool ended = inflate_raw(out.get(), n, whole.data(), skip, rest);
    if (ended != last) std::abort();
    if (rest.size() != whole.size() - skip || std::memcmp(rest.data(), whole.data() + skip, rest.size()) != 0)
        std::abort();
    return 0;
}
