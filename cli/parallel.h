// Directory conversion in several worker processes.
//
// The library keeps one context per process, so parallel conversion is done
// by forked workers, each with its own context set up with the run's
// options. The parent owns the candidate list, hands entries out one at a
// time as workers become free (the largest input files first) and accounts
// every outcome in its own context through the same pieces as a
// single-process run (count_outcome and record_conversion), so counters,
// messages and the result are the same.
#ifndef RAVIK_CLI_PARALLEL_H
#define RAVIK_CLI_PARALLEL_H

#include <cstddef>
#include <functional>
#include <vector>

#include "batch.h"

namespace ravik::cli {

// The number of CPUs this process may run on, at least 1.
int available_cpus();

// The order in which convert_in_workers hands the candidates out, as
// indexes: the largest input files first, so that a large file handed out
// last does not keep the run waiting long after the other workers are done
// (ties, and inputs it cannot stat, which count as empty, keep the listing
// order). Entries whose paths do not fit or whose output name is taken
// come first: they fail at once, without a worker.
std::vector<size_t> hand_out_order(const std::vector<Candidate>& candidates);

struct WorkerHooks {
    // Runs in each new worker before its first entry: initialises the
    // worker's library context and applies the run's settings.
    std::function<void()> setup;
    // Runs in the parent after each entry has been counted, with the entry's
    // message in the error text when it failed.
    std::function<void(bool converted)> outcome;
    // Runs in the parent at least every idle_ms milliseconds while it waits
    // for workers (never when idle_ms is negative).
    std::function<void()> idle;
    int idle_ms = -1;
};

// Converts the candidates with at most `jobs` worker processes and counts
// every entry in `tally` and the context. Entries whose paths do not fit are
// failed here without reaching a worker. An entry whose worker dies fails
// with "run: worker died converting %s" (its input path) and the worker is
// replaced. Returns 0 when every entry was counted, or the number of the
// signal (SIGINT, SIGTERM, SIGHUP) that stopped the run: the workers are then
// killed and reaped, and only the entries finished so far are counted.
// Writes "ravik: interrupted after DONE of TOTAL files" on stderr;
// async-signal-safe.
void report_interrupted(int done, int total);

// Converts the candidates one after another in this process, calling
// outcome after each. SIGINT, SIGTERM or SIGHUP (unless ignored on entry)
// stop the run at once: the file being written is removed, the interrupt is
// reported as convert_in_workers' caller reports it, the statistics of the
// finished files go to stdout when `stats` is set, and the signal then ends
// the process.
void convert_in_this_process(const std::vector<Candidate>& candidates, RunTally& tally,
                             const std::function<void(bool converted)>& outcome, bool stats);

int convert_in_workers(const std::vector<Candidate>& candidates, int jobs, RunTally& tally,
                       const WorkerHooks& hooks);

}  // namespace ravik::cli

#endif
