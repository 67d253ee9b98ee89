// The progress line: files done of the total, files per second, time left.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace ravik::cli {

namespace {

// "0:55", "12:03", "1:02:03".
std::string format_duration(double seconds) {
    // Rounding to whole seconds before the split carries into the minutes: 59.6 becomes 60 and
    // prints as 1:00, not 0:60.
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

bool progress_wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

// The clock starts at construction, so the rate averages over the object's whole life, not over
// recent files.
Progress::Progress(int total, bool enabled) : enabled_(enabled), total_(total), start_(Clock::now()) {}

void Progress::update(int done) {
    done_ = done;
    refresh();
}

void Progress::refresh() {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (ever_drawn_ && now - last_draw_ < std::chrono::seconds(1) / kRedrawsPerSecond) return;
    draw(now);
}

void Progress::draw(Clock::time_point now) {
    std::string line = "ravik: " + std::to_string(done_) + " of " + std::to_string(total_) + " files";
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Without a finished file or elapsed time there is no rate to divide by, so only the counts
    // appear. With 12 of 200 done in 4 s, the rate is 3.0 and the remaining 188 files give 1:03.
    if (done_ > 0 && elapsed > 0) {
        const double rate = done_ / elapsed;
        char buf[64];
        std::snprintf(buf, sizeof buf, ", %.1f files/s", rate);
        line += buf;
        line += ", " + format_duration((total_ - done_) / rate) + " left";
    }
    // Spaces cover what is left of a longer line drawn before.
    const size_t width = line.size();
    if (width < shown_width_) line.append(shown_width_ - width, ' ');
    line.insert(0, 1, '\r');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Excludes the padding and carriage return: the padding has already blanked the older tail.
    shown_width_ = width;
    last_draw_ = now;
    ever_drawn_ = true;
}

void Progress::clear() {
    // Zero width means nothing is showing, so repeated calls, the destructor's included, write
    // nothing.
    if (!enabled_ || shown_width_ == 0) return;
    // The second carriage return leaves the cursor at the first column for whatever is printed
    // next.
    const std::string blank = "\r" + std::string(shown_width_, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
    shown_width_ = 0;
}

}  // namespace ravik::cli
