#!/usr/bin/python3
"""Very large batches: planning a manifest, and a streamed Dask run against
the ravik tool's -j.

    /usr/bin/python3 bench/scale_bench.py [--build build/release] [--work /dev/shm/ravik-scale]
        [--entries 1000000] [--files 1000000] [--threads 2] [--quick]

plan: a tree of ENTRIES empty files (1000 a folder) on a tmpfs, planned by
`ravik plan -R` into a manifest; its wall time and peak resident memory
(targets: 1,000,000 entries in at most 2 s and 64 MB), beside the plain
tool's run over the same tree (`ravik -R --update`, which holds the whole
plan before it converts; each empty file then fails at once).
dask: FILES tiny PNGs (one 16x16 picture, hard-linked, 1000 a folder)
fitted into 8x8 by `ravik -j THREADS` and by `python3 -m ravik.dask` on a
local cluster of one worker of THREADS threads; the wall times (target:
Dask within 1.3x of the tool) and the client's peak resident memory
(target: at most 200 MB). --quick: 100,000 of each.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def peak_of(argv, env=None):
    """Runs argv; (wall seconds, its own peak resident bytes, exit status)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    return time.monotonic() - start, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)


def tree(root, count, make):
    if os.path.isdir(root) and sum(len(f) for _, _, f in os.walk(root)) == count:
        return
    shutil.rmtree(root, ignore_errors=True)
    for i in range(count):
        folder = os.path.join(root, f"f{i // 1000:05d}")
        if i % 1000 == 0:
            os.makedirs(folder)
        make(os.path.join(folder, f"IMG_{i % 1000:05d}.png"))


def bench_plan(args, cli):
    src = os.path.join(args.work, "plan-tree")
    tree(src, args.entries, lambda p: open(p, "wb").close())
    out, manifest = os.path.join(args.work, "plan-out"), os.path.join(args.work, "plan-manifest")
    rows = []
    for _ in range(args.reps):
        shutil.rmtree(manifest, ignore_errors=True)
        rows.append(peak_of([cli, "plan", "-R", src, out, "--manifest", manifest]))
    shutil.rmtree(manifest, ignore_errors=True)
    best = min(rows)
    # A plain run holds the whole plan before it converts; here each
    # empty file then fails at once.
    whole = peak_of([cli, "-R", "--update", "--quiet", src, os.path.join(args.work, "empty-out")])
    for d in (src, out, os.path.join(args.work, "empty-out")):
        shutil.rmtree(d, ignore_errors=True)
    return {"entries": args.entries, "seconds": best[0], "peak_bytes": max(r[1] for r in rows),
            "whole_plan_seconds": whole[0], "whole_plan_peak_bytes": whole[1]}


def converted(run, out, files):
    got = sum(len(f) for _, _, f in os.walk(out))
    if run[2] != 0 or got != files:
        sys.exit(f"scale_bench: exit status {run[2]}, {got} of {files} files in {out}")
    shutil.rmtree(out)


def start_cluster(work, threads, env):
    file = os.path.join(work, "scheduler.json")
    log = open(os.path.join(work, "cluster.log"), "ab")
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                               "--scheduler-file", file, "--no-dashboard", "--host", "127.0.0.1"],
                              stdout=log, stderr=log, start_new_session=True, env=env)]
    while not os.path.exists(file) or "address" not in open(file).read():
        time.sleep(0.1)
    # The worker on the cores the tool is given.
    procs.append(subprocess.Popen(["taskset", "-c", f"0-{threads - 1}", sys.executable, "-m",
                                   "distributed.cli.dask_worker", "--scheduler-file", file,
                                   "--nworkers", "1", "--nthreads", str(threads), "--no-dashboard", "--host",
                                   "127.0.0.1", "--local-directory", tempfile.mkdtemp(dir=work)],
                                  stdout=log, stderr=log, start_new_session=True, env=env))
    with open(file) as f:
        address = json.load(f)["address"]
    sys.path.insert(0, env["PYTHONPATH"])
    from distributed import Client

    with Client(address, timeout=120) as c:
        c.wait_for_workers(1, timeout=120)
    return address, procs


def bench_dask(args, cli, prefix_python):
    src = os.path.join(args.work, "dask-tree")
    one = os.path.join(args.work, "tiny.png")
    subprocess.run([cli, "-r", "16", os.path.join(SOURCE, "tests", "fixtures", "gradient_1000x500.png"), one],
                   check=True)
    tree(src, args.files, lambda p: os.link(one, p))
    env = dict(os.environ, PYTHONPATH=prefix_python, PYTHONDONTWRITEBYTECODE="1")
    address, procs = start_cluster(args.work, args.threads, env)
    try:
        tool_out, dask_out = os.path.join(args.work, "tool-out"), os.path.join(args.work, "dask-out")
        result = {"files": args.files, "threads": args.threads}
        for _ in range(args.reps):
            for d in (tool_out, dask_out):
                shutil.rmtree(d, ignore_errors=True)
            tool = peak_of(["taskset", "-c", f"0-{args.threads - 1}", cli, "-R", "-j", str(args.threads), "-r", "8",
                            "--quiet", src, tool_out])
            # Every file converted, and the outputs gone before the next
            # run: three million files do not fit a tmpfs's inodes.
            converted(tool, tool_out, args.files)
            dask = peak_of([sys.executable, "-m", "ravik.dask", "--scheduler", address, "-R", "-r", "8", src,
                            dask_out], env=env)
            converted(dask, dask_out, args.files)
            result.setdefault("tool_seconds", []).append(tool[0])
            result.setdefault("dask_seconds", []).append(dask[0])
            result["client_peak_bytes"] = max(result.get("client_peak_bytes", 0), dask[1])
        shutil.rmtree(src, ignore_errors=True)
        return result
    finally:
        for p in procs:
            os.killpg(p.pid, signal.SIGTERM)
        for p in procs:
            p.wait(60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    ap.add_argument("--work", default="/dev/shm/ravik-scale")
    ap.add_argument("--entries", type=int, default=1000000)
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", choices=("plan", "dask"))
    args = ap.parse_args()
    if args.quick:
        args.entries = args.files = 100000
        args.reps = 1
    os.makedirs(args.work, exist_ok=True)
    cli = os.path.join(args.build, "cli", "ravik")
    results = {}
    if args.only in (None, "plan"):
        results["plan"] = p = bench_plan(args, cli)
        print(f"plan: {p['entries']} entries in {p['seconds']:.2f} s, peak {p['peak_bytes'] / 2**20:.1f} MiB "
              f"(whole plan of a run: {p['whole_plan_seconds']:.2f} s, {p['whole_plan_peak_bytes'] / 2**20:.0f} MiB)")
        if p["entries"] >= 1000000:
            print("target 2 s, 64 MB:", "MET" if p["seconds"] <= 2 and p["peak_bytes"] <= 64e6 else "MISSED")
    if args.only in (None, "dask"):
        prefix = os.path.join(args.work, "prefix")
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        pydir = subprocess.run([sys.executable, "-c", "import sys; print('lib/python%d.%d/dist-packages' % "
                                "sys.version_info[:2])"], capture_output=True, text=True).stdout.strip()
        results["dask"] = d = bench_dask(args, cli, os.path.join(prefix, pydir))
        ratio = min(d["dask_seconds"]) / min(d["tool_seconds"])
        print(f"dask: {d['files']} files on {d['threads']} threads: tool {min(d['tool_seconds']):.1f} s, dask "
              f"{min(d['dask_seconds']):.1f} s ({ratio:.2f}x), client peak {d['client_peak_bytes'] / 2**20:.0f} MiB")
        print("target 1.3x, 200 MB:", "MET" if ratio <= 1.3 and d["client_peak_bytes"] <= 200e6 else "MISSED")
    print(json.dumps(results))
    # A million files fill a tmpfs's inodes: nothing is left behind.
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
