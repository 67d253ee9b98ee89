// Arbitrary bytes as the watermark's font file.
//
// A text of mixed scripts and directions (Latin with a ligature and a
// combining mark, Hebrew, Arabic, digits, brackets) is set in the font
// without fallbacks and rendered at a few line heights: every coverage
// mask holds its own size. Then it is drawn as a watermark with a shadow,
// an outline and a tile into a small picture, the way a run shares the font.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../fuzz_picture.h"
#include "watermark/font.h"
#include "watermark/watermark.h"

namespace {

const std::string kText =
    "AVB ffi q\xCC\x81 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12 \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 (x)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reason;
    std::unique_ptr<ravik::SetText> text = ravik::SetText::open_bytes(data, size, 0, kText, reason);
    if (!text) {
        if (reason.empty()) std::abort();
        return 0;
    }
    for (const int line : {3, 17, 60}) {
        ravik::TextCoverage c;
        if (!text->render(line, c)) return 0;  // out of memory
        if (c.width < 0 || c.height < 0 || c.alpha.size() != static_cast<size_t>(c.width) * c.height) std::abort();
        if (c.advance < 0 || text->advance(line) != c.advance) std::abort();
    }

    auto font = std::make_shared<ravik::WatermarkFont>();
    font->set = std::move(text);
    font->name = "fuzzed.ttf";
    font->text = kText;
    ravik::WatermarkOptions opt;
    opt.text = kText;
    opt.font = font->name;
    opt.typeface = font;
    opt.size = 24;
    opt.opacity = 0.8f;
    opt.shadow.pixels = 2;
    opt.outline.pixels = 1;
    for (const bool tiled : {false, true}) {
        if (tiled) opt.tile_angle = 30;
        ravik::RgbaImage img = pattern_picture(96, 48);
        ravik::draw_watermark(img, opt, nullptr);
    }
    return 0;
}
