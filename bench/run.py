"""Runs the ravik benchmark and its peers, checks the targets, writes the report.

usage: run.py --build DIR --work DIR [--quick] [--sizes LIST] [--report-only] [--docs DOCS_DIR]
       run.py --build DIR --work DIR --baseline OTHER_BUILD

Everything is timed on the pictures ravik_bench makes (work/inputs). For each
conversion path, size and watermark setting:
  * the in-process stage timings (ravik_bench stages),
  * the peak resident memory of one conversion, of the decoder alone and of
    the encoder alone, each in a fresh child process (ru_maxrss from wait4),
  * whole-process times of the ravik CLI and, without watermark, of each
    peer on the same file with the same box, quality and output format.
Repeated runs are reduced to medians. Results go to work/results.json,
work/report.md and work/benchmarks.png; --docs also writes the headline
summary and the tables into DOCS_DIR/benchmarks.md (between its summary and
result markers; the prose around them stays) and the plot beside it.
"""
import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PATHS = [
    # name, input file, output extension, box
    ("JPEG→WebP fit 1600", "photo.jpg", "webp", (1600, 1600)),
    ("JPEG→JPEG fit 800", "photo.jpg", "jpg", (800, 800)),
    ("PNG→PNG", "alpha.png", "png", None),
    ("BMP→JPEG", "photo.bmp", "jpg", None),
    ("WebP→JPEG", "alpha.webp", "jpg", None),
]
QUALITY = 90
WATERMARK = ("ravik benchmark 2024", 48, 0.6)
# Repetitions: of the in-process stage runs, of the whole-process runs.
STAGE_REPS = {"0.5mp": 11, "4mp": 7, "24mp": 4}
PROCESS_REPS = {"0.5mp": 5, "4mp": 5, "24mp": 3}
QUICK_REPS = {"0.5mp": 3, "4mp": 1, "24mp": 1}

# Peer columns: key, label, single-threaded?
PEERS = [
    ("vips", "vips", True),
    ("vips_linear", "vips linear", True),
    ("magick", "ImageMagick", True),
    ("pillow", "Pillow", True),
    ("floor", "cwebp/dwebp", True),
    ("vips_mt", "vips (all cores)", False),
    ("magick_mt", "ImageMagick (all cores)", False),
]
CONVERT = "/usr/bin/convert"  # the real ImageMagick, whatever else is on PATH
PYTHON = "/usr/bin/python3"  # the system Python, with Debian's Pillow


def must(argv, env=None):
    """Runs argv to completion and returns its standard output; stops the run on failure."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run(argv, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit("run.py: failed (%d): %s\n%s" % (p.returncode, " ".join(argv), p.stderr))
    return p.stdout


def timed(bench, argv, env=None):
    """Wall time and peak RSS (KiB) of one whole process, launched by ravik_bench exec."""
    r = json.loads(must([bench, "exec"] + argv, env))
    if r["status"] != 0:
        sys.exit("run.py: failed (%d): %s" % (r["status"], " ".join(argv)))
    return r["seconds"], r["peak_kib"]


def fit_in_box(w, h, box):
    if not box:
        return None
    mw, mh = box
    s = min(1.0, min(mw / w, mh / h))
    if s >= 1.0:
        return None
    return max(1, int(w * s + 0.5)), max(1, int(s * h + 0.5))


def peer_commands(src, dst_base, ext, size_out):
    """The peers' commands for one case, keyed like PEERS; a peer without a
    fitting command for the case is left out, and so are the all-cores runs
    where nothing is resampled."""
    one = {"VIPS_CONCURRENCY": "1", "MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
    cmds = {}
    vips_opts = {"webp": "[Q=%d]" % QUALITY, "jpg": "[Q=%d,subsample-mode=on]" % QUALITY, "png": ""}[ext]
    out = lambda key: peer_output(dst_base, key, ext)
    if size_out:
        w, h = size_out
        thumb = lambda key, extra: ["vips", "thumbnail", src, out(key) + vips_opts, str(w), "--height", str(h),
                                    "--size", "down"] + extra
        cmds["vips"] = (thumb("vips", []), one)
        cmds["vips_linear"] = (thumb("vips_linear", ["--linear"]), one)
        cmds["vips_mt"] = (thumb("vips_mt", []), {})
    else:
        cmds["vips"] = (["vips", "copy", src, out("vips") + vips_opts], one)
    im = [CONVERT, src]
    if size_out:
        im += ["-colorspace", "RGB", "-filter", "Mitchell", "-resize", "%dx%d!" % size_out, "-colorspace", "sRGB"]
    if ext in ("jpg", "webp"):
        im += ["-quality", str(QUALITY)]
    if ext == "jpg":
        im += ["-sampling-factor", "2x2"]
    cmds["magick"] = (im + [out("magick")], one)
    if size_out:
        # Threads pay off in the resampling; the codecs themselves run on one core.
        cmds["magick_mt"] = (im + [out("magick_mt")], {})
    pil = [PYTHON, os.path.join(HERE, "pillow_convert.py"), src, out("pillow"), "--quality", str(QUALITY)]
    if size_out:
        pil += ["--box", str(size_out[0]), str(size_out[1])]
    cmds["pillow"] = (pil, {})
    if ext == "webp" and src.endswith(".jpg"):
        floor = ["cwebp", "-quiet", "-q", str(QUALITY)]
        if size_out:
            floor += ["-resize", str(size_out[0]), str(size_out[1])]
        cmds["floor"] = (floor + [src, "-o", out("floor")], {})
    elif src.endswith(".webp"):
        cmds["floor"] = (["dwebp", "-quiet", src], {})  # decoding alone, nothing written
    return cmds


def peer_output(dst_base, key, ext):
    return "%s-%s.%s" % (dst_base, key, ext)


def ravik_cli_command(cli, src, dst, box, wm):
    cmd = [cli, "-q", str(QUALITY)]
    if box:
        cmd += ["-r", "%dx%d" % box]
    if wm:
        cmd += ["--watermark", WATERMARK[0], "--watermark-size", str(WATERMARK[1]),
                "--watermark-opacity", str(WATERMARK[2])]
    return cmd + [src, dst]


def bench_options(box, wm):
    opts = ["--quality", str(QUALITY)]
    if box:
        opts += ["--box", str(box[0]), str(box[1])]
    if wm:
        opts += ["--watermark", WATERMARK[0], str(WATERMARK[1]), str(WATERMARK[2])]
    return opts


def machine_info():
    model, cores = "unknown", os.cpu_count()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    tools = {}
    for key, argv in {
        "vips": ["vips", "--version"],
        "ImageMagick": [CONVERT, "-version"],
        "Pillow": [PYTHON, "-c", "import PIL; print(PIL.__version__)"],
        "cwebp": ["cwebp", "-version"],
    }.items():
        try:
            tools[key] = subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            tools[key] = "missing"
    return {"cpu": model, "cores": cores, "memory_gib": round(mem_kib / 2**20, 1), "kernel": platform.release(),
            "tools": tools}


def measure(args):
    bench = os.path.join(args.build, "bench", "ravik_bench")
    cli = os.path.join(args.build, "cli", "ravik")
    inputs = os.path.join(args.work, "inputs")
    outdir = os.path.join(args.work, "out")
    os.makedirs(inputs, exist_ok=True)
    os.makedirs(outdir, exist_ok=True)
    print("making the test pictures (once) ...", flush=True)
    manifest = must([bench, "inputs", inputs])
    pictures = json.loads(manifest)["pictures"]
    stage_reps = QUICK_REPS if args.quick else STAGE_REPS
    process_reps = QUICK_REPS if args.quick else PROCESS_REPS

    startup = {}
    for key, argv in {
        "ravik": [cli, "--version"], "vips": ["vips", "--version"], "magick": [CONVERT, "-version"],
        "pillow": [PYTHON, "-c", "import PIL.Image"], "floor": ["cwebp", "-version"],
    }.items():
        startup[key] = statistics.median(timed(bench, argv)[0] for _ in range(9))

    cases = []
    for pic in pictures:
        if pic["label"] not in args.sizes.split(","):
            continue
        label, width, height = pic["label"], pic["width"], pic["height"]
        for name, infile, ext, box in PATHS:
            src = pic["files"][infile]["path"]
            size_out = fit_in_box(width, height, box)
            slug = "%s-%s" % (label, re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"))
            for wm in (False, True):
                tag = slug + ("-wm" if wm else "")
                dst = os.path.join(outdir, "ravik-%s.%s" % (tag, ext))
                raw = os.path.join(outdir, "encoder-input.raw")
                print("%-34s" % tag, end=" ", flush=True)
                opts = bench_options(box, wm)
                out = must([bench, "stages", src, dst, "--reps", str(stage_reps[label]), "--dump", raw] + opts)
                case = {"size": label, "path": name, "watermark": wm, "width": width, "height": height,
                        "in_bytes": pic["files"][infile]["bytes"], "stages": json.loads(out)}
                # Peak memory, each in a fresh process: the whole conversion,
                # the decoder alone (input held) and the encoder alone (its
                # input picture held). The watermark allocates nothing, so
                # the runs without it stand for both.
                if not wm:
                    mem = {}
                    for mode, argv in (("full", [bench, "mem", "full", src, dst]),
                                       ("decode", [bench, "mem", "decode", src]),
                                       ("encode", [bench, "mem", "encode", raw, dst])):
                        mem[mode] = json.loads(must(argv + opts))
                    case["memory"] = mem
                os.remove(raw)

                # Whole processes, interleaved so that drift hits every tool alike.
                runs = {"ravik": (ravik_cli_command(cli, src, dst, box, wm), {})}
                if not wm:
                    runs.update(peer_commands(src, os.path.join(outdir, slug), ext, size_out))
                times = {k: [] for k in runs}
                rss = {}
                for _ in range(process_reps[label]):
                    for key, (argv, env) in runs.items():
                        t, r = timed(bench, argv, env)
                        times[key].append(t)
                        rss[key] = max(rss.get(key, 0), r)
                written = lambda k: dst if k == "ravik" else peer_output(os.path.join(outdir, slug), k, ext)
                case["process"] = {k: {"seconds": statistics.median(v), "peak_kib": rss[k],
                                       "out_bytes": out_size(written(k))} for k, v in times.items()}
                cases.append(case)
                st = case["stages"]
                print("whole %8.1f ms  glue %5.2f %%  cli %8.1f ms" % (
                    st["whole"] * 1e3, 100 * st["glue"] / st["sum"], case["process"]["ravik"]["seconds"] * 1e3),
                    flush=True)
    codecs = measure_codecs(args, bench, cli, pictures, outdir, process_reps)
    return {"machine": machine_info(), "startup": startup, "cases": cases, "codecs": codecs,
            "reps": stage_reps, "process_reps": process_reps, "quality": QUALITY, "watermark": list(WATERMARK),
            "date": time.strftime("%Y-%m-%d")}


def timed_any(bench, argv):
    """Wall time of one whole process and whether it succeeded."""
    r = json.loads(must([bench, "exec"] + argv))
    return r["seconds"], r["status"] == 0


def coefficient_bytes(width, height, luma_h, luma_v):
    """What a progressive JPEG's coefficient arrays take: 64 two-byte
    coefficients per 8x8 block of every component, padded to whole MCUs."""
    mcu_w, mcu_h = 8 * luma_h, 8 * luma_v
    mcus = -(-width // mcu_w) * -(-height // mcu_h)
    return mcus * (luma_h * luma_v + 2) * 64 * 2


def measure_codecs(args, bench, cli, pictures, outdir, process_reps):
    """The JPEG and WebP decoders on their own: decode time against djpeg,
    peak memory against the budget, and the cost of many-scan progressive
    files per input byte."""
    fixtures = os.path.join(HERE, "..", "tests", "fixtures")
    result = {"decode": [], "memory": [], "scans": []}
    for pic in pictures:
        label = pic["label"]
        if label not in args.sizes.split(",") or label == "0.5mp":
            continue
        w, h = pic["width"], pic["height"]
        baseline = pic["files"]["photo.jpg"]["path"]
        progressive = os.path.join(outdir, "%s-photo-progressive.jpg" % label)
        must(["jpegtran", "-progressive", "-copy", "none", "-outfile", progressive, baseline])
        for kind, path in (("baseline", baseline), ("progressive", progressive)):
            print("%-34s" % ("%s JPEG decode, %s" % (label, kind)), end=" ", flush=True)
            runs = {"ravik": [bench, "mem", "decode", path], "djpeg": ["djpeg", "-outfile", os.devnull, path]}
            times = {k: [] for k in runs}
            for _ in range(max(3, process_reps[label])):
                for key, argv in runs.items():
                    times[key].append(timed(bench, argv)[0])
            med = {k: statistics.median(v) for k, v in times.items()}
            result["decode"].append({"size": label, "kind": kind, "ravik": med["ravik"], "djpeg": med["djpeg"],
                                     "ravik_best": min(times["ravik"]), "djpeg_best": min(times["djpeg"])})
            print("ravik %7.1f ms  djpeg %7.1f ms" % (med["ravik"] * 1e3, med["djpeg"] * 1e3), flush=True)
        for kind, path in (("JPEG baseline", baseline), ("JPEG progressive", progressive),
                           ("WebP lossy + alpha", pic["files"]["alpha.webp"]["path"])):
            mem = json.loads(must([bench, "mem", "decode", path]))
            net = max(0, (mem["peak_kib"] - mem["before_kib"]) * 1024)
            coefficients = coefficient_bytes(w, h, 2, 2) if kind == "JPEG progressive" else 0
            result["memory"].append({"size": label, "kind": kind, "in_bytes": os.path.getsize(path),
                                     "decoded": w * h * 4, "coefficients": coefficients, "peak": net})
    # Progressive files of many tiny scans: time per input byte, at and past
    # the decoder's limits (500 scans, 1000 blocks visited per input byte).
    gen = os.path.join(fixtures, "progressive_many_scans.py")
    for side, scans in ((1024, 500), (2048, 100), (4096, 100), (4096, 500), (4096, 5000)):
        path = os.path.join(outdir, "scans-%d-%d.jpg" % (side, scans))
        must([PYTHON, gen, str(side), str(side), str(scans), path])
        t, ok = min(timed_any(bench, [cli, path, os.path.join(outdir, "scans.bmp")]) for _ in range(2))
        size = os.path.getsize(path)
        result["scans"].append({"side": side, "scans": scans, "bytes": size, "seconds": t, "converted": ok})
        print("%-34s %8.1f ms  %6.2f us/byte  %s" % ("%d^2 x %d scans" % (side, scans), t * 1e3, t * 1e6 / size,
                                                    "converted" if ok else "refused"), flush=True)
    return result


def codec_report(out, codecs):
    out.append("#### Codecs: JPEG decoding against djpeg, decoder memory, many-scan files")
    out.append("")
    out.append("| picture | JPEG | ravik decode process (ms) | djpeg (ms) | ravik ÷ djpeg | best of each (ms) |")
    out.append("|---|---|--:|--:|--:|--:|")
    for d in codecs["decode"]:
        out.append("| %s | %s | %s | %s | %.2f | %s / %s |" % (
            d["size"], d["kind"], fmt_ms(d["ravik"]), fmt_ms(d["djpeg"]), d["ravik"] / d["djpeg"],
            fmt_ms(d.get("ravik_best", d["ravik"])), fmt_ms(d.get("djpeg_best", d["djpeg"]))))
    out.append("")
    out.append("| picture | input | input file | W×H×4 | coefficient arrays | budget | decoder peak | peak ÷ budget |")
    out.append("|---|---|--:|--:|--:|--:|--:|--:|")
    for m in codecs["memory"]:
        budget = m["in_bytes"] + m["decoded"] + m["coefficients"]
        out.append("| %s | %s | %.1f | %.1f | %s | %.1f | %.1f | %.2f |" % (
            m["size"], m["kind"], m["in_bytes"] / 1e6, m["decoded"] / 1e6,
            "%.1f" % (m["coefficients"] / 1e6) if m["coefficients"] else "–", budget / 1e6, m["peak"] / 1e6,
            m["peak"] / budget))
    out.append("")
    out.append("| many-scan file | bytes | conversion (ms) | µs per input byte | result |")
    out.append("|---|--:|--:|--:|---|")
    for r in codecs["scans"]:
        out.append("| %d² × %d scans | %d | %s | %.2f | %s |" % (
            r["side"], r["scans"], r["bytes"], fmt_ms(r["seconds"]), r["seconds"] * 1e6 / r["bytes"],
            "converted" if r["converted"] else "refused"))
    out.append("")


def out_size(path):
    """Size of a file a command wrote, 0 when it wrote none."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def memory_budget(case):
    """Input file + decoded picture + downscaled picture + encoder working set,
    all in bytes, and the measured peaks."""
    mem = case["memory"]
    st = case["stages"]
    decoded = case["width"] * case["height"] * 4
    scaled = st["out_width"] * st["out_height"] * 4
    resized = (st["out_width"], st["out_height"]) != (case["width"], case["height"])
    net = lambda m: max(0, (mem[m]["peak_kib"] - mem[m]["before_kib"]) * 1024)
    encoder_ws = net("encode")
    decoder_ws = max(0, net("decode") - decoded)
    budget = case["in_bytes"] + decoded + (scaled if resized else 0) + encoder_ws
    return {"decoded": decoded, "scaled": scaled if resized else 0, "encoder_ws": encoder_ws,
            "decoder_ws": decoder_ws, "budget": budget, "peak": net("full")}


def check_targets(results):
    lines = []
    for c in results["cases"]:
        st = c["stages"]
        tag = "%s %s%s" % (c["size"], c["path"], " +wm" if c["watermark"] else "")
        if c["size"] in ("4mp", "24mp"):
            # Judged on the timed glue: whole minus stages is the same
            # quantity, but as the difference of two noisy medians.
            pct = 100 * st["glue"] / st["sum"]
            diff = 100 * st["overhead"] / st["sum"]
            lines.append(("PASS" if pct <= 3.0 else "MISS", "overhead", tag,
                          "%.2f %% of the stages (limit 3 %%; whole minus stages: %+.2f %%)" % (pct, diff)))
        if "memory" in c:
            m = memory_budget(c)
            ratio = m["peak"] / m["budget"]
            lines.append(("PASS" if ratio <= 1.10 else "MISS", "memory", tag, "peak %.1f MB = %.2f x budget %.1f MB "
                          "(limit 1.10)" % (m["peak"] / 1e6, ratio, m["budget"] / 1e6)))
        if c["size"] in ("4mp", "24mp") and not c["watermark"] and c["path"] in ("BMP→JPEG", "WebP→JPEG"):
            p = c["process"]
            for key, label in (("magick", "ImageMagick"), ("pillow", "Pillow")):
                if key in p:
                    ratio = p[key]["seconds"] / p["ravik"]["seconds"]
                    lines.append(("PASS" if ratio >= 1.0 else "MISS", "speed", tag,
                                  "%s ÷ ravik %.2f (limit 1.0)" % (label, ratio)))
        if c["size"] == "24mp" and c["watermark"]:
            pct = 100 * st["watermark"] / st["whole"]
            lines.append(("PASS" if pct < 1.0 else "MISS", "watermark", tag, "%.4f %% of the pipeline (limit 1 %%)" % pct))
    codecs = results.get("codecs", {})
    for d in codecs.get("decode", []):
        ratio = d["ravik"] / d["djpeg"]
        lines.append(("PASS" if ratio <= 1.15 else "MISS", "jpeg-decode", "%s %s" % (d["size"], d["kind"]),
                      "%.2f x djpeg's time (limit 1.15)" % ratio))
    for m in codecs.get("memory", []):
        if m["kind"].startswith("JPEG"):
            ratio = m["peak"] / (m["in_bytes"] + m["decoded"] + m["coefficients"])
            lines.append(("PASS" if ratio <= 1.10 else "MISS", "jpeg-memory", "%s %s" % (m["size"], m["kind"]),
                          "decoder peak %.2f x budget (limit 1.10)" % ratio))
    return lines


def fmt_ms(s):
    return "%.0f" % (s * 1e3) if s >= 0.1 else "%.1f" % (s * 1e3) if s >= 0.001 else "%.3f" % (s * 1e3)


def peer_table(out, cases, text_cols, lead_col, keep, text, lead, cell):
    """A table of the cases that keep() selects: text columns, ravik's own
    figure, then cell(peer, ravik) for every peer that ran."""
    out.append("| %s | %s | %s |" % (" | ".join(text_cols), lead_col, " | ".join(label for _, label, _ in PEERS)))
    out.append("|" + "---|" * len(text_cols) + "--:|" * (1 + len(PEERS)))
    for c in cases:
        if keep(c):
            p = c["process"]
            cells = [cell(p[k], p["ravik"]) if k in p else "–" for k, _, _ in PEERS]
            out.append("| %s | %s | %s |" % (" | ".join(text(c)), lead(c), " | ".join(cells)))


def report(results):
    cases = results["cases"]
    m = results["machine"]
    out = []
    reps = lambda key: " / ".join(str(results[key][k]) for k in ("0.5mp", "4mp", "24mp"))
    out.append("Run of %s on %s, %d cores, %.0f GiB, Linux %s; medians of %s in-process and %s whole-process runs "
               "(0.5 / 4 / 24 MP)." % (results["date"], m["cpu"], m["cores"], m["memory_gib"], m["kernel"],
                                       reps("reps"), reps("process_reps")))
    out.append("Peers: %s." % "; ".join("%s %s" % kv for kv in m["tools"].items()))
    out.append("")
    out.append("#### Stages, in process (ms)")
    out.append("")
    out.append("| picture | path | wm | out | read | decode | downscale | watermark | encode+write | sum | whole "
               "| whole − sum | glue | CLI process |")
    out.append("|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for c in cases:
        st = c["stages"]
        out.append("| %s %d×%d | %s | %s | %d×%d | %s | %s | %s | %s | %s | %s | %s | %+.1f %% | %.2f %% | %s |" % (
            c["size"], c["width"], c["height"], c["path"], "yes" if c["watermark"] else "–",
            st["out_width"], st["out_height"], fmt_ms(st["read"]), fmt_ms(st["decode"]), fmt_ms(st["downscale"]),
            fmt_ms(st["watermark"]), fmt_ms(st["encode"]), fmt_ms(st["sum"]), fmt_ms(st["whole"]),
            100 * st["overhead"] / st["sum"], 100 * st["glue"] / st["sum"], fmt_ms(c["process"]["ravik"]["seconds"])))
    out.append("")
    out.append("#### Peers: whole-process time ÷ ravik CLI time (above 1: ravik is faster)")
    out.append("")
    peer_table(out, cases, ("picture", "path"), "ravik CLI ms/MP", lambda c: not c["watermark"],
               lambda c: (c["size"], c["path"]),
               lambda c: "%.1f" % (c["process"]["ravik"]["seconds"] * 1e3 / (c["width"] * c["height"] / 1e6)),
               lambda peer, ravik: "%.2f" % (peer["seconds"] / ravik["seconds"]))
    out.append("")
    out.append("Process start-up alone (ms): " + ", ".join(
        "%s %.1f" % (k, v * 1e3) for k, v in results["startup"].items()) + ".")
    out.append("")
    out.append("#### Peak resident memory of one conversion, without watermark (MB; W×H×4 is the decoded picture)")
    out.append("")
    out.append("| picture | path | W×H×4 | input file | downscaled | encoder working set | budget | peak "
               "| peak ÷ W×H×4 | peak ÷ budget | decoder working set |")
    out.append("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for c in cases:
        if "memory" not in c:
            continue
        b = memory_budget(c)
        out.append("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f |" % (
            c["size"], c["path"], b["decoded"] / 1e6, c["in_bytes"] / 1e6,
            b["scaled"] / 1e6, b["encoder_ws"] / 1e6, b["budget"] / 1e6, b["peak"] / 1e6, b["peak"] / b["decoded"],
            b["peak"] / b["budget"], b["decoder_ws"] / 1e6))
    out.append("")
    out.append("#### Whole-process peak RSS at 24 MP, ravik CLI and peers (MB)")
    out.append("")
    mb = lambda kib: "%.0f" % (kib * 1024 / 1e6)
    peer_table(out, cases, ("path",), "ravik CLI", lambda c: not c["watermark"] and c["size"] == "24mp",
               lambda c: (c["path"],), lambda c: mb(c["process"]["ravik"]["peak_kib"]),
               lambda peer, ravik: mb(peer["peak_kib"]))
    out.append("")
    out.append("#### Output file sizes at 24 MP (MB; dwebp writes nothing)")
    out.append("")
    peer_table(out, cases, ("path",), "ravik", lambda c: not c["watermark"] and c["size"] == "24mp",
               lambda c: (c["path"],), lambda c: "%.2f" % (c["process"]["ravik"]["out_bytes"] / 1e6),
               lambda peer, ravik: "%.2f" % (peer["out_bytes"] / 1e6) if peer["out_bytes"] else "–")
    out.append("")
    if "codecs" in results:
        codec_report(out, results["codecs"])
    out.append("#### Targets")
    out.append("")
    out.append("```")
    out.extend("%s %-9s %-32s %s" % t for t in check_targets(results))
    out.append("```")
    return "\n".join(out) + "\n"


def ratio_range(values):
    lo, hi = min(values), max(values)
    return "%.2f" % lo if "%.2f" % lo == "%.2f" % hi else "%.2f–%.2f" % (lo, hi)


def summary(results, targets):
    """The page's headline: peer ratios at 4 and 24 MP, where a peer is
    faster, start-up, memory and the target checks, from one run."""
    cases = [c for c in results["cases"] if not c["watermark"]]
    m = results["machine"]
    single = [(k, label) for k, label, one_thread in PEERS if one_thread]
    out = ["Run of %s on %s (%d cores, %.0f GiB); every tool on one thread; photo-like pictures of 0.5, 4 and "
           "24 MP; medians." % (results["date"], m["cpu"], m["cores"], m["memory_gib"]), ""]
    out.append("**Time: peer ÷ ravik**, whole processes at 4 and 24 MP (above 1: ravik is faster; lowest–highest "
               "of the two sizes):")
    out.append("")
    out.append("| path | %s |" % " | ".join(label for _, label in single))
    out.append("|---|" + "--:|" * len(single))
    slower = []
    for name, _, _, _ in PATHS:
        cells = []
        for key, label in single:
            ratios = [c["process"][key]["seconds"] / c["process"]["ravik"]["seconds"] for c in cases
                      if c["path"] == name and c["size"] in ("4mp", "24mp") and key in c["process"]]
            cells.append(ratio_range(ratios) if ratios else "–")
            below = [r for r in ratios if r < 1.0]
            if below:
                slower.append("%s on %s (%s)" % (label, name, ratio_range(below)))
        out.append("| %s | %s |" % (name, " | ".join(cells)))
    out.append("")
    if slower:
        out.append("Faster than ravik at 4 or 24 MP (ratio below 1): %s." % "; ".join(slower))
    else:
        out.append("No peer is faster than ravik at 4 or 24 MP.")
    if "startup" in results:
        labels = dict((k, label) for k, label, _ in PEERS)
        labels.update(magick="ImageMagick", pillow="Pillow", floor="cwebp")
        out.append("At 0.5 MP start-up weighs most: %s ms to start and exit." % ", ".join(
            "%s %.1f" % (labels.get(k, k), v * 1e3) for k, v in results["startup"].items()))
    out.append("")
    at24 = [c for c in cases if c["size"] == "24mp"]
    if at24:
        mb = lambda kib: kib * 1024 / 1e6
        peaks = []
        for key, label in [("ravik", "ravik")] + single:
            vals = [mb(c["process"][key]["peak_kib"]) for c in at24 if key in c["process"]]
            if vals:
                peaks.append("%s %.0f–%.0f" % (label, min(vals), max(vals)))
        out.append("**Memory** at 24 MP, whole-process peak RSS over the five paths (MB): %s." % "; ".join(peaks))
        ratios = [memory_budget(c)["peak"] / memory_budget(c)["decoded"] for c in at24 if "memory" in c]
        if ratios:
            out.append("One ravik conversion peaks at %.2f to %.2f times its decoded picture (W×H×4): whole "
                       "pictures are held, never streamed." % (min(ratios), max(ratios)))
        out.append("")
    misses = [t for t in targets if t[0] == "MISS"]
    out.append("**Targets**: %d checks, %d passed, %d missed%s" % (
        len(targets), len(targets) - len(misses), len(misses), ":" if misses else "."))
    out.append("")
    out.extend("- %s %s: %s" % (kind, tag, detail) for _, kind, tag, detail in misses)
    if misses:
        out.append("")
    return "\n".join(out)


def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    # One colour per program; its all-cores run dotted in the same colour.
    style = {"ravik": ("ravik", "#111111", "-", "o", 2.6), "vips": ("vips", "#e67e22", "-", "s", 1.5),
             "vips_linear": ("vips linear", "#27ae60", "-", "D", 1.5),
             "magick": ("ImageMagick", "#c0392b", "-", "^", 1.5), "pillow": ("Pillow", "#8e44ad", "-", "v", 1.5),
             "floor": ("cwebp/dwebp", "#7f8c8d", "--", "x", 1.5),
             "vips_mt": ("vips, all cores", "#e67e22", ":", "s", 1.5),
             "magick_mt": ("ImageMagick, all cores", "#c0392b", ":", "^", 1.5)}
    fig, grid = plt.subplots(2, 3, figsize=(13, 8.2))
    axes = list(grid.flat)
    for ax, (name, _, _, _) in zip(axes, PATHS):
        cases = sorted((c for c in results["cases"] if c["path"] == name and not c["watermark"]),
                       key=lambda c: c["width"] * c["height"])
        for key, (label, colour, line, marker, width) in style.items():
            pts = [(c["width"] * c["height"] / 1e6, c["process"][key]["seconds"] * 1e3)
                   for c in cases if key in c["process"]]
            if pts:
                ax.plot([mp for mp, _ in pts], [ms / mp for mp, ms in pts], line, color=colour, marker=marker,
                        linewidth=width, markersize=5, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks([0.5, 4, 24])
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        ax.yaxis.set_minor_formatter(FuncFormatter(lambda v, _: "%g" % v if str(int(v))[0] in "25" else ""))
        ax.tick_params(axis="y", which="minor", labelsize=7)
        ax.set_title(name, fontsize=11)
        ax.set_xlabel("picture (megapixels)")
        ax.set_ylabel("ms per megapixel")
        ax.grid(True, which="both", alpha=0.3)
    legend_ax = axes[-1]
    legend_ax.axis("off")
    handles, labels = [], []
    for ax in axes[:-1]:
        for h, l in zip(*ax.get_legend_handles_labels()):
            if l not in labels:
                handles.append(h)
                labels.append(l)
    legend_ax.legend(handles, labels, loc="center", frameon=False, fontsize=11,
                     title="whole-process time per megapixel\n(lower is faster; log scales)")
    fig.suptitle("ravik and its peers, by picture size", fontsize=13)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    fig.savefig(path, dpi=100)


def update_docs(docs_dir, blocks):
    """Replaces the text between "<!-- NAME: begin -->" and "<!-- NAME: end -->"
    of docs_dir/benchmarks.md with blocks[NAME], for every NAME."""
    page = os.path.join(docs_dir, "benchmarks.md")
    with open(page) as f:
        content = f.read()
    for name, text in blocks.items():
        begin, end = "<!-- %s: begin -->" % name, "<!-- %s: end -->" % name
        if begin not in content or end not in content:
            sys.exit("run.py: %s lacks the %s markers" % (page, name))
        head, rest = content.split(begin, 1)
        _, tail = rest.split(end, 1)
        content = head + begin + "\n" + text.rstrip("\n") + "\n" + end + tail
    with open(page, "w") as f:
        f.write(content)


def compare_builds(args):
    """Stage timings of the same conversions with another build (before a
    change) and this one, alternating, as a markdown table."""
    builds = [("before", os.path.join(args.baseline, "bench", "ravik_bench")),
              ("after", os.path.join(args.build, "bench", "ravik_bench"))]
    inputs = os.path.join(args.work, "inputs")
    outdir = os.path.join(args.work, "out")
    pictures = json.loads(must([builds[1][1], "inputs", inputs]))["pictures"]
    keys = ("decode", "downscale", "encode", "whole")
    lines = ["| picture | path | " + " | ".join("%s before → after (ms)" % k for k in keys) + " | whole, speed-up |",
             "|---|---|" + "--:|" * (len(keys) + 1)]
    for pic in pictures:
        if pic["label"] not in ("4mp", "24mp"):
            continue
        reps = {"4mp": 5, "24mp": 3}[pic["label"]]
        for name, infile, ext, box in PATHS:
            src = pic["files"][infile]["path"]
            dst = os.path.join(outdir, "compare.%s" % ext)
            runs = {label: [] for label, _ in builds}
            for _ in range(2):
                for label, bench in builds:
                    runs[label].append(json.loads(must([bench, "stages", src, dst, "--reps", str(reps)]
                                                       + bench_options(box, False))))
            med = {label: {k: statistics.median(r[k] for r in rs) for k in keys} for label, rs in runs.items()}
            cells = ["%s → %s" % (fmt_ms(med["before"][k]), fmt_ms(med["after"][k])) if med["before"][k] > 1e-4
                     else "–" for k in keys]
            lines.append("| %s | %s | %s | %.2f× |" % (pic["label"], name, " | ".join(cells),
                                                      med["before"]["whole"] / med["after"]["whole"]))
            print(lines[-1], flush=True)
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.work, "compare.md"), "w") as f:
        f.write(text)
    print()
    print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--quick", action="store_true", help="one repetition at 4 and 24 MP, for a smoke test")
    ap.add_argument("--sizes", default="0.5mp,4mp,24mp", help="picture sizes to run, comma-separated")
    ap.add_argument("--report-only", action="store_true", help="rebuild the report from work/results.json")
    ap.add_argument("--docs", help="copy the tables and the plot into this docs folder")
    ap.add_argument("--baseline", help="another build folder: compare its stage timings with this build's and stop")
    args = ap.parse_args()
    if args.baseline:
        compare_builds(args)
        return
    results_path = os.path.join(args.work, "results.json")
    if args.report_only:
        with open(results_path) as f:
            results = json.load(f)
    else:
        results = measure(args)
        with open(results_path, "w") as f:
            json.dump(results, f, indent=1)
    text = report(results)
    with open(os.path.join(args.work, "report.md"), "w") as f:
        f.write(text)
    plot(results, os.path.join(args.work, "benchmarks.png"))
    print()
    print(text)
    if args.docs:
        update_docs(args.docs, {"summary": summary(results, check_targets(results)), "results": text})
        plot(results, os.path.join(args.docs, "benchmarks.png"))
    misses = [t for t in check_targets(results) if t[0] == "MISS"]
    print("%d target checks, %d missed" % (len(check_targets(results)), len(misses)))


if __name__ == "__main__":
    main()
