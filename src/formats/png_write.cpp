// PNG output: the smallest lossless colour type the picture allows, each
// row filtered by the filter whose output has the smallest sum of absolute
// (signed) values, and the whole compressed by libdeflate or zlib, as a
// sample shows better. Only IHDR, PLTE/tRNS, IDAT and IEND are written.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/formats.h"
#include "formats/png_filter.h"
#include "io/io.h"

namespace ravik {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are read as R | G << 8 | B << 16 | A << 24");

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

uint32_t pixel_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The distinct colours of a picture, up to 256, with their palette index.
class ColourTable {
public:
    static constexpr int kMax = 256;

    // False, with the colour not added, when the table already holds kMax.
    bool add(uint32_t colour) {
        unsigned slot = hash(colour);
        while (used_[slot]) {
            if (keys_[slot] == colour) return true;
            slot = (slot + 1) & kMask;
        }
        if (count_ == kMax) return false;
        used_[slot] = true;
        keys_[slot] = colour;
        index_[slot] = static_cast<uint8_t>(count_);
        colours_[count_++] = colour;
        return true;
    }

    uint8_t index_of(uint32_t colour) const {
        unsigned slot = hash(colour);
        while (keys_[slot] != colour) slot = (slot + 1) & kMask;
        return index_[slot];
    }

    // Puts the translucent colours first, so that tRNS lists only them;
    // returns how many there are.
    int translucent_first() {
        std::stable_partition(colours_, colours_ + count_, [](uint32_t c) { return c >> 24 != 255; });
        for (int i = 0; i < count_; ++i) {
            unsigned slot = hash(colours_[i]);
            while (keys_[slot] != colours_[i]) slot = (slot + 1) & kMask;
            index_[slot] = static_cast<uint8_t>(i);
        }
        return static_cast<int>(std::count_if(colours_, colours_ + count_, [](uint32_t c) { return c >> 24 != 255; }));
    }

    int count() const { return count_; }
    uint32_t colour(int i) const { return colours_[i]; }

private:
    static constexpr unsigned kSlots = 1024;  // at most a quarter full
    static constexpr unsigned kMask = kSlots - 1;
    static unsigned hash(uint32_t c) { return (c * 0x9E3779B1u) >> 22; }

    uint32_t keys_[kSlots];
    uint8_t index_[kSlots];
    bool used_[kSlots] = {};
    uint32_t colours_[kMax];
    int count_ = 0;
};

// One pass over the pixels: whether every alpha is 255, whether every
// pixel is grey, and the colours while there are at most 256 of them.
struct Survey {
    bool opaque = true;
    bool grey = true;
    bool few = true;  // at most 256 colours, all in table
    ColourTable table;
};

void survey(const RgbaImage& img, Survey& s) {
    const uint8_t* px = img.data();
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    uint32_t alpha = 0xFF, off_grey = 0;  // AND of the alphas; OR of R^G and G^B
    size_t i = 0;
    uint32_t last = pixel_at(px) ^ 1;
    for (; i < n; ++i) {
        const uint32_t c = pixel_at(px + i * 4);
        if (c == last) continue;  // flat areas cost one compare a pixel
        last = c;
        if (!s.table.add(c)) {
            s.few = false;
            break;
        }
        alpha &= c >> 24;
        off_grey |= (c ^ (c >> 8)) & 0xFFFF;
    }
    // Past 256 colours only the two flags remain, in blocks a compiler can
    // vectorise, until both are settled.
    while (i < n && (alpha == 0xFF || off_grey == 0)) {
        const size_t end = std::min(n, i + 4096);
        uint32_t a = 0xFF, g = 0;
        for (; i < end; ++i) {
            const uint32_t c = pixel_at(px + i * 4);
            a &= c >> 24;
            g |= (c ^ (c >> 8)) & 0xFFFF;
        }
        alpha &= a;
        off_grey |= g;
    }
    s.opaque = alpha == 0xFF;
    s.grey = off_grey == 0;
}

// The share of pixels equal to their left neighbour, on every 8th row: in
// drawn pictures (large flat areas) the unfiltered rows are often the
// smaller ones, as whole runs then repeat from row to row.
double flat_share(const RgbaImage& img) {
    size_t same = 0, seen = 0;
    for (int32_t y = 0; y < img.height; y += 8) {
        const uint8_t* row = img.data() + static_cast<size_t>(y) * img.stride();
        for (int32_t x = 1; x < img.width; ++x) same += pixel_at(row + x * 4) == pixel_at(row + (x - 1) * 4);
        seen += static_cast<size_t>(img.width - 1);
    }
    return seen ? static_cast<double>(same) / static_cast<double>(seen) : 0.0;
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

bool compress_runs(const uint8_t* data, size_t size, Compressed& out) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return false;
    const size_t bound = deflateBound(&zs, static_cast<uLong>(size));
    out.data = allocate(bound, true);
    int ret = out.data ? Z_OK : Z_MEM_ERROR;
    zs.next_out = out.data.get();
    zs.avail_out = static_cast<uInt>(std::min<size_t>(bound, UINT32_MAX));
    // avail_in is 32 bits wide: the rows go in by the gibibyte.
    while (ret == Z_OK) {
        if (zs.avail_in == 0 && size > 0) {
            const size_t piece = std::min<size_t>(size, size_t{1} << 30);
            zs.next_in = const_cast<Bytef*>(data);
            zs.avail_in = static_cast<uInt>(piece);
            data += piece;
            size -= piece;
        }
        ret = deflate(&zs, size > 0 ? Z_NO_FLUSH : Z_FINISH);
    }
    out.size = zs.total_out;
    deflateEnd(&zs);
    return ret == Z_STREAM_END;
}

bool compress(const uint8_t* data, size_t size, Method m, libdeflate_compressor* z, Compressed& out) {
    if (m == Method::kRuns) return compress_runs(data, size, out);
    const size_t bound = libdeflate_zlib_compress_bound(z, size);
    out.data = allocate(bound, true);
    if (!out.data) return false;
    out.size = libdeflate_zlib_compress(z, data, size, out.data.get(), bound);
    return out.size != 0;
}

// Rows y0 .. y0 + count - 1 of the picture in layout l, unfiltered, each
// after its filter byte (0), from out on.
void plain_rows(const RgbaImage& img, Layout l, const ColourTable& table, size_t y0, size_t count, uint8_t* out) {
    const size_t width = static_cast<size_t>(img.width), n = row_bytes(l, width);
    for (size_t y = y0; y < y0 + count; ++y, out += n + 1) {
        out[0] = 0;
        pack_row(img.data() + y * img.stride(), width, l, table, out + 1);
    }
}

// Rows y0 .. y0 + count - 1 of the picture in layout l, each after its
// filter byte, filtered against the row above (none above the first).
bool filtered_rows(const RgbaImage& img, Layout l, const ColourTable& table, size_t y0, size_t count, uint8_t* out) {
    const size_t width = static_cast<size_t>(img.width), n = row_bytes(l, width);
    const size_t bpp = static_cast<size_t>(channels(l.type));
    Bytes work = allocate(n * 2);
    if (!work) return false;
    uint8_t* cur = work.get();
    uint8_t* prev = cur + n;
    if (y0 > 0) {
        pack_row(img.data() + (y0 - 1) * img.stride(), width, l, table, prev);
    } else {
        std::memset(prev, 0, n);
    }
    for (size_t y = y0; y < y0 + count; ++y, out += n + 1) {
        pack_row(img.data() + y * img.stride(), width, l, table, cur);
        filter_row(cur, prev, n, bpp, out);
        std::swap(cur, prev);
    }
    return true;
}

// Below this many bytes of rows both candidates are compressed whole and
// the smaller kept; above, each compresses 8 strips of rows spread over
// the picture, together an 8th of it, and only the one with the smaller
// sample is made and compressed for the whole picture. (16 strips of a
// 256th each chose wrongly on the benchmark's artwork: too short to hold
// its repeats.)
constexpr size_t kWholeTrial = size_t{256} << 10;
constexpr size_t kStrips = 8;

// The zlib stream of the picture in layout l: the filtered rows (none at
// level 0; nor for palette and sub-byte rows, as filters predict nothing
// across indices or packed samples) by the better compressor for them;
// for a drawn picture, the filtered or the unfiltered rows by libdeflate,
// whichever are smaller.
bool compress_rows(const RgbaImage& img, Layout l, const ColourTable& table, libdeflate_compressor* z, int level,
                   Compressed& out) {
    const size_t height = static_cast<size_t>(img.height);
    const size_t row = row_bytes(l, static_cast<size_t>(img.width)) + 1, size = row * height;
    Bytes rows = allocate(size, true);
    if (!rows) return false;
    const bool filter = level > 0 && l.type != kPalette && l.depth == 8;
    if (!filter) {
        plain_rows(img, l, table, 0, height, rows.get());
        return compress(rows.get(), size, Method::kDeflate, z, out);
    }
    const bool drawn = flat_share(img) > kFlatShare;

    if (size <= kWholeTrial) {
        Compressed other;
        if (!filtered_rows(img, l, table, 0, height, rows.get()) ||
            !compress(rows.get(), size, Method::kDeflate, z, out))
            return false;
        if (drawn) {
            Bytes plain = allocate(size);
            if (!plain) return false;
            plain_rows(img, l, table, 0, height, plain.get());
            if (!compress(plain.get(), size, Method::kDeflate, z, other)) return false;
        } else if (!compress_runs(rows.get(), size, other)) {
            return false;
        }
        if (other.size < out.size) out = std::move(other);
        return true;
    }

    const size_t strip_rows = std::max<size_t>(1, height / (kStrips * 8));
    const size_t sample_size = kStrips * strip_rows * row;
    // The sample goes where the rows will, unless the picture has fewer
    // rows than the strips.
    Bytes own_sample = sample_size > size ? allocate(sample_size) : Bytes();
    uint8_t* const sample = sample_size > size ? own_sample.get() : rows.get();
    if (!sample) return false;
    const auto strip_start = [&](size_t k) { return std::min(height - strip_rows, k * height / kStrips); };
    for (size_t k = 0; k < kStrips; ++k) {
        if (!filtered_rows(img, l, table, strip_start(k), strip_rows, sample + k * strip_rows * row))
            return false;
    }
    Compressed filtered, other;
    if (!compress(sample, sample_size, Method::kDeflate, z, filtered)) return false;
    Method method = Method::kDeflate;
    bool plain = false;
    if (drawn) {
        for (size_t k = 0; k < kStrips; ++k) {
            plain_rows(img, l, table, strip_start(k), strip_rows, sample + k * strip_rows * row);
        }
        if (!compress(sample, sample_size, Method::kDeflate, z, other)) return false;
        plain = other.size < filtered.size;
    } else {
        if (!compress_runs(sample, sample_size, other)) return false;
        if (other.size < filtered.size) method = Method::kRuns;
    }
    own_sample.reset();
    if (plain) {
        plain_rows(img, l, table, 0, height, rows.get());
    } else if (!filtered_rows(img, l, table, 0, height, rows.get())) {
        return false;
    }
    return compress(rows.get(), size, method, z, out);
}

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

void put_png(const RgbaImage& img, Layout l, const ColourTable& table, int translucent, const Compressed& z,
             Sink& sink) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    sink.write(kSignature, sizeof kSignature);
    uint8_t ihdr[13] = {};
    put_be32(ihdr, static_cast<uint32_t>(img.width));
    put_be32(ihdr + 4, static_cast<uint32_t>(img.height));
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
    for (size_t pos = 0; pos < z.size; pos += kIdatBytes) {
        put_chunk(sink, "IDAT", z.data.get() + pos, std::min(kIdatBytes, z.size - pos));
    }
    put_chunk(sink, "IEND", nullptr, 0);
}

struct CompressorRelease {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

bool encode_png(const RgbaImage& img, int level, Sink& sink) {
    if (img.width <= 0 || img.height <= 0 || !img.data()) return false;
    level = level < 0 ? kDefaultLevel : std::min(level, 9);
    std::unique_ptr<libdeflate_compressor, CompressorRelease> z(libdeflate_alloc_compressor(kCompressorLevel[level]));
    if (!z) return false;
    Survey s;
    survey(img, s);
    const int translucent = s.few ? s.table.translucent_first() : 0;

    Layout direct = s.grey ? (s.opaque ? Layout{kGrey, grey_depth(s.table)} : Layout{kGreyAlpha, 8})
                            : Layout{s.opaque ? kRgb : kRgba, 8};
    if (!s.few) direct.depth = 8;  // grey_depth saw only some of the levels
    const Layout palette{kPalette, palette_depth(s.table.count())};
    // A palette of as many bits as the grey samples cannot be smaller.
    const bool try_palette = s.few && !(direct.type == kGrey && direct.depth <= palette.depth);
    Compressed best;
    Layout chosen = direct;
    if (!compress_rows(img, direct, s.table, z.get(), level, best)) return false;
    if (try_palette) {
        Compressed indexed;
        if (!compress_rows(img, palette, s.table, z.get(), level, indexed)) return false;
        // The palette's own chunks count against it.
        const size_t overhead = 12 + size_t(s.table.count()) * 3 + (translucent ? 12 + size_t(translucent) : 0);
        if (indexed.size + overhead < best.size) {
            best = std::move(indexed);
            chosen = palette;
        }
    }
    put_png(img, chosen, s.table, translucent, best, sink);
    return true;
}

}  // namespace

bool write_png(const RgbaImage& img, int level, Sink& sink) {
    const bool ok = encode_png(img, level, sink);
    return sink.finish() && ok;
}

}  // namespace ravik
