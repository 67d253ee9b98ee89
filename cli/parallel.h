// Directory conversion in several worker processes.
//
// Forked workers keep a picture that crashes its decoder, or a signal, from
// taking the whole run along. The parent owns the plan, hands entries out
// one at a time as workers become free (plan.h's hand_out_order: the
// largest input files first), and hands every outcome to its caller as the
// core's Result, exactly as a run in one process would report it.
#ifndef RAVIK_CLI_PARALLEL_H
#define RAVIK_CLI_PARALLEL_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "plan.h"

namespace ravik::cli {

struct WorkerHooks {
    // Runs in the parent as each entry finishes, with the entry's index in
    // the plan and its result.
    std::function<void(size_t index, const Result& result)> outcome;
    // Runs in the parent at least every idle_ms milliseconds while it waits
    // for workers (never when idle_ms is negative).
    std::function<void()> idle;
    int idle_ms = -1;
};

// Writes "ravik: interrupted after DONE of TOTAL files" on stderr;
// async-signal-safe.
void report_interrupted(int done, int total);

// Converts the entries one after another in this process (the core's
// run_plan on one thread), calling outcome after each. SIGINT, SIGTERM or
// SIGHUP (unless ignored on entry) stop the run at once: the file being
// written is removed, the interrupt is reported as convert_in_workers'
// caller reports it, the statistics of the finished files (stats(), when
// given) go to stdout, and the signal then ends the process.
void convert_in_this_process(const std::vector<PlanEntry>& entries, const Options& options,
                             const std::function<void(size_t index, const Result& result)>& outcome,
                             const std::function<std::string()>& stats);

// Converts the entries with at most `jobs` worker processes, each calling
// the core's convert() with the options. Entries that are not to be
// converted fail here without reaching a worker. An entry whose worker dies
// fails with "run: worker died converting %s" (its input path) and the
// worker is replaced. Returns 0 when every entry has finished, or the
// number of the signal (SIGINT, SIGTERM, SIGHUP) that stopped the run: the
// workers are then killed and reaped, and only the entries finished so far
// have been reported.
int convert_in_workers(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                       const WorkerHooks& hooks);

}  // namespace ravik::cli

#endif
