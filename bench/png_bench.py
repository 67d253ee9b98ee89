"""PNG output against its peers: PNG→PNG of the benchmark's photo, photo with
alpha and artwork at every size, whole-process time and output size of the
ravik CLI, libvips, ImageMagick and Pillow at their defaults, runs
interleaved and reduced to medians; then ravik's own levels on the 4 MP
pictures.

usage: png_bench.py --build DIR --work DIR [--sizes 0.5mp,4mp,24mp] [--levels]

The pictures are ravik_bench's (work/inputs). Prints a markdown section and
writes it to work/png.md.
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

PICTURES = [("photo", "photo.png"), ("photo with alpha", "alpha.png"), ("artwork", "art.png")]
PEERS = [("vips", "vips"), ("magick", "ImageMagick"), ("pillow", "Pillow")]
REPS = {"0.5mp": 7, "4mp": 5, "24mp": 3}
LEVELS = [1, 3, 6, 7, 9]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--sizes", default="0.5mp,4mp,24mp")
    ap.add_argument("--levels", action="store_true", help="also time ravik's levels on the 4 MP pictures")
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench", "ravik_bench")
    cli = os.path.join(args.build, "cli", "ravik")
    inputs, outdir = os.path.join(args.work, "inputs"), os.path.join(args.work, "out")
    os.makedirs(inputs, exist_ok=True)
    os.makedirs(outdir, exist_ok=True)
    pictures = run.json.loads(run.must([bench, "inputs", inputs]))["pictures"]
    load = [os.getloadavg()[0]]

    rows = []
    for pic in pictures:
        if pic["label"] not in args.sizes.split(","):
            continue
        for kind, name in PICTURES:
            src = pic["files"][name]["path"]
            base = os.path.join(outdir, "png-%s-%s" % (pic["label"], name[:-4]))
            dst = base + "-ravik.png"
            runs = {"ravik": ([cli, src, dst], {})}
            peers = run.peer_commands(src, base, "png", None)
            runs.update({k: peers[k] for k, _ in PEERS})
            times = {k: [] for k in runs}
            for rep in range(REPS[pic["label"]]):
                # Every other round in reverse, so that no tool always runs
                # right after the same one: on the benchmark's virtual
                # machine, the first process to touch much memory after
                # ImageMagick or Pillow released theirs pays up to 0.3 s of
                # system time for it.
                order = list(runs.items())
                for key, (argv, env) in (order[::-1] if rep % 2 else order):
                    times[key].append(run.timed(bench, argv, env)[0])
                load.append(os.getloadavg()[0])
            out = {k: run.out_size(dst if k == "ravik" else run.peer_output(base, k, "png")) for k in runs}
            med = {k: statistics.median(v) for k, v in times.items()}
            rows.append({"size": pic["label"], "kind": kind, "in": pic["files"][name]["bytes"], "seconds": med,
                         "bytes": out})
            print("%-5s %-17s " % (pic["label"], kind) + "  ".join(
                "%s %.0f ms %.2f MB" % (k, med[k] * 1e3, out[k] / 1e6) for k in runs), flush=True)

    levels = []
    if args.levels:
        pic = next(p for p in pictures if p["label"] == "4mp")
        for kind, name in PICTURES:
            src = pic["files"][name]["path"]
            dst = os.path.join(outdir, "png-level.png")
            for level in LEVELS:
                ts = [run.timed(bench, [cli, "--png-level", str(level), src, dst])[0] for _ in range(3)]
                levels.append({"kind": kind, "level": level, "seconds": statistics.median(ts),
                               "bytes": run.out_size(dst)})
                print("4mp %-17s level %d  %.0f ms  %.3f MB" % (kind, level, levels[-1]["seconds"] * 1e3,
                                                                levels[-1]["bytes"] / 1e6), flush=True)

    text = report(rows, levels, load)
    with open(os.path.join(args.work, "png.md"), "w") as f:
        f.write(text)
    print()
    print(text)


def report(rows, levels, load):
    keys = ["ravik"] + [k for k, _ in PEERS]
    labels = ["ravik"] + [label for _, label in PEERS]
    out = ["Whole-process medians (%s runs at 0.5 / 4 / 24 MP), load average %.1f to %.1f during the run." % (
        " / ".join(str(REPS[s]) for s in ("0.5mp", "4mp", "24mp")), min(load), max(load)), ""]
    out.append("| picture | input MB | " + " | ".join("%s MB" % l for l in labels) + " | " +
               " | ".join("%s ÷ ravik time" % l for l in labels[1:]) + " | ravik ms |")
    out.append("|---|--:|" + "--:|" * (2 * len(keys)))
    for r in rows:
        out.append("| %s %s | %.2f | %s | %s | %.0f |" % (
            r["size"], r["kind"], r["in"] / 1e6, " | ".join("%.3f" % (r["bytes"][k] / 1e6) for k in keys),
            " | ".join("%.2f" % (r["seconds"][k] / r["seconds"]["ravik"]) for k in keys[1:]),
            r["seconds"]["ravik"] * 1e3))
    out.append("")
    out.append("Total output per size, photos and artwork together (MB):")
    out.append("")
    out.append("| size | " + " | ".join(labels) + " | smallest peer ÷ ravik |")
    out.append("|---|" + "--:|" * (len(keys) + 1))
    for size in ("0.5mp", "4mp", "24mp"):
        sel = [r for r in rows if r["size"] == size]
        if not sel:
            continue
        tot = {k: sum(r["bytes"][k] for r in sel) for k in keys}
        out.append("| %s | %s | %.3f |" % (size, " | ".join("%.3f" % (tot[k] / 1e6) for k in keys),
                                          min(tot[k] for k in keys[1:]) / tot["ravik"]))
    if levels:
        out.append("")
        out.append("ravik's levels on the 4 MP pictures (whole process, median of 3):")
        out.append("")
        out.append("| picture | " + " | ".join("level %d" % l for l in LEVELS) + " |")
        out.append("|---|" + "--:|" * len(LEVELS))
        for kind, _ in PICTURES:
            cells = ["%.3f MB, %.0f ms" % (l["bytes"] / 1e6, l["seconds"] * 1e3) for l in levels if l["kind"] == kind]
            out.append("| %s | %s |" % (kind, " | ".join(cells)))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    main()
