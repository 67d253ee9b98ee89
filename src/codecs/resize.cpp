// The downscale through zimg: colour converted from sRGB to linear light
// and premultiplied by alpha, resized with the Mitchell-Netravali bicubic
// (b = c = 1/3) on an axis that shrinks, an axis that keeps its size left
// as it is, then un-premultiplied (alpha 0 gives colour 0) and converted
// back to sRGB 8-bit with correct rounding; alpha is resized linearly.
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
// the picture.
#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs.h"
#include "srgb.h"

namespace ravik {

namespace {

constexpr size_t kAlignment = 64;  // zimg's buffers and rows are 64-byte aligned
constexpr double kMitchell = 1.0 / 3.0;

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

    unsigned padded() const { return reduced + 2 * pad; }

    // The region [start, start + length) of an axis of `source` pixels into
    // `target` pixels, with a filter reaching `support` output pixels each way.
    static Axis plan(unsigned source, unsigned target, double start, double length, double support) {
        Axis a;
        if (length == target && start == std::floor(start)) {
            a.first = static_cast<unsigned>(start);
            a.source = a.reduced = target;
            a.active = target;
            return a;
        }
        a.source = source;
        const double ratio = length / target;
        if (ratio >= 16) a.block = static_cast<unsigned>(ratio / 8);
        a.reduced = (source + a.block - 1) / a.block;
        a.left = start / a.block;
        a.active = length / a.block;
        a.pad = static_cast<unsigned>(std::ceil(support * a.active / target)) + 2;
        return a;
    }
};

// Float planes of `rows` rows (a ring when rows is a power of two below the
// height) for zimg, R, G, B and, when the picture has alpha, A.
struct Planes {
    AlignedBlock block;
    zimg_image_buffer buffer = {};

    bool allocate(unsigned width, unsigned height, unsigned lines, int count) {
        buffer.version = ZIMG_API_VERSION;
        const unsigned mask = zimg_select_buffer_mask(lines);
        const size_t rows = mask == ZIMG_BUFFER_MAX ? height : size_t{mask} + 1;
        const size_t stride = (size_t{width} * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
        if (!block.allocate(stride * rows * static_cast<size_t>(count))) return false;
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
};

struct Resampling {
    const RgbaImage* src = nullptr;
    RgbaImage* dst = nullptr;
    Axis x, y;
    bool alpha = false;
    const SrgbTables* tables = nullptr;
    Planes in, out;
};

// Adds the linear, premultiplied samples of source row `sy`, reduced and
// padded along x, to columns [left, right) of the input rows.
void add_source_row(const Resampling& r, int sy, float* const rows[4], unsigned left, unsigned right, bool first) {
    const uint8_t* line = r.src->data() + static_cast<size_t>(sy) * r.src->stride();
    const float* lin = r.tables->to_linear;
    const Axis& x = r.x;
    const unsigned last = x.source - 1;
    for (unsigned c = left; c < right; ++c) {
        float sum[4] = {0, 0, 0, 0};
        // A column in the padding is the edge pixel, weighted as a whole block.
        unsigned from, count, weight;
        if (c < x.pad) {
            from = 0, count = 1, weight = x.block;
        } else if (c - x.pad >= x.reduced) {
            from = last, count = 1, weight = x.block;
        } else {
            from = (c - x.pad) * x.block, count = x.block, weight = 1;
        }
        for (unsigned t = 0; t < count; ++t) {
            const uint8_t* px = line + (size_t{x.first} + std::min(from + t, last)) * 4;
            const float a = r.alpha ? px[3] * (1.0f / 255.0f) : 1.0f;
            sum[0] += lin[px[0]] * a;
            sum[1] += lin[px[1]] * a;
            sum[2] += lin[px[2]] * a;
            sum[3] += a;
        }
        const int planes = r.alpha ? 4 : 3;
        for (int p = 0; p < planes; ++p) {
            const float v = sum[p] * static_cast<float>(weight);
            rows[p][c] = first ? v : rows[p][c] + v;
        }
    }
}

// Converts n pixels to linear, premultiplied planes; without alpha, the
// colour alone. zimg asks for a row in pieces of a few hundred columns, and
// the same piece of the next row comes next: fetching that ahead
// (next_row bytes on) keeps the loop from waiting on memory.
void convert_pixels(const float* lin, const uint8_t* px, size_t n, float* red, float* green, float* blue,
                    float* alpha, size_t next_row) {
    if (alpha) {
        for (size_t i = 0; i < n; ++i, px += 4) {
            __builtin_prefetch(px + next_row);
            const float a = px[3] * (1.0f / 255.0f);
            red[i] = lin[px[0]] * a;
            green[i] = lin[px[1]] * a;
            blue[i] = lin[px[2]] * a;
            alpha[i] = a;
        }
    } else {
        for (size_t i = 0; i < n; ++i, px += 4) {
            __builtin_prefetch(px + next_row);
            red[i] = lin[px[0]];
            green[i] = lin[px[1]];
            blue[i] = lin[px[2]];
        }
    }
}

// The common case, no block averaging along x: columns [left, right) of the
// padded row are the source row's pixels, the edge pixel in the padding.
void convert_source_row(const Resampling& r, int sy, float* const rows[4], unsigned left, unsigned right) {
    const uint8_t* line = r.src->data() + static_cast<size_t>(sy) * r.src->stride();
    const float* lin = r.tables->to_linear;
    const unsigned pad = r.x.pad, width = r.x.source;
    line += size_t{r.x.first} * 4;
    const size_t next_row = sy + 1 < r.src->height ? r.src->stride() : 0;
    auto run = [&](unsigned from, unsigned to, const uint8_t* px, bool repeat) {
        if (from >= to) return;
        float* alpha = r.alpha ? rows[3] + from : nullptr;
        if (!repeat) {
            convert_pixels(lin, px, to - from, rows[0] + from, rows[1] + from, rows[2] + from, alpha, next_row);
            return;
        }
        for (unsigned c = from; c < to; ++c)
            convert_pixels(lin, px, 1, rows[0] + c, rows[1] + c, rows[2] + c, alpha ? rows[3] + c : nullptr, 0);
    };
    const unsigned inside_from = std::max(left, pad), inside_to = std::min(right, pad + width);
    run(left, std::min(right, pad), line, true);
    run(inside_from, inside_to, line + size_t{inside_from - pad} * 4, false);
    run(std::max(left, pad + width), right, line + size_t{width - 1} * 4, true);
}

int unpack_rows(void* user, unsigned i, unsigned left, unsigned right) {
    const Resampling& r = *static_cast<const Resampling*>(user);
    const int planes = r.alpha ? 4 : 3;
    float* rows[4] = {};
    for (int p = 0; p < planes; ++p) rows[p] = r.in.row(p, i);
    const Axis& y = r.y;
    const int last = static_cast<int>(y.source) - 1;
    // The source rows of input row i: the edge row in the padding, else a block.
    int from, count;
    if (i < y.pad) {
        from = 0, count = 1;
    } else if (i - y.pad >= y.reduced) {
        from = last, count = 1;
    } else {
        from = static_cast<int>((i - y.pad) * y.block), count = static_cast<int>(y.block);
    }
    const int first = static_cast<int>(y.first);
    if (count == 1 && r.x.block == 1) {
        convert_source_row(r, first + from, rows, left, right);
        return 0;
    }
    for (int t = 0; t < count; ++t) add_source_row(r, first + std::min(from + t, last), rows, left, right, t == 0);
    const float scale = 1.0f / (static_cast<float>(r.x.block) * static_cast<float>(count));
    for (int p = 0; p < planes; ++p)
        for (unsigned c = left; c < right; ++c) rows[p][c] *= scale;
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
    uint8_t* line = r.dst->pixels.get() + static_cast<size_t>(i) * r.dst->stride();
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

}  // namespace

namespace {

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
// covers, in linear light, alpha-weighted. zimg has no box, so it is done
// here, one source row at a time into a row of sums.
bool box_resize(const RgbaImage& src, const Region& region, bool alpha, RgbaImage& dst) {
    const SrgbTables& t = srgb_tables();
    const unsigned w = static_cast<unsigned>(dst.width), h = static_cast<unsigned>(dst.height);
    const double sx = region.width / w, sy = region.height / h;
    const size_t spans_bytes = sizeof(Span) * w, row_bytes = sizeof(float) * 4 * w;
    MemBlock block(mem_alloc(spans_bytes + 2 * row_bytes));
    if (!block) return false;
    Span* spans = static_cast<Span*>(block.get());
    float* sums = reinterpret_cast<float*>(static_cast<uint8_t*>(block.get()) + spans_bytes);
    float* row = sums + 4 * size_t{w};
    for (unsigned c = 0; c < w; ++c)
        spans[c] = box_span(region.left + c * sx, region.left + (c + 1) * sx, static_cast<unsigned>(src.width));
    const float* lin = t.to_linear;
    const float across = static_cast<float>(1.0 / sx);
    for (unsigned oy = 0; oy < h; ++oy) {
        const Span down = box_span(region.top + oy * sy, region.top + (oy + 1) * sy, static_cast<unsigned>(src.height));
        std::fill(sums, sums + 4 * size_t{w}, 0.0f);
        for (unsigned y = down.first; y <= down.last; ++y) {
            const uint8_t* line = src.data() + size_t{y} * src.stride();
            for (unsigned c = 0; c < w; ++c) {
                float v[4] = {0, 0, 0, 0};
                for (unsigned x = spans[c].first; x <= spans[c].last; ++x) {
                    const uint8_t* px = line + size_t{x} * 4;
                    const float a = span_weight(spans[c], x) * (alpha ? px[3] * (1.0f / 255.0f) : 1.0f);
                    v[0] += lin[px[0]] * a;
                    v[1] += lin[px[1]] * a;
                    v[2] += lin[px[2]] * a;
                    v[3] += a;
                }
                for (int p = 0; p < 4; ++p) row[c * 4 + p] = v[p];
            }
            const float wy = span_weight(down, y) * across * static_cast<float>(1.0 / sy);
            for (size_t i = 0; i < 4 * size_t{w}; ++i) sums[i] += row[i] * wy;
        }
        uint8_t* out = dst.data() + size_t{oy} * dst.stride();
        for (unsigned c = 0; c < w; ++c) {
            const float* v = sums + c * 4;
            store_pixel(t, v[0], v[1], v[2], alpha ? v[3] : 1.0f, out + size_t{c} * 4);
        }
    }
    return true;
}

}  // namespace

bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out, Filter filter,
                 const Region* region) {
    if (src.width < 1 || src.height < 1 || new_width < 1 || new_height < 1) return false;
    const Region whole{0, 0, static_cast<double>(src.width), static_cast<double>(src.height)};
    const Region& reg = region ? *region : whole;
    // A region must lie inside the picture and hold at least a pixel's width.
    if (!(reg.left >= 0 && reg.top >= 0 && reg.width >= 1 && reg.height >= 1 && reg.left + reg.width <= src.width &&
          reg.top + reg.height <= src.height))
        return false;
    const size_t bytes = static_cast<size_t>(new_width) * static_cast<size_t>(new_height) * 4;
    PixelBuffer dst(static_cast<uint8_t*>(mem_alloc(bytes)));
    if (!dst) return false;
    RgbaImage result;
    result.width = new_width;
    result.height = new_height;
    result.pixels = std::move(dst);

    if (filter == Filter::kBox) {
        if (!box_resize(src, reg, has_alpha(src), result)) return false;
        out = std::move(result);
        return true;
    }

    Resampling r;
    r.src = &src;
    r.dst = &result;
    r.tables = &srgb_tables();
    r.alpha = has_alpha(src);
    const double support = filter_support(filter);
    r.x = Axis::plan(static_cast<unsigned>(src.width), static_cast<unsigned>(new_width), reg.left, reg.width, support);
    r.y = Axis::plan(static_cast<unsigned>(src.height), static_cast<unsigned>(new_height), reg.top, reg.height,
                     support);

    zimg_image_format in_format = float_format(r.x.padded(), r.y.padded(), r.alpha);
    in_format.active_region.left = r.x.pad + r.x.left;
    in_format.active_region.top = r.y.pad + r.y.left;
    in_format.active_region.width = r.x.active;
    in_format.active_region.height = r.y.active;
    const zimg_image_format out_format =
        float_format(static_cast<unsigned>(new_width), static_cast<unsigned>(new_height), r.alpha);
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    set_filter(params, filter);
    params.cpu_type = ZIMG_CPU_AUTO;
    // zimg records a failure in a thread-local object that registers its
    // destructor (one allocation) the first time it is touched; touching it
    // here, before anything can fail, keeps that out of a failing call.
    zimg_clear_last_error();
    const Graph graph(zimg_filter_graph_build(&in_format, &out_format, &params));
    if (!graph) return false;

    size_t tmp_size = 0;
    unsigned in_lines = 0, out_lines = 0;
    if (zimg_filter_graph_get_tmp_size(graph.get(), &tmp_size) != ZIMG_ERROR_SUCCESS ||
        zimg_filter_graph_get_input_buffering(graph.get(), &in_lines) != ZIMG_ERROR_SUCCESS ||
        zimg_filter_graph_get_output_buffering(graph.get(), &out_lines) != ZIMG_ERROR_SUCCESS)
        return false;
    const int planes = r.alpha ? 4 : 3;
    AlignedBlock tmp;
    if (!tmp.allocate(tmp_size) || !r.in.allocate(in_format.width, in_format.height, in_lines, planes) ||
        !r.out.allocate(out_format.width, out_format.height, out_lines, planes))
        return false;

    zimg_image_buffer_const in_buffer = {};
    in_buffer.version = ZIMG_API_VERSION;
    for (int p = 0; p < planes; ++p) {
        in_buffer.plane[p].data = r.in.buffer.plane[p].data;
        in_buffer.plane[p].stride = r.in.buffer.plane[p].stride;
        in_buffer.plane[p].mask = r.in.buffer.plane[p].mask;
    }
    if (zimg_filter_graph_process(graph.get(), &in_buffer, &r.out.buffer, tmp.data, unpack_rows, &r, pack_rows, &r) !=
        ZIMG_ERROR_SUCCESS)
        return false;
    out = std::move(result);
    return true;
}

}  // namespace ravik

namespace ravik {

float srgb_to_linear_sample(uint8_t v) { return srgb_tables().to_linear[v]; }

uint8_t linear_to_srgb_sample(float v) { return srgb_tables().to_srgb(v); }

}  // namespace ravik
