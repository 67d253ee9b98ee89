// One conversion: read, identify, decode (colour and orientation included),
// downscale, watermark, choose the encoder, encode, write. Everything a
// conversion uses is its own: no state is shared between calls, so any
// number of threads may convert at once.
#ifndef RAVIK_SRC_PIPELINE_H
#define RAVIK_SRC_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "image.h"
#include "options.h"

namespace ravik {

class Sink;
struct OutputMetadata;
struct PictureMetadata;

// What a conversion reads: a file, or bytes in memory that the caller keeps
// alive for the length of the call. Messages name a file by its path and
// bytes in memory by `name` ("-" unless given); in automatic format the
// name's extension counts as the input's.
class Source {
public:
    static Source file(std::string path);
    static Source memory(const uint8_t* data, size_t size, std::string name = "-");

    bool in_memory() const { return in_memory_; }
    // The path of a file, the name of bytes in memory.
    const std::string& name() const { return name_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    std::string name_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool in_memory_ = false;
};

// Where a conversion writes: a file, replaced atomically (a hidden
// temporary beside it, renamed over it when complete), or the end of a
// byte buffer, which keeps its contents when the conversion fails. A buffer
// is named "-" in messages.
class Destination {
public:
    static Destination file(std::string path);
    static Destination buffer(std::vector<uint8_t>* out);

    bool is_buffer() const { return buffer_ != nullptr; }
    const std::string& name() const { return name_; }
    std::vector<uint8_t>* buffer() const { return buffer_; }

private:
    std::string name_;
    std::vector<uint8_t>* buffer_ = nullptr;
};

// Converts one picture. Never throws. On success: ok, the sizes (a file's
// measured once the output is written, as the statistics count them), the
// output's width, height and format. On failure: the message naming the
// path ("process_file: cannot decode a.jpg", "resize: out of memory") and,
// where it is known, the reason; nothing at the destination has changed.
Result convert(const Options& options, const Source& source, const Destination& destination);

// The failure as the faces show it: the message, then ": " and the reason
// when one is known ("process_file: cannot read a.jpg: No such file or
// directory"). The C interface's error text is the message alone.
std::string describe(const Result& result);

// The stages convert() runs, for tools that time or test them one by one.
// Each fills result's message and reason when it fails.

// The read stage is read_input (io/io.h).

// Identifies the bytes by content and decodes them to RGBA, converted from
// their embedded colour profile to sRGB and turned upright as their EXIF
// orientation says. `name` is the input as messages name it. A picture
// over the limits, or one whose decoding or turning would hold more memory
// than they allow, is refused before its buffers are allocated. When kept
// is given it receives the file's metadata (EXIF, XMP, comments).
bool decode_input(const uint8_t* data, size_t size, const std::string& name, RgbaImage& out, Result& result,
                  const Limits& limits = Limits(), PictureMetadata* kept = nullptr);

// Whether the whole conversion of the bytes, as the options shape it and
// into the output format (kFormatNone: not known), stays within the
// options' limits, judged from the header alone (budget.h). When
// not, fails the result with "cannot decode" and the reason, such as
// "needs 3.1 GB, over the 2 GiB memory limit". A header that cannot be read
// passes: the decoder refuses it.
bool within_budget(const uint8_t* data, size_t size, const std::string& name, const Options& options,
                   FormatCode output, Result& result);
// The same for a header already read, of a file of `size` bytes.
bool within_budget(const HeaderFacts& facts, uint64_t size, const std::string& name, const Options& options,
                   FormatCode output, Result& result);

// Replaces img by its copy fitted into the options' box as their fit mode,
// gravity and filter say, when it is larger.
bool downscale(RgbaImage& img, const Options& options, Result& result);

// The watermark stage is apply_watermark (watermark/watermark.h).

// The encoder for the output: the options' format, else (automatic) the
// format the output name's extension names, else the input name's, else,
// for bytes in memory or a buffer output, the input's content format.
// kFormatNone, with the message set, when none can be chosen.
FormatCode choose_output_format(const Options& options, const Source& source, FormatCode content,
                                const Destination& destination, Result& result);

// False for the formats written without alpha (JPEG): a picture with
// transparency is composited onto the options' background for them.
bool holds_alpha(FormatCode code);

// Encodes img as `code` into the sink, with the metadata when given; true
// when every byte was handed over and the sink finished.
bool encode(const RgbaImage& img, FormatCode code, const Options& options, Sink& sink,
            const OutputMetadata* meta = nullptr);

// Encodes img as `code` and writes it to path through a hidden temporary
// renamed over it when complete; on failure nothing at path has changed.
bool encode_to_file(const RgbaImage& img, FormatCode code, const Options& options, const std::string& path,
                    Result& result, const OutputMetadata* meta = nullptr);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// The codec threads (Options::threads) of each of `conversions`
// conversions running at once: the usable CPUs shared out among them, at
// least one each. One conversion alone gets them all; the runners of
// several set this in the options they convert with.
int codec_threads(int conversions);

// The options' codec threads, decided (codec_threads(1)) when 0.
int threads_of(const Options& options);

// The format a file's first bytes show; kFormatNone when it cannot be read
// or shows none. Never blocks on a FIFO.
FormatCode sniff_file_format(const char* path);

// Outputs are written through io/io.h's FileSink; its temporaries are
// removed by remove_pending_output and remove_temporaries_of there.

}  // namespace ravik

#endif
