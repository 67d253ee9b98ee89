#!/usr/bin/python3
"""Folder conversion on a local Dask cluster against the ravik tool's -j.

    /usr/bin/python3 bench/dask_bench.py [--build build/bench] [--work DIR]
        [--pictures 200] [--reps 3] [--processes 14] [--threads]

Makes PICTURES different 4 MP JPEGs (the 2448x1632 photo of ravik_bench
inputs, each stamped with its own number), installs the build into a
scratch prefix for the Python package, then times the same conversion (fit
in 1600x1600, JPEG output) as
  * ravik -j 1 and ravik -j PROCESSES (the tool, one process per job),
  * ravik.dask.convert_dir on 1 worker x 1 process and on 2 workers x
    PROCESSES/2 processes (dask-worker --nworkers N --nthreads 1), with one
    file per task and with small batches of files per task;
  * with --threads: ravik.dask.convert_dir on 2 workers of one process x
    PROCESSES/2 threads (dask-worker --nworkers 1 --nthreads N).
The runs of one process count take turns, round after round (REPS rounds
after a warm-up round), so that the tool and Dask meet the same load on a
shared machine; each Dask run is compared with the tool's run of its own
round. The cluster's start is not timed. Every run's files are compared
byte for byte with a first -j 1 run. Prints a Markdown table with the
speed-ups, the per-file overhead Dask adds (process time: the difference
in wall time times the processes, per file) and the load average.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
SETTINGS = dict(resize=(1600, 1600))
TOOL_OPTIONS = ["-r", "1600x1600", "--quiet"]


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def make_pictures(build, work, count):
    photos = os.path.join(work, "photos")
    if os.path.isdir(photos) and len(os.listdir(photos)) == count:
        return photos
    inputs = os.path.join(work, "inputs")
    os.makedirs(inputs, exist_ok=True)
    run([os.path.join(build, "bench", "ravik_bench"), "inputs", inputs])
    shutil.rmtree(photos, ignore_errors=True)
    os.makedirs(photos)
    cli = os.path.join(build, "cli", "ravik")
    base = os.path.join(inputs, "4mp-photo.jpg")
    procs = []
    for i in range(1, count + 1):
        procs.append(subprocess.Popen([cli, "-q", "92", "--watermark", f"photo {i}", "--watermark-size", "64",
                                       base, os.path.join(photos, f"photo{i:03d}.jpg")]))
        if len(procs) >= 8:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    return photos


def install(build, work):
    prefix = os.path.join(work, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    run(["cmake", "--install", build, "--prefix", prefix])
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        pydir = next(line.split("=", 1)[1].strip() for line in f if line.startswith("RAVIK_PYTHON_INSTALL_DIR:"))
    return prefix, os.path.join(prefix, pydir)


def prepare(build, work, pictures, jobs):
    """The photos, the build installed into a scratch prefix (its package
    importable here and by workers started from here), and the reference
    files of ravik -j jobs: (photos, tool, reference folder)."""
    os.makedirs(work, exist_ok=True)
    photos = make_pictures(build, work, pictures)
    prefix, pypath = install(build, work)
    os.environ["PYTHONPATH"] = pypath
    sys.path.insert(0, pypath)
    import ravik

    tool = os.path.join(prefix, "bin", "ravik")
    print(f"{pictures} JPEGs of 2448x1632, fit in 1600x1600; {os.cpu_count()} CPUs; ravik {ravik.__version__}",
          flush=True)
    reference = os.path.join(work, f"reference-j{jobs}")
    shutil.rmtree(reference, ignore_errors=True)
    run([tool, "-j", str(jobs), *TOOL_OPTIONS, photos, reference])
    return photos, tool, reference


class Cluster:
    """A scheduler and worker commands on 127.0.0.1, stopped by process id."""

    def __init__(self, work, workers, processes, threads=1):
        self.procs = []
        self.log = open(os.path.join(work, "cluster.log"), "ab")
        sched = os.path.join(work, "scheduler.json")
        if os.path.exists(sched):
            os.remove(sched)
        common = ["--no-dashboard", "--host", "127.0.0.1"]
        self.start("distributed.cli.dask_scheduler", "--port", "0", "--scheduler-file", sched, *common)
        deadline = time.monotonic() + 120
        while True:
            try:
                with open(sched) as f:
                    self.address = json.load(f)["address"]
                break
            except (OSError, ValueError, KeyError):
                if time.monotonic() > deadline:
                    raise TimeoutError("the scheduler did not start") from None
                time.sleep(0.05)
        for i in range(workers):
            self.start("distributed.cli.dask_worker", "--scheduler-file", sched, "--nworkers", str(processes),
                       "--nthreads", str(threads), "--local-directory", os.path.join(work, f"worker{i}"), *common)
        from distributed import Client

        self.client = Client(self.address, timeout=120)
        self.client.wait_for_workers(workers * processes, timeout=300)

    def start(self, module, *args):
        # In this process's session: with the kernel's autogroup scheduling a
        # new session would get a CPU share of its own, an advantage over
        # the tool's processes on a busy machine.
        self.procs.append(subprocess.Popen([sys.executable, "-m", module, *args], stdout=self.log,
                                           stderr=subprocess.STDOUT))

    def stop(self):
        self.client.close()
        # Workers first (each nanny stops its worker processes), then the
        # scheduler.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()


def same_files(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    for n in names:
        with open(os.path.join(a, n), "rb") as fa, open(os.path.join(b, n), "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def measure(cases, reps, out, reference):
    """Runs the cases in turn, round after round (one warm-up round first),
    so that each is timed under the same load as the others; checks every
    run's files. Returns {label: [wall times]} and the load averages."""
    times = {label: [] for label, _ in cases}
    load = [os.getloadavg()[0]]
    for k in range(reps + 1):
        for label, once in cases:
            shutil.rmtree(out, ignore_errors=True)
            t = time.perf_counter()
            once(out)
            dt = time.perf_counter() - t
            if not same_files(out, reference):
                raise SystemExit(f"{label}: files differ from the -j 1 run")
            if k > 0:
                times[label].append(dt)
        load.append(os.getloadavg()[0])
    for label, ts in times.items():
        print(f"  {label}: median {statistics.median(ts):.2f} s (runs {', '.join(f'{x:.2f}' for x in ts)})", flush=True)
    print(f"  load average (1 min) after each round: {', '.join(f'{x:.1f}' for x in load)}", flush=True)
    return times, load


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "bench"))
    ap.add_argument("--work", default=os.path.join(SOURCE, "build", "dask-bench"))
    ap.add_argument("--pictures", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--processes", type=int, default=14)
    ap.add_argument("--batches", default="auto,1,4",
                    help="files per task to measure, comma-separated ('auto': ravik.dask's own choice)")
    ap.add_argument("--parallel-only", action="store_true", help="skip the one-process runs")
    ap.add_argument("--threads", action="store_true",
                    help="only 2 workers of one process with PROCESSES/2 threads each, automatic batches")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    photos, tool, reference = prepare(args.build, work, args.pictures, 1)
    import ravik.dask

    n, procs = args.pictures, args.processes
    out = os.path.join(work, "out")
    batches = [None if b == "auto" else int(b) for b in args.batches.split(",")]
    rows = []
    half = procs // 2
    # (workers, processes each, threads each, keep_buffers, files per task
    # to try): the workers' malloc settings left as Dask's nanny makes them,
    # and as ravik.dask sets them by default.
    phases = [(1, 1, 1, False, [None]), (1, 1, 1, True, [None]), (2, half, 1, False, [None]),
              (2, half, 1, True, batches)]
    if args.parallel_only:
        phases = phases[2:]
    if args.threads:
        phases = [(2, 1, half, True, [None])]
    for workers, per, threads, keep, phase_batches in phases:
        p = workers * per * threads
        base = f"ravik -j {p}"
        cases = [(base, lambda out, p=p: run([tool, "-j", str(p), *TOOL_OPTIONS, photos, out]))]
        cluster = Cluster(work, workers, per, threads)
        try:
            for batch in phase_batches:
                def dask_run(out, batch=batch, keep=keep):
                    res = ravik.dask.convert_dir(cluster.client, photos, out, batch=batch, keep_buffers=keep,
                                                 **SETTINGS)
                    assert all(r.ok for r in res) and len(res) == n

                per_task = f"{batch} file{'s' if batch > 1 else ''}/task" if batch else "automatic batches"
                shape = (f"{per} process{'es' if per > 1 else ''}" if threads == 1 else
                         f"{threads} threads")
                label = (f"Dask {workers} worker{'s' if workers > 1 else ''} × {shape}, "
                         f"{per_task}{'' if keep else ', keep_buffers=False'}")
                cases.append((label, dask_run))
            print(f"{p} process(es){'' if keep else ', keep_buffers=False'}:", flush=True)
            times, load = measure(cases, args.reps, out, reference)
        finally:
            cluster.stop()
        tool_times = times[base]
        for label, ts in times.items():
            # Each run against the tool's run of the same round.
            ratio = statistics.median(t / b for t, b in zip(ts, tool_times))
            rows.append((label, p, statistics.median(ts), ratio, load))

    t1 = rows[0][2]  # the first tool run: -j 1, or -j PROCESSES with --parallel-only
    print()
    print("| run | processes | wall time (s) | ms per file | speed-up vs `-j 1` | against `-j` at equal processes, same rounds | overhead per file (ms of process time) | load average (1 min) |")
    print("|---|---|---|---|---|---|---|---|")
    for label, p, t, ratio, load in rows:
        overhead = "–" if label.startswith("ravik") else f"{1000 * (ratio - 1) * t / ratio * p / n:.1f}"
        print(f"| {label} | {p} | {t:.2f} | {1000 * t / n:.1f} | {t1 / t:.2f}× | {(ratio - 1) * 100:+.1f} % | {overhead} | "
              f"{min(load):.0f}–{max(load):.0f} |")


if __name__ == "__main__":
    main()
