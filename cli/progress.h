// The self-updating progress line of a directory conversion on a terminal.
#ifndef RAVIK_CLI_PROGRESS_H
#define RAVIK_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>

namespace ravik::cli {

// Whether a progress line is shown: stderr is a terminal and --quiet is off.
bool progress_wanted(bool quiet);

// One line on stderr, "ravik: 12 of 200 files, 3.4 files/s, 0:55 left",
// redrawn in place with a carriage return at most kRedrawsPerSecond times a
// second. Anything else written to stderr must come after clear(), so that
// no message shares a line with it. Does nothing when disabled.
class Progress {
public:
    static constexpr int kRedrawsPerSecond = 10;

    Progress(int total, bool enabled);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Records that `done` of the files are finished; redraws when due.
    void update(int done);
    // Redraws when due, so that the rate and the time left stay current
    // while no file finishes.
    void refresh();
    // Removes the line from the terminal; the next update draws it anew.
    void clear();
    bool enabled() const { return enabled_; }

private:
    using Clock = std::chrono::steady_clock;

    void draw(Clock::time_point now);

    bool enabled_;
    int total_;
    int done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    bool ever_drawn_ = false;
    size_t shown_width_ = 0;  // characters of the line now on the terminal
};

}  // namespace ravik::cli

#endif
