// Worker processes for a run: starting them (sandbox/sandbox.h), handing
// out entries, collecting outcomes, replacing workers that die, and
// stopping everything on SIGINT, SIGTERM or SIGHUP.
#include "parallel.h"

#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <string>

#include "io/io.h"
#include "messages.h"
#include "pipeline/pipeline.h"
#include "sandbox/sandbox.h"

namespace ravik::cli {

namespace {

volatile sig_atomic_t s_stop_signal = 0;

void note_stop_signal(int signo) { s_stop_signal = signo; }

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

// Whether an entry needs a worker at all: one that does not fit, whose
// output name is taken or whose folder cannot be listed fails without
// reading or writing anything.
bool converts_in_worker(const PlanEntry& e) { return e.state == EntryState::kConvert; }

struct Worker {
    sandbox::WorkerProcess process;
    // The candidates it converts, the outputs of one input (none when
    // idle), and how many of them it has replied for.
    std::vector<size_t> entries;
    size_t replied = 0;
    bool busy() const { return replied < entries.size(); }
    std::chrono::steady_clock::time_point deadline;  // of its input's outputs, with a timeout
};

class Pool {
public:
    Pool(const std::vector<PlanEntry>& entries, const Options& options, const WorkerHooks& hooks,
         const StopSignals& signals, const sandbox::Confinement& confinement)
        : candidates_(entries),
          options_(options),
          variants_(output_variants(options)),
          order_(hand_out_order(entries)),
          hooks_(hooks),
          signals_(signals),
          confinement_(confinement) {}
    ~Pool() {
        for (Worker& w : workers_) w.process.kill_now();
        for (Worker& w : workers_) w.process.stop(outputs_of(w));
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int run(int jobs);

private:
    bool work_left() const { return next_ < order_.size(); }
    const PlanEntry& next_candidate() const { return candidates_[order_[next_]]; }
    std::vector<std::string> outputs_of(const Worker& w) const {
        std::vector<std::string> paths;
        for (size_t k = w.replied; k < w.entries.size(); ++k) paths.push_back(candidates_[w.entries[k]].output_path);
        return paths;
    }
    // The entries from next_ on converted together (group_size).
    std::vector<size_t> next_group() const {
        const size_t n = group_size(candidates_, order_, next_);
        return std::vector<size_t>(order_.begin() + static_cast<long>(next_), order_.begin() + static_cast<long>(next_ + n));
    }
    bool spawn();
    bool hand_out(Worker& w);
    void collect(size_t i);
    void bury(size_t i);
    void report(size_t index, const Result& r);
    void run_here();
    void fail_unfit_entries();
    void convert_here();
    void stop();
    void expire();
    int wait_ms() const;

    const std::vector<PlanEntry>& candidates_;
    Options options_;  // the codec threads set for the workers in run()
    std::vector<Options> variants_;  // each output's settings, with those threads
    const std::vector<size_t> order_;  // indexes into candidates_, in hand-out order
    const WorkerHooks& hooks_;
    const StopSignals& signals_;
    const sandbox::Confinement& confinement_;
    std::vector<Worker> workers_;
    size_t next_ = 0;  // the position in order_ of the next candidate to hand out
    int spawn_error_ = 0;  // errno of the last worker that could not be started
};

int Pool::run(int jobs) {
    fail_unfit_entries();
    // A worker for each input to convert, at most jobs.
    size_t fitting = 0;
    for (size_t k = next_; k < order_.size(); k += group_size(candidates_, order_, k))
        if (converts_in_worker(candidates_[order_[k]])) ++fitting;
    const size_t wanted = std::min(static_cast<size_t>(std::max(jobs, 1)), fitting);
    // The CPUs shared among the workers converting at once.
    if (options_.threads == 0) {
        options_.threads = codec_threads(static_cast<int>(std::max<size_t>(wanted, 1)));
        variants_ = output_variants(options_);
    }
    // Reserved up front: no allocation between a fork and keeping its worker.
    workers_.reserve(wanted);
    std::vector<pollfd> fds;
    fds.reserve(wanted);
    while (workers_.size() < wanted && spawn()) {
    }

    for (;;) {
        if (s_stop_signal) {
            stop();
            return s_stop_signal;
        }
        for (size_t i = 0; i < workers_.size();) {
            Worker& w = workers_[i];
            if (!w.busy() && !w.process.retired() && !hand_out(w)) {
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
        for (const Worker& w : workers_) fds.push_back({w.process.reply_fd(), POLLIN, 0});
        const int wait = wait_ms();
        const timespec until = {wait / 1000, (wait % 1000) * 1000000L};
        const int ready = ppoll(fds.data(), fds.size(), wait >= 0 ? &until : nullptr, signals_.wait_mask());
        if (ready < 0 && errno != EINTR && errno != EAGAIN) {
            // Waiting itself fails: finish without workers.
            spawn_error_ = errno;
            for (size_t i = workers_.size(); i-- > 0;) bury(i);
            convert_here();
            return s_stop_signal;
        }
        if (hooks_.idle) hooks_.idle();
        if (s_stop_signal) continue;
        // From the back, so that removing a dead worker keeps the other indexes.
        for (size_t i = fds.size(); ready > 0 && i-- > 0;) {
            if (fds[i].revents != 0) collect(i);
        }
        expire();
    }
}

// How long the parent may wait for a reply: until the next redraw or the
// nearest deadline of an entry; -1 for as long as it takes.
int Pool::wait_ms() const {
    int wait = hooks_.idle_ms;
    if (options_.timeout <= 0) return wait;
    const auto now = std::chrono::steady_clock::now();
    for (const Worker& w : workers_) {
        if (!w.busy()) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
        const int ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
        if (wait < 0 || ms < wait) wait = ms;
    }
    return wait;
}

// A worker still on its input's outputs at their deadline is killed, as a
// dead one is buried: its temporaries removed, the outputs it has not
// replied for failed, a new worker started for the rest.
void Pool::expire() {
    if (options_.timeout <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = workers_.size(); i-- > 0;) {
        Worker& w = workers_[i];
        if (!w.busy() || now < w.deadline) continue;
        Worker gone = std::move(w);
        workers_.erase(workers_.begin() + static_cast<long>(i));
        gone.process.stop(outputs_of(gone));
        for (size_t k = gone.replied; k < gone.entries.size(); ++k)
            report(gone.entries[k], timed_out(candidates_[gone.entries[k]].input_path, options_.timeout));
    }
}

bool Pool::spawn() {
    std::fflush(nullptr);  // or the worker would inherit and repeat buffered output
    const pid_t parent = getpid();
    Worker w;
    const bool started = w.process.start(options_, confinement_, hooks_.convert, [this, parent] {
        signals_.enter_worker();
        // A parent that is gone without closing the pipes takes its workers along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
    });
    if (!started) {
        spawn_error_ = errno;
        return false;
    }
    workers_.push_back(std::move(w));
    return true;
}

// Gives w the next input's entries (its outputs), or retires it when none
// is left. False when the worker cannot take them: it is gone, and the
// entries are charged to it.
bool Pool::hand_out(Worker& w) {
    std::vector<size_t> group;
    while (group.empty()) {
        fail_unfit_entries();
        if (!work_left()) {
            w.process.retire();  // the worker ends when it reads the end of its pipe
            return true;
        }
        // An entry whose output folder cannot be made fails here, as in a
        // run converted in this process.
        const std::vector<size_t> next = next_group();
        next_ += next.size();
        for (size_t index : next) {
            Result made;
            if (!hooks_.make_folders || make_output_folder(candidates_[index].output_path, made))
                group.push_back(index);
            else
                report(index, made);
        }
    }
    w.entries = group;
    w.replied = 0;
    if (options_.timeout > 0)
        w.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(options_.timeout));
    sandbox::Task task;
    task.input_path = candidates_[group[0]].input_path;
    task.outputs.clear();
    for (size_t index : group) task.outputs.push_back({candidates_[index].output, candidates_[index].output_path});
    return w.process.send(task);
}

void Pool::collect(size_t i) {
    Worker& w = workers_[i];
    Result r;
    if (w.busy() && w.process.receive(r)) {
        report(w.entries[w.replied++], r);
        return;
    }
    bury(i);  // the end of its stream, or something other than its outcome
}

// Ends worker i for good, removing what it left half written. The entries
// it has not replied for fail, unless the run is being stopped.
void Pool::bury(size_t i) {
    Worker gone = std::move(workers_[i]);
    workers_.erase(workers_.begin() + static_cast<long>(i));
    const sandbox::Loss loss = gone.process.stop(outputs_of(gone));
    if (s_stop_signal) return;
    for (size_t k = gone.replied; k < gone.entries.size(); ++k)
        report(gone.entries[k], sandbox::lost_entry(candidates_[gone.entries[k]].input_path, loss));
}

void Pool::report(size_t index, const Result& r) {
    if (hooks_.outcome) hooks_.outcome(index, r);
}

// Converts (or, when it is not to be converted, fails) the next entry, with
// the other outputs of its input, in this process. Never unconfined when
// the workers would have been confined: the entries fail instead.
void Pool::run_here() {
    const std::vector<size_t> indexes = next_group();
    next_ += indexes.size();
    std::vector<const PlanEntry*> group;
    for (size_t index : indexes) group.push_back(&candidates_[index]);
    std::vector<Result> results(group.size());
    if (converts_in_worker(*group[0]) && (confinement_.filters() || confinement_.confines_files())) {
        for (size_t k = 0; k < group.size(); ++k)
            fail(results[k], "run: cannot start a worker for " + group[k]->input_path, errno_text(spawn_error_));
    } else {
        results = convert_group(group, variants_);
    }
    for (size_t k = 0; k < group.size(); ++k) report(indexes[k], results[k]);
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
    for (Worker& w : workers_) w.process.kill_now();
    for (Worker& w : workers_) {
        w.process.stop(outputs_of(w));
        for (Result r; w.busy() && w.process.receive(r); r = Result()) report(w.entries[w.replied++], r);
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
    char line[96] = "ravik: ";
    const size_t prefix = std::strlen(line);
    interrupted_summary(line + prefix, sizeof line - prefix - 1, done, total);
    const size_t length = std::strlen(line);
    line[length] = '\n';
    write_all(STDERR_FILENO, line, length + 1);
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
                       const WorkerHooks& hooks, const sandbox::Confinement& confinement) {
    const StopSignals signals;
    Pool pool(entries, options, hooks, signals, confinement);
    return pool.run(jobs);
}

int convert_confined(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                     const WorkerHooks& hooks, const std::vector<std::string>& read_trees) {
    const sandbox::Confinement confinement(sandbox::access_for(entries, options, read_trees),
                                           sandbox::probe_support());
    const std::string note = sandbox::support_note(confinement.in_effect());
    if (hooks.notes && !note.empty()) report(note);
    return convert_in_workers(entries, options, jobs, hooks, confinement);
}

}  // namespace ravik::cli
