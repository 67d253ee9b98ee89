// Geometry: where the picture goes in the box and the plan of every
// geometric step of a conversion (fit.cpp), turned as its EXIF orientation
// and the user say (orientation.cpp), cropped, flopped and padded whole or
// by rows (canvas.cpp), its borders found (trim.cpp), the crop of its
// content chosen (smartcrop.cpp), resampled to a new size (resize.cpp) and
// sharpened (sharpen.cpp).
#ifndef RAVIK_SRC_GEOMETRY_GEOMETRY_H
#define RAVIK_SRC_GEOMETRY_GEOMETRY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "image.h"
#include "options.h"

namespace ravik {

// Where a picture goes in the box (fit.cpp).

// A rectangle of a picture, in its pixels; edges may fall inside a pixel.
struct Region {
    double left, top, width, height;
};

struct Size {
    int32_t width;
    int32_t height;
};

// Size of a w x h picture fitted into the box mw x mh (0: unbounded axis),
// never enlarged, each side at least 1. Returns false when the picture
// stays as it is.
bool fit_in_box(int32_t w, int32_t h, int32_t mw, int32_t mh, Size& out);

struct FitPlan {
    int32_t width = 0;
    int32_t height = 0;
    Region region{0, 0, 0, 0};  // of the picture, in its pixels
};

// The output of a w x h picture for the box box_w x box_h (0: an unbounded
// axis; both 0: none). Nothing is ever enlarged: inside fits the whole
// picture (as fit_in_box); cover scales it down until it covers the box,
// never below the box's sides, and crops what overflows, the region placed
// as gravity says (a side already shorter than the box stays whole); fill
// brings each side down to the box's on its own. With one side unbounded,
// cover and fill have nothing to crop or stretch to and fit inside. False
// when the picture stays as it is.
bool plan_fit(int32_t w, int32_t h, int32_t box_w, int32_t box_h, Fit fit, Gravity gravity, FitPlan& out);

// What a fit may do besides plan_fit's: enlarge (a box larger than the
// picture enlarges it), and for cover keep the whole picture at the size
// that covers the box, the crop to be chosen on it (a smart crop).
struct FitRules {
    Fit fit = Fit::kInside;  // contain fits as inside (its padding is planned by plan_geometry)
    Gravity gravity = Gravity::kCentre;
    bool enlarge = false;
    bool whole_cover = false;
};

// plan_fit under the rules. False when the picture stays as it is.
bool plan_box(int32_t w, int32_t h, int32_t box_w, int32_t box_h, const FitRules& rules, FitPlan& out);

// Every geometric step of one conversion, in the order they run: the EXIF
// turn, extract, trim, rotate, flip and flop, the fit (with cover's crop
// or contain's padding), then (not planned here) the sharpen and the
// watermark. The steps before the resampler are given in the stored
// picture's pixels, so that the large picture is never turned; those after
// it in the output's, once the small result is turned.
struct GeometryPlan {
    // The whole turn: EXIF's, then the user's (combined_orientation),
    // applied to the resampled picture, or to the cropped one when nothing
    // is resampled.
    int orientation = 1;
    // The region of the stored picture resampled into fit.width x
    // fit.height (the extract, the trim and cover's crop all in the
    // region); or, not resized, the crop kept as it is (whole pixels) and
    // fit's size that of the crop.
    bool resized = false;
    FitPlan fit;
    // The trim is still to be found, within trim_within of the stored
    // picture, once the picture is decoded whole; the plan is then made
    // again with the box it finds.
    bool trim = false;
    Box trim_within;
    // After the turn, in the output's pixels: a smart crop cuts cut's size
    // out of the fitted picture where its content says (0 x 0: none);
    // contain pads the picture to canvas, placed at placed_left, placed_top
    // (0 x 0: no padding).
    Size cut{0, 0};
    Size canvas{0, 0};
    int32_t placed_left = 0;
    int32_t placed_top = 0;
    // The output as written.
    int64_t width = 0;
    int64_t height = 0;

    // The crop of the stored picture when nothing is resampled.
    Box crop() const;
    // The fitted picture's size after the turn.
    Size fitted() const;
};

// The plan for a picture stored w x h with the EXIF orientation (1 to 8;
// other values count as 1) under the options; trimmed, when given, is the
// box the trim found (find_trim). False, with refusal set ("the region
// 0,0,900,10 is not inside the 800x600 picture"), when the options do not
// fit the picture.
bool plan_geometry(int32_t w, int32_t h, int exif_orientation, const Options& options, const Box* trimmed,
                   GeometryPlan& out, std::string& refusal);

// The orientation (EXIF's numbering) of a picture stored as `stored` says
// and then turned by the user: rotated clockwise by rotate degrees (0, 90,
// 180 or 270), flipped top to bottom, flopped left to right, in that order.
int combined_orientation(int stored, int rotate, bool flip, bool flop);

// Turns img as an EXIF orientation value says (2 to 8; other values leave
// it as it is; the formats read the value).
// False, with img unchanged, when the turned copy cannot be allocated.
bool apply_orientation(RgbaImage& img, int orientation);

// Picture steps (canvas.cpp). Each false, with img unchanged, when memory
// runs out.

// Keeps box of img (inside it), in place.
void crop_picture(RgbaImage& img, const Box& box);

// img on a canvas_w x canvas_h canvas at (left, top), the rest of the
// canvas transparent with the colour's values (so that it becomes the
// colour where transparency is composited onto it).
bool pad_picture(RgbaImage& img, int32_t canvas_w, int32_t canvas_h, int32_t left, int32_t top, const Rgb& colour);

// The same steps on rows as they pass, for a picture never held whole:
// the box of the source's rows (the rows below it are not asked for),
// each row mirrored when flop, and the result padded as pad_picture
// pads (canvas 0 x 0: none). The source's rows are asked for at most once
// each, top to bottom.
class PlacedRows final : public RowSource {
public:
    PlacedRows(RowSource& source, const Box& box, bool flop, Size canvas, int32_t left, int32_t top,
               const Rgb& colour);
    PlacedRows(const PlacedRows&) = delete;
    PlacedRows& operator=(const PlacedRows&) = delete;
    ~PlacedRows() override;
    const uint8_t* row(uint8_t* scratch) override;
    // Rows the source has not given yet (below the box).
    int32_t rows_left() const { return source_.height() - next_source_; }

private:
    RowSource& source_;
    Box box_;
    bool flop_;
    int32_t left_, top_;
    Rgb colour_;
    int32_t next_ = 0;         // the next row given
    int32_t next_source_ = 0;  // the next row of the source
    uint8_t* own_ = nullptr;   // a row of the source's width, for a box narrower than it
};

// The borders of img to cut away (trim.cpp), within `within`: the rows
// and columns from each edge whose pixels, all but one in 200 (or one), are within
// threshold (% of the range, in linear light, alpha-premultiplied) of the
// colour of the corner shown top-left under the orientation, each pixel's
// difference taken as the median of those of its 3 x 3 neighbourhood (so
// noise and specks do not count). The box of what is left; `within` when
// everything is border. False when memory runs out.
bool find_trim(const RgbaImage& img, const Box& within, int orientation, double threshold, Box& out);

// The box of width x height (at most img's sides) that a smart crop keeps
// of img (smartcrop.cpp), chosen on a copy of at most kSmartCropSide
// pixels a side: attention the window with the most salience (edges, skin
// tones, saturated colour), entropy the one whose colours hold the most
// information; among windows close to the best, the middle
// one. Deterministic. False when memory runs out.
constexpr int32_t kSmartCropSide = 256;
bool smart_crop(const RgbaImage& img, int32_t width, int32_t height, SmartCrop how, Box& out);
// What smart_crop holds besides img.
uint64_t smart_crop_bytes();

// The unsharp mask (sharpen.cpp) on the luminance in linear light:
// L + max(|L - G| - kSharpenThreshold, 0) (in the sign of L - G) with G the
// Gaussian blur of L (sigma in pixels, reaching 3 sigma), kept within
// kSharpenHalo of the local contrast beyond the darkest and the brightest
// luminance of the pixel's 3 x 3 neighbourhood; the change added to each
// channel in linear light. Alpha weights the blur and is kept.
constexpr double kSharpenThreshold = 0.004;
constexpr double kSharpenHalo = 0.1;
constexpr double kMinSharpen = 0.3;
constexpr double kMaxSharpen = 10.0;

// Rows of a source sharpened as they pass: each given once the rows its
// blur reaches have been read.
class SharpenedRows final : public RowSource {
public:
    SharpenedRows(RowSource& source, double sigma);
    SharpenedRows(const SharpenedRows&) = delete;
    SharpenedRows& operator=(const SharpenedRows&) = delete;
    ~SharpenedRows() override;
    const uint8_t* row(uint8_t* scratch) override;

    // The rows it holds: the working memory for width pixels a row.
    static uint64_t working_bytes(int32_t width, double sigma);

private:
    class Rings;
    RowSource& source_;
    double sigma_;
    std::unique_ptr<Rings> rings_;
    int32_t next_ = 0;  // the next row given
    int32_t read_ = 0;  // the next row of the source
};

// img sharpened in place, as SharpenedRows sharpens its rows. False, img
// unchanged, when memory runs out.
bool sharpen_picture(RgbaImage& img, double sigma);

// Resamples src (resize.cpp), or the region of it when given, into a new
// picture of new_width x new_height: colour in linear light, alpha-weighted,
// clamped edges (pixels beyond a region's edge inside the picture are
// used), the filter on an axis whose size changes. An axis whose region
// starts on a pixel and keeps its size is copied as it is. False when
// memory runs out or the region is not inside the picture.
bool resize_rgba(const RgbaImage& src, int32_t new_width, int32_t new_height, RgbaImage& out,
                 Filter filter = Filter::kMitchell, const Region* region = nullptr);

// The same from rows as the source gives them (resize_rgba is this over
// the picture's rows): the source is read once, top to bottom, and only
// the rows the kernel still needs are held, in a ring. The source's
// opaque() decides whether an alpha plane is kept. Byte for byte the
// result of resize_rgba on the same pixels with the same opaqueness.
bool resize_rows(RowSource& src, int32_t new_width, int32_t new_height, RgbaImage& out,
                 Filter filter = Filter::kMitchell, const Region* region = nullptr);

// resize_rows a band of output rows at a time, so that several resamplers
// can take their rows from one pass over a source, each at its own pace:
// a step reads the source rows its band reaches, in order, each once. The
// result is resize_rows' byte for byte.
class RowResampler {
public:
    RowResampler();
    ~RowResampler();
    RowResampler(const RowResampler&) = delete;
    RowResampler& operator=(const RowResampler&) = delete;

    // Plans the resize of src and allocates its buffers; false when memory
    // runs out or the sizes cannot be resampled in one pass over the rows
    // (resize_streams). src must outlive the resize.
    bool start(RowSource& src, int32_t new_width, int32_t new_height, Filter filter = Filter::kMitchell,
               const Region* region = nullptr);
    // No band left (or none started).
    bool done() const;
    // The next band; false when a source row cannot be had or memory runs out.
    bool step();
    // The result once done (an empty picture before), letting go of the rest.
    RgbaImage take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether resize_rows can resample a src_w x src_h picture into that size
// and region in one pass over its rows; false for a picture so wide that
// it is resampled in strips, each reading the rows again (resize_rgba
// then needs the whole picture).
bool resize_streams(int32_t src_w, int32_t src_h, int32_t new_width, int32_t new_height, Filter filter,
                    const Region* region = nullptr);

// plan_fit for a picture stored w x h and shown turned as the EXIF
// orientation says: the box is met by the picture as shown, and the plan
// is given in the stored picture's pixels, so that resampling the stored
// picture to out's size and region and then turning the small result
// (apply_orientation) gives the output. False when the picture stays as it is.
bool plan_fit_stored(int32_t w, int32_t h, int orientation, int32_t box_w, int32_t box_h, Fit fit, Gravity gravity,
                     FitPlan& out);

// The resampler's working memory for a src_w x src_h picture resized to
// dst_w x dst_h, for the cost budget (pipeline/route.cpp): its float rows and
// scratch and, in one pass from rows, the source rows it holds (as if the
// source wrote each into the resampler's buffers), not counting the
// pictures themselves. 0 when the sizes cannot be resampled.
uint64_t resize_working_bytes(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// The most source rows one step of a RowResampler for these sizes reads
// past those read before it: what a pass shared with other resamplers
// holds for it beyond its own rows (pipeline/route.cpp). 0 when the sizes
// cannot be resampled.
uint64_t resize_step_rows(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, Filter filter);

// One 8-bit sRGB sample in linear light (0..1), and a linear value back to
// the nearest sRGB sample, by the resizer's tables.
float srgb_to_linear_sample(uint8_t v);
uint8_t linear_to_srgb_sample(float v);

}  // namespace ravik

#endif
