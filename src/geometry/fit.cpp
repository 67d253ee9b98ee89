// Where a picture goes in the box: the output's size and the region of the
// picture it shows, for each fit mode.
#include <algorithm>
#include <cmath>

#include "geometry/geometry.h"

namespace ravik {

namespace {

// Share of the overflow cut off before the region: 0 keeps the left or top
// edge, 1 the right or bottom one.
void gravity_shares(Gravity g, double& x, double& y) {
    x = 0.5, y = 0.5;
    switch (g) {
        case Gravity::kNorth: y = 0; break;
        case Gravity::kNorthEast: x = 1, y = 0; break;
        case Gravity::kEast: x = 1; break;
        case Gravity::kSouthEast: x = 1, y = 1; break;
        case Gravity::kSouth: y = 1; break;
        case Gravity::kSouthWest: x = 0, y = 1; break;
        case Gravity::kWest: x = 0; break;
        case Gravity::kNorthWest: x = 0, y = 0; break;
        case Gravity::kCentre: break;
    }
}

}  // namespace

bool fit_in_box(int32_t w, int32_t h, int32_t mw, int32_t mh, Size& out) {
    double s;
    if (mw > 0 && mh > 0)
        s = std::fmin(static_cast<double>(mw) / w, static_cast<double>(mh) / h);
    else if (mw > 0)
        s = static_cast<double>(mw) / w;
    else if (mh > 0)
        s = static_cast<double>(mh) / h;
    else
        return false;
    s = std::fmin(1.0, s);
    if (s >= 1.0) return false;
    out.width = std::max<int32_t>(1, static_cast<int32_t>(w * s + 0.5));
    out.height = std::max<int32_t>(1, static_cast<int32_t>(s * h + 0.5));
    return true;
}

bool plan_fit(int32_t w, int32_t h, int32_t box_w, int32_t box_h, Fit fit, Gravity gravity, FitPlan& out) {
    out.region = Region{0, 0, static_cast<double>(w), static_cast<double>(h)};
    if (fit == Fit::kInside || box_w <= 0 || box_h <= 0) {
        Size size;
        if (!fit_in_box(w, h, box_w, box_h, size)) return false;
        out.width = size.width;
        out.height = size.height;
        return true;
    }
    if (fit == Fit::kFill) {
        out.width = std::min(w, box_w);
        out.height = std::min(h, box_h);
        return out.width != w || out.height != h;
    }
    const double s = std::fmin(1.0, std::fmax(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h));
    out.width = std::min<int32_t>(box_w, std::max<int32_t>(1, static_cast<int32_t>(w * s + 0.5)));
    out.height = std::min<int32_t>(box_h, std::max<int32_t>(1, static_cast<int32_t>(h * s + 0.5)));
    if (out.width == w && out.height == h) return false;
    double gx, gy;
    gravity_shares(gravity, gx, gy);
    Region& r = out.region;
    if (s >= 1.0) {
        // Not scaled: a crop on whole pixels.
        r.width = out.width;
        r.height = out.height;
        r.left = std::floor((w - out.width) * gx + 0.5);
        r.top = std::floor((h - out.height) * gy + 0.5);
    } else {
        r.width = std::fmin(w, out.width / s);
        r.height = std::fmin(h, out.height / s);
        r.left = (w - r.width) * gx;
        r.top = (h - r.height) * gy;
    }
    return true;
}

namespace {

// The region of a stored w x h picture that shows as region r of the
// picture turned as the orientation says (2 to 8). The turns map pixel
// edges onto pixel edges, so the region's edges stay where they fall.
Region stored_region(const Region& r, int orientation, int32_t w, int32_t h) {
    // The shown picture's rows run along the stored columns for 5 to 8.
    const bool transposed = orientation >= 5;
    Region s = transposed ? Region{r.top, r.left, r.height, r.width} : r;
    const bool mirror_x = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
    const bool mirror_y = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
    // Written as the overflow less the share cut before, which gives back
    // exactly the overflow's other share (0, a half or all of it).
    if (mirror_x) s.left = (w - s.width) - s.left;
    if (mirror_y) s.top = (h - s.height) - s.top;
    return s;
}

}  // namespace

bool plan_fit_stored(int32_t w, int32_t h, int orientation, int32_t box_w, int32_t box_h, Fit fit, Gravity gravity,
                     FitPlan& out) {
    if (orientation < 2 || orientation > 8) orientation = 1;
    const bool transposed = orientation >= 5;
    FitPlan shown;
    if (!plan_fit(transposed ? h : w, transposed ? w : h, box_w, box_h, fit, gravity, shown)) {
        out.width = w;
        out.height = h;
        out.region = Region{0, 0, static_cast<double>(w), static_cast<double>(h)};
        return false;
    }
    out.width = transposed ? shown.height : shown.width;
    out.height = transposed ? shown.width : shown.height;
    out.region = orientation == 1 ? shown.region : stored_region(shown.region, orientation, w, h);
    return true;
}

}  // namespace ravik
