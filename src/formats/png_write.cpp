// PNG output: the smallest lossless colour type the picture allows, each
// row filtered by the filter whose output has the smallest sum of absolute
// (signed) values, and the whole compressed by libdeflate or zlib, as a
// sample shows better. Only IHDR, PLTE/tRNS, IDAT and IEND are written.
// The picture comes as rows, read at most twice and never held whole
// (unless small): zlib's output goes into the file as it is made, and
// libdeflate, which takes its input at once, is given the held rows.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "formats/colour_table.h"
#include "formats/deflate_bands.h"
#include "formats/formats.h"
#include "formats/png_filter.h"
#include "io/io.h"

namespace ravik {

namespace {

// Levels 0..9 as libdeflate's: 1..6 are its greedy and lazy searches
// (its levels 7..9 make files within 0.1 % of 6), 7..9 its near-optimal
// parsing (10..12): drawings 10 to 12 % smaller, 7 to 23 times slower.
// The default, 6, keeps conversions faster than libvips's
// (docs/benchmarks.md). zlib's run-length strategy has no levels.
constexpr int kDefaultLevel = 6;
constexpr int kCompressorLevel[10] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 12};
// Pictures with more pixels than this equal to their left neighbour are
// drawn: their unfiltered rows may compress better than the filtered.
constexpr double kFlatShare = 0.5;
// The rows of pictures of more than this many pixels (32 MiB as RGBA) are
// compressed in bands (deflate_bands.h), a few held at a time, on the
// codec threads; smaller ones' are held whole. Counted in pixels, whatever
// the layout, so that what the writer holds follows from the picture's
// size (png_encoder_bytes). Each band reaches back into the one before, so
// the stream is within a few hundred bytes of one made whole (a 24 MP
// photo: +0.004 %; some pictures come out smaller).
constexpr size_t kBandedPixels = size_t{8} << 20;
// Compressed data is split into IDAT chunks of at most this many bytes.
constexpr size_t kIdatBytes = size_t{1} << 20;

enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

struct Layout {
    ColourType type;
    uint8_t depth;  // bits per sample: 8, or 1, 2, 4 for grey and palette
};

int channels(ColourType t) {
    switch (t) {
        case kRgb: return 3;
        case kGreyAlpha: return 2;
        case kRgba: return 4;
        default: return 1;
    }
}

size_t row_bytes(Layout l, size_t width) { return (width * static_cast<size_t>(channels(l.type)) * l.depth + 7) / 8; }

using Bytes = PixelBuffer;
Bytes allocate(size_t size, bool large = false) {
    return Bytes(static_cast<uint8_t*>(large ? mem_alloc_picture(size) : mem_alloc(size)));
}


// The survey, a row at a time: whether every alpha is 255, whether every
// pixel is grey, and the colours while there are at most 256 of them.
struct Survey {
    bool opaque = true;
    bool grey = true;
    bool few = true;  // at most 256 colours, all in table
    ColourTable table;

    void add_row(const uint8_t* px, size_t n);
    void finish() {
        opaque = alpha_ == 0xFF;
        grey = off_grey_ == 0;
    }

private:
    uint32_t alpha_ = 0xFF, off_grey_ = 0;  // AND of the alphas; OR of R^G and G^B
    uint32_t last_ = 0;
    bool started_ = false;
};

void Survey::add_row(const uint8_t* px, size_t n) {
    size_t i = 0;
    if (few) {
        if (!started_) last_ = pixel_at(px) ^ 1;
        started_ = true;
        for (; i < n; ++i) {
            const uint32_t c = pixel_at(px + i * 4);
            if (c == last_) continue;  // flat areas cost one compare a pixel
            last_ = c;
            if (!table.add(c)) {
                few = false;
                break;
            }
            alpha_ &= c >> 24;
            off_grey_ |= (c ^ (c >> 8)) & 0xFFFF;
        }
    }
    // Past 256 colours only the two flags remain, in blocks a compiler can
    // vectorise, until both are settled.
    while (i < n && (alpha_ == 0xFF || off_grey_ == 0)) {
        const size_t end = std::min(n, i + 4096);
        uint32_t a = 0xFF, g = 0;
        for (; i < end; ++i) {
            const uint32_t c = pixel_at(px + i * 4);
            a &= c >> 24;
            g |= (c ^ (c >> 8)) & 0xFFFF;
        }
        alpha_ &= a;
        off_grey_ |= g;
    }
}

// The pixels equal to their left neighbour in a row (of every 8th): in
// drawn pictures (large flat areas) the unfiltered rows are often the
// smaller ones, as whole runs then repeat from row to row.
size_t flat_pixels(const uint8_t* row, size_t width) {
    size_t same = 0;
    for (size_t x = 1; x < width; ++x) same += pixel_at(row + x * 4) == pixel_at(row + (x - 1) * 4);
    return same;
}

// Fewest bits a grey level needs: decoders widen 1, 2 and 4-bit samples by
// repeating their bits, so v fits in d bits when it is a multiple of
// 255 / (2^d - 1).
uint8_t grey_depth(const ColourTable& t) {
    for (uint8_t depth : {1, 2, 4}) {
        const unsigned step = 255u / ((1u << depth) - 1);
        bool fits = true;
        for (int i = 0; i < t.count() && fits; ++i) fits = (t.colour(i) & 0xFF) % step == 0;
        if (fits) return depth;
    }
    return 8;
}

uint8_t palette_depth(int count) { return count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8; }

// One row of the picture in the layout's samples, before filtering.
void pack_row(const uint8_t* src, size_t width, Layout l, const ColourTable& table, uint8_t* out) {
    switch (l.type) {
        case kRgba: std::memcpy(out, src, width * 4); return;
        case kRgb:
            // 4 bytes a pixel, the next pixel overwriting the 4th.
            for (size_t x = 0; x + 1 < width; ++x) std::memcpy(out + x * 3, src + x * 4, 4);
            std::memcpy(out + (width - 1) * 3, src + (width - 1) * 4, 3);
            return;
        case kGreyAlpha:
            for (size_t x = 0; x < width; ++x) {
                out[x * 2] = src[x * 4];
                out[x * 2 + 1] = src[x * 4 + 3];
            }
            return;
        default: break;
    }
    if (l.depth == 8 && l.type == kGrey) {
        for (size_t x = 0; x < width; ++x) out[x] = src[x * 4];
        return;
    }
    // Grey of fewer bits, or palette indices: packed from the high bit on.
    const unsigned step = l.type == kGrey ? 255u / ((1u << l.depth) - 1) : 1;
    const unsigned per_byte = 8u / l.depth;
    uint32_t last = pixel_at(src) ^ 1;
    unsigned value = 0;
    std::memset(out, 0, row_bytes(l, width));
    for (size_t x = 0; x < width; ++x) {
        const uint32_t c = pixel_at(src + x * 4);
        if (c != last) {
            last = c;
            value = l.type == kGrey ? (c & 0xFF) / step : table.index_of(c);
        }
        out[x / per_byte] |= static_cast<uint8_t>(value << (8 - l.depth * (x % per_byte + 1)));
    }
}

// Choosing a row's filter: the residuals of each (Sub, Up, Average, Paeth;
// None is the row itself) are summed as signed values taken absolute, in
// SSE2 lanes 16 bytes at a time, and only the cheapest is written. Bytes
// before the first pixel see zeros to their left.
using png_filter::average_bytes;

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The four residuals of the 16 bytes at i (i >= bpp).
template <int F>
inline __m128i residual16(const uint8_t* cur, const uint8_t* prev, size_t i, size_t bpp) {
    const __m128i x = load16(cur + i);
    if (F == 1) return _mm_sub_epi8(x, load16(cur + i - bpp));
    if (F == 2) return _mm_sub_epi8(x, load16(prev + i));
    if (F == 3) return _mm_sub_epi8(x, average_bytes(load16(cur + i - bpp), load16(prev + i)));
    const __m128i zero = _mm_setzero_si128(), a = load16(cur + i - bpp), b = load16(prev + i),
                  c = load16(prev + i - bpp);
    const __m128i lo = png_filter::paeth_words(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                               _mm_unpacklo_epi8(c, zero));
    const __m128i hi = png_filter::paeth_words(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                               _mm_unpackhi_epi8(c, zero));
    return _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
}

uint8_t residual(int filter, const uint8_t* cur, const uint8_t* prev, size_t i, size_t bpp) {
    const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    const int pred = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) >> 1
                                                                      : png_filter::paeth(a, b, c);
    return static_cast<uint8_t>(cur[i] - pred);
}

// Sums of |residual| in the two 64-bit halves.
inline __m128i add_cost(__m128i sum, __m128i r) {
    return _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(r, _mm_sub_epi8(_mm_setzero_si128(), r)), _mm_setzero_si128()));
}

inline uint64_t total(__m128i sum) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

// The bytes [begin, end) of the row the vector loops leave to residual().
struct Ends {
    size_t head;  // [0, head)
    size_t tail;  // [tail, n)
};

Ends ends(size_t n, size_t bpp) {
    const size_t head = std::min(bpp, n);
    return {head, head + (n - head) / 16 * 16};
}

template <int F>
void write_residuals(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    const Ends e = ends(n, bpp);
    for (size_t i = 0; i < e.head; ++i) out[i] = residual(F, cur, prev, i, bpp);
    for (size_t i = e.head; i < e.tail; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), residual16<F>(cur, prev, i, bpp));
    for (size_t i = e.tail; i < n; ++i) out[i] = residual(F, cur, prev, i, bpp);
}

// Writes the filter byte and the row filtered by the cheapest filter, the
// earlier one on a tie; prev is the row above (zeros for the first).
void filter_row(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    // A row equal to the one above (a fifth of a drawing's): Up leaves
    // zeros, which cost nothing, and only None, of an all-zero row, ties.
    if (std::memcmp(cur, prev, n) == 0) {
        out[0] = std::all_of(cur, cur + n, [](uint8_t v) { return v == 0; }) ? 0 : 2;
        std::memset(out + 1, 0, n);
        return;
    }
    const Ends e = ends(n, bpp);
    uint64_t cost[5] = {};
    const auto scalar = [&](size_t i) {
        for (int f = 0; f < 5; ++f) {
            const uint8_t r = residual(f, cur, prev, i, bpp);
            cost[f] += std::min<uint8_t>(r, static_cast<uint8_t>(0 - r));
        }
    };
    for (size_t i = 0; i < e.head; ++i) scalar(i);
    __m128i none = _mm_setzero_si128(), sub = none, up = none, avg = none, paeth = none;
    for (size_t i = e.head; i < e.tail; i += 16) {
        none = add_cost(none, load16(cur + i));
        sub = add_cost(sub, residual16<1>(cur, prev, i, bpp));
        up = add_cost(up, residual16<2>(cur, prev, i, bpp));
        avg = add_cost(avg, residual16<3>(cur, prev, i, bpp));
        paeth = add_cost(paeth, residual16<4>(cur, prev, i, bpp));
    }
    for (size_t i = e.tail; i < n; ++i) scalar(i);
    cost[0] += total(none);
    cost[1] += total(sub);
    cost[2] += total(up);
    cost[3] += total(avg);
    cost[4] += total(paeth);
    const int best = static_cast<int>(std::min_element(cost, cost + 5) - cost);
    out[0] = static_cast<uint8_t>(best);
    switch (best) {
        case 0: std::memcpy(out + 1, cur, n); break;
        case 1: write_residuals<1>(cur, prev, n, bpp, out + 1); break;
        case 2: write_residuals<2>(cur, prev, n, bpp, out + 1); break;
        case 3: write_residuals<3>(cur, prev, n, bpp, out + 1); break;
        default: write_residuals<4>(cur, prev, n, bpp, out + 1); break;
    }
}

struct Compressed {
    Bytes data;
    size_t size = 0;
};

// The two compressors. libdeflate's searches find the repeats of drawn
// pictures; on photos the filtered rows hold few repeats worth their
// cost, and zlib's run-length strategy (matches at distance 1 only) gives
// smaller files in less time than any of libdeflate's levels.
enum class Method { kDeflate, kRuns };

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put_chunk(Sink& sink, const char* type, const uint8_t* data, size_t size) {
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uint8_t tail[4];
    // libdeflate_crc32 restarts from 0 when given no buffer.
    put_be32(tail, size ? libdeflate_crc32(libdeflate_crc32(0, head + 4, 4), data, size)
                        : libdeflate_crc32(0, head + 4, 4));
    sink.write(head, 8);
    sink.write(data, size);
    sink.write(tail, 4);
}

// zlib's run-length strategy, fed as the rows come: its output does not
// depend on how its input is split, so it may go into the file as it is
// made, in IDAT chunks (kIdat), be held whole (kHold), or only be counted.
class Runs {
public:
    enum To { kCount, kHold, kIdat };

    Runs() { std::memset(&zs_, 0, sizeof zs_); }
    ~Runs() {
        if (live_) deflateEnd(&zs_);
    }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // input: the bytes that will go in (kHold's buffer is sized by it).
    bool start(To to, size_t input, Sink* sink) {
        if (deflateInit2(&zs_, 6, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return false;
        live_ = true;
        to_ = to;
        sink_ = sink;
        room_ = to == kHold ? deflateBound(&zs_, static_cast<uLong>(input)) : to == kIdat ? kIdatBytes : kCountBytes;
        out_ = allocate(room_, to == kHold);
        if (!out_) return false;
        zs_.next_out = out_.get();
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(room_, UINT32_MAX));
        return true;
    }

    bool put(const uint8_t* data, size_t size) {
        // avail_in is 32 bits wide: the bytes go in by the gibibyte.
        while (size > 0) {
            const size_t piece = std::min<size_t>(size, size_t{1} << 30);
            zs_.next_in = const_cast<Bytef*>(data);
            zs_.avail_in = static_cast<uInt>(piece);
            if (!run(Z_NO_FLUSH)) return false;
            data += piece;
            size -= piece;
        }
        return true;
    }

    // The end of the stream; kIdat writes its last chunk.
    bool finish() { return run(Z_FINISH); }

    size_t size() const { return zs_.total_out; }
    Compressed take() {
        Compressed c;
        c.data = std::move(out_);
        c.size = zs_.total_out;
        return c;
    }

private:
    static constexpr size_t kCountBytes = size_t{64} << 10;

    size_t made() const { return static_cast<size_t>(zs_.next_out - out_.get()); }

    // Room once the output buffer is full.
    bool drain() {
        if (to_ == kHold) {
            if (made() == room_) return false;  // deflateBound was exceeded
            zs_.avail_out = static_cast<uInt>(std::min<size_t>(room_ - made(), UINT32_MAX));
            return true;
        }
        if (to_ == kIdat) put_chunk(*sink_, "IDAT", out_.get(), made());
        zs_.next_out = out_.get();
        zs_.avail_out = static_cast<uInt>(room_);
        return true;
    }

    bool run(int flush) {
        for (;;) {
            const int ret = deflate(&zs_, flush);
            if (ret == Z_STREAM_END) {
                if (to_ == kIdat && made() > 0) put_chunk(*sink_, "IDAT", out_.get(), made());
                return true;
            }
            if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
            if (zs_.avail_out == 0) {
                if (!drain()) return false;
                continue;
            }
            if (flush == Z_NO_FLUSH && zs_.avail_in == 0) return true;
            if (ret == Z_BUF_ERROR) return false;
        }
    }

    z_stream zs_;
    bool live_ = false;
    To to_ = kCount;
    Sink* sink_ = nullptr;
    Bytes out_;
    size_t room_ = 0;
};

bool compress_deflate(const uint8_t* data, size_t size, libdeflate_compressor* z, Compressed& out) {
    const size_t bound = libdeflate_zlib_compress_bound(z, size);
    out.data = allocate(bound, true);
    if (!out.data) return false;
    out.size = libdeflate_zlib_compress(z, data, size, out.data.get(), bound);
    return out.size != 0;
}

// Packs rows of RGBA into a layout and writes each after its filter byte,
// filtered against the row above (zeros above the first) or plain.
class RowPacker {
public:
    bool start(Layout l, size_t width, const ColourTable& table) {
        layout_ = l;
        width_ = width;
        table_ = &table;
        n_ = row_bytes(l, width);
        bpp_ = static_cast<size_t>(channels(l.type));
        work_ = allocate(n_ * 2);
        if (!work_) return false;
        cur_ = work_.get();
        prev_ = cur_ + n_;
        above(nullptr);
        return true;
    }
    size_t row_size() const { return n_ + 1; }  // with the filter byte

    // The row above the next one to be filtered; nullptr: none (zeros).
    void above(const uint8_t* rgba) {
        if (rgba) {
            pack_row(rgba, width_, layout_, *table_, prev_);
        } else {
            std::memset(prev_, 0, n_);
        }
    }

    // row_size() bytes into out.
    void put(const uint8_t* rgba, bool filter, uint8_t* out) {
        if (!filter) {
            out[0] = 0;
            pack_row(rgba, width_, layout_, *table_, out + 1);
            return;
        }
        pack_row(rgba, width_, layout_, *table_, cur_);
        filter_row(cur_, prev_, n_, bpp_, out);
        std::swap(cur_, prev_);
    }

private:
    Layout layout_{kRgba, 8};
    size_t width_ = 0;
    const ColourTable* table_ = nullptr;
    size_t n_ = 0, bpp_ = 0;
    Bytes work_;
    uint8_t* cur_ = nullptr;
    uint8_t* prev_ = nullptr;
};

// Below this many bytes of rows both candidates are compressed whole and
// the smaller kept; above, each compresses 8 strips of rows spread over
// the picture, together an 8th of it, and only the one with the smaller
// sample is made and compressed for the whole picture. (16 strips of a
// 256th each chose wrongly on the benchmark's artwork: too short to hold
// its repeats.)
constexpr size_t kWholeTrial = size_t{256} << 10;
constexpr size_t kStrips = 8;

// RGBA rows kept from the first pass, in ranges: the whole picture when it
// is small enough for every layout to be tried whole, else each sample
// strip with the row above it (an 8th of the picture).
class KeptRows {
public:
    // A picture of fewer rows than strips has a strip a row.
    static size_t strips(size_t height) { return std::min(kStrips, height); }
    static size_t strip_rows(size_t height) { return std::max<size_t>(1, height / (kStrips * 8)); }
    static size_t strip_start(size_t height, size_t k) {
        return std::min(height - strip_rows(height), k * height / kStrips);
    }

    bool plan(size_t width, size_t height, bool whole) {
        stride_ = width * 4;
        count_ = whole ? 1 : strips(height);
        for (size_t k = 0; k < count_; ++k) {
            const size_t s = strip_start(height, k);
            ranges_[k] = whole ? Range{0, height} : Range{s > 0 ? s - 1 : 0, s + strip_rows(height)};
            data_[k] = allocate((ranges_[k].end - ranges_[k].begin) * stride_, true);
            if (!data_[k]) return false;
        }
        return true;
    }

    void keep(size_t y, const uint8_t* rgba) {
        for (size_t k = 0; k < count_; ++k) {
            if (y >= ranges_[k].begin && y < ranges_[k].end) std::memcpy(at(k, y), rgba, stride_);
        }
    }

    // Row y of sample strip k (any row of a picture kept whole).
    const uint8_t* row(size_t k, size_t y) const { return at(k, y); }
    // Strip k is in the sample for good (a picture kept whole is read again).
    void strip_made(size_t k) {
        if (count_ > 1) data_[k].reset();
    }

private:
    struct Range {
        size_t begin, end;  // rows [begin, end)
    };

    uint8_t* at(size_t k, size_t y) const {
        if (count_ == 1) k = 0;
        return data_[k].get() + (y - ranges_[k].begin) * stride_;
    }

    Range ranges_[kStrips] = {};
    Bytes data_[kStrips];
    size_t count_ = 0;
    size_t stride_ = 0;
};

// The second pass over a picture kept whole.
class KeptPass final : public RowSource {
public:
    KeptPass(const KeptRows& kept, int32_t width, int32_t height) : kept_(kept) {
        width_ = width;
        height_ = height;
    }
    const uint8_t* row(uint8_t*) override {
        return next_ < static_cast<size_t>(height_) ? kept_.row(0, next_++) : nullptr;
    }

private:
    const KeptRows& kept_;
    size_t next_ = 0;
};

// One way of writing the picture's rows: its layout, filtered or not, its
// compressor, and the bytes of chunks of its own (a palette's) that count
// against it.
struct Candidate {
    Layout layout;
    bool filter;
    Method method;
    size_t overhead;
};

// The sample strips' rows packed in a layout, filtered or plain, one strip
// after another, each filtered against the row above it.
class Sample {
public:
    bool start(size_t width, size_t height, Layout l, const ColourTable& table) {
        height_ = height;
        if (!packer_.start(l, width, table)) return false;
        strip_rows_ = KeptRows::strip_rows(height);
        row_ = packer_.row_size();
        strips_ = KeptRows::strips(height);
        size_ = strips_ * strip_rows_ * row_;
        data_ = allocate(size_, true);
        return data_ != nullptr;
    }

    // With release, the kept rows of each strip are let go as soon as they
    // are in the sample for good.
    void make(KeptRows& kept, bool filter, bool release) {
        for (size_t k = 0; k < strips_; ++k) {
            const size_t y0 = KeptRows::strip_start(height_, k);
            packer_.above(y0 > 0 ? kept.row(k, y0 - 1) : nullptr);
            uint8_t* out = data_.get() + k * strip_rows_ * row_;
            for (size_t y = y0; y < y0 + strip_rows_; ++y, out += row_) packer_.put(kept.row(k, y), filter, out);
            if (release) kept.strip_made(k);
        }
    }

    // The sample's size compressed by libdeflate; 0 when it fails.
    size_t deflated(libdeflate_compressor* z) const {
        Compressed out;
        return compress_deflate(data_.get(), size_, z, out) ? out.size : 0;
    }

    // ... by zlib's run-length strategy; 0 when it fails.
    size_t runs() const {
        Runs r;
        return r.start(Runs::kCount, size_, nullptr) && r.put(data_.get(), size_) && r.finish() ? r.size() : 0;
    }

    // The share of the picture's rows the sample holds.
    double share() const { return static_cast<double>(strips_ * strip_rows_) / static_cast<double>(height_); }

private:
    RowPacker packer_;
    size_t height_ = 0, strips_ = 0, strip_rows_ = 0, row_ = 0, size_ = 0;
    Bytes data_;
};

// The better compressor for a big picture's rows in layout l (filtered,
// or for a drawn picture plain when smaller), chosen on the sample
// strips; frees the kept rows once the sample is made (unless keep). The
// sample's size by that compressor goes into sample_bytes.
bool choose_by_sample(KeptRows& kept, size_t width, size_t height, Layout l, const ColourTable& table, bool drawn,
                      bool keep, libdeflate_compressor* z, Candidate& c, size_t& sample_bytes) {
    Sample sample;
    if (!sample.start(width, height, l, table)) return false;
    sample.make(kept, true, !drawn && !keep);
    const size_t filtered = sample.deflated(z);
    if (filtered == 0) return false;
    c.method = Method::kDeflate;
    sample_bytes = filtered;
    if (drawn) {
        sample.make(kept, false, !keep);
        const size_t plain = sample.deflated(z);
        if (plain == 0) return false;
        c.filter = !(plain < filtered);
        sample_bytes = std::min(plain, filtered);
    } else {
        const size_t runs = sample.runs();
        if (runs == 0) return false;
        if (runs < filtered) {
            c.method = Method::kRuns;
            sample_bytes = runs;
        }
    }
    return true;
}

// The candidates for layout l, appended to list: the filtered rows (none
// at level 0; nor for palette and sub-byte rows, as filters predict
// nothing across indices or packed samples) by the better compressor for
// them; for a drawn picture, the filtered or the unfiltered rows by
// libdeflate, whichever are smaller. Small pictures try both whole; big
// ones choose one on a sample, whose compressed size goes into
// sample_bytes (0 when no sample was made). keep: the kept rows are
// needed for another sample after this one.
bool add_candidates(KeptRows& kept, size_t width, size_t height, Layout l, size_t overhead, const ColourTable& table,
                    bool drawn, int level, bool keep, libdeflate_compressor* z, Candidate* list, int& count,
                    size_t& sample_bytes) {
    sample_bytes = 0;
    const bool filter = level > 0 && l.type != kPalette && l.depth == 8;
    if (!filter) {
        list[count++] = {l, false, Method::kDeflate, overhead};
        return true;
    }
    if ((row_bytes(l, width) + 1) * height <= kWholeTrial) {
        list[count++] = {l, true, Method::kDeflate, overhead};
        list[count++] = drawn ? Candidate{l, false, Method::kDeflate, overhead}
                              : Candidate{l, true, Method::kRuns, overhead};
        return true;
    }
    Candidate c{l, true, Method::kDeflate, overhead};
    if (!choose_by_sample(kept, width, height, l, table, drawn, keep, z, c, sample_bytes)) return false;
    list[count++] = c;
    return true;
}

// A zlib stream into IDAT chunks as it comes, each of kIdatBytes but the last.
class IdatWriter {
public:
    bool start(Sink& sink) {
        sink_ = &sink;
        buffer_ = allocate(kIdatBytes);
        return buffer_ != nullptr;
    }
    static void put_to(void* self, const uint8_t* data, size_t size) {
        static_cast<IdatWriter*>(self)->put(data, size);
    }
    void put(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t piece = std::min(size, kIdatBytes - used_);
            std::memcpy(buffer_.get() + used_, data, piece);
            used_ += piece;
            data += piece;
            size -= piece;
            if (used_ == kIdatBytes) {
                put_chunk(*sink_, "IDAT", buffer_.get(), used_);
                used_ = 0;
            }
        }
    }
    bool finish() {
        if (used_ > 0) put_chunk(*sink_, "IDAT", buffer_.get(), used_);
        used_ = 0;
        return true;
    }

private:
    Sink* sink_ = nullptr;
    Bytes buffer_;
    size_t used_ = 0;
};

// A candidate's rows as the second pass makes them: held for libdeflate,
// which takes its input whole, or fed to zlib as they come.
class Encoding {
public:
    // to: where zlib's output goes (kIdat: the candidate is the only one,
    // and libdeflate's goes there too, in bands, on `threads` threads).
    bool start(const Candidate& c, size_t width, size_t height, const ColourTable& table, Runs::To to, Sink& sink,
               int level, int threads) {
        c_ = c;
        if (!packer_.start(c.layout, width, table)) return false;
        const size_t size = packer_.row_size() * height;
        if (c.method == Method::kRuns) {
            line_ = allocate(packer_.row_size());
            return line_ && runs_.start(to, size, &sink);
        }
        if (to == Runs::kIdat) {
            line_ = allocate(packer_.row_size());
            return line_ && idat_.start(sink) &&
                   bands_.start(kCompressorLevel[level], threads, &IdatWriter::put_to, &idat_);
        }
        rows_ = allocate(size, true);
        size_ = size;
        return rows_ != nullptr;
    }

    bool add(const uint8_t* rgba) {
        if (c_.method == Method::kRuns) {
            packer_.put(rgba, c_.filter, line_.get());
            return runs_.put(line_.get(), packer_.row_size());
        }
        if (line_) {
            packer_.put(rgba, c_.filter, line_.get());
            return bands_.add(line_.get(), packer_.row_size());
        }
        packer_.put(rgba, c_.filter, rows_.get() + filled_);
        filled_ += packer_.row_size();
        return true;
    }

    // The compressed rows (kIdat: written already, out left empty).
    bool finish(libdeflate_compressor* z, Compressed& out) {
        if (c_.method == Method::kRuns) {
            if (!runs_.finish()) return false;
            out = runs_.take();
            return true;
        }
        if (line_) return bands_.finish() && idat_.finish();
        const bool ok = compress_deflate(rows_.get(), size_, z, out);
        rows_.reset();
        return ok;
    }

private:
    Candidate c_{};
    RowPacker packer_;
    Runs runs_;
    IdatWriter idat_;
    DeflateBands bands_;
    Bytes line_, rows_;
    size_t size_ = 0, filled_ = 0;
};

// Signature, IHDR, and a palette's PLTE and tRNS.
void put_head(Sink& sink, size_t width, size_t height, Layout l, const ColourTable& table, int translucent) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    sink.write(kSignature, sizeof kSignature);
    uint8_t ihdr[13] = {};
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = l.depth;
    ihdr[9] = l.type;
    put_chunk(sink, "IHDR", ihdr, sizeof ihdr);
    if (l.type == kPalette) {
        uint8_t plte[ColourTable::kMax * 3], trns[ColourTable::kMax];
        for (int i = 0; i < table.count(); ++i) {
            const uint32_t c = table.colour(i);
            plte[i * 3] = static_cast<uint8_t>(c);
            plte[i * 3 + 1] = static_cast<uint8_t>(c >> 8);
            plte[i * 3 + 2] = static_cast<uint8_t>(c >> 16);
            trns[i] = static_cast<uint8_t>(c >> 24);
        }
        put_chunk(sink, "PLTE", plte, static_cast<size_t>(table.count()) * 3);
        if (translucent > 0) put_chunk(sink, "tRNS", trns, static_cast<size_t>(translucent));
    }
}

struct CompressorRelease {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// Two passes at most: the first surveys the picture (keeping the rows the
// sample strips need, or the whole picture when small, which then needs no
// second), the second encodes it, feeding every candidate from each row.
// A candidate alone and compressed by zlib is written as it comes; the
// others are held, and the smallest with its own chunks is written.
bool encode_png(RowPasses& picture, int level, int threads, Sink& sink) {
    const int32_t w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0) return false;
    const size_t width = static_cast<size_t>(w), height = static_cast<size_t>(h);
    level = level < 0 ? kDefaultLevel : std::min(level, 9);
    std::unique_ptr<libdeflate_compressor, CompressorRelease> z(libdeflate_alloc_compressor(kCompressorLevel[level]));
    if (!z) return false;
    Bytes scratch = allocate(width * 4);
    if (!scratch) return false;

    // Grey rows are the smallest that are filtered: below this every layout
    // is tried whole.
    const bool whole = (width + 1) * height <= kWholeTrial;
    KeptRows kept;
    if (!kept.plan(width, height, whole)) return false;
    Survey s;
    size_t same = 0, seen = 0;
    {
        std::unique_ptr<RowSource> rows = picture.pass();
        if (!rows || rows->width() != w || rows->height() != h) return false;
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* row = rows->row(scratch.get());
            if (!row) return false;
            s.add_row(row, width);
            if (y % 8 == 0) {
                same += flat_pixels(row, width);
                seen += width - 1;
            }
            kept.keep(y, row);
        }
    }
    s.finish();
    const bool drawn = (seen ? static_cast<double>(same) / static_cast<double>(seen) : 0.0) > kFlatShare;
    const int translucent = s.few ? s.table.translucent_first() : 0;

    Layout direct = s.grey ? (s.opaque ? Layout{kGrey, grey_depth(s.table)} : Layout{kGreyAlpha, 8})
                           : Layout{s.opaque ? kRgb : kRgba, 8};
    if (!s.few) direct.depth = 8;  // grey_depth saw only some of the levels
    const Layout palette{kPalette, palette_depth(s.table.count())};
    // A palette of as many bits as the grey samples cannot be smaller.
    const bool try_palette = s.few && !(direct.type == kGrey && direct.depth <= palette.depth);
    // The palette's own chunks count against it.
    const size_t overhead = 12 + size_t(s.table.count()) * 3 + (translucent ? 12 + size_t(translucent) : 0);
    Candidate list[3];
    int count = 0;
    size_t direct_sample = 0;
    if (!add_candidates(kept, width, height, direct, 0, s.table, drawn, level, try_palette, z.get(), list, count,
                        direct_sample))
        return false;
    const bool big = (row_bytes(direct, width) + 1) * height > kWholeTrial;
    if (try_palette && big && direct_sample == 0) {
        // Rows that are not filtered (level 0, grey of fewer bits) have no
        // sample yet: one is made of them as they are.
        Sample sample;
        if (!sample.start(width, height, direct, s.table)) return false;
        sample.make(kept, false, false);
        direct_sample = sample.deflated(z.get());
        if (direct_sample == 0) return false;
    }
    if (try_palette && big) {
        // A big picture: the palette's rows are sampled too, and only the
        // layout whose sample (with the palette's chunks, for its share of
        // the picture) is smaller is compressed, in one candidate.
        Sample sample;
        if (!sample.start(width, height, palette, s.table)) return false;
        sample.make(kept, false, true);
        const size_t indices = sample.deflated(z.get());
        if (indices == 0) return false;
        if (static_cast<double>(indices) + static_cast<double>(overhead) * sample.share() <=
            static_cast<double>(direct_sample))
            list[0] = Candidate{palette, false, Method::kDeflate, overhead};
    } else if (try_palette) {
        size_t unused = 0;
        if (!add_candidates(kept, width, height, palette, overhead, s.table, drawn, level, false, z.get(), list, count,
                            unused))
            return false;
    }
    for (size_t k = 0; k < kStrips; ++k) kept.strip_made(k);  // no sample took them

    // A single candidate compressed by zlib goes into the file as it is
    // made, and so does one compressed by libdeflate when the picture has
    // more than kBandedPixels (every big picture has one candidate).
    const bool banded = count == 1 && list[0].method == Method::kDeflate && width * height > kBandedPixels;
    const bool streamed = count == 1 && (list[0].method == Method::kRuns || banded);
    Encoding encodings[3];
    for (int i = 0; i < count; ++i) {
        if (!encodings[i].start(list[i], width, height, s.table, streamed ? Runs::kIdat : Runs::kHold, sink, level,
                                threads))
            return false;
    }
    if (streamed) put_head(sink, width, height, list[0].layout, s.table, translucent);
    {
        std::unique_ptr<RowSource> rows;
        if (whole) {
            rows.reset(new (std::nothrow) KeptPass(kept, w, h));
        } else {
            rows = picture.pass();
        }
        if (!rows || rows->width() != w || rows->height() != h) return false;
        for (size_t y = 0; y < height; ++y) {
            const uint8_t* row = rows->row(scratch.get());
            if (!row) return false;
            for (int i = 0; i < count; ++i) {
                if (!encodings[i].add(row)) return false;
            }
        }
    }
    Compressed best;
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        Compressed out;
        if (!encodings[i].finish(z.get(), out)) return false;
        if (i == 0 || out.size + list[i].overhead < best.size + list[chosen].overhead) {
            best = std::move(out);
            chosen = i;
        }
    }
    if (!streamed) {
        put_head(sink, width, height, list[chosen].layout, s.table, translucent);
        for (size_t pos = 0; pos < best.size; pos += kIdatBytes) {
            put_chunk(sink, "IDAT", best.data.get() + pos, std::min(kIdatBytes, best.size - pos));
        }
    }
    put_chunk(sink, "IEND", nullptr, 0);
    return true;
}

// The rows of a picture in memory, as often as asked.
class ImagePasses final : public RowPasses {
public:
    explicit ImagePasses(const RgbaImage& img) : img_(img) {}
    int32_t width() const override { return img_.width; }
    int32_t height() const override { return img_.height; }
    std::unique_ptr<RowSource> pass() override {
        return std::unique_ptr<RowSource>(new (std::nothrow) ImageRows(img_, false));
    }

private:
    const RgbaImage& img_;
};

uint64_t add_bytes(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul_bytes(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// What libdeflate allocates for a compressor of that level (0 to 12): its
// hash tables and match finder, its near-optimal parser's above 9.
uint64_t compressor_bytes(int level) {
    return level == 0 ? uint64_t{8} << 10 : level == 1 ? uint64_t{200} << 10 : level < 10 ? uint64_t{660} << 10 : uint64_t{8800} << 10;
}

// libdeflate's bound for n bytes: a few bytes a block of at least 5000.
uint64_t deflate_bound(uint64_t n) { return add_bytes(n, n / 1000 + 64); }

}  // namespace

uint64_t png_encoder_bytes(const EncoderLoad& load) {
    const uint64_t w = load.width, h = load.height, pixels = mul_bytes(w, h);
    const int level = load.level < 0 ? kDefaultLevel : std::min(load.level, 9);
    const uint64_t z = compressor_bytes(kCompressorLevel[level]);
    // The widest rows the picture may be written in, filtered.
    const uint64_t rows = mul_bytes(add_bytes(mul_bytes(w, load.opaque ? 3 : 4), 1), h);
    // The rows read into, the row packed and filtered, and the row above.
    const uint64_t lines = add_bytes(mul_bytes(w, 16), z);
    if (add_bytes(w, 1) * h <= kWholeTrial) {
        // Kept whole and tried in every layout, each held with its stream.
        return add_bytes(add_bytes(mul_bytes(pixels, 4), mul_bytes(rows, 4)), add_bytes(lines, uint64_t{512} << 10));
    }
    // The survey: the sample strips kept as they come, then their rows
    // packed, and compressed by libdeflate and by zlib.
    const uint64_t strips = std::min<uint64_t>(kStrips, h), strip_rows = std::max<uint64_t>(1, h / (kStrips * 8));
    const uint64_t sample = mul_bytes(rows / h, mul_bytes(strip_rows, strips));
    const uint64_t survey = add_bytes(add_bytes(mul_bytes(mul_bytes(w, 4), mul_bytes(strip_rows + 1, strips)),
                                                add_bytes(sample, deflate_bound(sample))),
                                      add_bytes(lines, uint64_t{512} << 10));
    if (pixels <= kBandedPixels) return std::max(survey, add_bytes(add_bytes(rows, deflate_bound(rows)), lines));
    // In bands: each band's input with its prefix and its stream (and the
    // codes its rebase reads them by), a compressor for each thread, a
    // chunk of the file.
    const uint64_t workers = load.threads <= 1 ? 0 : std::min(load.threads, DeflateBands::kMaxThreads);
    const uint64_t band = deflate_bound(DeflateBands::kPrefixBytes + DeflateBands::kBandBytes) + (uint64_t{8} << 10);
    const uint64_t bands = add_bytes(mul_bytes(workers + 1, 2 * band), mul_bytes(std::max<uint64_t>(workers, 1), z));
    return std::max(survey, add_bytes(add_bytes(bands, kIdatBytes + DeflateBands::kPrefixBytes), lines));
}

bool write_png_rows(RowPasses& picture, int level, Sink& sink, int threads) {
    const bool ok = encode_png(picture, level, threads, sink);
    return sink.finish() && ok;
}

bool write_png(const RgbaImage& img, int level, Sink& sink, int threads) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) {
        sink.finish();
        return false;
    }
    ImagePasses passes(img);
    return write_png_rows(passes, level, sink, threads);
}

}  // namespace ravik
