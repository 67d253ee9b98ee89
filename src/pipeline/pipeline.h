// One conversion: read, identify, plan the route, decode (colour and
// orientation included), downscale, watermark, encode, write. The route is
// planned from the header's facts and the options before anything large
// is allocated (plan_route, a pure function) and then run. Everything a
// conversion uses is its own: no state is shared between calls, so any
// number of threads may convert at once.
#ifndef RAVIK_SRC_PIPELINE_PIPELINE_H
#define RAVIK_SRC_PIPELINE_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"
#include "geometry/geometry.h"
#include "image.h"
#include "options.h"

namespace ravik {

// What a conversion reads: a file, or bytes in memory that the caller keeps
// alive for the length of the call. Messages name a file by its path and
// bytes in memory by `name` ("-" unless given); in automatic format the
// name's extension counts as the input's.
class Source {
public:
    static Source file(std::string path);
    static Source memory(const uint8_t* data, size_t size, std::string name = "-");
    // Bytes a reader gives (io.h's ByteReader, kept alive by the caller):
    // in automatic format, named as a file is, else like bytes in memory.
    static Source reader(ByteReader* reader, std::string name = "-");

    bool in_memory() const { return in_memory_; }
    ByteReader* byte_reader() const { return reader_; }
    // The path of a file, the name of bytes in memory.
    const std::string& name() const { return name_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    std::string name_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool in_memory_ = false;
    ByteReader* reader_ = nullptr;
};

// Where a conversion writes: a file, replaced atomically (a hidden
// temporary beside it, renamed over it when complete), or the end of a
// byte buffer, which keeps its contents when the conversion fails. A buffer
// is named "-" in messages.
class Destination {
public:
    static Destination file(std::string path);
    static Destination buffer(std::vector<uint8_t>* out);
    // A writer the caller keeps alive, handed the bytes as they are
    // encoded, named name in messages (and, in automatic format, by its
    // extension). There is no atomic replacement here: the caller's last
    // step (closing an upload) commits the output, and a failed conversion
    // leaves whatever was written before the failure was known, which the
    // caller must discard.
    static Destination writer(ByteWriter* writer, std::string name = "-");

    bool is_buffer() const { return buffer_ != nullptr; }
    ByteWriter* byte_writer() const { return writer_; }
    const std::string& name() const { return name_; }
    std::vector<uint8_t>* buffer() const { return buffer_; }

private:
    std::string name_;
    std::vector<uint8_t>* buffer_ = nullptr;
    ByteWriter* writer_ = nullptr;
};

// The route of one conversion.

// Where a row decoder's rows go: into the resampler as they come, into the
// encoder as they come (no downscale, no turn), or into a whole picture.
enum class RowsTo { kResampler, kEncoder, kPicture };

// A route forced for tests and measurements: every picture decoded whole,
// as for the formats without a row decoder (the same output bytes).
enum class RouteOverride { kNone, kWholePictures };

// Where a step of the route runs: on the rows as they pass, on the small
// picture the resampler made, or on the whole picture as decoded.
enum class RunsOn { kRows, kSmallPicture, kWholePicture };

// The steps of a route between the decoder and the encoder, in the order
// they run (the EXIF turn and the user's are one turn, done after the
// resampler; extract and trim are the region it reads).
enum class StepKind { kExtract, kTrim, kResize, kTurn, kSmartCrop, kSharpen, kPad, kWatermark };

struct RouteStep {
    StepKind kind = StepKind::kResize;
    RunsOn on = RunsOn::kWholePicture;
    // Bytes held while it runs: the pictures alive then and its own buffers.
    uint64_t bytes = 0;
};

constexpr size_t kMaxRouteSteps = 8;

struct Route {
    // The input's own bytes transcoded losslessly into the output (a JPEG
    // into JPEG XL, when the options ask for it): nothing is decoded,
    // resized or turned; the output shows the picture as the input does.
    bool transcode = false;
    // Read by the format's row decoder (at 1/shrink of its size: JPEG's
    // shrink on load); else decoded whole.
    bool rows = false;
    RowsTo rows_to = RowsTo::kPicture;
    int shrink = 1;
    // The rows into the resampler read on a thread of their own, a few
    // chunks ahead (ReadAheadRows): a big picture with two codec threads.
    bool read_ahead = false;
    // The geometry, planned for the picture as shown, in the stored
    // full-size picture's pixels up to the resampler: the small result is
    // turned, not the large input.
    GeometryPlan geometry;
    // The steps besides decoding and encoding, where each runs and what it
    // holds.
    RouteStep steps[kMaxRouteSteps];
    size_t step_count = 0;
    FormatCode encoder = kFormatNone;  // kFormatNone: not known yet
    // The encoder takes rows (rows_to kEncoder), else the whole picture.
    bool encoder_rows = false;
    // Every frame of an animation, one by one from the frame decoder into
    // the encoder's animation writer, each fitted, turned and watermarked
    // as a still picture: every frame is asked for and the header shows
    // more than one (or its head ends before a second could show).
    // frames: how many (as far as the header shows).
    bool animation = false;
    uint64_t frames = 1;
    // The output's size as written.
    int64_t width = 0;
    int64_t height = 0;
    // Bytes held at the route's peak, and the stage it is reached in.
    uint64_t peak = 0;
    // Why the route cannot be run, where the header shows it: its refusal,
    // the pixel or memory limit ("needs 3.1 GB, over the 2 GiB memory
    // limit"), in `encoder_refusal` the encoder's own size ("WebP pictures
    // are at most 16383 pixels wide") or what a lossless transcoding cannot
    // keep ("a lossless transcoding keeps the JPEG as it is: the resize to
    // 800x533 would change it"), in `geometry_refusal` what the options ask
    // of a picture that does not have it ("the region 0,0,900,10 is not
    // inside the 800x600 picture"). Empty: it can.
    std::string refusal;
    std::string encoder_refusal;
    std::string geometry_refusal;

    // The step of that kind, nullptr when the route has none.
    const RouteStep* step(StepKind kind) const;
};

// The route of a picture of the format and its header's facts (width 0:
// the header could not be read; the picture is then decoded whole and the
// route planned again from the picture) into `output` (kFormatNone: not
// known yet, the costliest encoder assumed), as the options shape it. A
// pure function: no file is read. input_bytes is the input's size. With
// --trim the picture is decoded whole and the route planned again with
// the box find_trim gives (`trimmed`). output_seeks false for an output
// written into as it comes (a FIFO, a device), where an encoder that
// places rows at their offsets holds the picture instead.
Route plan_route(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes, FormatCode output,
                 const Options& options, RouteOverride route_override = RouteOverride::kNone,
                 const Box* trimmed = nullptr, bool output_seeks = true);

// The route of several outputs of one picture from one decode: each
// output's own route (as plan_route plans it alone: its fit, turn, size
// and encoder), and how the decode is shared. When every output's rows
// go into a resampler, one row decoder feeds a resampler per size (each
// size resampled once, for all its formats) and nothing holds the
// picture; otherwise the picture is decoded whole once (its rows gathered
// where the format gathers them) and every size is resampled from it.
// The outputs must shrink on load alike (the same Route::shrink).
struct OutputsRoute {
    std::vector<Route> routes;
    bool rows = false;
    RowsTo rows_to = RowsTo::kPicture;  // kResampler or kPicture
    int shrink = 1;
    // Bytes held at the peak of all the outputs together, and the memory
    // limit's refusal of it ("needs 3.1 GB, over the 2 GiB memory limit");
    // the outputs that a route refuses on its own are left out of both.
    uint64_t peak = 0;
    std::string refusal;
    // For each output, the first output of the same size (the same fit,
    // turn and filter): a size is resampled once for all its outputs.
    std::vector<size_t> sizes;
};

// The route of the outputs (formats[i] with *options[i]), planned as
// plan_route plans one; the limits are the first output's. A pure function.
OutputsRoute plan_outputs(const FormatRecord& input, const HeaderFacts& facts, uint64_t input_bytes,
                          const std::vector<FormatCode>& formats, const std::vector<const Options*>& options,
                          RouteOverride route_override = RouteOverride::kNone);

// How long each stage of a conversion took, in seconds, as convert() runs
// them: the read (the header, and the input read whole where the decoder
// takes it so), the decode (of a whole picture, or its rows gathered), the
// downscale (and the decoding of the rows it reads), the watermark and the
// encode (and the decoding of the rows it reads) with the write.
struct StageTimes {
    double read = 0, decode = 0, resize = 0, watermark = 0, encode = 0;
};

// What a caller may ask of a conversion besides its options, for tests and
// benchmarks.
struct ConvertControl {
    RouteOverride route_override = RouteOverride::kNone;
    StageTimes* times = nullptr;     // filled when given
    Route* route = nullptr;          // the route run, as planned before decoding, when given
    RgbaImage* encoded = nullptr;    // receives the picture a whole-picture encoder was given
    // Receives a copy of each frame, with its delay, that an animation
    // writer was given.
    std::vector<std::pair<RgbaImage, int>>* frames = nullptr;
    // convert_outputs: each output's route as planned before decoding.
    std::vector<Route>* routes = nullptr;
    // Counts the decoders started on the input: a whole-picture decode, or
    // a row decoder opened (again for each pass an encoder reads).
    int* decodes = nullptr;
};

// Converts one picture. Never throws. On success: ok, the sizes (a file's
// measured once the output is written, as the statistics count them), the
// output's width, height and format. On failure: the message naming the
// path ("process_file: cannot decode a.jpg", "resize: out of memory") and,
// where it is known, the reason; nothing at the destination has changed.
Result convert(const Options& options, const Source& source, const Destination& destination);

// convert() with what the caller asks of it besides the options.
Result convert_with(const ConvertControl& control, const Options& options, const Source& source,
                    const Destination& destination);

// The failure of a conversion stopped at its deadline (Options::timeout):
// "process_file: stopped converting PATH" with the reason "took longer
// than N s". The faces that kill a worker over it report the same.
Result timed_out(const std::string& input, double seconds);

// The settings of each output of a conversion that makes several
// (Options::outputs, sizes and formats): options.outputs when given; else
// every size of options.sizes in every format of options.formats, size by
// size (400 as WebP, 400 as AVIF, 800 as WebP, ...), an empty list
// standing for the options' own box or format. Each without lists of its
// own; the options themselves alone when they have none.
std::vector<Options> output_variants(const Options& options);

// The size, as written, of each output (each with its settings) of the
// picture in a file, planned from its header alone as plan_route plans
// it: for output names that hold it (%w, %h). False, with r failed as the
// conversion would fail, when the header gives none: "process_file:
// cannot read a.jpg" (and why), "process_file: unsupported image format:
// a.txt", "process_file: cannot decode a.jpg" with the header's refusal or
// "no size in its header".
bool output_sizes(const std::string& path, const std::vector<Options>& variants, std::vector<Size>& sizes, Result& r);

// One output of convert_outputs: its settings (kept alive by the caller)
// and where it goes.
struct OutputTarget {
    const Options* options;
    Destination destination;
};

// Converts one picture into several outputs, reading and decoding it once
// (once for each shrink on load, with `fast`): each output is resampled
// from the decoded picture, never from another output, and is byte for
// byte what convert() writes with its settings. The route of them all is
// planned first (plan_outputs) and their peak held against the limits
// (the first output's; the outputs must share them). One result per
// output, in order: a failure of the input (it cannot be read or decoded,
// or the outputs together are over the memory limit) fails every output
// with the same message; a failure of one output (its encoder, its
// destination, its logo) fails it alone, and the others are written. The
// input's size is counted in the first output written (the others count
// 0), so that sums count each input once. Never throws.
std::vector<Result> convert_outputs(const std::vector<OutputTarget>& outputs, const Source& source,
                                    const ConvertControl& control = ConvertControl());

// The failure as the faces show it: the message, then ": " and the reason
// when one is known ("process_file: cannot read a.jpg: No such file or
// directory"). The C interface's error text is the message alone.
std::string describe(const Result& result);

// The decode stage of a whole picture, as convert() runs it: reads the
// source, identifies it by content, costs its decoding (and its quarter
// turn) against the limits, decodes it, converts it from its embedded
// profile to sRGB and turns it upright as its orientation says. When kept
// is given it receives the file's metadata. False, with result's message
// ("process_file: cannot decode a.jpg") and reason set, when it gives none.
bool load_picture(const Source& source, const Limits& limits, RgbaImage& out, Result& result,
                  PictureMetadata* kept = nullptr);

// The watermark's logo for a run: options.watermark.image decoded once,
// as load_picture decodes a picture under the options' limits, into
// options.watermark.logo, which every conversion of the run then shares
// read-only. True without a logo, or when it is loaded already. False,
// with result's message ("watermark: cannot read logo.png", "watermark:
// cannot decode logo.png") and reason set, when it gives no picture.
bool load_logo(Options& options, Result& result);

// The watermark's font for a run, after its logo: options.watermark.font
// opened with the text set in it (make_font, watermark.h), or what the
// built-in font's shadow, outline or tile keep for the run, into
// options.watermark.typeface, shared read-only as the logo is. True when
// none is needed or it is loaded already. False, with result's message
// ("watermark: cannot use font FILE") and reason set, when the font cannot
// be used. It opens and reads files (the font, fontconfig's configuration
// and fallbacks): a confined worker gets it loaded.
bool load_font(Options& options, Result& result);

// The encode stage of a whole picture, as convert() runs it: the encoder
// of `code` into the destination with the metadata when given. False,
// with result's message ("process_file: cannot write out.webp") and the
// reason where it is known, when it fails; nothing at the destination has
// changed then.
bool write_picture(const RgbaImage& img, FormatCode code, const Options& options, const Destination& destination,
                   Result& result, const OutputMetadata* meta = nullptr);

// The encoder for the output: the options' format, else (automatic) the
// format the output name's extension names, else the input name's, else,
// for bytes in memory or a buffer output, the input's content format.
// kFormatNone, with the message set, when none can be chosen.
FormatCode choose_output_format(const Options& options, const Source& source, FormatCode content,
                                const Destination& destination, Result& result);

// The format a file's first bytes show; kFormatNone when it cannot be read
// or shows none. Never blocks on a FIFO.
FormatCode sniff_file_format(const char* path);

// The source opened as a stream, as a conversion opens it (its head read),
// and the record of the format its content shows; nullptr, with result's
// message and reason set, when it cannot be read or is no picture ravik
// reads ("process_file: unsupported image format: a.txt").
const FormatRecord* open_source(const Source& source, InputStream& in, Result& result);

// What a probe tells of one input, from its header and its metadata, never
// its pixels (probe.cpp).
struct ProbeReport {
    FormatCode format = kFormatNone;
    // As shown, every turn applied; as stored, before any.
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t stored_width = 0;
    uint64_t stored_height = 0;
    // The turn the file asks for, as an EXIF orientation (1 to 8): its EXIF
    // block's, or HEIF's container transforms, or TIFF's Orientation tag.
    int orientation = 1;
    // The picture may have transparent pixels: an alpha channel, a colour
    // key, a transparent index, any animated WebP.
    bool alpha = false;
    int depth = 8;  // bits per sample as stored
    uint64_t frames = 1;
    // The ICC profile's description ("sRGB IEC61966-2.1"; empty when it
    // gives none), when the file carries one.
    bool has_profile = false;
    std::string profile;
    // The metadata a conversion reads, and whether the EXIF block has a
    // GPS directory.
    bool exif = false;
    bool xmp = false;
    bool gps = false;
    // Bytes the conversion the options describe (a plain one: the faces'
    // defaults) holds at its peak, as the cost budget counts them, and why
    // it would be refused where the header shows it ("needs 3.1 GB, over
    // the 2 GiB memory limit"; empty: it would not).
    uint64_t peak = 0;
    std::string refusal;
};

// Probes one source: its format by content, its header's facts, its
// metadata and frames (the record's probe), and the route of the
// conversion the options describe, into its output's format as a
// conversion of it into a buffer would choose. Never decodes a pixel.
// False, with result's message and reason set as a conversion sets them
// ("process_file: cannot read a.jpg", "process_file: unsupported image
// format: a.txt", "process_file: cannot decode a.jpg"), when it cannot.
bool probe_source(const Options& options, const Source& source, ProbeReport& out, Result& result);

// A probe as one line of JSON, without its newline, the source named by
// `name` (a path's bytes: see json_string in text.h):
//   {"file":"a.jpg","format":"JPEG","width":3000,"height":4000,
//    "stored_width":4000,"stored_height":3000,"orientation":6,"alpha":false,
//    "depth":8,"frames":1,"profile":"sRGB IEC61966-2.1","exif":true,
//    "xmp":false,"gps":true,"peak_bytes":49532518,"refusal":null}
// ("profile" null without one); a failed probe as
//   {"file":"b.jpg","error":"process_file: cannot read b.jpg",
//    "reason":"No such file or directory"}
// (the reason "" where none is known).
std::string probe_json(const std::string& name, const ProbeReport& report);
std::string probe_failure_json(const std::string& name, const Result& result);

// Outputs are written through io/io.h's FileSink; its temporaries are
// removed by remove_pending_output and remove_temporaries_of there.

}  // namespace ravik

#endif
