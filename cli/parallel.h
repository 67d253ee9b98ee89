// Conversion in worker processes.
//
// Forked workers keep a picture that crashes its decoder, or a signal, from
// taking the whole run along, and, confined (sandbox/sandbox.h), keep a
// decoder that a hostile file takes over from reaching anything beyond the
// run's inputs and outputs. The parent owns the plan, hands entries out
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
#include "plan/plan.h"
#include "sandbox/sandbox.h"

namespace ravik::cli {

struct WorkerHooks {
    // Runs in the parent as each entry finishes, with the entry's index in
    // the plan and its result.
    std::function<void(size_t index, const Result& result)> outcome;
    // Runs in the parent at least every idle_ms milliseconds while it waits
    // for workers (never when idle_ms is negative).
    std::function<void()> idle;
    int idle_ms = -1;
    // What the workers convert with (null: the core's convert), for tests.
    sandbox::ConvertFunction convert = nullptr;
    // The entries are a run's: each one's output folder is made (as
    // convert_entry makes it) before it is handed out. Not for one picture,
    // whose folder must be there.
    bool make_folders = true;
    // What this system's sandbox lacks (support_note) is said on stderr;
    // not with --quiet, which prints only failures.
    bool notes = true;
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
// the core's convert() with the options once it has entered the
// confinement. Entries that are not to be converted fail here without
// reaching a worker. An entry whose worker dies fails with "run: worker
// died converting %s" (its input path), one whose worker the filter stops
// with "run: worker stopped converting %s" and the reason "forbidden system
// call NAME", and the worker is replaced; its temporaries are removed. When
// no worker can be started, the entries left fail with "run: cannot start
// a worker for %s" and the reason if the confinement confines anything,
// and are converted in this process otherwise. Returns 0 when every entry
// has finished, or the number of the signal (SIGINT, SIGTERM, SIGHUP) that
// stopped the run: the workers are then killed and reaped, and only the
// entries finished so far have been reported.
int convert_in_workers(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                       const WorkerHooks& hooks, const sandbox::Confinement& confinement);

// convert_in_workers with the workers confined to what the entries need
// (sandbox.h's access_for, inputs under read_trees covered by their tree)
// as far as this system allows; what it does not allow is said once on
// stderr (support_note) when hooks.notes.
int convert_confined(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                     const WorkerHooks& hooks, const std::vector<std::string>& read_trees);

}  // namespace ravik::cli

#endif
