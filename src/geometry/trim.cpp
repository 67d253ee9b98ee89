// The borders of one colour around a picture, found from each edge inwards:
// only the border and the first row or column of the content are read.
//
// A pixel counts as content when the median of the differences of its 3 x 3
// neighbourhood from the border's colour exceeds the threshold, so that
// grain, JPEG noise and specks on the border are not taken for content (nor
// a one-pixel line, the price of it). A row or column is border while at
// most one in 200 of its pixels, or a single one, is content: grain that
// clumps leaves a stray pixel now and then.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "geometry/geometry.h"

namespace ravik {

namespace {

// A pixel alpha-premultiplied in linear light, alpha from 0 to 1.
struct Linear {
    float r, g, b, a;
};

Linear linear(const uint8_t* px) {
    const float a = px[3] * (1.0f / 255.0f);
    return Linear{srgb_to_linear_sample(px[0]) * a, srgb_to_linear_sample(px[1]) * a,
                  srgb_to_linear_sample(px[2]) * a, a};
}

float difference(const Linear& p, const Linear& q) {
    return std::max(std::max(std::fabs(p.r - q.r), std::fabs(p.g - q.g)),
                    std::max(std::fabs(p.b - q.b), std::fabs(p.a - q.a)));
}

inline void order(float& a, float& b) {
    if (a > b) std::swap(a, b);
}

// The median of nine, by the usual exchange network.
float median9(float p[9]) {
    order(p[1], p[2]), order(p[4], p[5]), order(p[7], p[8]);
    order(p[0], p[1]), order(p[3], p[4]), order(p[6], p[7]);
    order(p[1], p[2]), order(p[4], p[5]), order(p[7], p[8]);
    order(p[0], p[3]), order(p[5], p[8]), order(p[4], p[7]);
    order(p[3], p[6]), order(p[1], p[4]), order(p[2], p[5]);
    order(p[4], p[7]), order(p[4], p[2]), order(p[6], p[4]);
    order(p[4], p[2]);
    return p[4];
}

class Borders {
public:
    Borders(const RgbaImage& img, const Box& within, const Linear& border, float threshold)
        : img_(img), within_(within), border_(border), threshold_(threshold) {}

    // The differences of row y's pixels [x0 - 1, x1 + 1), clamped to the
    // box, into out (x1 - x0 + 2 values).
    void differences(int32_t y, int32_t x0, int32_t x1, float* out) const {
        y = std::clamp(y, within_.top, within_.top + within_.height - 1);
        const uint8_t* line = img_.data() + static_cast<size_t>(y) * img_.stride();
        for (int32_t x = x0 - 1; x <= x1; ++x) {
            const int32_t cx = std::clamp(x, within_.left, within_.left + within_.width - 1);
            *out++ = difference(linear(line + static_cast<size_t>(cx) * 4), border_);
        }
    }

    // Counts the content pixels of rows [y0, y1) and columns [x0, x1): per
    // row into rows[y - y0], per column into columns[x - x0] (each when given).
    void count(int32_t y0, int32_t y1, int32_t x0, int32_t x1, std::vector<int32_t>* rows,
               std::vector<int32_t>* columns) const {
        const size_t n = static_cast<size_t>(x1 - x0) + 2;
        std::vector<float> ring(3 * n);
        if (rows) rows->assign(static_cast<size_t>(y1 - y0), 0);
        if (columns) columns->assign(static_cast<size_t>(x1 - x0), 0);
        differences(y0 - 1, x0, x1, &ring[0]);
        differences(y0, x0, x1, &ring[n]);
        for (int32_t y = y0; y < y1; ++y) {
            float* above = &ring[static_cast<size_t>((y - y0) % 3) * n];
            float* here = &ring[static_cast<size_t>((y - y0 + 1) % 3) * n];
            float* below = &ring[static_cast<size_t>((y - y0 + 2) % 3) * n];
            differences(y + 1, x0, x1, below);
            for (size_t i = 0; i + 2 < n; ++i) {
                float p[9] = {above[i], above[i + 1], above[i + 2], here[i],  here[i + 1],
                              here[i + 2],  below[i], below[i + 1], below[i + 2]};
                if (!(median9(p) > threshold_)) continue;
                if (rows) ++(*rows)[static_cast<size_t>(y - y0)];
                if (columns) ++(*columns)[i];
            }
        }
    }

private:
    const RgbaImage& img_;
    Box within_;
    Linear border_;
    float threshold_;
};

// Border while at most one in 200, or one, is content.
int32_t allowed(int32_t n) { return std::max<int32_t>(1, n / 200); }

constexpr int32_t kBand = 16;

Box trim_box(const RgbaImage& img, const Box& within, int orientation, double threshold) {
    if (within.width <= 0 || within.height <= 0) return within;
    // The corner shown top-left, and the median of its 3 x 3 pixels.
    const bool right = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
    const bool bottom = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
    const int32_t cx = right ? within.left + within.width - 1 : within.left;
    const int32_t cy = bottom ? within.top + within.height - 1 : within.top;
    uint8_t corner[4];
    for (int c = 0; c < 4; ++c) {
        float v[9];
        for (int k = 0; k < 9; ++k) {
            const int32_t x = std::clamp(cx + k % 3 - 1, within.left, within.left + within.width - 1);
            const int32_t y = std::clamp(cy + k / 3 - 1, within.top, within.top + within.height - 1);
            v[k] = img.data()[static_cast<size_t>(y) * img.stride() + static_cast<size_t>(x) * 4 + c];
        }
        corner[c] = static_cast<uint8_t>(median9(v));
    }
    const Borders borders(img, within, linear(corner), static_cast<float>(threshold / 100.0));
    const int32_t x0 = within.left, x1 = within.left + within.width;
    const int32_t y0 = within.top, y1 = within.top + within.height;
    std::vector<int32_t> counts;

    // Rows from the top, then from the bottom, a band at a time.
    int32_t top = -1, end = -1;
    for (int32_t y = y0; y < y1 && top < 0; y += kBand) {
        const int32_t to = std::min(y1, y + kBand);
        borders.count(y, to, x0, x1, &counts, nullptr);
        for (int32_t k = 0; k < to - y && top < 0; ++k)
            if (counts[static_cast<size_t>(k)] > allowed(within.width)) top = y + k;
    }
    if (top < 0) return within;  // all of it border: nothing to cut
    for (int32_t y = y1; y > top && end < 0; y -= kBand) {
        const int32_t from = std::max(top, y - kBand);
        borders.count(from, y, x0, x1, &counts, nullptr);
        for (int32_t k = y - from - 1; k >= 0 && end < 0; --k)
            if (counts[static_cast<size_t>(k)] > allowed(within.width)) end = from + k + 1;
    }
    if (end < 0) end = top + 1;

    // Columns over those rows, from the left, then from the right.
    const int32_t rows = end - top;
    int32_t left = -1, right_end = -1;
    for (int32_t x = x0; x < x1 && left < 0; x += kBand) {
        const int32_t to = std::min(x1, x + kBand);
        borders.count(top, end, x, to, nullptr, &counts);
        for (int32_t k = 0; k < to - x && left < 0; ++k)
            if (counts[static_cast<size_t>(k)] > allowed(rows)) left = x + k;
    }
    if (left < 0) return Box{x0, top, within.width, end - top};  // no column stands out: the rows alone
    for (int32_t x = x1; x > left && right_end < 0; x -= kBand) {
        const int32_t from = std::max(left, x - kBand);
        borders.count(top, end, from, x, nullptr, &counts);
        for (int32_t k = x - from - 1; k >= 0 && right_end < 0; --k)
            if (counts[static_cast<size_t>(k)] > allowed(rows)) right_end = from + k + 1;
    }
    if (right_end < 0) right_end = x1;
    return Box{left, top, right_end - left, end - top};
}

}  // namespace

bool find_trim(const RgbaImage& img, const Box& within, int orientation, double threshold, Box& out) {
    try {
        out = trim_box(img, within, orientation, threshold);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravik
