// The unsharp mask, a row at a time: each row read is turned into its
// luminance in linear light and blurred across; a row is given once the
// rows below it that the blur reaches down have been read. The rings hold
// 2 r + 1 rows (r = 3 sigma): the source's bytes, the luminance and its
// blur across (weighted by alpha where the picture has any).
//
// Only the luminance changes: the same amount is added to each channel in
// linear light, so colours keep their hue. The blur is weighted by alpha
// (opaque pictures alike, so that rows and whole pictures give the same
// bytes). The change is the difference
// from the blur less kSharpenThreshold (flat areas and faint grain stay as
// they are), and the result stays within kSharpenHalo of the local
// contrast beyond the darkest and brightest luminance around the pixel
// (3 x 3): an edge gets steeper without the bright and dark fringes that
// an unlimited mask draws beside it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {

int radius_of(double sigma) { return std::max(1, static_cast<int>(std::ceil(3.0 * sigma))); }

constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

}  // namespace

class SharpenedRows::Rings {
public:
    Rings(int32_t width, int32_t height, double sigma)
        : width_(width), height_(height), radius_(radius_of(sigma)), rows_(2 * radius_ + 1) {
        kernel_.resize(static_cast<size_t>(rows_));
        double total = 0;
        for (int k = -radius_; k <= radius_; ++k) total += kernel_[static_cast<size_t>(k + radius_)] = std::exp(-0.5 * k * k / (sigma * sigma));
        for (float& v : kernel_) v = static_cast<float>(v / total);
    }
    ~Rings() { mem_free(block_); }
    Rings(const Rings&) = delete;
    Rings& operator=(const Rings&) = delete;

    // Bytes a row takes in the rings.
    static uint64_t row_bytes(int32_t width) { return uint64_t{static_cast<uint64_t>(width)} * (4 + 4 * 4); }

    bool allocate() {
        const uint64_t bytes = row_bytes(width_) * static_cast<uint64_t>(rows_) + static_cast<uint64_t>(width_) * 4 * 2;
        if (bytes > SIZE_MAX) return false;
        block_ = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(bytes)));
        if (!block_) return false;
        const size_t n = static_cast<size_t>(width_) * static_cast<size_t>(rows_);
        bytes_ = block_;
        luma_ = reinterpret_cast<float*>(block_ + n * 4);
        weight_ = luma_ + n;
        across_ = weight_ + n;
        across_weight_ = across_ + n;
        scratch_ = across_weight_ + n;
        scratch_weight_ = scratch_ + width_;
        return true;
    }

    int radius() const { return radius_; }
    uint8_t* bytes(int32_t y) { return bytes_ + slot(y) * static_cast<size_t>(width_) * 4; }

    // Row y's bytes are in its slot: its luminance and blur across.
    void add(int32_t y) {
        const uint8_t* p = bytes(y);
        float* luma = luma_ + slot(y) * width_;
        float* weight = weight_ + slot(y) * width_;
        for (int32_t x = 0; x < width_; ++x, p += 4) {
            const float a = p[3] * (1.0f / 255.0f);
            luma[x] = kRed * srgb_to_linear_sample(p[0]) + kGreen * srgb_to_linear_sample(p[1]) +
                      kBlue * srgb_to_linear_sample(p[2]);
            weight[x] = a;
            scratch_[x] = luma[x] * a;
        }
        blur_across(scratch_, across_ + slot(y) * width_);
        blur_across(weight, across_weight_ + slot(y) * width_);
    }

    // Output row y into out, from the rows around it (all read).
    void sharpen(int32_t y, uint8_t* out) {
        // The blur down, into the scratch rows.
        std::fill(scratch_, scratch_ + width_, 0.0f);
        std::fill(scratch_weight_, scratch_weight_ + width_, 0.0f);
        for (int k = -radius_; k <= radius_; ++k) {
            const size_t s = slot(std::clamp(y + k, 0, height_ - 1));
            const float w = kernel_[static_cast<size_t>(k + radius_)];
            const float* across = across_ + s * width_;
            const float* across_weight = across_weight_ + s * width_;
            for (int32_t x = 0; x < width_; ++x) {
                scratch_[x] += w * across[x];
                scratch_weight_[x] += w * across_weight[x];
            }
        }
        const float* rows[3];
        for (int k = -1; k <= 1; ++k) rows[k + 1] = luma_ + slot(std::clamp(y + k, 0, height_ - 1)) * width_;
        const float* here = rows[1];
        const uint8_t* from = bytes(y);
        if (from != out) std::memcpy(out, from, static_cast<size_t>(width_) * 4);
        for (int32_t x = 0; x < width_; ++x) {
            // Weighted by alpha: transparent pixels, whatever their colour,
            // do not darken or lighten the blur.
            if (!(scratch_weight_[x] > 0.0f) || out[x * 4 + 3] == 0) continue;
            const float blurred = scratch_[x] / scratch_weight_[x];
            const float l = here[x], d = l - blurred;
            const float detail = std::fabs(d) - static_cast<float>(kSharpenThreshold);
            if (!(detail > 0.0f)) continue;
            float lo = l, hi = l;
            for (const float* r : rows)
                for (int32_t c = std::max(0, x - 1); c <= std::min(width_ - 1, x + 1); ++c) {
                    lo = std::min(lo, r[c]);
                    hi = std::max(hi, r[c]);
                }
            const float margin = static_cast<float>(kSharpenHalo) * (hi - lo);
            const float sharpened = std::clamp(l + (d > 0 ? detail : -detail), lo - margin, hi + margin);
            const float change = sharpened - l;
            if (change == 0.0f) continue;
            uint8_t* p = out + static_cast<size_t>(x) * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = linear_to_srgb_sample(std::clamp(srgb_to_linear_sample(p[c]) + change, 0.0f, 1.0f));
        }
    }

private:
    size_t slot(int32_t y) const { return static_cast<size_t>(y % rows_); }

    void blur_across(const float* in, float* out) const {
        for (int32_t x = 0; x < width_; ++x) {
            float v = 0;
            for (int k = -radius_; k <= radius_; ++k)
                v += kernel_[static_cast<size_t>(k + radius_)] * in[std::clamp(x + k, 0, width_ - 1)];
            out[x] = v;
        }
    }

    int32_t width_, height_;
    int radius_, rows_;
    std::vector<float> kernel_;
    uint8_t* block_ = nullptr;
    uint8_t* bytes_ = nullptr;
    float *luma_ = nullptr, *weight_ = nullptr, *across_ = nullptr, *across_weight_ = nullptr;
    float *scratch_ = nullptr, *scratch_weight_ = nullptr;
};

SharpenedRows::SharpenedRows(RowSource& source, double sigma) : source_(source), sigma_(sigma) {
    width_ = source.width();
    height_ = source.height();
    opaque_ = source.opaque();
}

SharpenedRows::~SharpenedRows() = default;

uint64_t SharpenedRows::working_bytes(int32_t width, double sigma) {
    return Rings::row_bytes(width) * static_cast<uint64_t>(2 * radius_of(sigma) + 1) +
           static_cast<uint64_t>(width) * 8;
}

const uint8_t* SharpenedRows::row(uint8_t* scratch) {
    if (!rings_) {
        rings_ = std::make_unique<Rings>(width_, height_, sigma_);
        if (!rings_->allocate()) {
            rings_.reset();
            reason_.clear();
            return nullptr;
        }
    }
    const int32_t y = next_;
    const int32_t need = std::min(height_ - 1, y + rings_->radius());
    while (read_ <= need) {
        uint8_t* slot = rings_->bytes(read_);
        const uint8_t* r = source_.row(slot);
        if (!r) {
            reason_ = source_.reason();
            return nullptr;
        }
        if (r != slot) std::memcpy(slot, r, static_cast<size_t>(width_) * 4);
        rings_->add(read_++);
    }
    rings_->sharpen(y, scratch);
    ++next_;
    return scratch;
}

bool sharpen_picture(RgbaImage& img, double sigma) {
    ImageRows rows(img, false);
    SharpenedRows sharpened(rows, sigma);
    std::vector<uint8_t> line;
    try {
        line.resize(img.stride());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int32_t y = 0; y < img.height; ++y) {
        if (!sharpened.row(line.data())) return false;
        std::memcpy(img.data() + static_cast<size_t>(y) * img.stride(), line.data(), img.stride());
    }
    return true;
}

}  // namespace ravik
