// Palettes for GIF output: a picture's own colours when it has few
// enough, else libimagequant's choice with the pixels dithered into it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "formats/colour_table.h"
#include "formats/formats.h"
#include "formats/quantiser.h"
#include "io/io.h"

namespace ravik {

namespace {

LiqFunctions s_libimagequant;

constexpr uint32_t kTransparent = 0;

// A pixel as the palette takes it: every fully transparent pixel is one
// colour, and with binary alpha every pixel is transparent or opaque.
uint32_t taken(const uint8_t* px, bool binary) {
    uint8_t p[4] = {px[0], px[1], px[2], px[3]};
    if (binary) binary_alpha(p);
    if (p[3] == 0) return kTransparent;
    return pixel_at(p);
}

// The picture's own colours, when at most `room` of them: palette and
// indices, no pixel changed. False when there are more.
bool exact_palette(const uint8_t* pixels, size_t count, const QuantiseGoal& goal, PalettePicture& out) {
    ColourTable table;
    bool transparent = false;
    const int room = goal.colours;
    uint32_t last = taken(pixels, goal.binary_alpha) ^ 1;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = taken(pixels + i * 4, goal.binary_alpha);
        if (c == last) continue;
        last = c;
        transparent = transparent || c == kTransparent;
        if (!table.add(c)) return false;
        if (table.count() + (goal.transparent_slot && !transparent ? 1 : 0) > room) return false;
    }
    if (goal.transparent_slot && !transparent) table.add(kTransparent);
    for (int i = 0; i < table.count(); ++i) {
        const uint32_t c = table.colour(i);
        std::memcpy(out.palette[i], &c, 4);
    }
    out.count = table.count();
    uint8_t* index = out.indices.get();
    for (size_t i = 0; i < count; ++i) index[i] = table.index_of(taken(pixels + i * 4, goal.binary_alpha));
    return true;
}

struct Rows {
    const uint8_t* pixels;
    int32_t width;
};

// libimagequant's rows with binary alpha applied on the way.
void binary_rows(liq_color row_out[], int row, int width, void* user) {
    const Rows& rows = *static_cast<const Rows*>(user);
    const uint8_t* src = rows.pixels + static_cast<size_t>(row) * static_cast<size_t>(rows.width) * 4;
    for (int x = 0; x < width; ++x) {
        uint8_t p[4] = {src[x * 4], src[x * 4 + 1], src[x * 4 + 2], src[x * 4 + 3]};
        binary_alpha(p);
        row_out[x] = liq_color{p[0], p[1], p[2], p[3]};
    }
}

bool chosen_palette(const uint8_t* pixels, int32_t width, int32_t height, const QuantiseGoal& goal,
                    PalettePicture& out) {
    std::string why;
    if (!load_quantiser(why)) return false;
    const OneThread one;
    std::unique_ptr<liq_attr, AttrRelease> attr(liq().liq_attr_create_with_allocator(quantiser_alloc, quantiser_free));
    // The slot is kept free for a transparent colour the picture may lack.
    if (!attr || liq().liq_set_max_colors(attr.get(), goal.colours - (goal.transparent_slot ? 1 : 0)) != LIQ_OK)
        return false;
    Rows rows{pixels, width};
    std::unique_ptr<liq_image, ImageRelease> image(
        goal.binary_alpha ? liq().liq_image_create_custom(attr.get(), binary_rows, &rows, width, height, 0)
                          : liq().liq_image_create_rgba(attr.get(), pixels, width, height, 0));
    if (!image) return false;
    liq_result* made = nullptr;
    if (liq().liq_image_quantize(image.get(), attr.get(), &made) != LIQ_OK || !made) return false;
    std::unique_ptr<liq_result, ResultRelease> result(made);
    if (liq().liq_set_dithering_level(result.get(), goal.dithering) != LIQ_OK) return false;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (liq().liq_write_remapped_image(result.get(), image.get(), out.indices.get(), count) != LIQ_OK) return false;
    const liq_palette* palette = liq().liq_get_palette(result.get());
    if (!palette || palette->count == 0 || palette->count > 256) return false;
    bool transparent = false;
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        uint8_t* e = out.palette[i];
        e[0] = c.r, e[1] = c.g, e[2] = c.b, e[3] = c.a;
        if (c.a == 0) std::memset(e, 0, 4), transparent = true;
    }
    out.count = static_cast<int>(palette->count);
    if (goal.transparent_slot && !transparent) std::memset(out.palette[out.count++], 0, 4);
    return true;
}

}  // namespace

const LiqFunctions& liq() { return s_libimagequant; }

RAVIK_DEFINE_BIND(bind_imagequant, s_libimagequant, RAVIK_LIQ_FUNCTIONS)

bool quantise(const uint8_t* pixels, int32_t width, int32_t height, const QuantiseGoal& goal, PalettePicture& out) {
    if (width <= 0 || height <= 0 || goal.colours < 2 || goal.colours > 256) return false;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    PalettePicture made;
    made.width = width;
    made.height = height;
    made.indices = PixelBuffer(static_cast<uint8_t*>(mem_alloc(count)));
    if (!made.indices) return false;
    try {
        if (!exact_palette(pixels, count, goal, made) && !chosen_palette(pixels, width, height, goal, made))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    out = std::move(made);
    return true;
}

// Its histogram, up to 55 bytes a pixel and 144 MB; its copy in floating
// point, 16 bytes a pixel, of a picture of at most 4 megapixels (larger
// ones are converted a row at a time); its maps and the indices.
uint64_t quantise_bytes(uint64_t pixels) {
    constexpr uint64_t kMostHistogram = uint64_t{144} << 20, kWholeCopyPixels = uint64_t{1} << 22;
    if (pixels > UINT64_MAX / 128) return UINT64_MAX;
    const uint64_t histogram = std::min(pixels * 55, kMostHistogram);
    return histogram + (pixels <= kWholeCopyPixels ? pixels * 16 : 0) + pixels * 5;
}

}  // namespace ravik
