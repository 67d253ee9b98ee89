// The distinct colours of a picture, up to 256, each with its palette
// index: how the PNG writer finds a palette that keeps every pixel, and
// the quantiser a picture that needs no quantising.
#ifndef RAVIK_SRC_FORMATS_COLOUR_TABLE_H
#define RAVIK_SRC_FORMATS_COLOUR_TABLE_H

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ravik {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are read as R | G << 8 | B << 16 | A << 24");

// A pixel's four bytes as one value.
inline uint32_t pixel_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class ColourTable {
public:
    static constexpr int kMax = 256;

    // False, with the colour not added, when the table already holds kMax.
    bool add(uint32_t colour) {
        unsigned slot = hash(colour);
        while (used_[slot]) {
            if (keys_[slot] == colour) return true;
            slot = (slot + 1) & kMask;
        }
        if (count_ == kMax) return false;
        used_[slot] = true;
        keys_[slot] = colour;
        index_[slot] = static_cast<uint8_t>(count_);
        colours_[count_++] = colour;
        return true;
    }

    // The index of a colour in the table, -1 when it is not there.
    int find(uint32_t colour) const {
        unsigned slot = hash(colour);
        while (used_[slot]) {
            if (keys_[slot] == colour) return index_[slot];
            slot = (slot + 1) & kMask;
        }
        return -1;
    }

    uint8_t index_of(uint32_t colour) const {
        unsigned slot = hash(colour);
        while (keys_[slot] != colour) slot = (slot + 1) & kMask;
        return index_[slot];
    }

    // Puts the translucent colours first, so that tRNS lists only them;
    // returns how many there are.
    int translucent_first() {
        std::stable_partition(colours_, colours_ + count_, [](uint32_t c) { return c >> 24 != 255; });
        for (int i = 0; i < count_; ++i) {
            unsigned slot = hash(colours_[i]);
            while (keys_[slot] != colours_[i]) slot = (slot + 1) & kMask;
            index_[slot] = static_cast<uint8_t>(i);
        }
        return static_cast<int>(std::count_if(colours_, colours_ + count_, [](uint32_t c) { return c >> 24 != 255; }));
    }

    int count() const { return count_; }
    uint32_t colour(int i) const { return colours_[i]; }

private:
    static constexpr unsigned kSlots = 1024;  // at most a quarter full
    static constexpr unsigned kMask = kSlots - 1;
    static unsigned hash(uint32_t c) { return (c * 0x9E3779B1u) >> 22; }

    uint32_t keys_[kSlots];
    uint8_t index_[kSlots];
    bool used_[kSlots] = {};
    uint32_t colours_[kMax];
    int count_ = 0;
};

}  // namespace ravik

#endif
