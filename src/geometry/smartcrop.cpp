// Where a cover crop keeps the picture, chosen by its content on a copy of
// at most kSmartCropSide pixels a side (box-averaged in linear light), so
// that it costs about the same whatever the picture's size.
//
// attention scores each pixel of the copy by its edges (the Sobel gradient
// of its luma), its saturated colour (max - min of its channels) and how
// close it is to a skin tone, each by how far it stands above the mean
// around it, and keeps the window of the crop's size with the highest sum.
// entropy keeps the window with the most information: the sum of Shannon's
// entropies of the histograms of its luma and two colour differences.
// Either way, of the windows within a hundredth of the scores' range of
// the best, the middle one along each axis is kept, so that a subject
// smaller than the crop is centred in it rather than pushed against an
// edge; where they reach one edge of the picture, the one against it.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "geometry/geometry.h"

namespace ravik {

namespace {

// Of the windows, those whose score is within this share of the scores'
// range of the best are as good as the best.
constexpr double kNearBest = 0.01;
constexpr float kSkinWeight = 2.0f;

// How close a colour is to a skin tone: normalised red and green around
// those of skin from pale to dark, red above green above blue, not too dark.
float skin_tone(float r, float g, float b) {
    const float sum = r + g + b;
    if (sum < 0.35f || !(r > g && g > b)) return 0.0f;
    const float nr = r / sum - 0.44f, ng = g / sum - 0.315f;
    return std::max(0.0f, 1.0f - (nr * nr) / (0.07f * 0.07f) - (ng * ng) / (0.04f * 0.04f));
}

// A w x h plane of floats with its summed-area table, for sums over boxes.
class Plane {
public:
    Plane(int32_t w, int32_t h) : w_(w), h_(h), v_(static_cast<size_t>(w) * h), sum_(static_cast<size_t>(w + 1) * (h + 1)) {}
    float& at(int32_t x, int32_t y) { return v_[static_cast<size_t>(y) * w_ + x]; }
    float at(int32_t x, int32_t y) const { return v_[static_cast<size_t>(y) * w_ + x]; }

    void sum_up() {
        std::fill(sum_.begin(), sum_.begin() + w_ + 1, 0.0);
        for (int32_t y = 0; y < h_; ++y) {
            double row = 0;
            sum_[static_cast<size_t>(y + 1) * (w_ + 1)] = 0;
            for (int32_t x = 0; x < w_; ++x) {
                row += at(x, y);
                sum_[static_cast<size_t>(y + 1) * (w_ + 1) + x + 1] = sum_[static_cast<size_t>(y) * (w_ + 1) + x + 1] + row;
            }
        }
    }
    // The sum over [x0, x1) x [y0, y1), clamped to the plane.
    double box(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
        x0 = std::clamp(x0, 0, w_), x1 = std::clamp(x1, 0, w_), y0 = std::clamp(y0, 0, h_), y1 = std::clamp(y1, 0, h_);
        const auto s = [&](int32_t x, int32_t y) { return sum_[static_cast<size_t>(y) * (w_ + 1) + x]; };
        return s(x1, y1) - s(x0, y1) - s(x1, y0) + s(x0, y0);
    }

private:
    int32_t w_, h_;
    std::vector<float> v_;
    std::vector<double> sum_;
};

// How far each pixel's feature stands above its surroundings (a box an
// eighth of the short side around it): a subject stands out, an even
// texture, a gradient or a sky of one colour does not.
void add_excess(const Plane& feature, float weight, Plane& out, int32_t w, int32_t h) {
    const int32_t r = std::max(2, std::min(w, h) / 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = x - r, x1 = x + r + 1, y0 = y - r, y1 = y + r + 1;
            const double n = static_cast<double>(std::min(x1, w) - std::max(x0, 0)) * (std::min(y1, h) - std::max(y0, 0));
            const float mean = static_cast<float>(feature.box(x0, y0, x1, y1) / n);
            out.at(x, y) += weight * std::max(0.0f, feature.at(x, y) - mean);
        }
}

// Each pixel's salience: its edges, saturated colour and skin tone, each
// as far as it stands out; weighted by alpha.
Plane salience(const RgbaImage& img) {
    const int32_t w = img.width, h = img.height;
    Plane luma(w, h), edge(w, h), chroma(w, h), skin(w, h), out(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = img.data() + (static_cast<size_t>(y) * w + x) * 4;
            const float a = p[3] * (1.0f / 255.0f);
            const float r = p[0] * (1.0f / 255.0f), g = p[1] * (1.0f / 255.0f), b = p[2] * (1.0f / 255.0f);
            luma.at(x, y) = 0.299f * r + 0.587f * g + 0.114f * b;
            chroma.at(x, y) = a * (std::max(r, std::max(g, b)) - std::min(r, std::min(g, b)));
            skin.at(x, y) = a * skin_tone(r, g, b);
        }
    const auto at = [&](int32_t x, int32_t y) { return luma.at(std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                             2 * at(x - 1, y) - at(x - 1, y + 1);
            const float gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                             2 * at(x, y - 1) - at(x + 1, y - 1);
            const uint8_t alpha = img.data()[(static_cast<size_t>(y) * w + x) * 4 + 3];
            edge.at(x, y) = std::sqrt(gx * gx + gy * gy) * 0.25f * (alpha * (1.0f / 255.0f));
        }
    for (Plane* f : {&edge, &chroma, &skin}) f->sum_up();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) out.at(x, y) = 0;
    add_excess(edge, 1.0f, out, w, h);
    add_excess(chroma, 1.0f, out, w, h);
    add_excess(skin, kSkinWeight, out, w, h);
    out.sum_up();
    return out;
}

// The windows' scores, (nx x ny positions, row after row).
struct Scores {
    int32_t nx = 1, ny = 1;
    std::vector<double> v;
    double at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * nx + x]; }
};

Scores attention_scores(const RgbaImage& img, int32_t ww, int32_t wh) {
    const Plane s = salience(img);
    Scores out;
    out.nx = img.width - ww + 1;
    out.ny = img.height - wh + 1;
    out.v.resize(static_cast<size_t>(out.nx) * out.ny);
    for (int32_t y = 0; y < out.ny; ++y)
        for (int32_t x = 0; x < out.nx; ++x) out.v[static_cast<size_t>(y) * out.nx + x] = s.box(x, y, x + ww, y + wh);
    return out;
}

// A pixel's luma and two colour differences, 0..255 each; a transparent
// pixel is counted apart.
constexpr int kChannelBins = 257;

void channels(const uint8_t* p, uint16_t out[3]) {
    if (p[3] < 128) {
        out[0] = out[1] = out[2] = kChannelBins - 1;
        return;
    }
    const int y = (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
    out[0] = static_cast<uint16_t>(y);
    out[1] = static_cast<uint16_t>(std::clamp((p[2] - y) / 2 + 128, 0, 255));
    out[2] = static_cast<uint16_t>(std::clamp((p[0] - y) / 2 + 128, 0, 255));
}

double entropy_of(const std::vector<int32_t>& histogram, double count) {
    double e = 0;
    for (const int32_t n : histogram)
        if (n > 0) e -= n * std::log(n / count);
    return e / count;
}

// The information of a window: the entropies of its luma's and its two
// colour differences' histograms, summed. Each row of positions slides its
// window along x, a column out and a column in at each step.
Scores entropy_scores(const RgbaImage& img, int32_t ww, int32_t wh) {
    const int32_t w = img.width, h = img.height;
    std::vector<uint16_t> values(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) channels(img.data() + i * 4, &values[i * 3]);
    Scores out;
    out.nx = w - ww + 1;
    out.ny = h - wh + 1;
    out.v.resize(static_cast<size_t>(out.nx) * out.ny);
    std::vector<int32_t> histogram[3];
    for (auto& hist : histogram) hist.resize(kChannelBins);
    const double count = static_cast<double>(ww) * wh;
    const auto add = [&](int32_t x, int32_t y, int32_t d) {
        const uint16_t* v = &values[(static_cast<size_t>(y) * w + x) * 3];
        for (int c = 0; c < 3; ++c) histogram[c][v[c]] += d;
    };
    for (int32_t y = 0; y < out.ny; ++y) {
        for (auto& hist : histogram) std::fill(hist.begin(), hist.end(), 0);
        for (int32_t r = y; r < y + wh; ++r)
            for (int32_t x = 0; x < ww; ++x) add(x, r, 1);
        for (int32_t x = 0;; ++x) {
            out.v[static_cast<size_t>(y) * out.nx + x] =
                entropy_of(histogram[0], count) + entropy_of(histogram[1], count) + entropy_of(histogram[2], count);
            if (x + 1 >= out.nx) break;
            for (int32_t r = y; r < y + wh; ++r) {
                add(x, r, -1);
                add(x + ww, r, 1);
            }
        }
    }
    return out;
}

// The best window, then the middle of the run of windows within kNearBest
// of it along its row and along its column, or the run's end where it
// reaches one edge of the picture.
void best_window(const Scores& s, int32_t& bx, int32_t& by) {
    bx = by = 0;
    double worst = s.at(0, 0);
    for (int32_t y = 0; y < s.ny; ++y)
        for (int32_t x = 0; x < s.nx; ++x) {
            if (s.at(x, y) > s.at(bx, by)) bx = x, by = y;
            worst = std::min(worst, s.at(x, y));
        }
    const double best = s.at(bx, by), floor = best - kNearBest * (best - worst);
    int32_t x0 = bx, x1 = bx, y0 = by, y1 = by;
    while (x0 > 0 && s.at(x0 - 1, by) >= floor) --x0;
    while (x1 + 1 < s.nx && s.at(x1 + 1, by) >= floor) ++x1;
    while (y0 > 0 && s.at(bx, y0 - 1) >= floor) --y0;
    while (y1 + 1 < s.ny && s.at(bx, y1 + 1) >= floor) ++y1;
    // A run against one edge of the picture has its subject against it.
    const auto pick = [](int32_t from, int32_t to, int32_t end) {
        if (from == 0 && to + 1 < end) return from;
        if (to + 1 == end && from > 0) return to;
        return (from + to) / 2;
    };
    bx = pick(x0, x1, s.nx);
    by = pick(y0, y1, s.ny);
}

Box choose(const RgbaImage& img, int32_t width, int32_t height, SmartCrop how) {
    const int32_t longest = std::max(img.width, img.height);
    RgbaImage copy;
    const RgbaImage* small = &img;
    if (longest > kSmartCropSide) {
        const double s = static_cast<double>(kSmartCropSide) / longest;
        const int32_t sw = std::max<int32_t>(1, static_cast<int32_t>(img.width * s + 0.5));
        const int32_t sh = std::max<int32_t>(1, static_cast<int32_t>(img.height * s + 0.5));
        if (!resize_rgba(img, sw, sh, copy, Filter::kBox)) throw std::bad_alloc();
        small = &copy;
    }
    const double fx = static_cast<double>(small->width) / img.width, fy = static_cast<double>(small->height) / img.height;
    const int32_t ww = std::clamp<int32_t>(static_cast<int32_t>(width * fx + 0.5), 1, small->width);
    const int32_t wh = std::clamp<int32_t>(static_cast<int32_t>(height * fy + 0.5), 1, small->height);
    const Scores scores = how == SmartCrop::kEntropy ? entropy_scores(*small, ww, wh) : attention_scores(*small, ww, wh);
    int32_t bx, by;
    best_window(scores, bx, by);
    // The window's middle, back in the picture's pixels; a window against
    // an edge of the copy is a crop against the same edge.
    const auto place = [](int32_t at, int32_t window, int32_t small, double scale, int32_t side, int32_t whole) {
        if (at == 0) return 0;
        if (at + window == small) return whole - side;
        const double middle = (at + window / 2.0) / scale;
        return std::clamp<int32_t>(static_cast<int32_t>(std::floor(middle - side / 2.0 + 0.5)), 0, whole - side);
    };
    return Box{place(bx, ww, small->width, fx, width, img.width), place(by, wh, small->height, fy, height, img.height),
               width, height};
}

}  // namespace

bool smart_crop(const RgbaImage& img, int32_t width, int32_t height, SmartCrop how, Box& out) {
    width = std::min(width, img.width);
    height = std::min(height, img.height);
    out = Box{0, 0, width, height};
    if (width == img.width && height == img.height) return true;
    try {
        out = choose(img, width, height, how);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint64_t smart_crop_bytes() {
    // The copy; five planes of floats with their sums, or three of values
    // and the histograms; the scores.
    const uint64_t pixels = uint64_t{kSmartCropSide + 1} * (kSmartCropSide + 1);
    return pixels * (4 + 5 * (4 + 8) + 8) + 3 * kChannelBins * 4;
}

}  // namespace ravik
