// Independent writers of the formats ravik only reads, for pictures made in
// code: TIFF through libtiff, GIF through giflib, HEIC and AVIF through
// libheif's encoders, animated WebP through libwebpmux, and JPEG XL through
// libjxl's encoder (for what ravik's own does not write: a layer placed
// anywhere on its canvas). Each writes the picture as the kind asks and
// aborts the test on failure.
#ifndef RAVIK_TESTS_FIXTURE_WRITERS_H
#define RAVIK_TESTS_FIXTURE_WRITERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct TiffKind {
    uint16_t compression = 8;     // libtiff's numbers: 1 none, 5 LZW, 8 Deflate, 4 fax G4, 7 JPEG
    uint32_t rows_per_strip = 0;  // 0: the whole picture in one strip
    uint32_t tile = 0;            // above 0: tiles of tile x tile instead of strips
    uint16_t orientation = 1;
    uint16_t bits = 8;            // 8 or 16 a sample; 1 for a bilevel page (its pixels' green > 127: white)
    bool alpha = false;           // a fourth, unassociated sample
    bool separate = false;        // planes stored apart
    uint16_t sample_format = 1;   // 1 unsigned integers, 3 floating point (32-bit samples)
};

void save_tiff(const std::string& path, const Picture& p, const TiffKind& kind = TiffKind());

// A GIF of a screen_w x screen_h logical screen whose one frame is the
// picture at (left, top), in a palette of 3-3-2 bits of colour; alpha
// below 128 is the transparent index.
void save_gif(const std::string& path, const Picture& frame, int screen_w, int screen_h, int left = 0, int top = 0);

// A frame of an animated GIF: its picture at its place, shown delay_cs
// hundredths of a second, then kept (1), cleared (2) or put back (3).
struct GifFrame {
    Picture picture;
    int left = 0, top = 0;
    int delay_cs = 10;
    int disposal = 1;
};

// An animated GIF of those frames, each written as save_gif writes its
// one; repeats: the NETSCAPE2.0 block's count of plays after the first
// (0: for ever), -1 for no block (played once).
void save_gif_animation(const std::string& path, const std::vector<GifFrame>& frames, int screen_w, int screen_h,
                        int repeats = 0);

struct HeifKind {
    bool avif = false;     // AV1 (aom) instead of HEVC (x265)
    int bits = 8;          // 8 or 10
    bool chroma444 = false;
    int quality = 50;
};

// The picture with its alpha where some pixel is not opaque.
void save_heif(const std::string& path, const Picture& p, const HeifKind& kind = HeifKind());

// An animated WebP of two lossy frames of the picture's size: the picture,
// then the picture with its first rows inverted.
void save_webp_animation(const std::string& path, const Picture& p);

// An animated WebP of the frames (all of one size), each shown delay_ms,
// lossy at quality 50 or lossless, by libwebp's animation encoder;
// loop_count: plays, 0 for ever.
void save_webp_frames(const std::string& path, const std::vector<Picture>& frames, int delay_ms, int loop_count = 0,
                      bool lossless = false);

struct JxlKind {
    float distance = 1.0f;  // 0: lossless
    int effort = 7;
    // Where the picture goes on a canvas of its own size (0: the picture's),
    // as one layer: anywhere, even far outside it.
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
    int32_t x = 0;
    int32_t y = 0;
    // A black extra channel besides the colours: CMYK (codestream level 10).
    bool cmyk = false;
};

// The picture with its alpha where some pixel is not opaque.
void save_jxl(const std::string& path, const Picture& p, const JxlKind& kind = JxlKind());

}  // namespace testutil

#endif
