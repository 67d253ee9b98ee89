// Every setting of one conversion. This is the core's own vocabulary: the
// CLI and the Python module fill an Options value directly; the C interface
// builds one from its process-wide context. Plain data, at the bottom of the
// library, with what one conversion reports (result.h).
#ifndef RAVIK_SRC_OPTIONS_H
#define RAVIK_SRC_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "result.h"

namespace ravik {

// The nine places of a picture a thing can be put against.
enum class Gravity { kCentre, kNorth, kNorthEast, kEast, kSouthEast, kSouth, kSouthWest, kWest, kNorthWest };

// How a picture meets the box: fitted inside it, covering it (scaled to
// fill it, what overflows cropped at the gravity), stretched to it, each
// side on its own, or fitted inside it and padded to the box's size. Never
// enlarged unless Options::enlarge.
enum class Fit { kInside, kCover, kFill, kContain };

// How cover chooses what it keeps: at the gravity, or where the picture's
// content is, on a small copy of it: its most salient part (skin tones,
// saturated colour and edges), or the part with the most information.
enum class SmartCrop { kNone, kAttention, kEntropy };

// The resampling filter of a downscale.
enum class Filter { kMitchell, kCatmullRom, kLanczos3, kBilinear, kBox };

// Which frames of an animation are converted: the first, as a still
// picture, or all of them, into an animation where the output format holds
// one.
enum class Frames { kFirst, kAll };

// How JPEG and AVIF outputs sample chroma: halved both ways (4:2:0), or
// whole (4:4:4); automatic: each format's own rule (EncoderControls).
enum class Chroma { kAuto, k420, k444 };

// The encoders' settings beyond the quality; each encoder reads the ones
// of its format and leaves the others.
struct EncoderControls {
    // JPEG: progressive scans (the picture shows in passes as it loads);
    // libjpeg then fits the Huffman tables to the picture whatever
    // fit_huffman says.
    bool progressive = false;
    // JPEG: Huffman tables fitted to the picture (a second pass over its
    // coefficients) instead of the standard ones. Off here, so that the C
    // interface writes the bytes it always wrote; the faces start from
    // face_defaults() (settings/settings.h), which turns it on.
    bool fit_huffman = false;
    // JPEG: automatic halves chroma up to quality 90 and keeps it whole
    // above. AVIF: automatic halves it. Lossy WebP always halves it.
    Chroma chroma = Chroma::kAuto;
    // WebP, AVIF and JPEG XL: every pixel kept exactly (WebP lossless,
    // AVIF 4:4:4 RGB coded losslessly, JPEG XL's modular coding of the sRGB
    // samples); the quality is then not used.
    bool lossless = false;
    // WebP: below 100, lossless coding of the picture first moved by up to
    // a few levels where that makes it cheaper (libwebp's near-lossless,
    // 0 the most); implies lossless for WebP. 100: off.
    int near_lossless = 100;
    // How hard the encoder works for fewer bytes: WebP 0..6 (libwebp's
    // method), AVIF 0..9 (aom's speed 9..0), JPEG XL 1..9 (libjxl's
    // effort); -1: the format's default (kDefaultWebpEffort,
    // kDefaultAvifEffort, kDefaultJxlEffort).
    int effort = -1;
    // WebP (lossy): libwebp's slower RGB to YUV conversion that keeps
    // edges between colours sharper.
    bool sharp_yuv = false;
    // PNG and GIF: 2..256, a palette of at most this many colours chosen
    // and dithered by libimagequant (lossy); 0: PNG keeps every colour,
    // GIF takes 256.
    int colours = 0;
};

// The efforts used when none is given.
constexpr int kDefaultWebpEffort = 4;
constexpr int kDefaultAvifEffort = 3;  // aom's speed 6
constexpr int kDefaultJxlEffort = 7;   // libjxl's own

// A rectangle of a picture in whole pixels.
struct Box {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct Rgb {
    uint8_t r = 255;
    uint8_t g = 255;
    uint8_t b = 255;
};

// The watermark's text and line height, as every face takes them.
constexpr size_t kMaxWatermarkBytes = 255;
constexpr int kMinWatermarkSize = 3;
constexpr int kMaxWatermarkSize = 512;

// A run's decoded logo and its loaded font (watermark.h), shared read-only
// by its conversions.
struct WatermarkLogo;
struct WatermarkFont;

// A length given in pixels or as a share of another length (in %).
struct Extent {
    int pixels = 0;
    float percent = 0.0f;  // above 0: this share of the other length, at least 1 pixel

    bool given() const { return pixels > 0 || percent > 0.0f; }
    // In pixels, against a whole this many pixels long.
    int of(int whole) const {
        if (!(percent > 0.0f)) return pixels;
        const double share = static_cast<double>(whole) * (percent > 100.0f ? 100.0f : percent) / 100.0;
        return share < 1.0 ? 1 : static_cast<int>(share + 0.5);
    }
};

struct WatermarkOptions {
    std::string text;           // bytes (UTF-8), at most kMaxWatermarkBytes; empty: no text
    int size = 32;              // line height in pixels, kMinWatermarkSize..kMaxWatermarkSize
    float size_percent = 0.0f;  // above 0: the line height is this share (in %) of the output's height
    float opacity = 0.6f;       // 0..1
    Rgb colour;                 // white
    Gravity position = Gravity::kSouthEast;
    std::string image;          // path of a logo picture drawn beside the text; empty: none
    // The logo decoded, once for a run (load_logo, pipeline.h); a
    // conversion whose logo is not loaded yet loads it for itself.
    std::shared_ptr<const WatermarkLogo> logo;
    // The logo's height (percent: of the picture's); not given: the line's.
    Extent image_size;
    // Where the logo goes on its own; none: left of the text.
    std::optional<Gravity> image_position;
    // A font file or a fontconfig pattern ("DejaVu Sans:bold"); empty: the
    // built-in bitmap font.
    std::string font;
    // The font loaded, once for a run (load_font, pipeline.h), as the logo.
    std::shared_ptr<const WatermarkFont> typeface;
    // A shadow of the text this far right and down, and an outline around
    // it this wide (percent: of the line's height); not given: none. Their
    // colours default to the text colour's opposite (opposite_colour).
    Extent shadow;
    std::optional<Rgb> shadow_colour;
    Extent outline;
    std::optional<Rgb> outline_colour;
    // The text and the logo repeated over the whole picture, turned this
    // many degrees anticlockwise; nullopt: drawn once, at the position.
    std::optional<float> tile_angle;

    bool enabled() const { return !text.empty() || !image.empty() || logo != nullptr; }
};

// Largest picture, in pixels, that the decoders are asked to decode by
// default.
constexpr uint64_t kMaxDecodePixels = uint64_t{16384} * 16384;

// What one conversion may cost; a picture beyond them is refused before
// its large buffers are allocated.
struct Limits {
    uint64_t max_pixels = kMaxDecodePixels;  // of an animation kept whole: its frames' canvases together
    uint64_t max_memory = uint64_t{2} << 30;  // bytes
    uint64_t max_frames = 1000;  // of an animation kept whole
};

// A box of the fit-in-box downscale, as Options' max_width and max_height.
struct ResizeBox {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ResizeBox& o) const { return width == o.width && height == o.height; }
};

struct Options {
    // The fit-in-box downscale: 0 leaves an axis unbounded; both 0: none.
    int32_t max_width = 0;
    int32_t max_height = 0;
    // kFormatNone: from the output name's extension, else the input's.
    FormatCode format = kFormatNone;
    int quality = 90;    // JPEG, WebP, AVIF and JPEG XL, 0..100
    // A JPEG input written as JPEG XL is transcoded losslessly: its DCT
    // coefficients kept and the file rebuildable bit for bit, its metadata
    // all kept with it; refused when the conversion would change its
    // pixels (a downscale, a watermark) or write another format.
    bool lossless_jpeg = false;
    int png_level = -1;  // 0..9; -1: the measured default
    EncoderControls encoder;
    WatermarkOptions watermark;
    Limits limits;
    Fit fit = Fit::kInside;
    Gravity gravity = Gravity::kCentre;  // where cover keeps the picture, where contain puts it
    SmartCrop smart_crop = SmartCrop::kNone;  // cover only: the gravity is then not used
    Filter filter = Filter::kMitchell;
    // Above 0: the box is this share (in %) of each side of the picture as
    // shown, once extracted, trimmed and turned (-r 50%); max_width and
    // max_height are then not used.
    double resize_percent = 0.0;
    // Lets the fit enlarge the picture, with the filter, where the box is
    // larger.
    bool enlarge = false;
    // The geometry before the fit, in this order after the EXIF turn: the
    // region of the picture as shown (width 0: the whole of it), the
    // borders of one colour cut away (the corner's colour, within
    // trim_threshold % of the range in linear light), then turned clockwise
    // by rotate degrees (0, 90, 180, 270), flipped top to bottom, flopped
    // left to right.
    Box extract;
    bool trim = false;
    double trim_threshold = 10.0;
    int rotate = 0;
    bool flip = false;
    bool flop = false;
    // Above 0: an unsharp mask on the fitted picture's luminance in linear
    // light, its Gaussian's sigma in output pixels (sharpen.cpp).
    double sharpen = 0.0;
    // Writes the input's EXIF (upright, without thumbnail), XMP and comments
    // into JPEG, PNG, WebP, AVIF and JPEG XL outputs (JPEG XL without the
    // comments); GPS only when keep_gps is also set.
    bool keep_metadata = false;
    bool keep_gps = false;
    // What transparency becomes in an output without alpha.
    Rgb background{0, 0, 0};
    // Shrink-on-load: a JPEG is decoded at 1/2, 1/4 or 1/8 of its size by
    // the decoder's own scaling, down to the smallest size that still leaves
    // at least twice the box for the exact downscale. Faster, but the
    // decoder averages 8x8 blocks in gamma space: close to the exact result
    // on photos, far from it on fine patterns. Never the default.
    bool fast = false;
    Frames frames = Frames::kFirst;
    // The threads a codec may use for this conversion (the AVIF encoder's,
    // the PNG compressor's); 0: codec_threads(1), every CPU the process may
    // run on. The runners that convert several at once set it
    // (codec_threads, formats/formats.h). Every count gives a valid file; the
    // bytes may differ between counts, never between runs of one count.
    int threads = 0;
    // Written as EXIF Artist and Copyright and as XMP dc:creator and
    // dc:rights into JPEG, PNG, WebP and AVIF outputs, with or without the
    // input's metadata; empty: nothing written.
    std::string artist;
    std::string copyright;
    // Folder and many-input runs: the output's file name, %s standing for
    // the input's name up to its last ".", %e for the output's extension,
    // %% for a "%". Empty: "%s.%e". See valid_name_template (plan/plan.h).
    std::string name_template;
    // A conversion still running this many seconds after it started is
    // stopped and fails ("took longer than N s"); 0: never.
    double timeout = 0.0;
    // Several outputs from one decode: every size (a box, as max_width and
    // max_height) in every format (as format), size by size; an empty list
    // leaves the box or the format as above. outputs, when not empty, gives
    // each output's settings instead; they share the limits. See
    // output_variants (pipeline/pipeline.h); name templates then take %w
    // and %h, each output's width and height.
    std::vector<ResizeBox> sizes;
    std::vector<FormatCode> formats;
    std::vector<Options> outputs;
};

}  // namespace ravik

#endif
