// The row adaptors a conversion's route runs rows through: the file's
// profile applied as they pass, the watermark and the background for the
// encoder, passes over a row decoder opened again, and rows gathered into a
// whole picture; and the frames of an animation on their way from its
// frame decoder into its writer (frames.cpp). Internal to the pipeline.
#ifndef RAVIK_SRC_PIPELINE_ROWS_H
#define RAVIK_SRC_PIPELINE_ROWS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"
#include "options.h"
#include "pipeline/pipeline.h"
#include "watermark/watermark.h"

namespace ravik {

// When a conversion is to be stopped (Options::timeout): checked between
// its stages and as the rows pass, since a thread cannot be stopped
// from outside.
struct Deadline {
    bool set = false;
    std::chrono::steady_clock::time_point at;
    bool passed() const { return set && std::chrono::steady_clock::now() >= at; }
};

// A decoder's rows with the file's profile applied as they pass. Whether a
// failure was the decoder's is kept, so that it is told apart from memory
// running out in the resampler.
class SrgbRowSource final : public RowSource {
public:
    // Past the deadline, when given, the next row fails.
    SrgbRowSource(RowSource& source, const SrgbRows& colour, const Deadline* deadline = nullptr);
    const uint8_t* row(uint8_t* scratch) override;
    bool failed() const { return failed_; }

    // Reads the rows nobody asked for (below a crop), so that a file
    // damaged or cut short there is refused as it is when decoded whole.
    // False, with failed() set, when a row cannot be read; also when no
    // memory is left for the one row it reads into.
    bool read_rest();

private:
    RowSource& source_;
    const SrgbRows& colour_;
    const Deadline* deadline_;
    int32_t read_ = 0;
    bool failed_ = false;
};

// The geometry of rows on their way into an encoder without a downscale:
// the crop of the decoder's rows (extract, cover's crop on whole pixels),
// mirrored when flop, the sharpen, then contain's padding.
struct RowGeometry {
    Box crop;
    bool flop = false;
    double sharpen = 0.0;
    Size canvas{0, 0};
    int32_t left = 0;
    int32_t top = 0;
    Rgb padding;

    // The steps of a route whose rows go into the encoder.
    static RowGeometry of(const GeometryPlan& plan, const Options& options);
};

// Rows on their way into an encoder without a downscale: the profile
// applied, the geometry, the watermark drawn on the rows it covers,
// transparency composited for a format without alpha. Once the last row
// is given, the decoder's rows below a crop are read too.
class FinishedRows final : public RowSource {
public:
    FinishedRows(std::unique_ptr<RowSource> decoder, const SrgbRows& colour, const RowGeometry* geometry,
                 const WatermarkRows* watermark, const Rgb* background, const Deadline* deadline = nullptr);
    const uint8_t* row(uint8_t* scratch) override;
    bool failed() const { return converted_.failed(); }

private:
    std::unique_ptr<RowSource> decoder_;
    SrgbRowSource converted_;
    std::unique_ptr<PlacedRows> placed_;
    std::unique_ptr<SharpenedRows> sharpened_;
    std::unique_ptr<PlacedRows> padded_;
    RowSource* last_;
    const WatermarkRows* watermark_;
    std::unique_ptr<Background> background_;  // for rows with alpha going into a format without
    int32_t next_ = 0;
};

// A source's rows read on a thread of their own, up to 128 rows ahead of
// the caller, so that the decoder and what takes its rows (the resampler's
// block sums) run at once: the same rows in the same order, each copied
// into the caller's scratch. The resampler takes a band's rows in a burst
// (for its first strip of columns) and then works on the band: fewer rows
// ahead leave the decoder waiting for it. The source must not be used while
// the thread runs; after stop() it goes on where the thread left off (the
// rows read ahead and not taken are dropped).
class ReadAheadRows final : public RowSource {
public:
    static constexpr int kChunks = 8;
    static constexpr int kChunkRows = 16;
    // Pictures of fewer pixels are read on the caller's thread: the rows
    // would keep a second CPU busy for too little.
    static constexpr uint64_t kFromPixels = uint64_t{8} << 20;

    // The bytes it holds for rows `width` pixels wide.
    static uint64_t held_bytes(uint64_t width);

    explicit ReadAheadRows(RowSource& source);
    ~ReadAheadRows() override { stop(); }
    // False when there is no memory or no thread for it: the caller then
    // reads the source itself.
    bool start();
    const uint8_t* row(uint8_t* scratch) override;
    // Ends the thread (waits for the chunk it is reading).
    void stop();

private:
    void produce();

    RowSource& source_;
    size_t row_bytes_;
    PixelBuffer buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Per chunk: filled by the thread and not yet given back, its rows, and
    // whether the source failed after them.
    bool ready_[kChunks] = {};
    int count_[kChunks] = {};
    bool failed_[kChunks] = {};
    bool stopping_ = false;
    // The caller's place: its chunk (held once ready), the next row in it.
    int current_ = 0;
    bool holding_ = false;
    int taken_ = 0;
};

// Passes over the finished rows: the first from the decoder already open,
// each further one from the format's row decoder opened again at the start
// of the input. Remembers whether a failure was the decoder's, and why.
class DecoderPasses final : public RowPasses {
public:
    // Each decoder opened again is counted in `opened`, when given.
    DecoderPasses(InputStream& in, const FormatRecord& format, const Limits& limits, std::unique_ptr<RowSource> first,
                  const SrgbRows& colour, const RowGeometry* geometry, const WatermarkRows* watermark,
                  const Rgb* background, const Deadline* deadline = nullptr, int* opened = nullptr);
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    std::unique_ptr<RowSource> pass() override;
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }

private:
    class Pass;

    InputStream& in_;
    const FormatRecord& format_;
    const Limits& limits_;
    std::unique_ptr<RowSource> first_;
    const SrgbRows& colour_;
    const RowGeometry* geometry_;
    const WatermarkRows* watermark_;
    const Rgb* background_;
    const Deadline* deadline_;
    int* opened_;
    // The decoder's rows, and the rows as the encoder gets them.
    const int32_t source_width_, source_height_;
    int32_t width_, height_;
    bool failed_ = false;
    std::string reason_;
};

// The frames of an animation on their way into its writer: each decoded
// frame converted from the file's profile, downscaled to the route's fit,
// turned and watermarked exactly as a still picture of it is, and shown as
// long as browsers show it (a delay of 10 ms or less is shown 100 ms).
// Holds the frame it hands over, and a copy of the decoder's where a
// profile converts it or it is resampled in strips. Remembers whether a
// failure was the decoder's, and why.
class FinishedFrames final : public FrameSource {
public:
    // copies, when given, receives a copy of each frame with its delay.
    FinishedFrames(FrameSource& decoded, const Route& route, const Options& options, const SrgbRows& colour,
                   const WatermarkRows* watermark, std::vector<std::pair<RgbaImage, int>>* copies);
    bool next(Frame& frame) override;
    // The frame decoder's failure (reason() says why), not memory's.
    bool decoder_failed() const { return decoder_failed_; }

private:
    bool finish(const Frame& decoded);

    FrameSource& decoded_;
    const Route& route_;
    const Options& options_;
    const SrgbRows& colour_;
    const WatermarkRows* watermark_;
    std::vector<std::pair<RgbaImage, int>>* copies_;
    RgbaImage copy_;   // the decoder's frame, converted or for the resampler
    RgbaImage frame_;  // the frame handed over
    bool decoder_failed_ = false;
};

// The steps after the resampler, on the small picture (or on the whole
// one, cropped, when nothing is resampled), in the plan's order: the turn,
// the smart crop, the sharpen and contain's padding. False when memory runs
// out; turned says whether the turn was made.
bool finish_picture(RgbaImage& img, const GeometryPlan& g, const Options& options, bool& turned);

// One row source read by several readers, each from the top at its own
// pace: every row is read from the source once and held until each reader
// still reading has had it. A reader writes each row into the scratch it
// is given. The rows held are those between the slowest reader and the
// fastest, so readers are best advanced slowest first.
class RowTee {
public:
    RowTee(RowSource& source, size_t readers);
    ~RowTee();
    RowTee(const RowTee&) = delete;
    RowTee& operator=(const RowTee&) = delete;

    RowSource& reader(size_t i);
    // The rows reader i has had.
    int32_t position(size_t i) const;
    // Reader i reads no more: the rows only it still needed are let go.
    void leave(size_t i);
    // The source failed (reason() says why, where known), rather than
    // memory for a row running out.
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }

private:
    class Reader;
    const uint8_t* row_for(size_t i, uint8_t* scratch);
    void let_go();

    RowSource& source_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::deque<uint8_t*> held_;   // source rows first_, first_ + 1, ...
    std::vector<uint8_t*> spare_;  // row buffers to read into again
    int32_t first_ = 0;
    bool failed_ = false;
    std::string reason_;
};

// Every row of a source into a whole picture; false when memory runs out
// (reason empty) or the source fails (its reason).
bool drain_rows(RowSource& rows, RgbaImage& out, std::string& reason);

// The region of a plan for the full-size picture, in the pixels of the
// same picture decoded at scaled_w x scaled_h.
Region scale_region(const Region& r, int32_t w, int32_t h, int32_t scaled_w, int32_t scaled_h);

}  // namespace ravik

#endif
