#include "watermark.h"

namespace ravik {

void draw_watermark(RgbaImage&, const Context&) {}

}  // namespace ravik
