// The words of the options, shared by every face: the CLI and the Python
// module parse and print fit modes and filters with these, so they accept
// the same spellings. Gravities and colours are the watermark's words
// (parse_gravity, parse_colour in watermark.h).
#ifndef RAVIK_SRC_OPTION_NAMES_H
#define RAVIK_SRC_OPTION_NAMES_H

#include <string>

#include "options.h"

namespace ravik {

// inside, cover, fill.
bool parse_fit(const std::string& name, Fit& out);
const char* fit_name(Fit fit);

// mitchell, catmull-rom, lanczos3, bilinear, box.
bool parse_filter(const std::string& name, Filter& out);
const char* filter_name(Filter filter);

}  // namespace ravik

#endif
