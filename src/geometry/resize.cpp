// The downscale through zimg: colour converted from sRGB to linear light
// and premultiplied by alpha, resized with the chosen filter (by default
// the Mitchell-Netravali bicubic, b = c = 1/3) on an axis that shrinks, an
// axis that keeps its size left as it is, then un-premultiplied (alpha 0
// gives colour 0) and converted back to sRGB 8-bit with correct rounding;
// alpha is resized linearly. A region of the picture (a cover crop) is
// zimg's active region, so what lies outside it is never converted; the
// box filter, which zimg lacks, is our own area average.
//
// zimg works on planar float rows. Its unpack callback converts the rows it
// asks for from our interleaved RGBA8 picture, its pack callback converts
// finished rows back, and it keeps only a ring of a few rows in between, so
// the float copies never hold the whole picture.
//
// Edges are clamped: zimg reflects at its borders, so every shrinking axis
// is padded with copies of its edge pixels, wider than the kernel reaches,
// and zimg is given the picture as the active region inside the padding.
//
// A large ratio widens the kernel with it: 8000 rows into 1 would keep every
// row of the picture in zimg's ring at once, in float. On an axis shrinking
// 16 times or more, blocks of k pixels (k = ratio / 8, rounded down) are
// first averaged in linear light as the rows are unpacked, and Mitchell does
// the remaining ratio of 8 to 16 on the block averages. The box is at most
// an eighth of an output pixel wide: on photos the result stays within a
// level of the direct filter, for a few rows of memory and one pass over
// the picture. An axis of hundreds of thousands of samples is averaged in
// blocks of half an output pixel, and cut into strips (below).
//
// zimg works through a wide picture in tiles of columns, each from the top
// row to the bottom, so it asks for every input row once per tile. To read
// a picture's rows once, from the top, it is given the output in bands of
// rows: a band's input is the few rows its kernel reaches, which are held
// (as 8-bit rows, as the source gave them) until the next band starts.
// Where both axes are resized, a band goes through two graphs, one axis
// each, in the order zimg's own graph would take them, so that the width's
// filter (costly to build) is built once and the result is the same.
#include <emmintrin.h>
#include <zimg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {

constexpr size_t kAlignment = 64;  // zimg's buffers and rows are 64-byte aligned
constexpr double kMitchell = 1.0 / 3.0;
constexpr unsigned kBuckets = 4096;  // index of the linear-to-sRGB search table

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The sRGB steps in linear light. threshold[s] is the linear value halfway
// (in sRGB) between s and s + 1, so a linear value v rounds to the s with
// threshold[s - 1] <= v < threshold[s]. first[i] is that s for v = i /
// kBuckets; a bucket is narrower than the smallest step, so from there at
// most one step up remains.
struct SrgbTables {
    float to_linear[256];
    float threshold[256];
    uint8_t first[kBuckets + 1];

    SrgbTables() {
        for (int s = 0; s < 256; ++s) {
            to_linear[s] = static_cast<float>(srgb_to_linear(s / 255.0));
            threshold[s] = s < 255 ? static_cast<float>(srgb_to_linear((s + 0.5) / 255.0)) : 2.0f;
        }
        int s = 0;
        for (unsigned i = 0; i <= kBuckets; ++i) {
            const float v = static_cast<float>(i) / kBuckets;
            while (v >= threshold[s]) ++s;
            first[i] = static_cast<uint8_t>(s);
        }
    }

    uint8_t to_srgb(float v) const {
        if (!(v > 0.0f)) return 0;  // NaN too
        if (v >= 1.0f) return 255;
        int s = first[static_cast<unsigned>(v * kBuckets)];
        s += v >= threshold[s];
        return static_cast<uint8_t>(s);
    }
};

const SrgbTables& srgb_tables() {
    static const SrgbTables tables;
    return tables;
}

uint8_t alpha_to_byte(float a) {
    if (!(a > 0.0f)) return 0;
    if (a >= 1.0f) return 255;
    return static_cast<uint8_t>(a * 255.0f + 0.5f);
}

struct FreeWithMemFree {
    void operator()(void* p) const { mem_free(p); }
};
using MemBlock = std::unique_ptr<void, FreeWithMemFree>;

// A block of at least `size` bytes starting on a kAlignment boundary.
struct AlignedBlock {
    MemBlock raw;
    uint8_t* data = nullptr;

    bool allocate(size_t size) {
        if (size > SIZE_MAX - kAlignment) return false;
        raw.reset(mem_alloc(size + kAlignment));
        if (!raw) return false;
        const uintptr_t p = reinterpret_cast<uintptr_t>(raw.get());
        data = reinterpret_cast<uint8_t*>((p + kAlignment - 1) & ~(uintptr_t{kAlignment} - 1));
        return true;
    }
};

struct FreeGraph {
    void operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }
};
using Graph = std::unique_ptr<zimg_filter_graph, FreeGraph>;

// How one axis of the picture reaches zimg: the source pixels from `first`
// on, `source` of them, with `block` of them averaged into each of
// `reduced` samples, `pad` copies of the edge pixel on either side, and the
// region to resample, [pad + left, pad + left + active) in samples, as
// zimg's active region. A region that is the output's size and starts on a
// pixel is copied as it is: only its pixels are given to zimg, unpadded.
struct Axis {
    unsigned first = 0;
    unsigned source = 0;
    unsigned block = 1;
    unsigned reduced = 0;
    unsigned pad = 0;
    double left = 0;
    double active = 0;
    double support = 2;  // how far the filter reaches, in output pixels each way

    unsigned padded() const { return reduced + 2 * pad; }

    // Whether the axis is copied as it is into `target` samples.
    bool copies(unsigned target) const { return reduced == target && block == 1 && pad == 0; }

    // On an axis of more than this many samples (a picture millions of
    // pixels wide), blocks are made as large as half an output pixel, so
    // that the float rows are about twice the output's width.
    static constexpr unsigned kWideSamples = 1u << 17;

    // The region [start, start + length) of an axis of `source` pixels into
    // `target` pixels, with a filter reaching `support` output pixels each way.
    static Axis plan(unsigned source, unsigned target, double start, double length, double support) {
        Axis a;
        a.support = support;
        if (length == target && start == std::floor(start)) {  // an exact copy
            a.first = static_cast<unsigned>(start);
            a.source = a.reduced = target;
            a.active = target;
            return a;
        }
        a.source = source;
        const double ratio = length / target;
        if (ratio >= 16) a.block = static_cast<unsigned>(ratio / 8);
        // What zimg is given is the region's samples (and the kernel's reach).
        if (ratio >= 4 && length / a.block > kWideSamples) a.block = static_cast<unsigned>(ratio / 2);
        a.reduced = (source + a.block - 1) / a.block;
        a.left = start / a.block;
        a.active = length / a.block;
        // The kernel reaches `support` output pixels each way, active / target samples each (at
        // least one where the axis is enlarged).
        a.pad = static_cast<unsigned>(std::ceil(support * std::max(a.active / target, 1.0))) + 2;
        return a;
    }

    // The whole axis through Mitchell.
    static Axis plan(unsigned source, unsigned target) { return plan(source, target, 0, source, 2); }
};

// Float planes of `rows` rows (a ring when rows is a power of two below the
// height) for zimg, R, G, B and, when the picture has alpha, A.
struct Planes {
    AlignedBlock block;
    zimg_image_buffer buffer = {};

    // Planes as they are are kept when they are already of this shape
    // (a band after a band).
    bool allocate(unsigned width, unsigned height, unsigned lines, int count, bool whole = false) {
        buffer.version = ZIMG_API_VERSION;
        const unsigned mask = whole ? ZIMG_BUFFER_MAX : zimg_select_buffer_mask(lines);
        const size_t rows = mask == ZIMG_BUFFER_MAX ? height : size_t{mask} + 1;
        const size_t stride = (size_t{width} * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
        if (block.data && stride == stride_ && rows == rows_ && count == count_ && mask == buffer.plane[0].mask)
            return true;
        block = AlignedBlock();
        stride_ = rows_ = 0;
        if (!block.allocate(stride * rows * static_cast<size_t>(count))) return false;
        stride_ = stride;
        rows_ = rows;
        count_ = count;
        for (int p = 0; p < count; ++p) {
            buffer.plane[p].data = block.data + stride * rows * static_cast<size_t>(p);
            buffer.plane[p].stride = static_cast<ptrdiff_t>(stride);
            buffer.plane[p].mask = mask;
        }
        return true;
    }

    float* row(int p, unsigned i) const {
        return reinterpret_cast<float*>(static_cast<uint8_t*>(buffer.plane[p].data) +
                                        static_cast<ptrdiff_t>(i & buffer.plane[p].mask) * buffer.plane[p].stride);
    }

    // Row i on, as a picture of its own.
    zimg_image_buffer from_row(unsigned i) const {
        zimg_image_buffer view = buffer;
        for (int p = 0; p < 4; ++p) view.plane[p].data = row(p, i);
        return view;
    }

    zimg_image_buffer_const as_input() const {
        zimg_image_buffer_const in = {};
        in.version = ZIMG_API_VERSION;
        for (int p = 0; p < 4; ++p) {
            in.plane[p].data = buffer.plane[p].data;
            in.plane[p].stride = buffer.plane[p].stride;
            in.plane[p].mask = buffer.plane[p].mask;
        }
        return in;
    }

private:
    size_t stride_ = 0, rows_ = 0;
    int count_ = 0;
};

// The source rows the band being resampled reaches, read from the source
// in order, each once: row sy lives in slot sy % capacity until capacity
// newer rows have been read. A slot's buffer is made the first time the
// source writes into it; a source that hands out its own rows needs only
// the one spare buffer it was offered.
class RowRing {
public:
    RowRing(RowSource& src, unsigned capacity) : src_(src), capacity_(capacity) {}
    RowRing(const RowRing&) = delete;
    RowRing& operator=(const RowRing&) = delete;
    ~RowRing() {
        for (unsigned i = 0; slots_ && i < capacity_; ++i) mem_free(slots_[i].own);
        mem_free(spare_);
    }

    bool allocate() {
        if (capacity_ > SIZE_MAX / sizeof(Slot)) return false;
        slots_.reset(static_cast<Slot*>(mem_alloc(sizeof(Slot) * capacity_)));
        if (!slots_) return false;
        std::fill(slots_.get(), slots_.get() + capacity_, Slot{});
        return true;
    }

    // Row sy of the source; nullptr when it cannot be read (or was let go,
    // which the bands never ask for).
    const uint8_t* get(unsigned sy) {
        if (failed_ || sy >= static_cast<unsigned>(src_.height()) || (next_ > capacity_ && sy < next_ - capacity_))
            return nullptr;
        while (next_ <= sy) {
            Slot& slot = slots_[next_ % capacity_];
            uint8_t* scratch = slot.own ? slot.own : spare_;
            if (!scratch) scratch = spare_ = static_cast<uint8_t*>(mem_alloc(size_t{row_bytes()}));
            const uint8_t* row = scratch ? src_.row(scratch) : nullptr;
            // The source is not asked again once it has failed.
            failed_ = !row;
            if (failed_) return nullptr;
            if (row == scratch && scratch == spare_) slot.own = std::exchange(spare_, nullptr);
            slot.row = row;
            ++next_;
        }
        return slots_[sy % capacity_].row;
    }

    // Row sy if it has been read already (to fetch ahead from), else nullptr.
    const uint8_t* held(unsigned sy) const {
        return sy < next_ && next_ - sy <= capacity_ ? slots_[sy % capacity_].row : nullptr;
    }

private:
    struct Slot {
        const uint8_t* row = nullptr;
        uint8_t* own = nullptr;
    };
    struct FreeSlots {
        void operator()(Slot* p) const { mem_free(p); }
    };

    size_t row_bytes() const { return static_cast<size_t>(src_.width()) * 4; }

    RowSource& src_;
    unsigned capacity_;
    unsigned next_ = 0;  // the next row the source gives
    std::unique_ptr<Slot[], FreeSlots> slots_;
    uint8_t* spare_ = nullptr;
    bool failed_ = false;
};

struct Resampling {
    // The source rows: the whole picture (strips read them again), or a
    // ring over a row source read once.
    const RgbaImage* src = nullptr;
    RowRing* ring = nullptr;
    int src_height = 0;
    RgbaImage* dst = nullptr;
    Axis x, y;
    // The strip of the picture this pass works on: zimg's column 0 is
    // padded column `first_in` of the whole row, its output column 0 is
    // column `first_out` of the result.
    unsigned first_in = 0;
    unsigned first_out = 0;
    // zimg's input row 0 is padded row `first_row`, and it has `rows` of
    // them: of a region, zimg is given only the rows its kernel reaches (as
    // a strip's columns), so its buffers are the region's size.
    unsigned first_row = 0;
    unsigned rows = 0;
    // zimg's output row 0 is row `first_out_row` of the result (a band).
    unsigned first_out_row = 0;
    // The last row unpacked, so that a row of padding can be copied from
    // the one before it (they are the same edge row).
    mutable unsigned last_row = UINT_MAX;
    mutable unsigned last_left = 0;
    mutable unsigned last_right = 0;
    // A source row could not be had. zimg is not told (a failing callback
    // leaves its message allocated in a thread-local string): it finishes
    // the pass on whatever the rows hold, and the resize then fails.
    mutable bool failed = false;
    bool alpha = false;
    Filter filter = Filter::kMitchell;
    const SrgbTables* tables = nullptr;
    Planes in, out;
};

// The pixels of source row sy from the axis' first column on; nullptr when
// the source cannot give it.
const uint8_t* source_line(const Resampling& r, int sy) {
    const uint8_t* row = r.ring ? r.ring->get(static_cast<unsigned>(sy))
                                : r.src->data() + static_cast<size_t>(sy) * r.src->stride();
    return row ? row + size_t{r.x.first} * 4 : nullptr;
}

// How far on the next source row is from row sy, to fetch it ahead; 0 when
// it is not at hand. Ring rows are separate buffers, in any order in
// memory: the distance is taken between addresses, as an unsigned number
// that may wrap, never between pointers.
uintptr_t next_row_distance(const Resampling& r, int sy) {
    if (sy + 1 >= r.src_height) return 0;
    if (!r.ring) return r.src->stride();
    const uint8_t* row = r.ring->held(static_cast<unsigned>(sy));
    const uint8_t* next = r.ring->held(static_cast<unsigned>(sy) + 1);
    return row && next ? reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(row) : 0;
}

// Asks for the bytes `distance` on from px to be fetched; a hint only, so
// an address that wraps or lies outside any buffer does no harm.
inline void prefetch_ahead(const uint8_t* px, uintptr_t distance) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(px) + distance));
}

// Adds the linear, premultiplied samples of source row `sy`, reduced and
// padded along x, to columns [left, right) of the input rows.
// The columns of [left, right) that are whole blocks inside the row:
// [from, to), empty when there are none.
void whole_block_columns(const Resampling& r, unsigned left, unsigned right, unsigned& from, unsigned& to) {
    const Axis& x = r.x;
    const unsigned whole_from = x.pad > r.first_in ? x.pad - r.first_in : 0;
    const unsigned whole_to = x.pad + x.source / x.block > r.first_in ? x.pad + x.source / x.block - r.first_in : 0;
    from = std::min(std::max(left, whole_from), right);
    to = std::max(from, std::min(right, whole_to));
}

// Rows of a block summed in one pass (ratios up to 16 x 64 on that axis;
// larger blocks take the general way, row after row).
constexpr unsigned kMaxBlockRows = 64;

// Columns [left, right) that are whole blocks inside the rows, summed over
// the `count` source rows of lines and scaled, in one pass: the same sums
// in the same order as add_source_row's general loop row after row (each
// row's block summed on its own, then added to the rows before it), then
// the same scale, without its tests for the padding and the last block.
void sum_whole_blocks(const Resampling& r, const uint8_t* const* lines, int count, float* const rows[4],
                      unsigned left, unsigned right, float scale) {
    const float* lin = r.tables->to_linear;
    const unsigned block = r.x.block;
    const size_t start = size_t{left + r.first_in - r.x.pad} * block * 4;
    for (unsigned c = left; c < right; ++c) {
        const size_t at = start + size_t{c - left} * block * 4;
        float total[4] = {0, 0, 0, 0};
        for (int t = 0; t < count; ++t) {
            const uint8_t* px = lines[t] + at;
            float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            if (r.alpha) {
                uint32_t alpha = 0;
                for (unsigned k = 0; k < block; ++k, px += 4) {
                    const float a = static_cast<float>(px[3]);
                    s0 += lin[px[0]] * a;
                    s1 += lin[px[1]] * a;
                    s2 += lin[px[2]] * a;
                    alpha += px[3];
                }
                s0 *= 1.0f / 255.0f;
                s1 *= 1.0f / 255.0f;
                s2 *= 1.0f / 255.0f;
                s3 = static_cast<float>(alpha) * (1.0f / 255.0f);
            } else {
                for (unsigned k = 0; k < block; ++k, px += 4) {
                    s0 += lin[px[0]];
                    s1 += lin[px[1]];
                    s2 += lin[px[2]];
                }
            }
            if (t == 0) {
                total[0] = s0, total[1] = s1, total[2] = s2, total[3] = s3;
            } else {
                total[0] += s0, total[1] += s1, total[2] += s2, total[3] += s3;
            }
        }
        rows[0][c] = total[0] * scale;
        rows[1][c] = total[1] * scale;
        rows[2][c] = total[2] * scale;
        if (r.alpha) rows[3][c] = total[3] * scale;
    }
}

// Columns [skip_from, skip_to) are left to sum_whole_blocks.
bool add_source_row(const Resampling& r, int sy, float* const rows[4], unsigned left, unsigned right, bool first,
                    unsigned skip_from, unsigned skip_to) {
    const uint8_t* line = source_line(r, sy);
    if (!line) return false;
    const float* lin = r.tables->to_linear;
    const Axis& x = r.x;
    const unsigned last = x.source - 1;
    for (unsigned c = left; c < right; ++c) {
        if (c == skip_from && skip_from < skip_to) c = skip_to;
        if (c >= right) break;
        float sum[4] = {0, 0, 0, 0};
        // A column in the padding is the edge pixel, weighted as a whole block.
        const unsigned g = c + r.first_in;
        unsigned from, count, weight;
        if (g < x.pad) {
            from = 0, count = 1, weight = x.block;
        } else if (g - x.pad >= x.reduced) {
            from = last, count = 1, weight = x.block;
        } else {
            from = (g - x.pad) * x.block, count = x.block, weight = 1;
        }
        // A block past the last column repeats the edge pixel.
        const unsigned inside = from + count <= x.source ? count : x.source - std::min(from, x.source);
        const uint8_t* px = line + size_t{std::min(from, last)} * 4;
        if (r.alpha) {
            // Alpha in 1/255 steps, the colour weighted by it: summed in
            // integers, converted once per block.
            uint32_t alpha = 0;
            for (unsigned t = 0; t < inside; ++t, px += 4) {
                const float a = static_cast<float>(px[3]);
                sum[0] += lin[px[0]] * a;
                sum[1] += lin[px[1]] * a;
                sum[2] += lin[px[2]] * a;
                alpha += px[3];
            }
            sum[3] = static_cast<float>(alpha);
            for (int p = 0; p < 4; ++p) sum[p] *= 1.0f / 255.0f;
        } else {
            for (unsigned t = 0; t < inside; ++t, px += 4) {
                sum[0] += lin[px[0]];
                sum[1] += lin[px[1]];
                sum[2] += lin[px[2]];
            }
            sum[3] = static_cast<float>(inside);
        }
        if (inside < count) {
            const uint8_t* edge = line + size_t{last} * 4;
            const float a = r.alpha ? edge[3] * (1.0f / 255.0f) : 1.0f, n = static_cast<float>(count - inside);
            sum[0] += lin[edge[0]] * a * n;
            sum[1] += lin[edge[1]] * a * n;
            sum[2] += lin[edge[2]] * a * n;
            sum[3] += a * n;
        }
        const int planes = r.alpha ? 4 : 3;
        for (int p = 0; p < planes; ++p) {
            const float v = sum[p] * static_cast<float>(weight);
            rows[p][c] = first ? v : rows[p][c] + v;
        }
    }
    return true;
}

// Converts n pixels to linear, premultiplied planes; without alpha, the
// colour alone. zimg asks for a row in pieces of a few hundred columns, and
// the same piece of the next row comes next: fetching that ahead
// (next_row bytes on) keeps the loop from waiting on memory. Four pixels
// at a time, each plane stored four floats at once (the samples are
// looked up one by one: a gather is no faster), the same arithmetic as
// the loop below, which does the rest.
void convert_pixels(const float* lin, const uint8_t* px, size_t n, float* red, float* green, float* blue,
                    float* alpha, uintptr_t next_row) {
    size_t i = 0;
    const auto at = [&](int k) { return lin[px[k]]; };
    if (alpha) {
        const __m128 scale = _mm_set1_ps(1.0f / 255.0f);
        for (; i + 4 <= n; i += 4, px += 16) {
            prefetch_ahead(px, next_row);
            const __m128 a = _mm_mul_ps(_mm_setr_ps(px[3], px[7], px[11], px[15]), scale);
            _mm_storeu_ps(red + i, _mm_mul_ps(_mm_setr_ps(at(0), at(4), at(8), at(12)), a));
            _mm_storeu_ps(green + i, _mm_mul_ps(_mm_setr_ps(at(1), at(5), at(9), at(13)), a));
            _mm_storeu_ps(blue + i, _mm_mul_ps(_mm_setr_ps(at(2), at(6), at(10), at(14)), a));
            _mm_storeu_ps(alpha + i, a);
        }
        alpha += i;
    } else {
        for (; i + 4 <= n; i += 4, px += 16) {
            prefetch_ahead(px, next_row);
            _mm_storeu_ps(red + i, _mm_setr_ps(at(0), at(4), at(8), at(12)));
            _mm_storeu_ps(green + i, _mm_setr_ps(at(1), at(5), at(9), at(13)));
            _mm_storeu_ps(blue + i, _mm_setr_ps(at(2), at(6), at(10), at(14)));
        }
    }
    red += i, green += i, blue += i;
    n -= i;
    if (alpha) {
        for (size_t i = 0; i < n; ++i, px += 4) {
            prefetch_ahead(px, next_row);
            const float a = px[3] * (1.0f / 255.0f);
            red[i] = lin[px[0]] * a;
            green[i] = lin[px[1]] * a;
            blue[i] = lin[px[2]] * a;
            alpha[i] = a;
        }
    } else {
        for (size_t i = 0; i < n; ++i, px += 4) {
            prefetch_ahead(px, next_row);
            red[i] = lin[px[0]];
            green[i] = lin[px[1]];
            blue[i] = lin[px[2]];
        }
    }
}

// The common case, no block averaging along x: columns [left, right) of the
// padded row are the source row's pixels, the edge pixel in the padding.
bool convert_source_row(const Resampling& r, int sy, float* const rows[4], unsigned left, unsigned right) {
    const uint8_t* line = source_line(r, sy);
    if (!line) return false;
    const float* lin = r.tables->to_linear;
    const unsigned pad = r.x.pad, width = r.x.source, shift = r.first_in;
    const uintptr_t next_row = next_row_distance(r, sy);
    // Global padded columns [from, to); the strip's rows hold them from shift on.
    auto run = [&](unsigned from, unsigned to, const uint8_t* px, bool repeat) {
        if (from >= to) return;
        const unsigned at = from - shift, n = to - from;
        float* alpha = r.alpha ? rows[3] + at : nullptr;
        if (!repeat) {
            convert_pixels(lin, px, n, rows[0] + at, rows[1] + at, rows[2] + at, alpha, next_row);
            return;
        }
        // The edge pixel, converted once and copied.
        convert_pixels(lin, px, 1, rows[0] + at, rows[1] + at, rows[2] + at, alpha, 0);
        for (int p = 0; p < (alpha ? 4 : 3); ++p) std::fill(rows[p] + at + 1, rows[p] + at + n, rows[p][at]);
    };
    left += shift;
    right += shift;
    const unsigned inside_from = std::max(left, pad), inside_to = std::min(right, pad + width);
    run(left, std::min(right, pad), line, true);
    run(inside_from, inside_to, line + size_t{inside_from - pad} * 4, false);
    run(std::max(left, pad + width), right, line + size_t{width - 1} * 4, true);
    return true;
}

int unpack_rows(void* user, unsigned i, unsigned left, unsigned right) {
    const Resampling& r = *static_cast<const Resampling*>(user);
    const int planes = r.alpha ? 4 : 3;
    float* rows[4] = {};
    for (int p = 0; p < planes; ++p) rows[p] = r.in.row(p, i);
    const Axis& y = r.y;
    const int last = static_cast<int>(y.source) - 1;
    // The source rows of input row i (padded row g): the edge row in the
    // padding, else a block.
    int from, count;
    const unsigned g = i + r.first_row;
    const bool top = g < y.pad, bottom = !top && g - y.pad >= y.reduced;
    const bool repeat = r.last_row + 1 == i && i > 0 && r.last_left == left && r.last_right == right &&
                        ((top && g > 0) || (bottom && g > y.pad + y.reduced));
    r.last_row = i;
    r.last_left = left;
    r.last_right = right;
    if (repeat) {
        for (int p = 0; p < planes; ++p) {
            const float* before = r.in.row(p, i - 1);
            if (before != rows[p]) std::copy(before + left, before + right, rows[p] + left);
        }
        return 0;
    }
    if (top) {
        from = 0, count = 1;
    } else if (bottom) {
        from = last, count = 1;
    } else {
        from = static_cast<int>((g - y.pad) * y.block), count = static_cast<int>(y.block);
    }
    const int first = static_cast<int>(y.first);
    if (r.failed) return 0;
    if (count == 1 && r.x.block == 1) {
        r.failed = !convert_source_row(r, first + from, rows, left, right);
        return 0;
    }
    // The whole blocks of all the rows in one pass, the columns at the
    // edges row after row.
    const float scale = 1.0f / (static_cast<float>(r.x.block) * static_cast<float>(count));
    unsigned whole_from, whole_to;
    whole_block_columns(r, left, right, whole_from, whole_to);
    const uint8_t* lines[kMaxBlockRows];
    if (whole_from < whole_to && count <= static_cast<int>(kMaxBlockRows)) {
        for (int t = 0; t < count; ++t) {
            lines[t] = source_line(r, first + std::min(from + t, last));
            if (!lines[t]) {
                r.failed = true;
                return 0;
            }
        }
        sum_whole_blocks(r, lines, count, rows, whole_from, whole_to, scale);
    } else {
        whole_from = whole_to = right;  // none: every column the general way
    }
    for (int t = 0; t < count; ++t) {
        if (!add_source_row(r, first + std::min(from + t, last), rows, left, right, t == 0, whole_from, whole_to)) {
            r.failed = true;
            return 0;
        }
    }
    for (int p = 0; p < planes; ++p) {
        for (unsigned c = left; c < right; ++c) {
            if (c == whole_from && whole_from < whole_to) c = whole_to;
            if (c >= right) break;
            rows[p][c] *= scale;
        }
    }
    return 0;
}

// Un-premultiplies one pixel (alpha 0 gives colour 0) and stores it as sRGB.
void store_pixel(const SrgbTables& t, float red, float green, float blue, float alpha, uint8_t* px) {
    const float inv = alpha > 0.0f ? 1.0f / alpha : 0.0f;
    px[0] = t.to_srgb(red * inv);
    px[1] = t.to_srgb(green * inv);
    px[2] = t.to_srgb(blue * inv);
    px[3] = alpha_to_byte(alpha);
}

int pack_rows(void* user, unsigned i, unsigned left, unsigned right) {
    const Resampling& r = *static_cast<const Resampling*>(user);
    const SrgbTables& t = *r.tables;
    const float* red = r.out.row(0, i);
    const float* green = r.out.row(1, i);
    const float* blue = r.out.row(2, i);
    uint8_t* line = r.dst->pixels.get() + static_cast<size_t>(i + r.first_out_row) * r.dst->stride() +
                    size_t{r.first_out} * 4;
    if (!r.alpha) {
        for (unsigned c = left; c < right; ++c) {
            uint8_t* px = line + size_t{c} * 4;
            px[0] = t.to_srgb(red[c]);
            px[1] = t.to_srgb(green[c]);
            px[2] = t.to_srgb(blue[c]);
            px[3] = 255;
        }
        return 0;
    }
    const float* alpha = r.out.row(3, i);
    for (unsigned c = left; c < right; ++c) store_pixel(t, red[c], green[c], blue[c], alpha[c], line + size_t{c} * 4);
    return 0;
}

bool has_alpha(const RgbaImage& img) {
    const uint8_t* p = img.data();
    const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
    uint8_t all = 255;
    for (size_t i = 0; i < n; ++i) all &= p[i * 4 + 3];
    return all != 255;
}

zimg_image_format float_format(unsigned width, unsigned height, bool alpha) {
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = width;
    f.height = height;
    f.pixel_type = ZIMG_PIXEL_FLOAT;
    f.color_family = ZIMG_COLOR_RGB;
    f.matrix_coefficients = ZIMG_MATRIX_RGB;
    f.alpha = alpha ? ZIMG_ALPHA_PREMULTIPLIED : ZIMG_ALPHA_NONE;
    return f;
}

// How far each filter reaches, in output pixels either way.
double filter_support(Filter filter) {
    switch (filter) {
        case Filter::kLanczos3: return 3;
        case Filter::kBilinear: return 1;
        case Filter::kBox: return 0.5;
        default: return 2;  // the cubics
    }
}

void set_filter(zimg_graph_builder_params& params, Filter filter) {
    switch (filter) {
        case Filter::kCatmullRom:
            params.resample_filter = ZIMG_RESIZE_BICUBIC;
            params.filter_param_a = 0.0;
            params.filter_param_b = 0.5;
            break;
        case Filter::kLanczos3:
            params.resample_filter = ZIMG_RESIZE_LANCZOS;
            params.filter_param_a = 3;
            break;
        case Filter::kBilinear: params.resample_filter = ZIMG_RESIZE_BILINEAR; break;
        default:
            params.resample_filter = ZIMG_RESIZE_BICUBIC;
            params.filter_param_a = kMitchell;
            params.filter_param_b = kMitchell;
            break;
    }
}

// The source pixels one output pixel of a box covers along an axis: from
// `first` to `last`, all of each but the first and last, which count by the
// share of them covered.
struct Span {
    unsigned first, last;
    float first_weight, last_weight;
};

Span box_span(double from, double to, unsigned size) {
    Span s;
    const double lo = std::max(0.0, from), hi = std::min(static_cast<double>(size), to);
    s.first = std::min(static_cast<unsigned>(lo), size - 1);
    s.last = std::max(s.first, std::min(static_cast<unsigned>(std::ceil(hi)) - 1, size - 1));
    s.first_weight = static_cast<float>(std::min(hi, s.first + 1.0) - lo);
    s.last_weight = s.last == s.first ? s.first_weight : static_cast<float>(hi - s.last);
    return s;
}

float span_weight(const Span& s, unsigned i) {
    return i == s.first ? s.first_weight : i == s.last ? s.last_weight : 1.0f;
}

// The box filter: each output pixel is the mean of the area of the region it
// covers, in linear light, alpha-weighted, one source row at a time into a
// row of sums (so a few rows of memory, however wide or tall the picture).
// The rows are read once, in order: two output rows share at most the row
// on their boundary, whose sums across are kept. One output row a step.
class BoxResize {
public:
    BoxResize(RowSource& src, const Region& region, bool alpha, RgbaImage& dst)
        : src_(src), region_(region), alpha_(alpha), dst_(dst), ring_(src, 1) {}

    bool start() {
        const unsigned w = static_cast<unsigned>(dst_.width);
        const size_t spans_bytes = sizeof(Span) * w, row_bytes = sizeof(float) * 4 * w;
        block_.reset(mem_alloc(spans_bytes + 2 * row_bytes));
        if (!block_ || !ring_.allocate()) return false;
        spans_ = static_cast<Span*>(block_.get());
        sums_ = reinterpret_cast<float*>(static_cast<uint8_t*>(block_.get()) + spans_bytes);
        row_ = sums_ + 4 * size_t{w};
        const double sx = region_.width / w;
        for (unsigned c = 0; c < w; ++c)
            spans_[c] = box_span(region_.left + c * sx, region_.left + (c + 1) * sx, static_cast<unsigned>(src_.width()));
        return true;
    }

    bool done() const { return next_ >= static_cast<unsigned>(dst_.height); }

    bool step() {
        const SrgbTables& t = srgb_tables();
        const unsigned w = static_cast<unsigned>(dst_.width), h = static_cast<unsigned>(dst_.height);
        const double sx = region_.width / w, sy = region_.height / h;
        const float* lin = t.to_linear;
        const float across = static_cast<float>(1.0 / sx);
        const unsigned oy = next_++;
        const Span down =
            box_span(region_.top + oy * sy, region_.top + (oy + 1) * sy, static_cast<unsigned>(src_.height()));
        std::fill(sums_, sums_ + 4 * size_t{w}, 0.0f);
        for (unsigned y = down.first; y <= down.last; ++y) {
            if (y != held_) {
                const uint8_t* line = ring_.get(y);
                if (!line) return false;
                for (unsigned c = 0; c < w; ++c) {
                    float v[4] = {0, 0, 0, 0};
                    for (unsigned x = spans_[c].first; x <= spans_[c].last; ++x) {
                        const uint8_t* px = line + size_t{x} * 4;
                        const float a = span_weight(spans_[c], x) * (alpha_ ? px[3] * (1.0f / 255.0f) : 1.0f);
                        v[0] += lin[px[0]] * a;
                        v[1] += lin[px[1]] * a;
                        v[2] += lin[px[2]] * a;
                        v[3] += a;
                    }
                    for (int p = 0; p < 4; ++p) row_[c * 4 + p] = v[p];
                }
                held_ = y;
            }
            const float wy = span_weight(down, y) * across * static_cast<float>(1.0 / sy);
            for (size_t i = 0; i < 4 * size_t{w}; ++i) sums_[i] += row_[i] * wy;
        }
        uint8_t* out = dst_.data() + size_t{oy} * dst_.stride();
        for (unsigned c = 0; c < w; ++c) {
            const float* v = sums_ + c * 4;
            store_pixel(t, v[0], v[1], v[2], alpha_ ? v[3] : 1.0f, out + size_t{c} * 4);
        }
        return true;
    }

private:
    RowSource& src_;
    const Region region_;
    const bool alpha_;
    RgbaImage& dst_;
    RowRing ring_;
    MemBlock block_;
    Span* spans_ = nullptr;
    float* sums_ = nullptr;
    float* row_ = nullptr;
    unsigned held_ = UINT_MAX;  // the source row whose sums `row_` holds
    unsigned next_ = 0;         // the next output row
};

uint64_t next_power_of_two(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Taps of the kernel (support output pixels each way, or input pixels
// where the axis is enlarged) on an axis.
uint64_t kernel_taps(const Axis& a, unsigned target) {
    return a.copies(target) ? 1
                            : static_cast<uint64_t>(std::ceil(2.0 * a.support * std::max(a.active / target, 1.0))) + 2;
}

// zimg keeps every input row the vertical kernel needs at once (in a ring
// of a power of two rows, or all of them): for a picture millions of pixels
// wide that is gigabytes of float. Such a picture is resampled in strips
// of output columns, each from the source columns its kernel reaches, so
// that a strip's input rows stay within this.
constexpr uint64_t kStripFloatBytes = uint64_t{32} << 20;
constexpr uint64_t kPixelFloatBytes = 4 * sizeof(float);

uint64_t input_rows(const Axis& y, unsigned dst_h) {
    return std::min<uint64_t>(y.padded(), next_power_of_two(kernel_taps(y, dst_h) + 1));
}

// The padded input columns the kernel reaches for output columns [c0, c1).
struct Strip {
    unsigned first_out, end_out;
    unsigned first_in, end_in;
    double left, width;  // the strip's active region, in its own columns
};

Strip plan_strip(const Axis& x, unsigned dst_w, unsigned c0, unsigned c1) {
    const double step = x.active / dst_w, reach = x.support * std::max(step, 1.0) + 2.0, start = x.pad + x.left;
    Strip st;
    st.first_out = c0;
    st.end_out = c1;
    st.first_in = static_cast<unsigned>(std::max(0.0, std::floor(start + c0 * step - reach)));
    st.end_in = static_cast<unsigned>(std::min<double>(x.padded(), std::ceil(start + c1 * step + reach)));
    st.left = start + c0 * step - st.first_in;
    st.width = (c1 - c0) * step;
    if (c0 == 0 && c1 == dst_w && x.left == 0) st = Strip{0, dst_w, 0, x.padded(), start, x.active};
    return st;
}

// Output columns per strip: all of them unless the rows would be too wide.
unsigned strip_columns(const Axis& x, const Axis& y, unsigned dst_w, unsigned dst_h) {
    const bool resized = !x.copies(dst_w);
    const uint64_t columns = kStripFloatBytes / (input_rows(y, dst_h) * kPixelFloatBytes);
    if (!resized || x.padded() <= columns) return dst_w;
    const double step = x.active / dst_w;
    const double fit = (static_cast<double>(columns) - 2.0 * x.support * std::max(step, 1.0) - 6.0) / step;
    uint64_t strip = static_cast<uint64_t>(std::min<double>(dst_w, std::max(16.0, fit)));
    // Strips whose first column falls on a whole source sample all look the
    // same to zimg, which then builds its filter once for all of them: a
    // multiple of q columns, where step = source / (block * dst_w) = p / q.
    const uint64_t den = uint64_t{x.block} * dst_w;
    uint64_t a = x.source, b = den;
    while (b != 0) a = std::exchange(b, a % b);
    const uint64_t q = den / a;
    if (q <= strip) strip = strip / q * q;
    return static_cast<unsigned>(strip);
}

// An opaque picture's bands hold source rows of up to this many bytes
// however few kernels they make.
constexpr double kBandSourceBytes = 2 << 20;

// The output in bands of rows. zimg goes down the whole of its input once
// per tile of columns, so a band's input rows are held until the band is
// done: a band is a few kernels tall (fewer where a block averages many
// rows), its input the rows its kernel reaches. Each band builds a graph
// of its own, which costs as much as resizing a few rows of a small
// picture: an opaque one (`opaque`) takes at least kBandSourceBytes of
// source rows a band. (Where the bands fall changes the colour a pixel of
// alpha 0 is given, from the last bits of an alpha that rounds to 0; only
// opaque pictures' bands are widened, so that no byte changes.)
unsigned band_rows(const Axis& x, const Axis& y, unsigned dst_h, bool opaque) {
    const double step = y.active / dst_h;
    const double held = opaque ? kBandSourceBytes / (4.0 * std::max(1u, x.source)) : 0.0;
    const double rows = std::max({6.0 * static_cast<double>(kernel_taps(y, dst_h)), 64.0, held}) / y.block;
    return static_cast<unsigned>(std::min<double>(dst_h, std::max(1.0, std::ceil(rows / step))));
}

// The padded input rows the kernel reaches for output rows [r0, r1).
Strip plan_band(const Axis& y, unsigned dst_h, unsigned r0, unsigned r1) {
    // Rows copied as they are: a band is its own rows (zimg would filter a
    // part of them cut from a taller input).
    if (y.copies(dst_h)) return Strip{r0, r1, r0, r1, 0, static_cast<double>(r1 - r0)};
    if (r0 > 0 || r1 < dst_h) return plan_strip(y, dst_h, r0, r1);
    // All of them: of a region, only the rows its kernel reaches.
    const double start = y.pad + y.left;
    Strip band{0, dst_h, 0, y.padded(), start, y.active};
    if (y.left > 0) {
        const double reach = y.support * std::max(y.active / dst_h, 1.0) + 2.0;
        band.first_in = static_cast<unsigned>(std::max(0.0, std::floor(start - reach)));
        band.end_in = static_cast<unsigned>(std::min<double>(y.padded(), std::ceil(start + y.active + reach)));
        band.left = start - band.first_in;
    }
    return band;
}

// The source rows (counted from the axis' first) that padded rows [a, b) are made of.
unsigned source_rows(const Axis& y, unsigned a, unsigned b) {
    auto row = [&](unsigned g, bool end) -> unsigned {
        if (g < y.pad) return 0;
        if (g - y.pad >= y.reduced) return y.source - 1;
        return std::min((g - y.pad) * y.block + (end ? y.block - 1 : 0), y.source - 1);
    };
    return row(b - 1, true) - row(a, false) + 1;
}

// The most input rows a band has, padded and as source rows (the ring
// holds every band's source rows at once).
struct BandRows {
    unsigned padded = 1, source = 1;
};

BandRows most_band_rows(const Axis& y, unsigned dst_h, unsigned band) {
    BandRows most;
    for (unsigned r0 = 0; r0 < dst_h; r0 += band) {
        const Strip b = plan_band(y, dst_h, r0, std::min(dst_h, r0 + band));
        most.padded = std::max(most.padded, b.end_in - b.first_in);
        most.source = std::max(most.source, source_rows(y, b.first_in, b.end_in));
    }
    return most;
}

// zimg resizes the two axes of a graph one after the other, the height
// first unless the width's filter costs less first; these are its costs.
bool height_first(const Axis& x, unsigned dst_w, const Axis& y, unsigned dst_h) {
    const double xs = dst_w / x.active, ys = dst_h / y.active;
    const double width_first = std::max(xs, 1.0) * 2.0 + xs * std::max(ys, 1.0);
    const double height_first = std::max(ys, 1.0) + ys * std::max(xs, 1.0) * 2.0;
    return !(width_first < height_first);
}

// How one pass goes through zimg: a graph a band where an axis is copied,
// else two, in the order zimg would resize the axes in one, so that the
// width's filter is built once.
enum class Passes { kOne, kHeightFirst, kWidthFirst };

Passes plan_passes(const Axis& x, unsigned dst_w, const Axis& y, unsigned dst_h) {
    if (x.copies(dst_w) || y.copies(dst_h)) return Passes::kOne;
    return height_first(x, dst_w, y, dst_h) ? Passes::kHeightFirst : Passes::kWidthFirst;
}

// Padded rows resized across at a time, the width first.
constexpr unsigned kAcrossBatch = 16;

// The source rows the ring holds: a band's, or, the width first (each
// padded row made once, in order), a block's and one more.
unsigned ring_capacity(Passes passes, const Axis& y, const BandRows& most) {
    return passes == Passes::kWidthFirst ? y.block + 1 : most.source;
}

// Whether the sizes and region make sense: a region inside the picture
// holding at least a pixel's width.
bool valid_resize(int32_t src_w, int32_t src_h, int32_t new_width, int32_t new_height, const Region& reg) {
    return src_w >= 1 && src_h >= 1 && new_width >= 1 && new_height >= 1 && reg.left >= 0 && reg.top >= 0 &&
           reg.width >= 1 && reg.height >= 1 && reg.left + reg.width <= src_w && reg.top + reg.height <= src_h;
}

Region whole_picture(int32_t w, int32_t h) { return Region{0, 0, static_cast<double>(w), static_cast<double>(h)}; }

// The planned axes of a resize through zimg.
struct AxesPlan {
    Axis x, y;
    unsigned columns = 0;  // output columns per strip
};

AxesPlan plan_axes(int32_t src_w, int32_t src_h, int32_t new_width, int32_t new_height, Filter filter,
                   const Region& reg) {
    AxesPlan plan;
    const double support = filter_support(filter);
    plan.x = Axis::plan(static_cast<unsigned>(src_w), static_cast<unsigned>(new_width), reg.left, reg.width, support);
    plan.y = Axis::plan(static_cast<unsigned>(src_h), static_cast<unsigned>(new_height), reg.top, reg.height, support);
    plan.columns = strip_columns(plan.x, plan.y, static_cast<unsigned>(new_width), static_cast<unsigned>(new_height));
    return plan;
}

}  // namespace

// An upper bound, from the plan alone: zimg's filter tables, its input rows
// for the widest strip (a ring as tall as the vertical kernel, in
// power-of-two rows, or every padded row of a band), as many in its
// scratch, and a few output rows, all in float for four planes; in one
// pass, a band's output rows at full width between the two axes and the
// source rows the ring holds (when the source writes each into a buffer of
// the ring's).
uint64_t resize_working_bytes(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
    if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return 0;
    const Axis x = Axis::plan(src_w, dst_w), y = Axis::plan(src_h, dst_h);
    const unsigned columns = strip_columns(x, y, dst_w, dst_h);
    const Strip st = plan_strip(x, dst_w, 0, columns);
    const uint64_t tables = (uint64_t{columns} * kernel_taps(x, dst_w) + uint64_t{dst_h} * kernel_taps(y, dst_h)) * 8;
    const uint64_t width = std::max<uint64_t>(st.end_in - st.first_in, columns) + kAlignment;
    const uint64_t out_rows = (uint64_t{columns} + kAlignment) * 8 * kPixelFloatBytes;
    if (columns < dst_w) return tables + 4096 + width * input_rows(y, dst_h) * kPixelFloatBytes * 2 + out_rows;
    const unsigned band = band_rows(x, y, dst_h, true);  // the wider bands: the more memory
    const BandRows most = most_band_rows(y, dst_h, band);
    const Passes passes = plan_passes(x, dst_w, y, dst_h);
    const uint64_t rows = std::min<uint64_t>(input_rows(y, dst_h), most.padded);
    const uint64_t ring = (uint64_t{ring_capacity(passes, y, most)} + 1) * (uint64_t{src_w} * 4 + 32);
    if (passes == Passes::kWidthFirst) {
        // The rows made across, a batch of padded rows and the width
        // graph's scratch, the height graph's input rows.
        const uint64_t out_width = uint64_t{dst_w} + kAlignment;
        const uint64_t made = (uint64_t{most.padded} + 2 * kAcrossBatch) * out_width * kPixelFloatBytes;
        const uint64_t batch = width * kAcrossBatch * kPixelFloatBytes * 2;
        return tables + 4096 + out_rows + made + batch + out_width * rows * kPixelFloatBytes * 2 + ring;
    }
    const uint64_t between = passes == Passes::kHeightFirst ? width * std::min(band, dst_h) * kPixelFloatBytes : 0;
    return tables + 4096 + width * rows * kPixelFloatBytes * 2 + out_rows + between + ring;
}

uint64_t resize_step_rows(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, Filter filter) {
    if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return 0;
    // The box: the rows one output row covers, and the one it shares.
    if (filter == Filter::kBox) return (uint64_t{src_h} + dst_h - 1) / dst_h + 2;
    const Axis x = Axis::plan(src_w, dst_w, 0, src_w, filter_support(filter));
    const Axis y = Axis::plan(src_h, dst_h, 0, src_h, filter_support(filter));
    // The wider bands of an opaque picture: the more rows.
    const BandRows most = most_band_rows(y, dst_h, band_rows(x, y, dst_h, true));
    // Width first, the rows are made a batch of padded rows ahead.
    return uint64_t{most.source} + uint64_t{kAcrossBatch} * y.block + 2;
}

namespace {

// The shape of a graph: its input and output sizes and its input's active region.
struct Shape {
    unsigned in_width, out_width, in_height, out_height;
    double left, width, top, height;
    bool operator==(const Shape& o) const {
        return in_width == o.in_width && out_width == o.out_width && in_height == o.in_height &&
               out_height == o.out_height && left == o.left && width == o.width && top == o.top && height == o.height;
    }
};

// One graph through zimg and its scratch. A graph of the same shape as the
// one before is kept (building the filter costs far more, per output
// column, than running it), and so are buffers of the same size.
class Pass {
public:
    // The graph for shape; in and out (when given) get the rows it buffers.
    bool prepare(const Resampling& r, const Shape& shape, Planes* in, Planes* out) {
        if (graph_ && shape == shape_) return true;
        graph_.reset();
        zimg_image_format in_format = float_format(shape.in_width, shape.in_height, r.alpha);
        in_format.active_region.left = shape.left;
        in_format.active_region.top = shape.top;
        in_format.active_region.width = shape.width;
        in_format.active_region.height = shape.height;
        const zimg_image_format out_format = float_format(shape.out_width, shape.out_height, r.alpha);
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        set_filter(params, r.filter);
        params.cpu_type = ZIMG_CPU_AUTO;
        Graph graph(zimg_filter_graph_build(&in_format, &out_format, &params));
        if (!graph) return false;
        size_t tmp_size = 0;
        unsigned in_lines = 0, out_lines = 0;
        if (zimg_filter_graph_get_tmp_size(graph.get(), &tmp_size) != ZIMG_ERROR_SUCCESS ||
            zimg_filter_graph_get_input_buffering(graph.get(), &in_lines) != ZIMG_ERROR_SUCCESS ||
            zimg_filter_graph_get_output_buffering(graph.get(), &out_lines) != ZIMG_ERROR_SUCCESS)
            return false;
        const int planes = r.alpha ? 4 : 3;
        if (tmp_size > tmp_bytes_) {
            tmp_ = AlignedBlock();
            tmp_bytes_ = 0;
            if (!tmp_.allocate(tmp_size)) return false;
            tmp_bytes_ = tmp_size;
        }
        if ((in && !in->allocate(in_format.width, in_format.height, in_lines, planes)) ||
            (out && !out->allocate(out_format.width, out_format.height, out_lines, planes)))
            return false;
        graph_ = std::move(graph);
        shape_ = shape;
        return true;
    }

    bool process(const Planes& in, Planes& out, zimg_filter_graph_callback unpack, zimg_filter_graph_callback pack,
                 Resampling& r, void* unpack_user = nullptr) {
        return process(in.as_input(), out.buffer, unpack, pack, r, unpack_user);
    }

    bool process(const zimg_image_buffer_const& in, const zimg_image_buffer& out, zimg_filter_graph_callback unpack,
                 zimg_filter_graph_callback pack, Resampling& r, void* unpack_user = nullptr) {
        return zimg_filter_graph_process(graph_.get(), &in, &out, tmp_.data, unpack, unpack_user ? unpack_user : &r,
                                         pack, &r) == ZIMG_ERROR_SUCCESS &&
               !r.failed;
    }

private:
    Graph graph_;
    AlignedBlock tmp_;
    size_t tmp_bytes_ = 0;
    Shape shape_{};
};

// Sets where zimg's rows and columns lie for output columns st and rows band.
void place(Resampling& r, const Strip& st, const Strip& band) {
    r.first_in = st.first_in;
    r.first_out = st.first_out;
    r.first_row = band.first_in;
    r.rows = band.end_in - band.first_in;
    r.first_out_row = band.first_out;
    r.last_row = UINT_MAX;
}

// Output columns st and rows band in one graph.
bool run_both(Resampling& r, Pass& pass, const Strip& st, const Strip& band) {
    place(r, st, band);
    const Shape shape{st.end_in - st.first_in, st.end_out - st.first_out, r.rows, band.end_out - band.first_out,
                      st.left, st.width, band.left, band.width};
    return pass.prepare(r, shape, &r.in, &r.out) && pass.process(r.in, r.out, unpack_rows, pack_rows, r);
}

// A band the way zimg would resize it whole, height first, but in two
// graphs: the height's, rebuilt for each band (a few rows, cheap), into the
// band's rows at full width (`between`), then the width's, which is the
// same for every band.
bool run_split(Resampling& r, Pass& down, Pass& across, Planes& between, const Strip& st, const Strip& band) {
    place(r, st, band);
    const unsigned in_width = st.end_in - st.first_in, rows = band.end_out - band.first_out;
    const Shape tall{in_width, in_width, r.rows, rows, 0, static_cast<double>(in_width), band.left, band.width};
    const Shape wide{in_width, st.end_out - st.first_out, rows, rows, st.left, st.width, 0, static_cast<double>(rows)};
    return down.prepare(r, tall, &r.in, nullptr) && down.process(r.in, between, unpack_rows, nullptr, r) &&
           across.prepare(r, wide, nullptr, &r.out) && across.process(between, r.out, nullptr, pack_rows, r);
}

// A band the way zimg would resize it whole, width first, in two graphs
// too: the padded rows are converted and resized across once, a batch at a
// time by a graph built once, into a ring of rows at the output's width,
// which the bands' height graphs (rebuilt for each band, cheap) take their
// rows from.
class WidthFirst {
public:
    static constexpr unsigned kBatch = kAcrossBatch;

    // capacity: the most padded rows a band has.
    WidthFirst(Resampling& r, const Strip& st, unsigned capacity)
        : r_(r), st_(st), capacity_((capacity + 2 * kBatch - 1) / kBatch * kBatch) {}

    bool allocate() {
        const int planes = r_.alpha ? 4 : 3;
        const unsigned in_width = st_.end_in - st_.first_in, out_width = st_.end_out - st_.first_out;
        const Shape batch{in_width, out_width, kBatch, kBatch, st_.left, st_.width, 0, kBatch};
        return r_.in.allocate(in_width, kBatch, 0, planes, true) &&
               made_.allocate(out_width, capacity_, 0, planes, true) && across_.prepare(r_, batch, nullptr, nullptr);
    }

    bool run(const Strip& band) {
        place(r_, st_, band);
        first_ = band.first_in;
        next_ = std::max(next_, first_ / kBatch * kBatch);
        const unsigned width = st_.end_out - st_.first_out, rows = band.end_out - band.first_out;
        const Shape tall{width, width, band.end_in - band.first_in, rows, 0, static_cast<double>(width), band.left,
                         band.width};
        return down_.prepare(r_, tall, &tall_in_, &r_.out) &&
               down_.process(tall_in_, r_.out, unpack, pack_rows, r_, this);
    }

private:
    // Row i of the band's input: padded row first_ + i, resized across.
    // Rows past the bottom of the padding repeat its edge row, as it does.
    static int unpack(void* user, unsigned i, unsigned left, unsigned right) {
        WidthFirst& w = *static_cast<WidthFirst*>(user);
        Resampling& r = w.r_;
        const unsigned g = w.first_ + i;
        for (; !r.failed && w.next_ <= g; w.next_ += kBatch) {
            r.first_row = w.next_;
            r.last_row = UINT_MAX;
            for (unsigned j = 0; j < kBatch && !r.failed; ++j) unpack_rows(&r, j, 0, w.st_.end_in - w.st_.first_in);
            if (!r.failed) r.failed = !w.across_.process(r.in.as_input(), w.made_.from_row(w.next_ % w.capacity_),
                                                          nullptr, nullptr, r);
        }
        if (r.failed) return 0;
        for (int p = 0; p < (r.alpha ? 4 : 3); ++p) {
            const float* from = w.made_.row(p, g % w.capacity_);
            std::copy(from + left, from + right, w.tall_in_.row(p, i) + left);
        }
        return 0;
    }

    Resampling& r_;
    Strip st_;
    unsigned capacity_;  // a multiple of the batch
    unsigned first_ = 0;  // the band's first padded row
    unsigned next_ = 0;   // the first padded row of the next batch to make
    Pass across_, down_;
    Planes made_, tall_in_;
};

// A new picture of the given size for the result.
bool make_result(int32_t width, int32_t height, RgbaImage& result) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    result.pixels = PixelBuffer(static_cast<uint8_t*>(mem_alloc(bytes)));
    if (!result.pixels) return false;
    result.width = width;
    result.height = height;
    return true;
}

void start_resampling(Resampling& r, RgbaImage& result, Filter filter, const AxesPlan& plan) {
    r.dst = &result;
    r.tables = &srgb_tables();
    r.filter = filter;
    r.x = plan.x;
    r.y = plan.y;
    // zimg records a failure in a thread-local object that registers its
    // destructor (one allocation) the first time it is touched; touching it
    // here, before anything can fail, keeps that out of a failing call.
    zimg_clear_last_error();
}

}  // namespace

bool resize_streams(int32_t src_w, int32_t src_h, int32_t new_width, int32_t new_height, Filter filter,
                    const Region* region) {
    const Region reg = region ? *region : whole_picture(src_w, src_h);
    if (!valid_resize(src_w, src_h, new_width, new_height, reg)) return false;
    if (filter == Filter::kBox) return true;
    return plan_axes(src_w, src_h, new_width, new_height, filter, reg).columns >= static_cast<unsigned>(new_width);
}

// A resize from rows under way: the plan, the ring over the source, zimg's
// passes and the next band of output rows.
struct RowResampler::State {
    State(RowSource& source) : src(source) {}

    RowSource& src;
    RgbaImage result;
    std::unique_ptr<BoxResize> box;
    AxesPlan plan;
    unsigned width = 0, height = 0, band = 0;
    Passes passes = Passes::kOne;
    std::unique_ptr<RowRing> ring;
    Resampling r;
    Strip strip{};
    Pass pass, across;
    Planes between;
    std::unique_ptr<WidthFirst> width_first;
    unsigned next = 0;  // the first output row of the next band
};

RowResampler::RowResampler() = default;
RowResampler::~RowResampler() = default;

bool RowResampler::start(RowSource& src, int32_t new_width, int32_t new_height, Filter filter, const Region* region) {
    state_.reset();
    const Region reg = region ? *region : whole_picture(src.width(), src.height());
    if (!valid_resize(src.width(), src.height(), new_width, new_height, reg)) return false;
    const bool alpha = !src.opaque();
    auto s = std::make_unique<State>(src);
    if (filter == Filter::kBox) {
        if (!make_result(new_width, new_height, s->result)) return false;
        s->box = std::make_unique<BoxResize>(src, reg, alpha, s->result);
        if (!s->box->start()) return false;
        state_ = std::move(s);
        return true;
    }
    s->plan = plan_axes(src.width(), src.height(), new_width, new_height, filter, reg);
    s->width = static_cast<unsigned>(new_width);
    s->height = static_cast<unsigned>(new_height);
    const AxesPlan& plan = s->plan;
    if (plan.columns < s->width || !make_result(new_width, new_height, s->result)) return false;
    s->band = band_rows(plan.x, plan.y, s->height, !alpha);
    const BandRows most = most_band_rows(plan.y, s->height, s->band);
    s->passes = plan_passes(plan.x, s->width, plan.y, s->height);
    s->ring = std::make_unique<RowRing>(src, ring_capacity(s->passes, plan.y, most));
    if (!s->ring->allocate()) return false;
    Resampling& r = s->r;
    r.ring = s->ring.get();
    r.src_height = src.height();
    r.alpha = alpha;
    start_resampling(r, s->result, filter, plan);
    s->strip = plan_strip(plan.x, s->width, 0, s->width);
    if (s->passes == Passes::kHeightFirst &&
        !s->between.allocate(s->strip.end_in - s->strip.first_in, std::min(s->band, s->height), 0, alpha ? 4 : 3,
                             true))
        return false;
    if (s->passes == Passes::kWidthFirst) {
        s->width_first = std::make_unique<WidthFirst>(r, s->strip, most.padded);
        if (!s->width_first->allocate()) return false;
    }
    state_ = std::move(s);
    return true;
}

bool RowResampler::done() const {
    if (!state_) return true;
    return state_->box ? state_->box->done() : state_->next >= state_->height;
}

bool RowResampler::step() {
    if (done()) return false;
    State& s = *state_;
    if (s.box) return s.box->step();
    const unsigned r0 = s.next;
    s.next = std::min(s.height, r0 + s.band);
    const Strip rows = plan_band(s.plan.y, s.height, r0, s.next);
    return s.passes == Passes::kHeightFirst ? run_split(s.r, s.pass, s.across, s.between, s.strip, rows)
           : s.passes == Passes::kWidthFirst ? s.width_first->run(rows)
                                             : run_both(s.r, s.pass, s.strip, rows);
}

RgbaImage RowResampler::take() {
    RgbaImage out;
    if (state_ && done()) out = std::move(state_->result);
    state_.reset();
    return out;
}

bool resize_rows(RowSource& src, int32_t new_width, int32_t new_height, RgbaImage& out, Filter filter,
                 const Region* region) {
    RowResampler resampler;
    if (!resampler.start(src, new_width, new_height, filter, region)) return false;
    while (!resampler.done())
        if (!resampler.step()) return false;
    out = resampler.take();
    return true;
}

bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out, Filter filter,
                 const Region* region) {
    const Region reg = region ? *region : whole_picture(src.width, src.height);
    if (!valid_resize(src.width, src.height, new_width, new_height, reg)) return false;
    if (resize_streams(src.width, src.height, new_width, new_height, filter, &reg)) {
        ImageRows rows(src, !has_alpha(src));
        return resize_rows(rows, new_width, new_height, out, filter, &reg);
    }
    // Too wide for one pass: strips of columns, each reading all the rows.
    RgbaImage result;
    if (!make_result(new_width, new_height, result)) return false;
    const AxesPlan plan = plan_axes(src.width, src.height, new_width, new_height, filter, reg);
    Resampling r;
    r.src = &src;
    r.src_height = src.height;
    r.alpha = has_alpha(src);
    start_resampling(r, result, filter, plan);
    const unsigned width = static_cast<unsigned>(new_width), height = static_cast<unsigned>(new_height);
    const Strip rows = plan_band(plan.y, height, 0, height);
    Pass pass;
    for (unsigned c0 = 0; c0 < width; c0 += plan.columns) {
        if (!run_both(r, pass, plan_strip(plan.x, width, c0, std::min(width, c0 + plan.columns)), rows)) return false;
    }
    out = std::move(result);
    return true;
}

}  // namespace ravik

namespace ravik {

float srgb_to_linear_sample(uint8_t v) { return srgb_tables().to_linear[v]; }

uint8_t linear_to_srgb_sample(float v) { return srgb_tables().to_srgb(v); }

}  // namespace ravik
