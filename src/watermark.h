// Text watermark renderer.
#ifndef RAVIK_SRC_WATERMARK_H
#define RAVIK_SRC_WATERMARK_H

#include "capi/context.h"
#include "image.h"

namespace ravik {

// Blends the context's watermark text, in white, into the bottom-right
// corner of img. Allocates nothing and cannot fail.
void draw_watermark(RgbaImage& img, const Context& ctx);

}  // namespace ravik

#endif
