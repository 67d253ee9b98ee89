// Where a picture goes in the box: the output's size and the region of the
// picture it shows, for each fit mode.
#ifndef RAVIK_SRC_FIT_H
#define RAVIK_SRC_FIT_H

#include <cstdint>

#include "codecs/codecs.h"
#include "options.h"

namespace ravik {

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

}  // namespace ravik

#endif
