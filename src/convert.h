// The single-file pipeline, stage by stage. Each stage sets the error text
// when it fails; ravik_process_file runs them in order.
#ifndef RAVIK_SRC_CONVERT_H
#define RAVIK_SRC_CONVERT_H

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "format.h"
#include "image.h"

namespace ravik {

// Inputs of this size or more do not fit the decoders' int length.
constexpr uint64_t kMaxInputBytes = uint64_t{1} << 31;

struct InputBytes {
    PixelBuffer data;
    size_t size = 0;
};

struct Size {
    int32_t width;
    int32_t height;
};

// Reads the whole file. Fails with "process_file: cannot read" (or "input too
// large") naming the path.
bool read_input(const char* path, InputBytes& out);

// Identifies the content and decodes it to RGBA, converted from its embedded
// colour profile to sRGB and turned upright as its EXIF orientation says.
bool decode_input(const InputBytes& in, const char* path, RgbaImage& out);

// Size of a w x h picture fitted into the box mw x mh (0: unbounded axis),
// never enlarged, each side at least 1. Returns false when the picture
// stays as it is.
bool fit_in_box(int32_t w, int32_t h, int32_t mw, int32_t mh, Size& out);

// Replaces img by its downscaled copy when the context's box asks for it.
bool downscale(RgbaImage& img, const Context& ctx);

// The encoder for output_path under the context's selector; kFormatNone
// (with the error text set) when none can be chosen.
FormatCode choose_output_format(const Context& ctx, const char* input_path, const char* output_path);

// Encodes img and writes output_path; quality as stored in the context.
bool encode_to_file(const RgbaImage& img, FormatCode code, int quality, const char* output_path);

// Size of a regular file in bytes; leaves size unchanged when the path
// cannot be opened or names anything else. Never blocks on a FIFO.
void file_size(const char* path, uint64_t& size);

// Outputs are written to a hidden temporary ".NAME.ravik-PID-XXXXXX" beside
// the target and renamed over it when complete (codecs/sink.cpp).

// Removes the temporary this process is writing, if any. Async-signal-safe:
// for a SIGINT or SIGTERM handler that then ends the process.
void remove_pending_output() noexcept;

// Removes the temporaries that process pid left for output_path: for a
// parent whose worker was killed while converting that entry.
void remove_temporaries_of(const char* output_path, long pid);

}  // namespace ravik

#endif
