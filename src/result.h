// What one conversion reports: how it went, and why not.
#ifndef RAVIK_SRC_RESULT_H
#define RAVIK_SRC_RESULT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "image.h"

namespace ravik {

// How one conversion went.
struct Result {
    bool ok = false;
    // The failure in the library's words, naming the path:
    // "process_file: cannot decode a.jpg". Empty on success.
    std::string message;
    // Why, where that is known: the system's errno text ("No such file or
    // directory") or the decoder's or limit's own words ("truncated",
    // "20000x15000 is over the 16384x16384-pixel limit"). May be empty.
    std::string reason;
    uint64_t input_bytes = 0;   // bytes read
    uint64_t output_bytes = 0;  // bytes written
    int32_t width = 0;          // of the output picture
    int32_t height = 0;
    FormatCode format = kFormatNone;  // of the output
    // A file input's modification time as it was opened (from the
    // descriptor that was decoded, so a file renamed over the path
    // meanwhile does not count), which an output file is given: an output
    // is never newer than the version of the input it was made from.
    bool input_modified_known = false;
    timespec input_modified = {};
};

// Marks r failed with the message and the reason (empty: not known): the
// one way every stage records its failure.
inline void fail(Result& r, std::string message, std::string reason = std::string()) {
    r.ok = false;
    r.message = std::move(message);
    r.reason = std::move(reason);
}

}  // namespace ravik

#endif
