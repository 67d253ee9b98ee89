// GIF: the first frame, decoded with giflib's record-level interface (the
// file is read up to the end of that frame, never further), drawn on the
// logical screen as a viewer shows it: places the frame does not cover are
// transparent, and so is the frame's transparent colour.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gif_lib.h>

#include "budget.h"
#include "formats/formats.h"

namespace ravik {

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int read_input(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<Input*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* g) const noexcept {
        int error = 0;
        DGifCloseFile(g, &error);
    }
};

// LZW with 12-bit codes yields at most 4096 pixels per code, about 2730 per
// byte: a frame claiming more pixels than the rest of the file could hold
// is refused before its picture is allocated. The logical screen may be
// larger than the first frame, but not without bound: a 16384 x 16384
// screen takes a file of 64 KB.
constexpr uint64_t kMaxPixelsPerByte = 4096;
constexpr uint64_t kSlackPixels = uint64_t{1} << 16;
constexpr uint64_t kSlackScreenPixels = uint64_t{1} << 22;

// The rows of an interlaced frame in the order they are stored.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
    return rows;
}

bool decode(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    Input in{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&in, read_input, &error));
    if (!gif) return false;
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
        if (type == TERMINATE_RECORD_TYPE) return false;  // no frame at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
            // The graphic control block before the frame names its transparent colour.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
            while (ext)
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return false;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
        break;
    }
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) return false;
    const uint64_t frame_pixels = uint64_t(frame.Width) * uint64_t(frame.Height);
    if (frame_pixels > kMaxPixelsPerByte * (size - in.pos) + kSlackPixels) return false;
    // A first frame reaching past the logical screen widens it, as viewers do.
    const int64_t width = std::max<int64_t>(gif->SWidth, int64_t{frame.Left} + frame.Width);
    const int64_t height = std::max<int64_t>(gif->SHeight, int64_t{frame.Top} + frame.Height);
    const uint64_t screen_pixels = uint64_t(width) * uint64_t(height);
    if (screen_pixels > kMaxPixelsPerByte * size + kSlackScreenPixels) return false;
    HeaderFacts facts;
    facts.width = static_cast<uint64_t>(width);
    facts.height = static_cast<uint64_t>(height);
    if (!decode_affordable(facts, size, limits)) return false;

    // Indices past the palette, or with no palette at all, give opaque black.
    uint8_t palette[256][4];
    for (auto& e : palette) e[0] = e[1] = e[2] = 0, e[3] = 255;
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (map && map->Colors)
        for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
            palette[i][0] = map->Colors[i].Red;
            palette[i][1] = map->Colors[i].Green;
            palette[i][2] = map->Colors[i].Blue;
        }
    if (transparent >= 0) palette[transparent][3] = 0, palette[transparent][0] = palette[transparent][1] = palette[transparent][2] = 0;

    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(width), static_cast<int32_t>(height), img)) return false;
    std::memset(img.data(), 0, img.byte_size());
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    for (const int y : row_order(frame.Height, frame.Interlace)) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return false;
        uint8_t* dst = img.data() + img.stride() * static_cast<size_t>(frame.Top + y) + size_t{4} * frame.Left;
        for (int x = 0; x < frame.Width; ++x, dst += 4) std::memcpy(dst, palette[line[static_cast<size_t>(x)]], 4);
    }
    out = std::move(img);
    return true;
}

}  // namespace

bool decode_gif(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out) {
    try {
        return decode(data, size, limits, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ravik
