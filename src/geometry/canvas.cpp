// The picture cut to a box, mirrored and padded onto a canvas: whole, or a
// row at a time on its way from a decoder to an encoder.
#include <algorithm>
#include <cstring>

#include "geometry/geometry.h"
#include "io/io.h"

namespace ravik {

namespace {

// Reverses the order of count pixels.
void mirror_pixels(uint8_t* p, size_t count) {
    if (count < 2) return;
    for (uint8_t *a = p, *b = p + (count - 1) * 4; a < b; a += 4, b -= 4) {
        uint8_t t[4];
        std::memcpy(t, a, 4);
        std::memcpy(a, b, 4);
        std::memcpy(b, t, 4);
    }
}

// count pixels of the colour, transparent.
void fill_clear(uint8_t* p, size_t count, const Rgb& colour) {
    for (size_t i = 0; i < count; ++i, p += 4) {
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        p[3] = 0;
    }
}

}  // namespace

// Rows move towards the start of the buffer only (each row's new place is
// at or before its old one), so the copy runs from the top in place.
void crop_picture(RgbaImage& img, const Box& box) {
    if (box.left == 0 && box.top == 0 && box.width == img.width && box.height == img.height) return;
    const size_t from_stride = img.stride(), to_stride = static_cast<size_t>(box.width) * 4;
    uint8_t* p = img.data();
    for (int32_t y = 0; y < box.height; ++y)
        std::memmove(p + static_cast<size_t>(y) * to_stride,
                     p + static_cast<size_t>(y + box.top) * from_stride + static_cast<size_t>(box.left) * 4,
                     to_stride);
    img.width = box.width;
    img.height = box.height;
}

bool pad_picture(RgbaImage& img, int32_t canvas_w, int32_t canvas_h, int32_t left, int32_t top, const Rgb& colour) {
    RgbaImage out;
    out.width = canvas_w;
    out.height = canvas_h;
    out.pixels = PixelBuffer(static_cast<uint8_t*>(mem_alloc_picture(out.byte_size())));
    if (!out.pixels) return false;
    ImageRows rows(img, false);
    PlacedRows placed(rows, Box{0, 0, img.width, img.height}, false, Size{canvas_w, canvas_h}, left, top, colour);
    for (int32_t y = 0; y < canvas_h; ++y) {
        uint8_t* line = out.data() + static_cast<size_t>(y) * out.stride();
        const uint8_t* r = placed.row(line);
        if (r != line) std::memcpy(line, r, out.stride());
    }
    img = std::move(out);
    return true;
}

PlacedRows::PlacedRows(RowSource& source, const Box& box, bool flop, Size canvas, int32_t left, int32_t top,
                       const Rgb& colour)
    : source_(source), box_(box), flop_(flop), left_(left), top_(top), colour_(colour) {
    const bool padded = canvas.width > 0 && canvas.height > 0;
    width_ = padded ? canvas.width : box.width;
    height_ = padded ? canvas.height : box.height;
    if (!padded) left_ = top_ = 0;
    opaque_ = source.opaque() && !padded;
}

PlacedRows::~PlacedRows() { mem_free(own_); }

const uint8_t* PlacedRows::row(uint8_t* scratch) {
    const int32_t y = next_++ - top_;
    if (y < 0 || y >= box_.height) {
        fill_clear(scratch, static_cast<size_t>(width_), colour_);
        return scratch;
    }
    // The source writes its row where the box's pixels can be taken from:
    // into scratch when it is wide enough, else into a row of our own.
    const bool whole_row = box_.left == 0 && box_.width == source_.width() && left_ == 0 &&
                           width_ == box_.width;
    uint8_t* into = scratch;
    if (!whole_row) {
        if (!own_) own_ = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(source_.width()) * 4));
        if (!own_) {
            reason_.clear();
            return nullptr;
        }
        into = own_;
    }
    const uint8_t* r = nullptr;
    while (next_source_ <= box_.top + y) {
        r = source_.row(into);
        if (!r) {
            reason_ = source_.reason();
            return nullptr;
        }
        ++next_source_;
    }
    const uint8_t* pixels = r + static_cast<size_t>(box_.left) * 4;
    if (whole_row && !flop_) return r;
    if (left_ > 0 || width_ > box_.width) {
        fill_clear(scratch, static_cast<size_t>(left_), colour_);
        fill_clear(scratch + static_cast<size_t>(left_ + box_.width) * 4,
                   static_cast<size_t>(width_ - left_ - box_.width), colour_);
    }
    uint8_t* at = scratch + static_cast<size_t>(left_) * 4;
    if (pixels != at) std::memmove(at, pixels, static_cast<size_t>(box_.width) * 4);
    if (flop_) mirror_pixels(at, static_cast<size_t>(box_.width));
    return scratch;
}

}  // namespace ravik
