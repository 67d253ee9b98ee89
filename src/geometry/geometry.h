// Geometry: where the picture goes in the box (fit.cpp), turned as its EXIF
// orientation says (orientation.cpp, given the value) and resampled to a
// new size (resize.cpp).
#ifndef RAVIK_SRC_GEOMETRY_GEOMETRY_H
#define RAVIK_SRC_GEOMETRY_GEOMETRY_H

#include <cstddef>
#include <cstdint>
#include <memory>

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

// Turns img as an EXIF orientation value says (2 to 8; other values leave
// it as it is; the formats read the value).
// False, with img unchanged, when the turned copy cannot be allocated.
bool apply_orientation(RgbaImage& img, int orientation);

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
