// PNG of at most N colours: libimagequant chooses the palette and maps the
// picture onto it with Floyd-Steinberg dithering, and the PNG writer then
// writes the mapped picture, whose few colours it finds and keeps as a
// palette. Lossy, for screenshots and drawings that keep their look in 256
// colours or fewer.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "formats/formats.h"
#include "formats/quantiser.h"
#include "io/io.h"

namespace ravik {

namespace {

// The mapped picture's rows: each index's palette colour.
class MappedRows final : public RowSource {
public:
    MappedRows(const uint8_t* indices, const liq_palette& palette, int32_t width, int32_t height)
        : indices_(indices), palette_(palette) {
        width_ = width;
        height_ = height;
    }
    const uint8_t* row(uint8_t* scratch) override {
        if (next_ >= height_) return nullptr;
        const uint8_t* in = indices_ + static_cast<size_t>(next_++) * static_cast<size_t>(width_);
        for (int32_t x = 0; x < width_; ++x) {
            const liq_color& c = palette_.entries[in[x]];
            uint8_t* px = scratch + static_cast<size_t>(x) * 4;
            px[0] = c.r;
            px[1] = c.g;
            px[2] = c.b;
            px[3] = c.a;
        }
        return scratch;
    }

private:
    const uint8_t* indices_;
    const liq_palette& palette_;
    int32_t next_ = 0;
};

class MappedPasses final : public RowPasses {
public:
    MappedPasses(const uint8_t* indices, const liq_palette& palette, int32_t width, int32_t height)
        : indices_(indices), palette_(palette), width_(width), height_(height) {}
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    std::unique_ptr<RowSource> pass() override {
        return std::unique_ptr<RowSource>(new (std::nothrow) MappedRows(indices_, palette_, width_, height_));
    }

private:
    const uint8_t* indices_;
    const liq_palette& palette_;
    int32_t width_, height_;
};

// A picture of at most `colours` colours: the palette and each pixel's
// index into it.
struct Mapped {
    std::unique_ptr<liq_result, ResultRelease> result;
    PixelBuffer indices;
    const liq_palette* palette = nullptr;
};

// The RGBA picture (width x height, rows packed) quantised and mapped.
bool quantise(const uint8_t* rgba, int32_t width, int32_t height, int colours, Mapped& out) {
    std::string why;
    if (!load_quantiser(why)) return false;
    const OneThread one;
    std::unique_ptr<liq_attr, AttrRelease> attr(liq().liq_attr_create_with_allocator(quantiser_alloc, quantiser_free));
    if (!attr || liq().liq_set_max_colors(attr.get(), colours) != LIQ_OK) return false;
    std::unique_ptr<liq_image, ImageRelease> image(liq().liq_image_create_rgba(attr.get(), rgba, width, height, 0));
    if (!image) return false;
    liq_result* result = nullptr;
    if (liq().liq_image_quantize(image.get(), attr.get(), &result) != LIQ_OK) return false;
    out.result.reset(result);
    if (liq().liq_set_dithering_level(result, 1.0f) != LIQ_OK) return false;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    out.indices.reset(static_cast<uint8_t*>(mem_alloc_picture(pixels)));
    if (!out.indices || liq().liq_write_remapped_image(result, image.get(), out.indices.get(), pixels) != LIQ_OK)
        return false;
    out.palette = liq().liq_get_palette(result);
    return out.palette && out.palette->count > 0;
}

bool write_mapped(const Mapped& m, int32_t width, int32_t height, int level, Sink& sink) {
    MappedPasses passes(m.indices.get(), *m.palette, width, height);
    return write_png_rows(passes, level, sink);
}

}  // namespace

bool write_png_colours(const RgbaImage& img, int colours, int level, Sink& sink) {
    Mapped m;
    if (img.width <= 0 || img.height <= 0 || !img.data() || !quantise(img.data(), img.width, img.height, colours, m)) {
        sink.finish();
        return false;
    }
    return write_mapped(m, img.width, img.height, level, sink);
}

bool write_png_colours_rows(RowPasses& picture, int colours, int level, Sink& sink) {
    const int32_t w = picture.width(), h = picture.height();
    Mapped m;
    bool ok = w > 0 && h > 0;
    {
        // The quantiser takes the picture whole: one pass gathers it.
        std::unique_ptr<RowSource> rows = ok ? picture.pass() : nullptr;
        ok = rows && rows->width() == w && rows->height() == h;
        const size_t stride = static_cast<size_t>(w) * 4;
        PixelBuffer held(ok ? static_cast<uint8_t*>(mem_alloc_picture(stride * static_cast<size_t>(h))) : nullptr);
        ok = ok && held;
        for (int32_t y = 0; ok && y < h; ++y) {
            uint8_t* at = held.get() + static_cast<size_t>(y) * stride;
            const uint8_t* row = rows->row(at);
            if (!row)
                ok = false;
            else if (row != at)
                std::memcpy(at, row, stride);
        }
        ok = ok && quantise(held.get(), w, h, colours, m);
    }
    if (!ok) {
        sink.finish();
        return false;
    }
    return write_mapped(m, w, h, level, sink);
}

}  // namespace ravik
