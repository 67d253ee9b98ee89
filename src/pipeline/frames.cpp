// The frames of an animation between its frame decoder and its writer,
// each made as the still path makes a picture (pipeline.cpp): colour, then
// the downscale (or the crop), the turn, the sharpen, the padding and the
// watermark.
#include <cstring>

#include "pipeline/rows.h"

namespace ravik {

namespace {

// Browsers show a frame of 10 ms or less for 100 ms (a zero delay would
// otherwise spin), and so do the outputs.
constexpr int kShortestDelayMs = 10;
constexpr int kShortDelayShownMs = 100;

bool opaque_pixels(const uint8_t* px, size_t count) {
    uint8_t all = 255;
    for (size_t i = 0; i < count; ++i) all &= px[i * 4 + 3];
    return all == 255;
}

bool copy_frame(const Frame& frame, RgbaImage& out) {
    if (out.width != frame.width || out.height != frame.height || !out.data()) {
        out = RgbaImage();
        if (!new_picture(frame.width, frame.height, out)) return false;
    }
    std::memcpy(out.data(), frame.pixels, out.byte_size());
    return true;
}

}  // namespace

FinishedFrames::FinishedFrames(FrameSource& decoded, const Route& route, const Options& options,
                               const SrgbRows& colour, const WatermarkRows* watermark,
                               std::vector<std::pair<RgbaImage, int>>* copies)
    : decoded_(decoded), route_(route), options_(options), colour_(colour), watermark_(watermark), copies_(copies) {
    width_ = static_cast<int32_t>(route.width);
    height_ = static_cast<int32_t>(route.height);
    count_ = decoded.count();
    loops_ = decoded.loops();
}

bool FinishedFrames::next(Frame& out) {
    Frame decoded;
    if (failed_) return false;
    if (!decoded_.next(decoded)) {
        if (!decoded_.failed()) return false;
        decoder_failed_ = true;
        return fail(decoded_.reason());
    }
    if (!finish(decoded)) return fail(std::string());
    out.width = frame_.width;
    out.height = frame_.height;
    out.pixels = frame_.data();
    out.delay_ms = decoded.delay_ms <= kShortestDelayMs ? kShortDelayShownMs : decoded.delay_ms;
    if (copies_) {
        RgbaImage copy;
        if (!copy_frame(out, copy)) return fail(std::string());
        copies_->emplace_back(std::move(copy), out.delay_ms);
    }
    return true;
}

// Memory running out leaves reason empty and failed() false: the writer's
// failure.
bool FinishedFrames::finish(const Frame& decoded) {
    const GeometryPlan& g = route_.geometry;
    const size_t count = static_cast<size_t>(decoded.width) * static_cast<size_t>(decoded.height);
    const uint8_t* pixels = decoded.pixels;
    const bool streams =
        !g.resized || resize_streams(decoded.width, decoded.height, g.fit.width, g.fit.height, options_.filter,
                                     &g.fit.region);
    if (colour_.active() || !streams) {
        if (!copy_frame(decoded, copy_)) return false;
        colour_.convert(copy_.data(), count);
        pixels = copy_.data();
    }
    if (g.resized) {
        if (streams) {
            ImageRows rows(pixels, decoded.width, decoded.height, opaque_pixels(pixels, count));
            if (!resize_rows(rows, g.fit.width, g.fit.height, frame_, options_.filter, &g.fit.region)) return false;
        } else if (!resize_rgba(copy_, g.fit.width, g.fit.height, frame_, options_.filter, &g.fit.region)) {
            return false;
        }
    } else {
        const Frame converted{decoded.width, decoded.height, pixels, decoded.delay_ms};
        if (!copy_frame(converted, frame_)) return false;
        const Box crop = g.crop();
        if (crop.left != 0 || crop.top != 0 || crop.width != frame_.width || crop.height != frame_.height)
            crop_picture(frame_, crop);
    }
    bool turned = false;
    if (!finish_picture(frame_, g, options_, turned)) return false;
    if (watermark_)
        for (int32_t y = watermark_->first_row(); y < watermark_->end_row(); ++y)
            watermark_->draw(frame_.data() + static_cast<size_t>(y) * frame_.stride(), y);
    return true;
}

}  // namespace ravik
