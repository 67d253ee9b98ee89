// Where a picture goes in the box: the output's size and the region of the
// picture it shows, for each fit mode; and the plan of all the geometry of
// a conversion around it.
#include <algorithm>
#include <cmath>
#include <string>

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
    FitPlan plan;
    if (!plan_box(w, h, mw, mh, FitRules(), plan)) return false;
    out.width = plan.width;
    out.height = plan.height;
    return true;
}

bool plan_box(int32_t w, int32_t h, int32_t box_w, int32_t box_h, const FitRules& rules, FitPlan& out) {
    out.region = Region{0, 0, static_cast<double>(w), static_cast<double>(h)};
    out.width = w;
    out.height = h;
    const auto scaled = [](int32_t side, double s) { return std::max<int32_t>(1, static_cast<int32_t>(side * s + 0.5)); };
    if (rules.fit == Fit::kInside || rules.fit == Fit::kContain || box_w <= 0 || box_h <= 0) {
        double s;
        if (box_w > 0 && box_h > 0)
            s = std::fmin(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
        else if (box_w > 0)
            s = static_cast<double>(box_w) / w;
        else if (box_h > 0)
            s = static_cast<double>(box_h) / h;
        else
            return false;
        if (!rules.enlarge) s = std::fmin(1.0, s);
        if (s == 1.0) return false;
        out.width = scaled(w, s);
        out.height = scaled(h, s);
        return out.width != w || out.height != h;
    }
    if (rules.fit == Fit::kFill) {
        out.width = rules.enlarge ? box_w : std::min(w, box_w);
        out.height = rules.enlarge ? box_h : std::min(h, box_h);
        return out.width != w || out.height != h;
    }
    double s = std::fmax(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    if (!rules.enlarge) s = std::fmin(1.0, s);
    if (rules.whole_cover) {
        // The crop is chosen later, on the picture at this size.
        if (s == 1.0) return false;
        out.width = scaled(w, s);
        out.height = scaled(h, s);
        return out.width != w || out.height != h;
    }
    out.width = std::min<int32_t>(box_w, scaled(w, s));
    out.height = std::min<int32_t>(box_h, scaled(h, s));
    if (out.width == w && out.height == h) return false;
    double gx, gy;
    gravity_shares(rules.gravity, gx, gy);
    Region& r = out.region;
    if (s == 1.0) {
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

bool plan_fit(int32_t w, int32_t h, int32_t box_w, int32_t box_h, Fit fit, Gravity gravity, FitPlan& out) {
    FitRules rules;
    rules.fit = fit;
    rules.gravity = gravity;
    return plan_box(w, h, box_w, box_h, rules, out);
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

namespace {

Region whole_region(int32_t w, int32_t h) { return Region{0, 0, static_cast<double>(w), static_cast<double>(h)}; }

Region to_region(const Box& b) {
    return Region{static_cast<double>(b.left), static_cast<double>(b.top), static_cast<double>(b.width),
                  static_cast<double>(b.height)};
}

// A region on whole pixels as a box.
Box to_box(const Region& r) {
    return Box{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top), static_cast<int32_t>(r.width),
               static_cast<int32_t>(r.height)};
}

bool on_whole_pixels(const Region& r) {
    return r.left == std::floor(r.left) && r.top == std::floor(r.top) && r.width == std::floor(r.width) &&
           r.height == std::floor(r.height);
}

// stored_region for every orientation, 1 included.
Region stored_any(const Region& r, int orientation, int32_t w, int32_t h) {
    return orientation >= 2 && orientation <= 8 ? stored_region(r, orientation, w, h) : r;
}

std::string region_text(const Box& b) {
    return std::to_string(b.left) + "," + std::to_string(b.top) + "," + std::to_string(b.width) + "," +
           std::to_string(b.height);
}

}  // namespace

Box GeometryPlan::crop() const { return to_box(fit.region); }

Size GeometryPlan::fitted() const {
    return orientation >= 5 ? Size{fit.height, fit.width} : Size{fit.width, fit.height};
}

bool plan_geometry(int32_t w, int32_t h, int exif_orientation, const Options& options, const Box* trimmed,
                   GeometryPlan& out, std::string& refusal) {
    out = GeometryPlan();
    refusal.clear();
    const int exif = exif_orientation >= 2 && exif_orientation <= 8 ? exif_orientation : 1;
    // The extract, in the picture as the EXIF orientation shows it.
    const int32_t shown_w = exif >= 5 ? h : w, shown_h = exif >= 5 ? w : h;
    Box crop{0, 0, w, h};
    const Box& e = options.extract;
    if (e.width > 0 && e.height > 0) {
        if (e.left < 0 || e.top < 0 || int64_t{e.left} + e.width > shown_w || int64_t{e.top} + e.height > shown_h) {
            refusal = "the region " + region_text(e) + " is not inside the " + std::to_string(shown_w) + "x" +
                      std::to_string(shown_h) + " picture";
            return false;
        }
        crop = to_box(stored_any(to_region(e), exif, w, h));
    }
    out.trim_within = crop;
    out.trim = options.trim && trimmed == nullptr;
    if (options.trim && trimmed) crop = *trimmed;

    // The fit, for the crop as the whole turn shows it.
    out.orientation = combined_orientation(exif, options.rotate, options.flip, options.flop);
    const bool transposed = out.orientation >= 5;
    const int32_t cw = transposed ? crop.height : crop.width, ch = transposed ? crop.width : crop.height;
    int32_t box_w = options.max_width, box_h = options.max_height;
    if (options.resize_percent > 0) {
        box_w = std::max<int32_t>(1, static_cast<int32_t>(std::min(cw * options.resize_percent / 100 + 0.5, 2e9)));
        box_h = std::max<int32_t>(1, static_cast<int32_t>(std::min(ch * options.resize_percent / 100 + 0.5, 2e9)));
    }
    const bool boxed = box_w > 0 && box_h > 0;
    FitRules rules;
    rules.fit = options.fit;
    rules.gravity = options.gravity;
    rules.enlarge = options.enlarge;
    rules.whole_cover = options.fit == Fit::kCover && options.smart_crop != SmartCrop::kNone && boxed;
    FitPlan shown;
    const bool resized = plan_box(cw, ch, box_w, box_h, rules, shown);
    if (!resized) shown = FitPlan{cw, ch, whole_region(cw, ch)};
    Region region = stored_any(shown.region, out.orientation, crop.width, crop.height);
    region.left += crop.left;
    region.top += crop.top;
    out.fit.region = region;
    out.fit.width = transposed ? shown.height : shown.width;
    out.fit.height = transposed ? shown.width : shown.height;
    // A crop on whole pixels is kept as it is, never resampled.
    out.resized = resized && !(on_whole_pixels(region) && region.width == out.fit.width &&
                               region.height == out.fit.height);

    // After the turn.
    const Size fitted{shown.width, shown.height};
    Size final_size = fitted;
    if (rules.whole_cover && (std::min(box_w, fitted.width) != fitted.width || std::min(box_h, fitted.height) != fitted.height)) {
        out.cut = Size{std::min(box_w, fitted.width), std::min(box_h, fitted.height)};
        final_size = out.cut;
    }
    if (options.fit == Fit::kContain && boxed && (box_w != fitted.width || box_h != fitted.height)) {
        double gx, gy;
        gravity_shares(options.gravity, gx, gy);
        out.canvas = Size{std::max(box_w, fitted.width), std::max(box_h, fitted.height)};
        out.placed_left = static_cast<int32_t>(std::floor((out.canvas.width - fitted.width) * gx + 0.5));
        out.placed_top = static_cast<int32_t>(std::floor((out.canvas.height - fitted.height) * gy + 0.5));
        final_size = out.canvas;
    }
    out.width = final_size.width;
    out.height = final_size.height;
    return true;
}

}  // namespace ravik
