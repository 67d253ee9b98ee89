#!/usr/bin/python3
"""ravik.convert_dir(jobs=N) against ravik -j N on the same folder.

    /usr/bin/python3 bench/python_bench.py [--build build/bench] [--work DIR]
        [--pictures 200] [--reps 5] [--jobs 15]

Uses the photos of dask_bench.py (PICTURES 4 MP JPEGs, made when missing),
installs the build into a scratch prefix, then times the same conversion
(fit in 1600x1600, JPEG output) as ravik -j JOBS (worker processes) and as
ravik.convert_dir(jobs=JOBS) (threads of this process), in turns, round
after round after a warm-up round, so that both meet the same load; every
run's files are compared byte for byte with the tool's. Prints a Markdown
table: median wall times and the median ratio of each round's two runs.
"""

import argparse
import os
import statistics

import dask_bench

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(dask_bench.SOURCE, "build", "bench"))
    ap.add_argument("--work", default=os.path.join(dask_bench.SOURCE, "build", "dask-bench"))
    ap.add_argument("--pictures", type=int, default=200)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=15)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    n, jobs = args.pictures, args.jobs
    photos, tool, reference = dask_bench.prepare(args.build, work, n, jobs)
    import ravik

    def python_run(out):
        results = ravik.convert_dir(photos, out, jobs=jobs, **dask_bench.SETTINGS)
        assert all(r.ok for r in results) and len(results) == n

    cases = [(f"ravik -j {jobs}", lambda out: dask_bench.run([tool, "-j", str(jobs), *dask_bench.TOOL_OPTIONS,
                                                              photos, out])),
             (f"convert_dir(jobs={jobs})", python_run)]
    times, load = dask_bench.measure(cases, args.reps, os.path.join(work, "out"), reference)
    tool_times = times[cases[0][0]]
    print()
    print("| run | wall time (s) | ms per file | against `ravik -j`, same rounds | load average (1 min) |")
    print("|---|---|---|---|---|")
    for label, ts in times.items():
        ratio = statistics.median(t / b for t, b in zip(ts, tool_times))
        print(f"| {label} | {statistics.median(ts):.2f} | {1000 * statistics.median(ts) / n:.1f} | "
              f"{(ratio - 1) * 100:+.1f} % | {min(load):.0f}–{max(load):.0f} |")


if __name__ == "__main__":
    main()
