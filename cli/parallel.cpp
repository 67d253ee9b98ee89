// Worker processes for a directory conversion: starting them, handing out
// entries, collecting outcomes, replacing workers that die, and stopping
// everything on SIGINT, SIGTERM or SIGHUP.
#include "parallel.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <string>

#include "io/io.h"
#include "pipeline.h"

namespace ravik::cli {

namespace {

// Parent to worker: the index of the candidate to convert next.
struct Job {
    uint32_t index;
};

// Worker to parent: how one entry went, followed by the bytes of its
// message and reason. Each worker has a pipe of its own, so nothing else
// is ever interleaved with it.
struct Outcome {
    uint32_t index;
    uint32_t converted;
    uint64_t input_bytes;
    uint64_t output_bytes;
    int32_t width;
    int32_t height;
    int32_t format;
    uint32_t message_size;
    uint32_t reason_size;
};

// Longer texts than any path can make are a damaged stream.
constexpr uint32_t kMaxOutcomeText = 1u << 16;

// One entry's outcome as the worker sends it.
std::string encode_outcome(uint32_t index, const Result& r) {
    Outcome o = {};
    o.index = index;
    o.converted = r.ok ? 1 : 0;
    o.input_bytes = r.input_bytes;
    o.output_bytes = r.output_bytes;
    o.width = r.width;
    o.height = r.height;
    o.format = static_cast<int32_t>(r.format);
    o.message_size = static_cast<uint32_t>(std::min<size_t>(r.message.size(), kMaxOutcomeText));
    o.reason_size = static_cast<uint32_t>(std::min<size_t>(r.reason.size(), kMaxOutcomeText));
    std::string bytes(reinterpret_cast<const char*>(&o), sizeof o);
    bytes.append(r.message, 0, o.message_size);
    bytes.append(r.reason, 0, o.reason_size);
    return bytes;
}

// Reads one outcome; false at the end of the stream or on a damaged one.
bool read_outcome(int fd, uint32_t& index, Result& r) {
    Outcome o;
    if (!read_all(fd, &o, sizeof o) || o.message_size > kMaxOutcomeText || o.reason_size > kMaxOutcomeText)
        return false;
    std::string text(o.message_size + o.reason_size, '\0');
    if (!text.empty() && !read_all(fd, &text[0], text.size())) return false;
    index = o.index;
    r.ok = o.converted != 0;
    r.input_bytes = o.input_bytes;
    r.output_bytes = o.output_bytes;
    r.width = o.width;
    r.height = o.height;
    r.format = static_cast<FormatCode>(o.format);
    r.message = text.substr(0, o.message_size);
    r.reason = text.substr(o.message_size);
    return true;
}

volatile sig_atomic_t s_stop_signal = 0;

void note_stop_signal(int signo) { s_stop_signal = signo; }

void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal or SSH session) are caught
// for the length of a parallel run and kept blocked except while the parent
// waits for its workers, so that a signal arriving between a check and the
// wait cannot be missed. SIGPIPE is ignored: a worker that is gone shows as
// EPIPE. A signal ignored on entry (a background job's SIGINT, nohup's
// SIGHUP) stays ignored.
class StopSignals {
public:
    StopSignals() {
        s_stop_signal = 0;
        struct sigaction catch_it = {};
        catch_it.sa_handler = note_stop_signal;
        sigemptyset(&catch_it.sa_mask);
        struct sigaction ignore_it = {};
        ignore_it.sa_handler = SIG_IGN;
        sigemptyset(&ignore_it.sa_mask);
        for (Saved& s : saved_) {
            sigaction(s.signo, nullptr, &s.action);
            if (s.signo == SIGTERM) term_ignored_ = s.action.sa_handler == SIG_IGN;
            if (s.signo == SIGPIPE)
                sigaction(SIGPIPE, &ignore_it, nullptr);
            else if (s.action.sa_handler != SIG_IGN)
                sigaction(s.signo, &catch_it, nullptr);
        }
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        sigprocmask(SIG_BLOCK, &stop, &old_mask_);
        wait_mask_ = old_mask_;
        sigdelset(&wait_mask_, SIGINT);
        sigdelset(&wait_mask_, SIGTERM);
        sigdelset(&wait_mask_, SIGHUP);
    }
    ~StopSignals() {
        // A signal still pending lands in the handler and is dropped: the run is over.
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        for (const Saved& s : saved_) sigaction(s.signo, &s.action, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    const sigset_t* wait_mask() const { return &wait_mask_; }

    // Lets a pending stop signal reach the handler without waiting.
    void check() const {
        const timespec zero = {0, 0};
        ppoll(nullptr, 0, &zero, &wait_mask_);
    }

    // The signal state of a new worker. The terminal sends Ctrl-C and its
    // hangup to the whole process group; the parent alone decides what
    // happens then, so workers ignore SIGINT and SIGHUP. SIGTERM ends a
    // worker as it would any process.
    void enter_worker() const {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        struct sigaction ign = dfl;
        ign.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ign, nullptr);
        sigaction(SIGHUP, &ign, nullptr);
        sigaction(SIGTERM, term_ignored_ ? &ign : &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }

private:
    struct Saved {
        int signo;
        struct sigaction action;
    };
    Saved saved_[4] = {{SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}, {SIGPIPE, {}}};
    bool term_ignored_ = false;
    sigset_t old_mask_;
    sigset_t wait_mask_;
};

// The loop of a worker process: convert each entry the parent names, send
// back the outcome, end when the parent closes the pipe or is gone.
[[noreturn]] void worker_main(int jobs_fd, int outcomes_fd, const std::vector<PlanEntry>& entries,
                              const Options& options) {
    int status = 0;
    try {
        Job job;
        while (read_all(jobs_fd, &job, sizeof job)) {
            if (job.index >= entries.size()) {
                status = 1;
                break;
            }
            const Result r = convert_entry(entries[job.index], options);
            const std::string bytes = encode_outcome(job.index, r);
            if (!write_all(outcomes_fd, bytes.data(), bytes.size())) break;
        }
    } catch (...) {
        status = 1;
    }
    // _exit: the parent's stdio buffers and exit handlers are not the worker's.
    _exit(status);
}

// Whether an entry needs a worker at all: one that does not fit, whose
// output name is taken or whose folder cannot be listed fails without
// reading or writing anything.
bool converts_in_worker(const PlanEntry& e) { return e.state == EntryState::kConvert; }

struct Worker {
    pid_t pid = -1;
    Fd jobs;          // write end of the worker's job pipe; closed to retire it
    Fd outcomes;      // read end of its outcome pipe
    long entry = -1;  // the candidate it converts, -1 when idle
};

class Pool {
public:
    Pool(const std::vector<PlanEntry>& entries, const Options& options, const WorkerHooks& hooks,
         const StopSignals& signals)
        : candidates_(entries),
          options_(options),
          order_(hand_out_order(entries)),
          hooks_(hooks),
          signals_(signals) {}
    ~Pool() {
        for (Worker& w : workers_) kill(w.pid, SIGKILL);
        for (Worker& w : workers_) {
            reap(w.pid);
            remove_leftovers(w.pid, w.entry);
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int run(int jobs);

private:
    bool work_left() const { return next_ < order_.size(); }
    const PlanEntry& next_candidate() const { return candidates_[order_[next_]]; }
    bool spawn();
    bool hand_out(Worker& w);
    void collect(size_t i);
    void bury(size_t i);
    void remove_leftovers(pid_t pid, long entry) const;
    void report(size_t index, const Result& r);
    void run_here();
    void fail_unfit_entries();
    void convert_here();
    void stop();

    const std::vector<PlanEntry>& candidates_;
    Options options_;  // the codec threads set for the workers in run()
    const std::vector<size_t> order_;  // indexes into candidates_, in hand-out order
    const WorkerHooks& hooks_;
    const StopSignals& signals_;
    std::vector<Worker> workers_;
    size_t next_ = 0;  // the position in order_ of the next candidate to hand out
};

int Pool::run(int jobs) {
    fail_unfit_entries();
    const size_t fitting = static_cast<size_t>(std::count_if(order_.begin() + static_cast<long>(next_), order_.end(),
                                                             [&](size_t i) { return converts_in_worker(candidates_[i]); }));
    const size_t wanted = std::min(static_cast<size_t>(std::max(jobs, 1)), fitting);
    // The CPUs shared among the workers converting at once.
    if (options_.threads == 0) options_.threads = codec_threads(static_cast<int>(std::max<size_t>(wanted, 1)));
    // Reserved up front: no allocation between a fork and keeping its worker.
    workers_.reserve(wanted);
    std::vector<pollfd> fds;
    fds.reserve(wanted);
    while (workers_.size() < wanted && spawn()) {
    }

    const timespec idle = {hooks_.idle_ms / 1000, (hooks_.idle_ms % 1000) * 1000000L};
    for (;;) {
        if (s_stop_signal) {
            stop();
            return s_stop_signal;
        }
        for (size_t i = 0; i < workers_.size();) {
            Worker& w = workers_[i];
            if (w.entry < 0 && w.jobs.get() >= 0 && !hand_out(w)) {
                bury(i);
                continue;
            }
            ++i;
        }
        // Every worker left is busy: replace the ones that died.
        while (work_left() && workers_.size() < wanted && spawn()) {
            if (!hand_out(workers_.back())) bury(workers_.size() - 1);
        }
        if (workers_.empty()) {
            if (!work_left()) return 0;
            convert_here();  // no worker could be started
            return s_stop_signal;
        }

        fds.clear();
        for (const Worker& w : workers_) fds.push_back({w.outcomes.get(), POLLIN, 0});
        const int ready = ppoll(fds.data(), fds.size(), hooks_.idle_ms >= 0 ? &idle : nullptr, signals_.wait_mask());
        if (ready < 0 && errno != EINTR && errno != EAGAIN) {
            // Waiting itself fails: finish without workers.
            for (size_t i = workers_.size(); i-- > 0;) bury(i);
            convert_here();
            return s_stop_signal;
        }
        if (hooks_.idle) hooks_.idle();
        if (ready <= 0 || s_stop_signal) continue;
        // From the back, so that removing a dead worker keeps the other indexes.
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents != 0) collect(i);
        }
    }
}

bool Pool::spawn() {
    int job_pipe[2], outcome_pipe[2];
    if (pipe2(job_pipe, O_CLOEXEC) != 0) return false;
    Fd job_read(job_pipe[0]), job_write(job_pipe[1]);
    if (pipe2(outcome_pipe, O_CLOEXEC) != 0) return false;
    Fd outcome_read(outcome_pipe[0]), outcome_write(outcome_pipe[1]);

    std::fflush(nullptr);  // or the worker would inherit and repeat buffered output
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The worker keeps its own two pipe ends and nothing of the others'.
        for (Worker& other : workers_) {
            other.jobs.reset();
            other.outcomes.reset();
        }
        job_write.reset();
        outcome_read.reset();
        signals_.enter_worker();
        // A parent that is gone without closing the pipes takes its workers along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        worker_main(job_read.get(), outcome_write.get(), candidates_, options_);
    }
    Worker w;
    w.pid = pid;
    w.jobs = std::move(job_write);
    w.outcomes = std::move(outcome_read);
    workers_.push_back(std::move(w));
    return true;
}

// Gives w the next entry, or retires it when none is left. False when the
// worker cannot take it: it is gone, and the entry is charged to it.
bool Pool::hand_out(Worker& w) {
    fail_unfit_entries();
    if (!work_left()) {
        w.jobs.reset();  // the worker ends when it reads the end of its pipe
        return true;
    }
    const Job job = {static_cast<uint32_t>(order_[next_])};
    w.entry = static_cast<long>(order_[next_++]);
    return write_all(w.jobs.get(), &job, sizeof job);
}

void Pool::collect(size_t i) {
    Worker& w = workers_[i];
    uint32_t index = 0;
    Result r;
    if (read_outcome(w.outcomes.get(), index, r) && w.entry >= 0 && index == static_cast<uint32_t>(w.entry)) {
        w.entry = -1;
        report(index, r);
        return;
    }
    bury(i);  // the end of its stream, or something other than its outcome
}

// Ends worker i for good. Its entry fails, unless the run is being stopped.
void Pool::bury(size_t i) {
    const pid_t pid = workers_[i].pid;
    const long entry = workers_[i].entry;
    kill(pid, SIGKILL);
    reap(pid);
    remove_leftovers(pid, entry);
    workers_.erase(workers_.begin() + static_cast<long>(i));
    if (entry >= 0 && !s_stop_signal) {
        Result r;
        r.message = "run: worker died converting " + candidates_[static_cast<size_t>(entry)].input_path;
        report(static_cast<size_t>(entry), r);
    }
}

// A worker killed while writing leaves its hidden temporary; once the
// worker is reaped nothing writes to it any more, so it is removed here.
void Pool::remove_leftovers(pid_t pid, long entry) const {
    if (entry >= 0) remove_temporaries_of(candidates_[static_cast<size_t>(entry)].output_path.c_str(), pid);
}

void Pool::report(size_t index, const Result& r) {
    if (hooks_.outcome) hooks_.outcome(index, r);
}

// Converts (or, when it is not to be converted, fails) the next entry in
// this process.
void Pool::run_here() {
    const size_t index = order_[next_++];
    report(index, convert_entry(candidates_[index], options_));
}

// Entries that are not to be converted fail here, in name order as they
// come up.
void Pool::fail_unfit_entries() {
    while (work_left() && !converts_in_worker(next_candidate())) run_here();
}

void Pool::convert_here() {
    while (work_left()) {
        signals_.check();
        if (s_stop_signal) return;
        run_here();
    }
}

// Kills every worker; outcomes already sent are still counted, since those
// files are finished.
void Pool::stop() {
    for (Worker& w : workers_) kill(w.pid, SIGKILL);
    for (Worker& w : workers_) {
        uint32_t index = 0;
        Result r;
        if (w.entry >= 0 && read_outcome(w.outcomes.get(), index, r) && index == static_cast<uint32_t>(w.entry))
            report(index, r);
        reap(w.pid);
        remove_leftovers(w.pid, w.entry);
    }
    workers_.clear();
}

// A run in this process: what a stop signal reports and how. The handler
// reads only what is complete before it is armed or swapped in whole.
volatile sig_atomic_t s_here_done = 0;
int s_here_total = 0;
bool s_here_clear_line = false;
char s_here_stats[2][512];
volatile sig_atomic_t s_here_stats_slot = -1;

// Appends the decimal digits of n (at least 0) at p; async-signal-safe.
char* put_number(char* p, int n) {
    char digits[12];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < static_cast<int>(sizeof digits));
    while (len > 0) *p++ = digits[--len];
    return p;
}

char* put_text(char* p, const char* text) {
    while (*text) *p++ = *text++;
    return p;
}

// A stop signal while this process converts: the file being written is
// removed, the run is reported as a parallel one is, and the signal ends the
// process at once rather than after the file, however long that takes.
void stop_here_by_signal(int signo) {
    const int saved = errno;
    remove_pending_output();
    if (s_here_clear_line) write_all(STDERR_FILENO, "\r\033[K", 4);
    report_interrupted(s_here_done, s_here_total);
    const int slot = s_here_stats_slot;
    if (slot >= 0) write_all(STDOUT_FILENO, s_here_stats[slot], strlen(s_here_stats[slot]));
    signal(signo, SIG_DFL);
    errno = saved;
    raise(signo);
}

}  // namespace

void report_interrupted(int done, int total) {
    char line[96];
    char* p = put_text(line, "ravik: interrupted after ");
    p = put_number(p, done);
    p = put_text(p, " of ");
    p = put_number(p, total);
    p = put_text(p, " files\n");
    write_all(STDERR_FILENO, line, static_cast<size_t>(p - line));
}

void convert_in_this_process(const std::vector<PlanEntry>& entries, const Options& options,
                             const std::function<void(size_t index, const Result& result)>& outcome,
                             const std::function<std::string()>& stats) {
    s_here_done = 0;
    s_here_total = static_cast<int>(entries.size());
    s_here_clear_line = isatty(STDERR_FILENO) != 0;
    s_here_stats_slot = -1;
    const auto keep_stats = [&] {
        if (!stats) return;
        const int slot = s_here_stats_slot == 0 ? 1 : 0;
        std::snprintf(s_here_stats[slot], sizeof s_here_stats[slot], "%s\n", stats().c_str());
        s_here_stats_slot = slot;
    };
    keep_stats();
    constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3];
    struct sigaction act = {};
    act.sa_handler = stop_here_by_signal;
    sigemptyset(&act.sa_mask);
    for (const int signo : kStopSignals) sigaddset(&act.sa_mask, signo);
    for (int i = 0; i < 3; ++i) {
        sigaction(kStopSignals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &act, nullptr);
    }
    sigset_t stop, old;
    sigemptyset(&stop);
    for (const int signo : kStopSignals) sigaddset(&stop, signo);
    int done = 0;
    run_plan(entries, options, 1, [&](size_t index, const Result& r) {
        // The count and the statistics change together, never half seen.
        sigprocmask(SIG_BLOCK, &stop, &old);
        if (outcome) outcome(index, r);
        s_here_done = ++done;
        keep_stats();
        sigprocmask(SIG_SETMASK, &old, nullptr);
    });
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
}

int convert_in_workers(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                       const WorkerHooks& hooks) {
    const StopSignals signals;
    Pool pool(entries, options, hooks, signals);
    return pool.run(jobs);
}

}  // namespace ravik::cli
