// TIFF samples unpacked from libtiff's decoded strips and tiles: libtiff
// undoes the compression, the predictor, the fill order and the byte order
// of 16-bit samples; the samples are then bit-packed MSB first, each row
// starting on a byte.
#include "formats/tiff_samples.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"

namespace ravik {

namespace {

// What each sample of a pixel becomes.
enum class Role { kLevel, kIndex, kInk, kAlpha, kIgnored };

struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    int colours = 1;      // grey and palette 1, RGB 3, CMYK 4
    int alpha = -1;       // the sample that is alpha, or -1
    bool associated = false;
    const uint16_t* map[3] = {};  // a palette's colour map
};

bool read_layout(TIFF* tif, Layout& l) {
    uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, inks = INKSET_CMYK;
    if (!libtiff().TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !libtiff().TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) ||
        !libtiff().TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        return false;
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
    // JPEG inside TIFF comes as the RGBA reader takes it, or not at all.
    if (format != SAMPLEFORMAT_UINT || l.bits < 1 || l.bits > 16 || compression == COMPRESSION_JPEG ||
        compression == COMPRESSION_OJPEG || (l.planar != PLANARCONFIG_CONTIG && l.planar != PLANARCONFIG_SEPARATE))
        return false;
    switch (l.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: l.colours = 1; break;
        case PHOTOMETRIC_RGB: l.colours = 3; break;
        case PHOTOMETRIC_PALETTE:
            l.colours = 1;
            if (!libtiff().TIFFGetField(tif, TIFFTAG_COLORMAP, &l.map[0], &l.map[1], &l.map[2])) return false;
            break;
        case PHOTOMETRIC_SEPARATED:
            l.colours = 4;
            if (inks != INKSET_CMYK) return false;
            break;
        default: return false;
    }
    if (l.samples < l.colours || l.samples > 16) return false;
    uint16_t extra_count = 0;
    const uint16_t* extra = nullptr;
    if (libtiff().TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra)
        for (int i = 0; i < extra_count && l.colours + i < l.samples; ++i)
            if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
                l.alpha = l.colours + i;
                l.associated = extra[i] == EXTRASAMPLE_ASSOCALPHA;
                break;
            }
    // CMYK counts its inks apart from extra samples: more than 4 samples
    // without extra samples are some other ink set.
    if (l.photometric == PHOTOMETRIC_SEPARATED && l.samples - extra_count != 4) return false;
    return l.width > 0 && l.height > 0;
}

// The embedded profile when it is a CMYK one.
bool cmyk_profile(TIFF* tif, std::vector<uint8_t>* icc) {
    uint32_t count = 0;
    void* data = nullptr;
    if (!libtiff().TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) || !data || count < 20 || count > kMaxIccBytes) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if (std::memcmp(p + 16, "CMYK", 4) != 0) return false;
    if (icc) icc->assign(p, p + count);
    return true;
}

// Sample i of a row of bits-wide samples.
uint32_t sample(const uint8_t* row, uint64_t i, int bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);  // libtiff hands 16-bit samples over in the machine's order
        return v;
    }
    const uint64_t bit = i * static_cast<uint64_t>(bits);
    const uint8_t* p = row + bit / 8;
    const int skip = static_cast<int>(bit % 8), bytes = (skip + bits + 7) / 8;
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b) v = v << 8 | p[b];
    return (v >> (bytes * 8 - skip - bits)) & ((1u << bits) - 1);
}

class Unpacker {
public:
    Unpacker(const Layout& l, RgbaImage& img) : l_(l), img_(img) {
        const uint32_t max = (1u << l.bits) - 1;
        level_.resize(size_t{max} + 1);
        for (uint32_t v = 0; v <= max; ++v) level_[v] = static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max);
        for (int s = 0; s < l.samples; ++s) {
            Role r = Role::kIgnored;
            if (s == l.alpha) r = Role::kAlpha;
            else if (s < l.colours) r = l.photometric == PHOTOMETRIC_PALETTE ? Role::kIndex : l.colours == 4 ? Role::kInk : Role::kLevel;
            roles_.push_back(r);
        }
        if (l.photometric == PHOTOMETRIC_PALETTE) {
            // Old writers stored 8-bit entries: a map whose entries all fit
            // in 8 bits is taken so, as libtiff's RGBA reader does.
            const size_t n = size_t{max} + 1;
            bool eight = true;
            for (int c = 0; c < 3; ++c)
                for (size_t i = 0; i < n && eight; ++i) eight = l.map[c][i] < 256;
            palette_.resize(n * 3);
            for (int c = 0; c < 3; ++c)
                for (size_t i = 0; i < n; ++i)
                    palette_[i * 3 + c] = static_cast<uint8_t>(eight ? l.map[c][i] : (uint32_t{l.map[c][i]} * 255 + 32767) / 65535);
        }
        if (l.colours == 4 && l.alpha >= 0) inks_alpha_.assign(size_t{l.width} * l.height, 255);
    }

    // Bytes the CMYK alpha is kept in besides the picture.
    static uint64_t extra_bytes(const Layout& l) { return l.colours == 4 && l.alpha >= 0 ? uint64_t{l.width} * l.height : 0; }

    // Samples first .. first + count - 1 of each pixel from a decoded block
    // (a strip or tile) of `rows` rows of `across` pixels whose top left is
    // at x0, y0; rows of `stride` bytes.
    void block(const uint8_t* data, size_t stride, uint32_t x0, uint32_t y0, uint32_t across, uint32_t rows, int first,
               int count) {
        const uint32_t w = std::min(across, l_.width - x0), h = std::min(rows, l_.height - y0);
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = data + stride * y;
            uint8_t* px = img_.data() + img_.stride() * (y0 + y) + size_t{4} * x0;
            for (uint32_t x = 0; x < w; ++x, px += 4)
                for (int k = 0; k < count; ++k)
                    put(px, (y0 + y) * size_t{l_.width} + x0 + x, first + k, sample(row, uint64_t{x} * count + k, l_.bits));
        }
    }

    // The inks made RGB (through the profile when it can be used), and the
    // alpha kept aside put back.
    void finish(const std::vector<uint8_t>& icc) {
        if (l_.colours != 4) return;
        uint8_t* p = img_.data();
        const size_t n = size_t{l_.width} * l_.height;
        bool done = false;
        if (!icc.empty()) {
            // The colour code takes inverted inks (255: none), as Adobe's JPEGs store them.
            for (size_t i = 0; i < n * 4; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
            done = cmyk_to_srgb(p, n, icc);
            if (!done)
                for (size_t i = 0; i < n * 4; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
        }
        for (size_t i = 0; i < n; ++i, p += 4) {
            if (!done) {
                // libtiff's plain formula, as the RGBA reader gives 8-bit CMYK.
                const unsigned k = 255 - p[3];
                p[0] = static_cast<uint8_t>(k * (255 - p[0]) / 255);
                p[1] = static_cast<uint8_t>(k * (255 - p[1]) / 255);
                p[2] = static_cast<uint8_t>(k * (255 - p[2]) / 255);
            }
            p[3] = inks_alpha_.empty() ? 255 : inks_alpha_[i];
        }
    }

private:
    void put(uint8_t* px, size_t at, int s, uint32_t v) {
        switch (roles_[static_cast<size_t>(s)]) {
            case Role::kLevel: {
                const uint8_t level = l_.photometric == PHOTOMETRIC_MINISWHITE ? level_[level_.size() - 1 - v] : level_[v];
                if (l_.colours == 1)
                    px[0] = px[1] = px[2] = level;
                else
                    px[s] = level;
                break;
            }
            case Role::kIndex: std::memcpy(px, &palette_[size_t{v} * 3], 3); break;
            case Role::kInk: px[s] = level_[v]; break;
            case Role::kAlpha:
                if (inks_alpha_.empty())
                    px[3] = level_[v];
                else
                    inks_alpha_[at] = level_[v];
                break;
            case Role::kIgnored: break;
        }
    }

    const Layout& l_;
    RgbaImage& img_;
    std::vector<uint8_t> level_;    // a sample's 8-bit value
    std::vector<Role> roles_;
    std::vector<uint8_t> palette_;  // RGB per index
    std::vector<uint8_t> inks_alpha_;
};

uint64_t row_bytes(uint64_t pixels, int samples, int bits) { return (pixels * samples * bits + 7) / 8; }

}  // namespace

bool tiff_own_samples(TIFF* tif) {
    Layout l;
    if (!read_layout(tif, l)) return false;
    if (l.colours == 4) return l.bits != 8 || cmyk_profile(tif, nullptr);
    // What the RGBA reader decodes: 8 bits of anything here, 16-bit grey and
    // RGB, 1, 2 and 4-bit grey and palette. Its check passes some others
    // (2-bit RGB, 16-bit palette) that it then fails to read.
    switch (l.bits) {
        case 8: return false;
        case 16: return l.photometric == PHOTOMETRIC_PALETTE;
        case 1:
        case 2:
        case 4: return l.colours == 3;
        default: return true;
    }
}

bool read_tiff_samples(TIFF* tif, uint64_t, const Limits& limits, RgbaImage& out) {
    Layout l;
    if (!read_layout(tif, l) || l.width > INT32_MAX || l.height > INT32_MAX) return false;
    const bool tiled = libtiff().TIFFIsTiled(tif);
    uint32_t across = l.width, down = 0;
    uint64_t block_size = 0;
    if (tiled) {
        if (!libtiff().TIFFGetField(tif, TIFFTAG_TILEWIDTH, &across) || !libtiff().TIFFGetField(tif, TIFFTAG_TILELENGTH, &down) ||
            across == 0 || down == 0)
            return false;
        block_size = libtiff().TIFFTileSize64(tif);
    } else {
        libtiff().TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &down);
        down = std::max<uint32_t>(1, std::min(down, l.height));
        block_size = libtiff().TIFFStripSize64(tif);
    }
    const bool planes = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    const int per_block = planes ? 1 : l.samples;
    const uint64_t stride = row_bytes(across, per_block, l.bits);
    // libtiff's own size of a block must hold the rows; the block is held
    // with the picture (whose claim the caller has held to the file's size).
    if (block_size == 0 || block_size < stride * down || block_size > uint64_t{1} << 30) return false;
    HeaderFacts facts;
    facts.width = l.width;
    facts.height = l.height;
    facts.decoder_bytes = block_size + Unpacker::extra_bytes(l);
    // The file is read through the stream, never held.
    if (!decode_affordable(facts, 0, limits)) return false;
    std::vector<uint8_t> icc;
    if (l.colours == 4) cmyk_profile(tif, &icc);

    RgbaImage img;
    if (!new_picture(static_cast<int32_t>(l.width), static_cast<int32_t>(l.height), img)) return false;
    std::memset(img.data(), 0, img.byte_size());
    for (size_t i = 3; i < img.byte_size(); i += 4) img.data()[i] = 255;
    Unpacker unpack(l, img);
    std::vector<uint8_t> buffer(static_cast<size_t>(block_size));
    const int plane_count = planes ? l.samples : 1;
    for (int plane = 0; plane < plane_count; ++plane) {
        for (uint32_t y = 0; y < l.height; y += down) {
            for (uint32_t x = 0; x < l.width; x += across) {
                const uint32_t rows = std::min(down, l.height - y);
                tmsize_t got = 0;
                if (tiled) {
                    got = libtiff().TIFFReadEncodedTile(tif, libtiff().TIFFComputeTile(tif, x, y, 0, static_cast<uint16_t>(plane)),
                                              buffer.data(), static_cast<tmsize_t>(block_size));
                    if (got < 0 || static_cast<uint64_t>(got) < stride * down) return false;
                } else {
                    got = libtiff().TIFFReadEncodedStrip(tif, libtiff().TIFFComputeStrip(tif, y, static_cast<uint16_t>(plane)),
                                               buffer.data(), static_cast<tmsize_t>(block_size));
                    if (got < 0 || static_cast<uint64_t>(got) < stride * rows) return false;
                }
                unpack.block(buffer.data(), stride, x, y, across, rows, planes ? plane : 0, per_block);
            }
        }
    }
    unpack.finish(icc);
    if (l.associated) unpremultiply(img);
    out = std::move(img);
    return true;
}

}  // namespace ravik
