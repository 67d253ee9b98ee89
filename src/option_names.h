// The words of the options, shared by every face: the CLI and the Python
// module parse and print fit modes, gravities, filters and colours with
// these, so they accept the same spellings.
#ifndef RAVIK_SRC_OPTION_NAMES_H
#define RAVIK_SRC_OPTION_NAMES_H

#include <string>

#include "options.h"

namespace ravik {

// inside, cover, fill.
bool parse_fit(const std::string& name, Fit& out);
const char* fit_name(Fit fit);

// centre (or center), north, north-east, east, south-east, south,
// south-west, west, north-west; the compass points also without the
// hyphen (northeast) and as nw, n, ne, e, se, s, sw, w.
bool parse_gravity(const std::string& name, Gravity& out);
const char* gravity_name(Gravity gravity);

// mitchell, catmull-rom, lanczos3, bilinear, box.
bool parse_filter(const std::string& name, Filter& out);
const char* filter_name(Filter filter);

// #rrggbb, #rgb, or one of the basic colour names (black, white, grey or
// gray, silver, red, maroon, green, lime, blue, navy, yellow, olive, cyan
// or aqua, teal, magenta or fuchsia, purple, orange); case does not matter.
bool parse_colour(const std::string& text, Rgb& out);

}  // namespace ravik

#endif
