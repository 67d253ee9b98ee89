// The row adaptors of a conversion's route.
#include "pipeline/rows.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ravik {

// Moves rows of four-byte pixels from a decoder toward an encoder through sources that pull from
// one another: asking the last for a row makes it ask the one before. FinishedRows chains
// conversion, geometry, watermark and background, and DecoderPasses builds such a chain for a pass
// over the input. ReadAheadRows runs a source on a second thread and hands over chunks under a
// mutex, while RowTee shares one source among readers. A null row means failure, and a returned
// row may lie outside the scratch given, so callers copy it where they need it in place.
SrgbRowSource::SrgbRowSource(RowSource& source, const SrgbRows& colour, const Deadline* deadline)
    : source_(source), colour_(colour), deadline_(deadline) {
    width_ = source.width();
    height_ = source.height();
    opaque_ = source.opaque();
}

const uint8_t* SrgbRowSource::row(uint8_t* scratch) {
    // A passed deadline takes the same path as a failed row, without asking the decoder: failed_
    // is set, and the reason is whatever the decoder holds.
    const uint8_t* r = deadline_ && deadline_->passed() ? nullptr : source_.row(scratch);
    if (!r) {
        failed_ = true;
        reason_ = source_.reason();
        return nullptr;
    }
    ++read_;
    if (!colour_.active()) return r;
    // The conversion works in place, and a source may hand out its own memory, which is const to
    // its callers, so the row moves to scratch first.
    if (r != scratch) std::memcpy(scratch, r, static_cast<size_t>(width_) * 4);
    colour_.convert(scratch, static_cast<size_t>(width_));
    return scratch;
}

bool SrgbRowSource::read_rest() {
    if (read_ >= height_ || failed_) return !failed_;
    PixelBuffer scratch(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width_) * 4)));
    // failed_ stays false here, which lets the caller tell a lack of memory from a failure of the
    // decoder.
    if (!scratch) return false;
    while (read_ < height_) {
        if (!source_.row(scratch.get())) {
            failed_ = true;
            reason_ = source_.reason();
            return false;
        }
        ++read_;
    }
    return true;
}

RowGeometry RowGeometry::of(const GeometryPlan& plan, const Options& options) {
    RowGeometry g;
    g.crop = plan.crop();
    // A mirror stays within its row, so it can be made as rows pass; other orientations leave flop
    // false.
    g.flop = plan.orientation == 2;
    g.sharpen = options.sharpen;
    g.canvas = plan.canvas;
    g.left = plan.placed_left;
    g.top = plan.placed_top;
    g.padding = options.background;
    return g;
}

// converted_ refers to *decoder_, and last_ starts at converted_, so the three must stay declared
// in that order. last_ then moves to each stage that is built; a stage with nothing to do is left
// out.
FinishedRows::FinishedRows(std::unique_ptr<RowSource> decoder, const SrgbRows& colour, const RowGeometry* geometry,
                           const WatermarkRows* watermark, const Rgb* background, const Deadline* deadline)
    : decoder_(std::move(decoder)), converted_(*decoder_, colour, deadline), last_(&converted_), watermark_(watermark) {
    if (geometry) {
        const Box& c = geometry->crop;
        if (geometry->flop || c.left != 0 || c.top != 0 || c.width != converted_.width() ||
            c.height != converted_.height()) {
            placed_ = std::make_unique<PlacedRows>(*last_, c, geometry->flop, Size{0, 0}, 0, 0, geometry->padding);
            last_ = placed_.get();
        }
        if (geometry->sharpen > 0) {
            sharpened_ = std::make_unique<SharpenedRows>(*last_, geometry->sharpen);
            last_ = sharpened_.get();
        }
        // Padding comes after the sharpen, so the edge between picture and border is not
        // sharpened.
        if (geometry->canvas.width > 0) {
            padded_ = std::make_unique<PlacedRows>(*last_, Box{0, 0, last_->width(), last_->height()}, false,
                                                   geometry->canvas, geometry->left, geometry->top,
                                                   geometry->padding);
            last_ = padded_.get();
        }
    }
    width_ = last_->width();
    height_ = last_->height();
    opaque_ = last_->opaque() || background != nullptr;
    if (background && !converted_.opaque())
        background_ = std::make_unique<Background>(background->r, background->g, background->b);
}

// The last stage pulls its rows through the earlier ones. Before the final row is given, the
// decoder's remaining rows are read: if a crop keeps the top 400 of 600 rows, a damaged row 500
// makes row 399 fail.
const uint8_t* FinishedRows::row(uint8_t* scratch) {
    const int32_t y = next_++;
    const uint8_t* r = last_->row(scratch);
    // Below a crop, the rest is read as a whole decode would read it.
    if (r && y + 1 == height_ && !converted_.read_rest()) r = nullptr;
    if (!r) {
        // A failing decoder makes the stages after it fail as well, so its reason goes first; a
        // stage's own is used when the decoder has not failed.
        reason_ = last_ != &converted_ && !converted_.failed() ? last_->reason() : converted_.reason();
        return nullptr;
    }
    const bool marked = watermark_ && y >= watermark_->first_row() && y < watermark_->end_row();
    const bool blended = background_ != nullptr;
    if (!marked && !blended) return r;
    if (r != scratch) std::memcpy(scratch, r, static_cast<size_t>(width_) * 4);
    if (marked) watermark_->draw(scratch, y);
    if (blended) background_->composite(scratch, static_cast<size_t>(width_));
    return scratch;
}

uint64_t ReadAheadRows::held_bytes(uint64_t width) { return width * 4 * kChunks * kChunkRows; }

ReadAheadRows::ReadAheadRows(RowSource& source)
    : source_(source), row_bytes_(static_cast<size_t>(source.width()) * 4) {
    width_ = source.width();
    height_ = source.height();
    opaque_ = source.opaque();
}

bool ReadAheadRows::start() {
    buffer_.reset(static_cast<uint8_t*>(mem_alloc(row_bytes_ * kChunks * kChunkRows)));
    if (!buffer_) return false;
    try {
        thread_ = std::thread([this] { produce(); });
    } catch (const std::exception&) {
        buffer_.reset();
        return false;
    }
    return true;
}

// The chunks form a ring: the thread fills 0 to 7 in turn and waits at one the caller has not
// given back. It looks at stopping_ between chunks, so a stop takes effect after at most 16
// further rows.
void ReadAheadRows::produce() {
    int32_t read = 0;
    for (int chunk = 0;; chunk = (chunk + 1) % kChunks) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !ready_[chunk] || stopping_; });
            if (stopping_) return;
        }
        // Filled without the lock: while ready_ is false the chunk belongs to this thread, and the
        // caller can go on taking rows from another.
        uint8_t* rows = buffer_.get() + row_bytes_ * kChunkRows * static_cast<size_t>(chunk);
        int n = 0;
        bool failed = false;
        for (; n < kChunkRows && read < height_; ++n, ++read) {
            uint8_t* line = rows + row_bytes_ * static_cast<size_t>(n);
            const uint8_t* r = source_.row(line);
            if (!r) {
                failed = true;
                break;
            }
            if (r != line) std::memcpy(line, r, row_bytes_);
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The rows before a failure still count: if the fifth row of a chunk fails, n is 4 and
            // failed is true, and row() gives those four first.
            count_[chunk] = n;
            failed_[chunk] = failed;
            ready_[chunk] = true;
        }
        changed_.notify_all();
        if (failed || read >= height_) return;
    }
}

const uint8_t* ReadAheadRows::row(uint8_t* scratch) {
    // A held chunk has ready_ set, so the thread leaves its count, flag and rows alone and they
    // can be read here without the lock.
    if (!holding_ || taken_ == count_[current_]) {
        if (holding_ && failed_[current_]) {
            reason_ = source_.reason();
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_) {
            ready_[current_] = false;
            current_ = (current_ + 1) % kChunks;
            changed_.notify_all();
        }
        // A chunk is ready or the thread has ended for good before it: it
        // ends only after a chunk that failed or held the last row, which
        // the caller does not go past.
        changed_.wait(lock, [&] { return ready_[current_]; });
        holding_ = true;
        taken_ = 0;
        if (count_[current_] == 0) {
            reason_ = source_.reason();
            return nullptr;
        }
    }
    const uint8_t* line = buffer_.get() + row_bytes_ * (static_cast<size_t>(current_) * kChunkRows + taken_++);
    std::memcpy(scratch, line, row_bytes_);
    return scratch;
}

void ReadAheadRows::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, or the thread could test the old value and then sleep through the
        // notification.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// A pass that tells its passes when its decoder fails.
class DecoderPasses::Pass final : public RowSource {
public:
    Pass(DecoderPasses& owner, std::unique_ptr<RowSource> decoder)
        : owner_(owner),
          rows_(std::move(decoder), owner.colour_, owner.geometry_, owner.watermark_, owner.background_,
                owner.deadline_) {
        width_ = rows_.width();
        height_ = rows_.height();
        opaque_ = rows_.opaque();
    }
    const uint8_t* row(uint8_t* scratch) override {
        const uint8_t* r = rows_.row(scratch);
        // rows_.failed() speaks for the decoder's side alone, so memory running out in a stage
        // leaves the owner's failed_ unset and shows in this pass's reason.
        if (!r && rows_.failed()) {
            owner_.failed_ = true;
            owner_.reason_ = rows_.reason();
        }
        if (!r) reason_ = rows_.reason();
        return r;
    }

private:
    DecoderPasses& owner_;
    FinishedRows rows_;
};

// first_ must stay declared before the source sizes, which are read from it once the parameter has
// been moved into it.
DecoderPasses::DecoderPasses(InputStream& in, const FormatRecord& format, const Limits& limits,
                             std::unique_ptr<RowSource> first, const SrgbRows& colour, const RowGeometry* geometry,
                             const WatermarkRows* watermark, const Rgb* background, const Deadline* deadline,
                             int* opened)
    : in_(in), format_(format), limits_(limits), first_(std::move(first)), colour_(colour), geometry_(geometry),
      watermark_(watermark), background_(background), deadline_(deadline), opened_(opened),
      source_width_(first_->width()),
      source_height_(first_->height()), width_(source_width_), height_(source_height_) {
    if (!geometry) return;
    const Box& c = geometry->crop;
    width_ = geometry->canvas.width > 0 ? geometry->canvas.width : c.width;
    height_ = geometry->canvas.width > 0 ? geometry->canvas.height : c.height;
}

std::unique_ptr<RowSource> DecoderPasses::pass() {
    // The move leaves first_ null, so later calls open the decoder again; a format without
    // open_rows therefore has one pass.
    std::unique_ptr<RowSource> decoder = std::move(first_);
    if (!decoder && format_.open_rows) {
        in_.seek(0);
        decoder = format_.open_rows(in_, limits_, 1, nullptr);
        if (opened_) ++*opened_;
    }
    // A decoder opened again must give the first one's size, because width_ and height_ were
    // settled from that.
    if (!decoder || decoder->width() != source_width_ || decoder->height() != source_height_) {
        failed_ = true;
        reason_ = in_.ended_early() ? "truncated" : "";
        return nullptr;
    }
    return std::make_unique<Pass>(*this, std::move(decoder));
}

namespace {

// Row buffers a RowTee keeps to read into again.
constexpr size_t kSpareRows = 64;

}  // namespace

// A reader of a RowTee: its position in the rows, and whether it reads on.
class RowTee::Reader final : public RowSource {
public:
    Reader(RowTee& tee, size_t index) : tee_(tee), index_(index) {
        width_ = tee.source_.width();
        height_ = tee.source_.height();
        opaque_ = tee.source_.opaque();
    }
    const uint8_t* row(uint8_t* scratch) override {
        const uint8_t* r = tee_.row_for(index_, scratch);
        if (!r) reason_ = tee_.reason_;
        return r;
    }

    int32_t next = 0;
    bool reading = true;

private:
    RowTee& tee_;
    const size_t index_;
};

RowTee::RowTee(RowSource& source, size_t readers) : source_(source) {
    spare_.reserve(kSpareRows);
    readers_.reserve(readers);
    for (size_t i = 0; i < readers; ++i) readers_.push_back(std::make_unique<Reader>(*this, i));
}

RowTee::~RowTee() {
    for (uint8_t* row : held_) mem_free(row);
    for (uint8_t* row : spare_) mem_free(row);
}

RowSource& RowTee::reader(size_t i) { return *readers_[i]; }

int32_t RowTee::position(size_t i) const { return readers_[i]->next; }

void RowTee::leave(size_t i) {
    readers_[i]->reading = false;
    let_go();
}

const uint8_t* RowTee::row_for(size_t i, uint8_t* scratch) {
    Reader& reader = *readers_[i];
    const size_t bytes = static_cast<size_t>(source_.width()) * 4;
    if (!reader.reading || reader.next >= source_.height()) return nullptr;
    // held_ covers rows first_ to first_ + held_.size() - 1, and the source stands just after
    // them. With first_ at 10 and three rows held, a reader at 13 makes the source give one more.
    while (reader.next >= first_ + static_cast<int32_t>(held_.size())) {
        // The source is not asked again after a failure, but rows already held still reach the
        // slower readers.
        if (failed_) return nullptr;
        uint8_t* line = nullptr;
        if (!spare_.empty()) {
            line = spare_.back();
            spare_.pop_back();
        } else {
            line = static_cast<uint8_t*>(mem_alloc(bytes));
            // failed_ stays false, since it stands for the source and not for memory.
            if (!line) return nullptr;
        }
        const uint8_t* r = source_.row(line);
        if (!r) {
            mem_free(line);
            failed_ = true;
            reason_ = source_.reason();
            return nullptr;
        }
        if (r != line) std::memcpy(line, r, bytes);
        try {
            held_.push_back(line);
        } catch (...) {
            mem_free(line);
            throw;
        }
    }
    // Copied before let_go(), which may put this very buffer up for reuse.
    std::memcpy(scratch, held_[static_cast<size_t>(reader.next - first_)], bytes);
    ++reader.next;
    let_go();
    return scratch;
}

void RowTee::let_go() {
    // With readers at 5 and 9 and first_ at 3, rows 3 and 4 are let go. With nobody reading, this
    // start value stays and held_ is emptied.
    int32_t slowest = INT32_MAX;
    for (const auto& r : readers_)
        if (r->reading) slowest = std::min(slowest, r->next);
    while (!held_.empty() && first_ < slowest) {
        uint8_t* line = held_.front();
        held_.pop_front();
        ++first_;
        // A few buffers are kept to read into again; the rest go back.
        if (spare_.size() < kSpareRows)
            spare_.push_back(line);
        else
            mem_free(line);
    }
}

// Every row of a source into a whole picture; false when memory runs out
// (reason empty) or the source fails (its reason).
bool drain_rows(RowSource& rows, RgbaImage& out, std::string& reason) {
    RgbaImage img;
    if (!new_picture(rows.width(), rows.height(), img)) {
        reason = errno_text(ENOMEM);
        return false;
    }
    for (int32_t y = 0; y < img.height; ++y) {
        uint8_t* line = img.data() + static_cast<size_t>(y) * img.stride();
        const uint8_t* r = rows.row(line);
        if (!r) {
            reason = rows.reason();
            return false;
        }
        if (r != line) std::memcpy(line, r, img.stride());
    }
    out = std::move(img);
    return true;
}

// The region of a plan for the full-size picture, in the pixels of the
// same picture decoded at scaled_w x scaled_h.
Region scale_region(const Region& r, int32_t w, int32_t h, int32_t scaled_w, int32_t scaled_h) {
    // Each axis has its own factor, as the scaled sides may be rounded differently. At a quarter
    // of the width, left 100 and width 200 become 25 and 50.
    const double sx = static_cast<double>(scaled_w) / w, sy = static_cast<double>(scaled_h) / h;
    Region out{r.left * sx, r.top * sy, r.width * sx, r.height * sy};
    out.width = std::max(1.0, std::min(out.width, static_cast<double>(scaled_w)));
    out.height = std::max(1.0, std::min(out.height, static_cast<double>(scaled_h)));
    // Limited after the size, because the furthest offset depends on it: a width of 50 in 250
    // pixels allows a left of up to 200.
    out.left = std::max(0.0, std::min(out.left, scaled_w - out.width));
    out.top = std::max(0.0, std::min(out.top, scaled_h - out.height));
    return out;
}

}  // namespace ravik
