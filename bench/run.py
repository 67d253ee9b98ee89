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
A watermark in a font of the user's (shaped, shadowed, tiled) at 4 MP, drawn
alone and within a conversion (watermark_bench). Beyond those, with row streaming and shrink-on-load in view: a 150 MP JPEG
fitted into 800 px by the CLI exactly, with --fast (when the CLI has it)
and by vipsthumbnail; a 24 MP JPEG into an 800 px WebP against Pillow's
thumbnail(); and ravik -j 15 over a folder of 24 MP photos, the memory of
its whole process tree polled from /proc. Then the cases where a peer
was faster or held less (measure_more): JPEG into AVIF converted alone,
GIF into PNG, small JPEGs by -j 5 against a Pillow process pool, a photo
PNG into PNG and a PNG into BMP. Then bytes against quality:
ravik's JPEG (also with --progressive) and WebP at 800 px against
vipsthumbnail, Pillow and ImageMagick at equal SSIM, on 20 photo-like
pictures (quality_bench.py), each encoder control's time and bytes, and
ravik --probe over 5,000 JPEG files on one thread. Repeated runs are
reduced to medians. Results go to work/results.json, work/report.md and
work/benchmarks.png; --docs also writes the headline
summary and the tables into DOCS_DIR/benchmarks.md (between its summary and
result markers; the prose around them stays) and the plot beside it.
"""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import quality_bench  # noqa: E402  (beside this file)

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

# What each path holds while it converts, for its memory budget: the input
# file "whole" or read in "chunks"; the decoded picture "whole", or only
# its "rows" in flight on their way through the resampler (or straight into
# an encoder that takes rows). Edit a path's row when the pipeline changes.
HOLDS = {
    "JPEG→WebP fit 1600": ("chunks", "rows"),
    "JPEG→JPEG fit 800": ("chunks", "rows"),
    # the PNG encoder's passes over the rows (its state measured); a PNG of
    # up to SMALL_PNG_BYTES decoded is read and decoded whole
    "PNG→PNG": ("chunks", "rows"),
    "BMP→JPEG": ("chunks", "rows"),  # BMP rows into the JPEG encoder's rows
    "WebP→JPEG": ("whole", "whole"),  # no row decoder: libwebp decodes the whole picture
}
INPUT_CHUNK = 64 * 1024
SMALL_PNG_BYTES = 64 << 20
# Input types whose row decoder keeps the same state as its whole-picture
# decoder (libjpeg's buffers, measured as the decoder's working set beyond
# the picture); the others' row state is counted in the rows in flight.
DECODER_STATE_MEASURED = (".jpg",)
# 8-bit rows in flight on a streamed path: the decoder's, the colour
# step's and the resampler's input, a generous 64 of them.
ROWS_IN_FLIGHT = 64
# Rows a big picture's decoder reads ahead of the resampler on a second CPU.
READ_AHEAD_ROWS = 128
# Paths whose peak resident memory is held against vipsthumbnail's, at 24 MP.
RSS_AGAINST_VIPS = ("JPEG→WebP fit 1600", "JPEG→JPEG fit 800", "PNG→PNG")

# Beyond the five paths: a 150 MP JPEG fitted into 800 px (exact, with
# --fast and by vipsthumbnail), a 24 MP JPEG into an 800 px WebP against
# Pillow's thumbnail(), and -j 15 over a folder of 24 MP photos.
HUGE = (15000, 10000)
HUGE_BOX = (800, 800)
THUMB_BOX = (800, 800)
JOBS = 15
JOBS_FILES = 30
JOBS_BOX = (1600, 1600)
SANDBOX_LIMIT = 1.02  # the confined workers' time against unconfined ones
# Several outputs from one decode: a 24 MP JPEG into every size in every
# format, one process with --sizes and --formats against six conversions of
# one output each (and Pillow decoding once and saving every output). The
# target holds for WebP with the JPEG fallback; with AVIF, whose encoder
# takes most of the time, it is reported.
OUTPUT_SIZES = (400, 800, 1600)
OUTPUT_FORMATS = (("webp", "jpeg"), ("webp", "avif"))
OUTPUTS_LIMIT = 1.5  # the six conversions' time ÷ the one process's, at least
JOBS_LIMIT = 0.5e9
# A 24 MP JPEG cropped to cover 800 x 800 where its content is, against the
# same box's centre crop, the plain fit into 800 px and vipsthumbnail's
# crops; the smart crop may cost at most a tenth of the plain conversion.
SMART_BOX = (800, 800)
SMART_LIMIT = 1.10
# An animated GIF of 100 frames of 500 x 500 (ravik_bench animation) into
# 200 px animated WebP and GIF, every frame kept, against vips thumbnail
# (all frames) and ImageMagick's -coalesce -resize, all on one thread.
ANIM_BOX = (200, 200)
ANIM_FRAMES = 100
ANIM_SIDE = 500
# Repetitions (whole processes) of those cases, full and quick.
EXTRA_REPS = {"huge": 3, "thumbnail": 5, "jobs": 5, "more": 5, "smartcrop": 7, "outputs": 5, "animation": 5}
QUICK_EXTRA_REPS = {"huge": 1, "thumbnail": 1, "jobs": 1, "more": 1, "smartcrop": 3, "outputs": 1, "animation": 1}
# And the cases where a peer was faster or held less, each against its
# target (measure_more): every tool on the same CPUS_PINNED CPUs, with the
# threads it takes by default. A 4 MP JPEG into AVIF converted alone (vips
# at effort 3); GIF into PNG at 4 MP; SMALL_FILES JPEGs of 0.3 to 1 MP into
# SMALL_BOX by -j SMALL_JOBS against a Pillow process pool of thumbnail();
# a 24 MP photo PNG (libvips's, from the JPEG) into PNG, time and peak; a
# 24 MP PNG into BMP, whose peak is held to a few rows over the CLI's own.
CPUS_PINNED = 5
SMALL_FILES = 300
SMALL_SIZES = ((640, 480), (1000, 667), (1200, 800))
SMALL_BOX = (256, 256)
SMALL_JOBS = 5
# What the PNG decoder holds besides its rows (libpng's and zlib's state).
PNG_ROW_DECODER_BYTES = 1 << 20
# Repetitions: of the in-process stage runs, of the whole-process runs.
STAGE_REPS = {"0.5mp": 11, "4mp": 7, "24mp": 4}
PROCESS_REPS = {"0.5mp": 5, "4mp": 5, "24mp": 3}
QUICK_REPS = {"0.5mp": 3, "4mp": 1, "24mp": 1}

# Repetitions of the font watermark's benchmark (each draw timed 30 times as often), full and quick.
TYPOGRAPHY_REPS = {False: 9, True: 3}
# A shaped text with a shadow, and a tile, as shares of a 4 MP conversion.
FONT_SHADOW_LIMIT, TILE_LIMIT = 1.0, 5.0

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


def ravik_cli_command(cli, src, dst, box, wm, fast=False, extra=()):
    cmd = [cli, "-q", str(QUALITY)] + (["--fast"] if fast else []) + list(extra)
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
                    resized = (case["stages"]["out_width"], case["stages"]["out_height"]) != (width, height)
                    case["resize_bytes"] = resize_bytes(bench, width, height, case["stages"]["out_width"],
                                                        case["stages"]["out_height"]) if resized else 0
                os.remove(raw)

                # Whole processes, interleaved so that drift hits every tool alike.
                runs = {"ravik": (ravik_cli_command(cli, src, dst, box, wm), {})}
                if not wm:
                    runs.update(peer_commands(src, os.path.join(outdir, slug), ext, size_out))
                written = lambda k: dst if k == "ravik" else peer_output(os.path.join(outdir, slug), k, ext)
                case["process"] = interleaved(bench, runs, process_reps[label])
                for k, p in case["process"].items():
                    p["out_bytes"] = out_size(written(k))
                cases.append(case)
                st = case["stages"]
                print("whole %8.1f ms  glue %5.2f %%  cli %8.1f ms" % (
                    st["whole"] * 1e3, 100 * st["glue"] / st["sum"], case["process"]["ravik"]["seconds"] * 1e3),
                    flush=True)
    codecs = measure_codecs(args, bench, cli, pictures, outdir, process_reps)
    streaming = measure_streaming(args, bench, cli, pictures, inputs, outdir)
    more = measure_more(args, bench, cli, pictures, inputs, outdir)
    print("bytes against SSIM at 800 px ...", flush=True)
    quality = quality_bench.measure(args.build, args.work, args.quick)
    drawing = [pic for pic in pictures if pic["label"] == "4mp"][0]["files"]["art.png"]["path"]
    controls = quality_bench.measure_controls(args.build, args.work, args.quick, drawing)
    probe = measure_probe(args, bench, cli)
    animation = measure_animation(args, bench, cli, inputs, outdir)
    typography = measure_typography(args, outdir)
    return {"machine": machine_info(), "startup": startup, "cases": cases, "codecs": codecs, "streaming": streaming,
            "more": more, "ssim": quality, "controls": controls, "probe": probe, "animation": animation,
            "typography": typography,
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


def measure_typography(args, outdir):
    """A watermark in a font of the user's at 4 MP (watermark_bench): a
    shaped 30-character DejaVu Sans text with a shadow, and that text tiled
    at 30 degrees, drawn alone and within a JPEG→JPEG conversion."""
    if "4mp" not in args.sizes.split(","):
        return {}
    print("%-34s" % "4mp font watermark", end=" ", flush=True)
    tool = os.path.join(args.build, "bench", "watermark_bench")
    work = os.path.join(outdir, "typography")
    os.makedirs(work, exist_ok=True)
    result = json.loads(must([tool, work, "--reps", str(TYPOGRAPHY_REPS[args.quick])]))
    print("shadow %.3f %%  tile %.3f %% of the conversion; whole conversion %+.2f %% / %+.2f %% "
          "(encoder %+.2f %%)" % (result["font_shadow_rows_pct"], result["tile_rows_pct"],
                                  result["font_shadow_added_pct"], result["tile_added_pct"],
                                  result["tile_encode_added_pct"]),
          flush=True)
    return result


def typography_report(out, t):
    out.append("#### A watermark in a font of the user's, 4 MP JPEG→JPEG (ms)")
    out.append("")
    out.append("| watermark | drawn into the picture | drawn row by row | share of the conversion | "
               "conversion with it | without | conversion difference |")
    out.append("|---|--:|--:|--:|--:|--:|--:|")
    for label, key, whole, added in (
            ("DejaVu Sans with a shadow", "font_shadow", "convert_font_shadow", "font_shadow_added_pct"),
            ("tiled at 30°, with the shadow", "tile", "convert_tile", "tile_added_pct")):
        out.append("| %s | %s | %s | %.3f %% | %s | %s | %+.2f %% |" % (
            label, fmt_ms(t[key]), fmt_ms(t[key + "_rows"]), t[key + "_rows_pct"], fmt_ms(t[whole]),
            fmt_ms(t["convert"]), t[added]))
    out.append("")
    out.append("Conversion difference of the fastest runs: %+.2f %% with the shadow, %+.2f %% tiled. Of the tile's, "
               "the encoder's work on the busier marked picture: %+.2f %% (encoding it %s ms, the unmarked one %s ms)."
               % (t["font_shadow_added_min_pct"], t["tile_added_min_pct"], t["tile_encode_added_pct"],
                  fmt_ms(t["encode_tile"]), fmt_ms(t["encode"])))
    out.append("")
    out.append("Font loaded and the text shaped once per run: %s ms." % fmt_ms(t["font_load"]))
    out.append("")


# ravik --probe: files a second on one thread, over this many names of a
# photo-like JPEG with EXIF, XMP, GPS and an ICC profile (hard links to one
# file: what is timed is the probe, not the disk).
PROBE_FILES = 5000
PROBE_LIMIT = 5000


def measure_probe(args, bench, cli):
    folder = os.path.join(args.work, "probe")
    os.makedirs(folder, exist_ok=True)
    src = os.path.join(folder, "photo.jpg")
    must([bench, "photo", "2400", "1600", src, "1"])
    tagged = os.path.join(folder, "tagged.jpg")
    shutil.copyfile(src, tagged)
    icc = os.path.join(folder, "profile.icc")
    with open(icc, "wb") as f:
        f.write(subprocess.run(["exiftool", "-icc_profile", "-b",
                                os.path.join(HERE, "..", "tests", "fixtures", "metadata", "adobe.jpg")],
                               stdout=subprocess.PIPE, check=True).stdout)
    must(["exiftool", "-q", "-overwrite_original", "-Orientation=6", "-n", "-Make=Camera", "-Model=Model",
          "-DateTimeOriginal=2024:01:02 03:04:05", "-GPSLatitude=47.5", "-GPSLatitudeRef=N", "-GPSLongitude=8.5",
          "-GPSLongitudeRef=E", "-XMP-dc:Title=probe", "-icc_profile<=" + icc, tagged])
    names = os.path.join(folder, "names")
    os.makedirs(names, exist_ok=True)
    listed = []
    for i in range(PROBE_FILES):
        path = os.path.join(names, "p%05d.jpg" % i)
        if os.path.exists(path):
            os.remove(path)
        os.link(tagged, path)
        listed.append(path)
    lst = os.path.join(folder, "list")
    with open(lst, "wb") as f:
        f.write(b"".join(os.fsencode(p) + b"\0" for p in listed))
    print("%-34s" % ("ravik --probe, %d JPEG files" % PROBE_FILES), end=" ", flush=True)
    seconds = min(timed(bench, [cli, "--probe", "--files0-from", lst])[0] for _ in range(3 if not args.quick else 1))
    print("%.0f ms, %.0f files/s" % (seconds * 1e3, PROBE_FILES / seconds), flush=True)
    return {"files": PROBE_FILES, "seconds": seconds, "bytes": os.path.getsize(tagged)}


def resize_bytes(bench, src_w, src_h, dst_w, dst_h):
    """The resampler's working memory (its float rows and scratch) for that resize."""
    return json.loads(must([bench, "resize-bytes", str(src_w), str(src_h), str(dst_w), str(dst_h)]))["bytes"]


def supports_fast(cli):
    """Whether this ravik CLI has shrink-on-load (--fast)."""
    return re.search(r"--fast\b", must([cli, "--help"])) is not None


def supports_smart_crop(cli):
    """Whether this ravik CLI crops by content (--gravity attention)."""
    return re.search(r"attention", must([cli, "--help"])) is not None


def supports_sandbox(cli):
    """Whether this ravik CLI confines its workers (--sandbox)."""
    return re.search(r"--sandbox\b", must([cli, "--help"])) is not None


def interleaved(bench, runs, reps, rotate=False, after=None):
    """Whole-process runs of each command in turn, reps times: the median
    time and the highest peak RSS (KiB) of each. With rotate, each round
    starts one command further on: a process that maps hundreds of MB runs
    faster right after another has released as much (the kernel has the
    pages at hand), so no command should always follow the same one.
    after(key), when given, is called after each run."""
    times = {k: [] for k in runs}
    rss = {}
    keys = list(runs)
    for rep in range(reps):
        shift = rep % len(keys) if rotate else 0
        for key in keys[shift:] + keys[:shift]:
            argv, env = runs[key]
            t, r = timed(bench, argv, env)
            times[key].append(t)
            rss[key] = max(rss.get(key, 0), r)
            if after:
                after(key)
    return {k: {"seconds": statistics.median(v), "peak_kib": rss[k]} for k, v in times.items()}


def process_children(pid):
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []
    kids = []
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids.extend(int(k) for k in f.read().split())
        except OSError:
            pass
    return kids


def proc_kib(path, keys):
    """The named "Key:  N kB" fields of a /proc file, 0 for each missing one."""
    found = dict.fromkeys(keys, 0)
    try:
        with open(path) as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in found:
                    found[key] = int(line.split()[1])
    except OSError:
        pass
    return found


def tree_memory(argv, interval=0.01):
    """Runs argv and polls its process tree (it and the workers it forks)
    every interval seconds: the highest sum over the tree of the
    proportional set size (PSS, shared pages split between their users)
    and of the resident set size (RSS), and the sum of each process's own
    resident high-water mark (VmHWM: an upper bound, each process at its
    worst moment), all in bytes; the wall time; the exit status."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pss_peak = rss_peak = polls = most = 0
    hwm = {}
    while True:
        tree, todo = [], [p.pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo.extend(process_children(pid))
        pss = rss = 0
        for pid in tree:
            roll = proc_kib("/proc/%d/smaps_rollup" % pid, ("Pss", "Rss"))
            pss += roll["Pss"]
            rss += roll["Rss"]
            hwm[pid] = max(hwm.get(pid, 0), proc_kib("/proc/%d/status" % pid, ("VmHWM",))["VmHWM"])
        pss_peak, rss_peak, most = max(pss_peak, pss), max(rss_peak, rss), max(most, len(tree))
        polls += 1
        if p.poll() is not None:
            break
        time.sleep(interval)
    return {"seconds": time.monotonic() - start, "status": p.returncode, "pss_peak": pss_peak * 1024,
            "rss_peak": rss_peak * 1024, "hwm_sum": sum(hwm.values()) * 1024, "processes": most, "polls": polls}


def measure_streaming(args, bench, cli, pictures, inputs, outdir):
    """The cases of row streaming and shrink-on-load: a 150 MP JPEG fitted
    into 800 px against vipsthumbnail, a 24 MP JPEG into an 800 px WebP
    against Pillow's thumbnail(), and the memory of -j 15 over a folder of
    24 MP photos."""
    sizes = args.sizes.split(",")
    reps = QUICK_EXTRA_REPS if args.quick else EXTRA_REPS
    fast = supports_fast(cli)
    one = {"VIPS_CONCURRENCY": "1"}
    result = {"fast": fast, "baseline_kib": min(timed(bench, [cli, "--version"])[1] for _ in range(3))}
    if "150mp" in sizes:
        w, h = HUGE
        print("making the %dx%d picture (once) ..." % HUGE, flush=True)
        pic = json.loads(must([bench, "photo", str(w), str(h), os.path.join(inputs, "150mp-photo.jpg")]))
        size_out = fit_in_box(w, h, HUGE_BOX)
        dst = lambda key: os.path.join(outdir, "huge-%s.jpg" % key)
        runs = {"ravik": (ravik_cli_command(cli, pic["path"], dst("ravik"), HUGE_BOX, False), {})}
        if fast:
            runs["ravik_fast"] = (ravik_cli_command(cli, pic["path"], dst("ravik-fast"), HUGE_BOX, False, True), {})
        runs["vips"] = (["vips", "thumbnail", pic["path"], dst("vips") + "[Q=%d,subsample-mode=on]" % QUALITY,
                         str(size_out[0]), "--height", str(size_out[1]), "--size", "down"], one)
        print("%-34s" % "150mp JPEG→JPEG fit 800", end=" ", flush=True)
        runs = interleaved(bench, runs, reps["huge"], rotate=True)
        result["huge"] = {"width": w, "height": h, "in_bytes": pic["bytes"], "out": list(size_out), "runs": runs,
                          "resize_bytes": resize_bytes(bench, w, h, *size_out)}
        print("  ".join("%s %.0f ms %.0f MB" % (k, r["seconds"] * 1e3, r["peak_kib"] * 1024 / 1e6)
                        for k, r in runs.items()), flush=True)
    at24 = [pic for pic in pictures if pic["label"] == "24mp"]
    if "24mp" in sizes and at24:
        src = at24[0]["files"]["photo.jpg"]["path"]
        dst = lambda key: os.path.join(outdir, "thumbnail-%s.webp" % key)
        runs = {"ravik": (ravik_cli_command(cli, src, dst("ravik"), THUMB_BOX, False), {})}
        if fast:
            runs["ravik_fast"] = (ravik_cli_command(cli, src, dst("ravik-fast"), THUMB_BOX, False, True), {})
        own = os.path.join(outdir, "thumbnail-pillow.seconds")
        runs["pillow"] = ([PYTHON, os.path.join(HERE, "pillow_convert.py"), src, dst("pillow"), "--quality",
                           str(QUALITY), "--box", str(THUMB_BOX[0]), str(THUMB_BOX[1]), "--thumbnail",
                           "--seconds-to", own], {})
        print("%-34s" % "24mp JPEG→WebP 800, thumbnail", end=" ", flush=True)
        # Pillow's own time, from opening the file to the saved output, is
        # read after each of its runs; the interpreter's start is not in it.
        pillow_own = []

        def read_own(key):
            if key == "pillow":
                with open(own) as f:
                    pillow_own.append(float(f.read()))

        runs = interleaved(bench, runs, reps["thumbnail"], rotate=True, after=read_own)
        runs["pillow_own"] = {"seconds": statistics.median(pillow_own), "peak_kib": runs["pillow"]["peak_kib"]}
        result["thumbnail"] = {"runs": runs}
        print("  ".join("%s %.0f ms" % (k, r["seconds"] * 1e3) for k, r in runs.items()), flush=True)

        result["outputs"] = measure_outputs(bench, cli, src, outdir, reps["outputs"])

        if supports_smart_crop(cli):
            dst = lambda key: os.path.join(outdir, "smartcrop-%s.jpg" % key)
            runs = {}
            for key, extra in (("fit", []), ("centre", ["--fit", "cover"]),
                               ("attention", ["--fit", "cover", "--gravity", "attention"]),
                               ("entropy", ["--fit", "cover", "--gravity", "entropy"])):
                runs["ravik_" + key] = (ravik_cli_command(cli, src, dst(key), SMART_BOX, False, extra=extra), {})
            for key in ("attention", "centre"):
                # vipsthumbnail takes a relative -o from the input's folder.
                runs["vips_" + key] = (["vipsthumbnail", "--smartcrop", key, "-s", "%dx%d" % SMART_BOX, "-o",
                                        os.path.abspath(dst("vips-" + key)) + "[Q=%d]" % QUALITY, src], one)
            print("%-34s" % "24mp JPEG→JPEG cover 800, smart crop", end=" ", flush=True)
            runs = interleaved(bench, runs, reps["smartcrop"], rotate=True)
            result["smartcrop"] = {"box": list(SMART_BOX), "runs": runs}
            print("  ".join("%s %.0f ms" % (k, r["seconds"] * 1e3) for k, r in runs.items()), flush=True)

        folder = os.path.join(args.work, "jobs-photos")
        os.makedirs(folder, exist_ok=True)
        for i in range(JOBS_FILES):
            copy = os.path.join(folder, "photo%02d.jpg" % i)
            if out_size(copy) != os.path.getsize(src):
                shutil.copyfile(src, copy)
        result["jobs"] = []
        # Each run is paired with one without the sandbox, the pairs in turn
        # starting with either, for the sandbox's cost.
        sandbox = supports_sandbox(cli)
        for fmt in ("jpeg", "webp"):
            target = os.path.join(outdir, "jobs-%s" % fmt)
            runs, unconfined = [], []
            for rep in range(reps["jobs"]):
                for confined in ((True, False) if rep % 2 == 0 else (False, True)) if sandbox else (True,):
                    shutil.rmtree(target, ignore_errors=True)
                    r = tree_memory([cli, "--quiet", "-j", str(JOBS), "-q", str(QUALITY), "-r", "%dx%d" % JOBS_BOX,
                                     "-f", fmt] + ([] if confined else ["--sandbox=off"]) + [folder, target])
                    if r["status"] != 0:
                        sys.exit("run.py: ravik -j %d over %s failed (%d)" % (JOBS, folder, r["status"]))
                    (runs if confined else unconfined).append(r)
            row = {"format": fmt, "files": JOBS_FILES, "jobs": JOBS, "box": list(JOBS_BOX),
                   "seconds": statistics.median(r["seconds"] for r in runs)}
            if unconfined:
                row["seconds_unconfined"] = statistics.median(r["seconds"] for r in unconfined)
            for key in ("pss_peak", "rss_peak", "hwm_sum", "processes"):
                row[key] = max(r[key] for r in runs)
            result["jobs"].append(row)
            print("%-34s %6.0f ms  PSS %5.0f MB  RSS %5.0f MB  sum of peaks %5.0f MB" % (
                "-j %d, %d photos → %s" % (JOBS, JOBS_FILES, fmt), row["seconds"] * 1e3, row["pss_peak"] / 1e6,
                row["rss_peak"] / 1e6, row["hwm_sum"] / 1e6), flush=True)
    return result


def frame_count(path):
    """The frames of an animation, as ImageMagick reads them (webpmux
    refuses ImageMagick's own animated WebP)."""
    return len(must(["identify", "-format", "%s\n", path]).split())


def measure_animation(args, bench, cli, inputs, outdir):
    """An animated GIF into a smaller animated WebP and GIF, every frame
    kept, against vips thumbnail and ImageMagick, and the conversion's
    peak in process (ravik_bench mem full) against the input held, two
    canvases and the encoder's working set (the same conversion of frames
    already of the output size, less its input)."""
    if "animation" not in args.sizes.split(",") or "--frames" not in must([cli, "--help"]):
        return {}
    reps = (QUICK_EXTRA_REPS if args.quick else EXTRA_REPS)["animation"]
    src = os.path.join(inputs, "animation.gif")
    must([bench, "animation", src])
    one = {"VIPS_CONCURRENCY": "1", "MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
    w, h = ANIM_BOX
    result = {"frames": ANIM_FRAMES, "side": ANIM_SIDE, "box": list(ANIM_BOX), "in_bytes": os.path.getsize(src),
              "outputs": []}

    def in_process(path, dst, box):
        """The rise of the resident high-water mark during one conversion, in bytes (the least of 3)."""
        argv = [bench, "mem", "full", path, dst, "--quality", str(QUALITY), "--all-frames"]
        argv += ["--box", str(box[0]), str(box[1])] if box else []
        peaks = [json.loads(must(argv)) for _ in range(3)]
        return min(max(0, m["peak_kib"] - m["before_kib"]) * 1024 for m in peaks)

    for ext in ("webp", "gif"):
        dst = lambda key: os.path.join(outdir, "animation-%s.%s" % (key, ext))
        vips_opts = "[Q=%d]" % QUALITY if ext == "webp" else ""
        im = [CONVERT, src, "-coalesce", "-resize", "%dx%d" % ANIM_BOX]
        im += ["-quality", str(QUALITY)] if ext == "webp" else []
        runs = {"ravik": ([cli, "-q", str(QUALITY), "--frames", "all", "-r", "%dx%d" % ANIM_BOX, src, dst("ravik")],
                          {}),
                "vips": (["vips", "thumbnail", src + "[n=-1]", dst("vips") + vips_opts, str(w), "--height", str(h),
                          "--size", "down"], one),
                "magick": (im + [dst("magick")], one)}
        print("%-34s" % ("animation GIF→%s %d" % (ext, w)), end=" ", flush=True)
        runs = interleaved(bench, runs, reps, rotate=True)
        for key, r in runs.items():
            r["out_bytes"] = out_size(dst(key))
            r["frames"] = frame_count(dst(key))
        # The encoder's working set: the same conversion of frames already
        # of the output size (ravik's own WebP, in full colour as the frames
        # the quantiser is given here), less its input; its two small
        # canvases are left in.
        small = os.path.join(outdir, "animation-ravik.webp")
        encoder = max(0, in_process(small, os.path.join(outdir, "animation-again.%s" % ext), None) -
                      os.path.getsize(small))
        peak = in_process(src, os.path.join(outdir, "animation-mem.%s" % ext), ANIM_BOX)
        result["outputs"].append({"format": ext, "runs": runs, "encoder_ws": encoder, "peak": peak})
        print("  ".join("%s %.0f ms %.0f kB %d frames" % (k, r["seconds"] * 1e3, r["out_bytes"] / 1e3, r["frames"])
                        for k, r in runs.items()) + "  peak %.1f MB" % (peak / 1e6), flush=True)
    return result


def animation_budget(anim, row):
    """The input held whole, two canvases and the encoder's working set."""
    canvas = anim["side"] * anim["side"] * 4
    return anim["in_bytes"] + 2 * canvas + row["encoder_ws"]


def animation_report(out, anim):
    mb = lambda b: "%.1f" % (b / 1e6)
    out.append("#### Animation: a %d-frame %d×%d GIF (%s MB) → %d px animations, every frame kept, whole processes "
               "on one thread" % (anim["frames"], anim["side"], anim["side"], mb(anim["in_bytes"]), anim["box"][0]))
    out.append("")
    out.append("| output | tool | time (ms) | ÷ ravik | bytes (kB) | ÷ ravik | frames | peak RSS (MB) |")
    out.append("|---|---|--:|--:|--:|--:|--:|--:|")
    labels = {"ravik": "ravik --frames all", "vips": "vips thumbnail [n=-1]", "magick": "ImageMagick -coalesce -resize"}
    for row in anim["outputs"]:
        runs = row["runs"]
        for key, r in runs.items():
            out.append("| %s | %s | %s | %.2f | %.0f | %.2f | %d | %s |" % (
                row["format"], labels[key], fmt_ms(r["seconds"]), r["seconds"] / runs["ravik"]["seconds"],
                r["out_bytes"] / 1e3, r["out_bytes"] / max(1, runs["ravik"]["out_bytes"]), r["frames"],
                mb(r["peak_kib"] * 1024)))
    out.append("")
    out.append("ravik's peak in process (MB), against the input file held whole, two canvases of %d×%d and the "
               "encoder's working set (the same conversion of frames already %d px, less its input):" % (
                   anim["side"], anim["side"], anim["box"][0]))
    out.append("")
    out.append("| output | input held | two canvases | encoder working set | budget | peak | peak ÷ budget |")
    out.append("|---|--:|--:|--:|--:|--:|--:|")
    for row in anim["outputs"]:
        budget = animation_budget(anim, row)
        out.append("| %s | %s | %s | %s | %s | %s | %.2f |" % (
            row["format"], mb(anim["in_bytes"]), mb(2 * anim["side"] * anim["side"] * 4), mb(row["encoder_ws"]),
            mb(budget), mb(row["peak"]), row["peak"] / budget))
    out.append("")


def animation_targets(results):
    anim = results.get("animation") or {}
    lines = []
    for row in anim.get("outputs", []):
        runs, tag = row["runs"], "animation GIF→%s %d" % (row["format"], anim["box"][0])
        ravik = runs["ravik"]
        for key, label in (("vips", "vips thumbnail"), ("magick", "ImageMagick")):
            ratio = runs[key]["seconds"] / ravik["seconds"]
            lines.append(("PASS" if ratio >= 1.0 else "MISS", "speed", tag,
                          "%s ÷ ravik %.2f (limit 1.0)" % (label, ratio)))
            lines.append(("PASS" if ravik["out_bytes"] <= runs[key]["out_bytes"] else "MISS", "bytes", tag,
                          "ravik %.0f kB, %s %.0f kB (limit: no more)" % (ravik["out_bytes"] / 1e3, label,
                                                                          runs[key]["out_bytes"] / 1e3)))
        lines.append(("PASS" if ravik["frames"] == anim["frames"] else "MISS", "frames", tag,
                      "%d of %d frames written" % (ravik["frames"], anim["frames"])))
        budget = animation_budget(anim, row)
        lines.append(("PASS" if row["peak"] <= budget else "MISS", "memory", tag,
                      "peak %.1f MB = %.2f x budget %.1f MB (input, two canvases, encoder; limit 1.0)" % (
                          row["peak"] / 1e6, row["peak"] / budget, budget / 1e6)))
    return lines


def pinned(argv):
    """argv on the first CPUS_PINNED CPUs this process may use."""
    cpus = sorted(os.sched_getaffinity(0))[:CPUS_PINNED]
    return ["taskset", "-c", ",".join(str(c) for c in cpus)] + argv


def measure_more(args, bench, cli, pictures, inputs, outdir):
    """The cases where a peer was faster or held less (see CPUS_PINNED)."""
    sizes = args.sizes.split(",")
    reps = (QUICK_EXTRA_REPS if args.quick else EXTRA_REPS)["more"]
    by_label = {pic["label"]: pic for pic in pictures}
    result = {"cpus": CPUS_PINNED}
    out = lambda name: os.path.join(outdir, "more-" + name)

    def run(key, runs, after=None, **facts):
        print("%-34s" % key, end=" ", flush=True)
        runs = interleaved(bench, {k: (pinned(argv), env) for k, (argv, env) in runs.items()}, reps, rotate=True,
                           after=after)
        result[key] = dict(facts, runs=runs)
        print("  ".join("%s %.0f ms %.0f MB" % (k, r["seconds"] * 1e3, r["peak_kib"] * 1024 / 1e6)
                        for k, r in runs.items()), flush=True)

    if "4mp" in sizes and "4mp" in by_label:
        photo = by_label["4mp"]["files"]["photo.jpg"]["path"]
        run("4mp JPEG→AVIF, alone", {
            "ravik": ([cli, "-q", str(QUALITY), photo, out("ravik.avif")], {}),
            "vips": (["vips", "copy", photo, out("vips.avif") + "[Q=%d,effort=3]" % QUALITY], {}),
            "magick": ([CONVERT, photo, "-quality", str(QUALITY), out("magick.avif")], {})})
        gif = os.path.join(inputs, "4mp-photo.gif")
        if not os.path.exists(gif):
            must([CONVERT, photo, gif])
        run("4mp GIF→PNG", {
            "ravik": ([cli, gif, out("gif-ravik.png")], {}),
            "pillow": ([PYTHON, os.path.join(HERE, "pillow_convert.py"), gif, out("gif-pillow.png")], {})})
        for key in ("ravik", "pillow"):
            result["4mp GIF→PNG"]["runs"][key]["out_bytes"] = out_size(out("gif-%s.png" % key))
        folder = os.path.join(args.work, "small-photos")
        os.makedirs(folder, exist_ok=True)
        for i in range(SMALL_FILES):
            w, h = SMALL_SIZES[i % len(SMALL_SIZES)]
            path = os.path.join(folder, "small%02d.jpg" % i)
            if not os.path.exists(path):
                must([bench, "photo", str(w), str(h), path])
        targets = {"ravik": out("small-ravik"), "pillow": out("small-pillow")}
        run("small JPEGs→%d px, -j %d" % (SMALL_BOX[0], SMALL_JOBS), {
            "ravik": ([cli, "--quiet", "-j", str(SMALL_JOBS), "-q", str(QUALITY), "-r", "%dx%d" % SMALL_BOX, folder,
                       targets["ravik"]], {}),
            "pillow": ([PYTHON, os.path.join(HERE, "pillow_pool.py"), folder, targets["pillow"], "--jobs",
                        str(SMALL_JOBS), "--box", str(SMALL_BOX[0]), str(SMALL_BOX[1]), "--quality", str(QUALITY)],
                       {})},
            after=lambda key: shutil.rmtree(targets[key], ignore_errors=True), files=SMALL_FILES)
    if "24mp" in sizes and "24mp" in by_label:
        pic = by_label["24mp"]
        png = os.path.join(inputs, "24mp-vips-photo.png")
        if not os.path.exists(png):
            must(["vips", "copy", pic["files"]["photo.jpg"]["path"], png])
        run("24mp photo PNG→PNG", {
            "ravik": ([cli, png, out("png-ravik.png")], {}),
            "vips": (["vips", "copy", png, out("png-vips.png")], {})})
        for key in ("ravik", "vips"):
            result["24mp photo PNG→PNG"]["runs"][key]["out_bytes"] = out_size(out("png-%s.png" % key))
        run("24mp PNG→BMP", {"ravik": ([cli, pic["files"]["photo.png"]["path"], out("ravik.bmp")], {})},
            width=pic["width"], baseline_kib=min(timed(bench, [cli, "--version"])[1] for _ in range(3)))
    return result


def bmp_rows_budget(case):
    """What a PNG decoded a row at a time into BMP rows may hold above the
    CLI's own start-up footprint: a chunk of the input, four rows of RGBA
    (the decoder's, the writer's) and the decoder's own state."""
    return INPUT_CHUNK + 4 * case["width"] * 4 + PNG_ROW_DECODER_BYTES


def more_report(out, more):
    cases = [(k, v) for k, v in more.items() if isinstance(v, dict)]
    if not cases:
        return
    out.append("#### Where the peers were faster: whole processes on the same %d CPUs, each tool with its own "
               "threads (ms, MB)" % more["cpus"])
    out.append("")
    out.append("| case | tool | time | peer ÷ ravik | peak RSS | output |")
    out.append("|---|---|--:|--:|--:|--:|")
    for name, case in cases:
        runs = case["runs"]
        for tool, r in runs.items():
            out.append("| %s | %s | %s | %s | %.0f | %s |" % (
                name, tool, fmt_ms(r["seconds"]),
                "%.2f" % (r["seconds"] / runs["ravik"]["seconds"]) if tool != "ravik" else "",
                r["peak_kib"] * 1024 / 1e6, "%.2f" % (r["out_bytes"] / 1e6) if r.get("out_bytes") else ""))
    out.append("")


def more_targets(results):
    more = results.get("more", {})
    lines = []
    limits = {"4mp JPEG→AVIF, alone": 1.0, "4mp GIF→PNG": 1.0, "small JPEGs→%d px, -j %d" % (SMALL_BOX[0], SMALL_JOBS): 1.0,
              "24mp photo PNG→PNG": 1.0}
    for name, limit in limits.items():
        if name not in more:
            continue
        runs = more[name]["runs"]
        for tool, r in runs.items():
            if tool == "ravik":
                continue
            ratio = r["seconds"] / runs["ravik"]["seconds"]
            lines.append(("PASS" if ratio >= limit else "MISS", "speed", name,
                          "%s ÷ ravik %.2f (limit %.1f)" % (tool, ratio, limit)))
    png = more.get("24mp photo PNG→PNG")
    if png:
        ravik, vips = png["runs"]["ravik"]["peak_kib"], png["runs"]["vips"]["peak_kib"]
        lines.append(("PASS" if ravik <= vips else "MISS", "rss-vs-vips", "24mp photo PNG→PNG",
                      "ravik peak %.0f MB, vips %.0f MB (limit: no more)" % (ravik * 1024 / 1e6, vips * 1024 / 1e6)))
    bmp = more.get("24mp PNG→BMP")
    if bmp:
        over = (bmp["runs"]["ravik"]["peak_kib"] - bmp["baseline_kib"]) * 1024
        budget = bmp_rows_budget(bmp)
        lines.append(("PASS" if over <= budget else "MISS", "memory", "24mp PNG→BMP",
                      "peak %.1f MB over the CLI's own (limit %.1f MB: a chunk, 4 rows, the decoder's state)" % (
                          over / 1e6, budget / 1e6)))
    return lines


def measure_outputs(bench, cli, src, outdir, reps):
    """3 sizes x 2 formats from one 24 MP JPEG: one ravik process with
    --sizes and --formats, six ravik processes of one output each, and (for
    the formats it writes) Pillow decoding once and saving every output;
    whether each of ravik's outputs has the bytes of its own conversion."""
    rows = []
    stem = os.path.splitext(os.path.basename(src))[0]
    for formats in OUTPUT_FORMATS:
        exts = [{"jpeg": "jpg"}.get(f, f) for f in formats]
        many = os.path.join(outdir, "outputs-%s" % "-".join(formats))
        shutil.rmtree(many, ignore_errors=True)
        os.makedirs(many)
        common = [cli, "--quiet", "-q", str(QUALITY)]
        runs = {"ravik": (common + ["--sizes", ",".join(map(str, OUTPUT_SIZES)), "--formats", ",".join(formats),
                                    src, many + "/"], {})}
        pairs = []  # (run, its output, the one process's output of the same size and format)
        for side in OUTPUT_SIZES:
            for fmt, ext in zip(formats, exts):
                key = "single-%d-%s" % (side, fmt)
                dst = os.path.join(outdir, "%s.%s" % (key, ext))
                runs[key] = (common + ["-r", str(side), "-f", fmt, src, dst], {})
                pairs.append((key, dst, os.path.join(many, "%s-%d.%s" % (stem, side, ext))))
        if "avif" not in formats:
            runs["pillow"] = ([PYTHON, os.path.join(HERE, "pillow_convert.py"), src, os.path.join(outdir, "pillow"),
                               "--outputs", ",".join(map(str, OUTPUT_SIZES)), ",".join(formats), "--quality",
                               str(QUALITY)], {})
        print("%-34s" % ("24mp 3 sizes x %s" % ",".join(formats)), end=" ", flush=True)
        runs = interleaved(bench, runs, reps, rotate=True)
        same = all(out_size(mine) > 0 and open(mine, "rb").read() == open(one, "rb").read() for _, one, mine in pairs)
        row = {"formats": list(formats), "sizes": list(OUTPUT_SIZES), "seconds": runs["ravik"]["seconds"],
               "six": sum(runs[key]["seconds"] for key, _, _ in pairs), "peak_kib": runs["ravik"]["peak_kib"],
               "six_peak_kib": max(runs[key]["peak_kib"] for key, _, _ in pairs), "same_bytes": same}
        if "pillow" in runs:
            row["pillow"] = runs["pillow"]["seconds"]
        rows.append(row)
        print("one process %.0f ms, six %.0f ms (%.2f x)%s, same bytes: %s" % (
            row["seconds"] * 1e3, row["six"] * 1e3, row["six"] / row["seconds"],
            ", Pillow %.0f ms" % (row["pillow"] * 1e3) if "pillow" in row else "", same), flush=True)
    return rows


def huge_budget(streaming, cases):
    """What a streamed 150 MP conversion must hold, above the CLI's own
    start-up footprint: a chunk of the input, its rows in flight, the
    resampler's rows, the output picture and the JPEG encoder's working
    set (as measured for the same 800 px JPEG output at 24 MP), and the
    rows its decoder reads ahead on a second CPU."""
    huge = streaming["huge"]
    out_w, out_h = huge["out"]
    encoder = [memory_budget(c)["encoder_ws"] for c in cases
               if c["size"] == "24mp" and c["path"] == "JPEG→JPEG fit 800" and "memory" in c]
    return (INPUT_CHUNK + huge["width"] * 4 * (ROWS_IN_FLIGHT + READ_AHEAD_ROWS) + huge["resize_bytes"] + out_w * out_h * 4 +
            (encoder[0] if encoder else 0) + streaming["baseline_kib"] * 1024)


def streaming_report(out, results):
    streaming = results["streaming"]
    mb = lambda b: "%.0f" % (b / 1e6)
    labels = {"ravik": "ravik", "ravik_fast": "ravik --fast", "vips": "vipsthumbnail",
              "pillow": "Pillow thumbnail(), whole process",
              "pillow_own": "Pillow thumbnail(), open to saved (in process)"}
    if "huge" in streaming or "thumbnail" in streaming:
        out.append("#### Huge pictures and shrink-on-load, whole processes on one thread unless marked (ms, MB)")
        out.append("")
        out.append("| case | tool | time | time ÷ the peer's | peak RSS | peak ÷ the peer's |")
        out.append("|---|---|--:|--:|--:|--:|")
        # Times against the peer's own work where it is known (Pillow's,
        # without its interpreter's start), peaks against its process.
        for key, name, time_peer, rss_peer in (("huge", "150 MP JPEG (%d×%d) → JPEG fit 800" % HUGE, "vips", "vips"),
                                               ("thumbnail", "24 MP JPEG → WebP fit 800", "pillow_own", "pillow")):
            if key not in streaming:
                continue
            runs = streaming[key]["runs"]
            time_peer = time_peer if time_peer in runs else rss_peer
            for tool, r in runs.items():
                whole = tool != "pillow_own"
                out.append("| %s | %s | %s | %s | %s | %s |" % (
                    name, labels[tool], fmt_ms(r["seconds"]),
                    "%.2f" % (r["seconds"] / runs[time_peer]["seconds"]) if tool != time_peer else "",
                    mb(r["peak_kib"] * 1024) if whole else "",
                    "%.2f" % (r["peak_kib"] / runs[rss_peer]["peak_kib"]) if whole and tool != rss_peer else ""))
        if not streaming["fast"]:
            out.append("")
            out.append("This ravik has no `--fast`: its rows are left out.")
        if "huge" in streaming:
            b = huge_budget(streaming, results["cases"])
            out.append("")
            out.append("What the exact 150 MP conversion must hold: %s MB (the CLI's own %s MB, a %d KiB input "
                       "chunk, %d rows of 8-bit pixels, the resampler's rows %s MB, the %d×%d output and the JPEG "
                       "encoder); its peak is %.2f times that." % (
                           mb(b), mb(streaming["baseline_kib"] * 1024), INPUT_CHUNK // 1024, ROWS_IN_FLIGHT,
                           mb(streaming["huge"]["resize_bytes"]), streaming["huge"]["out"][0],
                           streaming["huge"]["out"][1], streaming["huge"]["runs"]["ravik"]["peak_kib"] * 1024 / b))
        out.append("")
    if streaming.get("outputs"):
        out.append("#### Several outputs from one decode: a 24 MP JPEG into %s px, each in two formats, whole "
                   "processes on one thread (ms, MB)" % ", ".join(map(str, OUTPUT_SIZES)))
        out.append("")
        out.append("| formats | one process, `--sizes --formats` | six processes of one output | six ÷ one | peak RSS, "
                   "one | peak RSS, largest of the six | Pillow, one decode | each output the bytes of its own "
                   "conversion |")
        out.append("|---|--:|--:|--:|--:|--:|--:|---|")
        for o in streaming["outputs"]:
            out.append("| %s | %s | %s | %.2f | %s | %s | %s | %s |" % (
                " and ".join(o["formats"]), fmt_ms(o["seconds"]), fmt_ms(o["six"]), o["six"] / o["seconds"],
                mb(o["peak_kib"] * 1024), mb(o["six_peak_kib"] * 1024),
                fmt_ms(o["pillow"]) if "pillow" in o else "–", "yes" if o["same_bytes"] else "**no**"))
        out.append("")
    smart = streaming.get("smartcrop")
    if smart:
        runs = smart["runs"]
        labels = {"ravik_fit": "ravik -r 800x800 (fit inside)", "ravik_centre": "ravik -r 800x800^ (centre crop)",
                  "ravik_attention": "ravik -r 800x800^ --gravity attention",
                  "ravik_entropy": "ravik -r 800x800^ --gravity entropy",
                  "vips_attention": "vipsthumbnail --smartcrop attention", "vips_centre": "vipsthumbnail --smartcrop centre"}
        out.append("#### Smart crop: a 24 MP JPEG → JPEG covering %d×%d, whole processes on one thread (ms, MB)"
                   % tuple(smart["box"]))
        out.append("")
        out.append("| tool | time | ÷ ravik's fit | ÷ ravik's centre crop | ÷ vipsthumbnail's attention | peak RSS |")
        out.append("|---|--:|--:|--:|--:|--:|")
        for key, r in runs.items():
            out.append("| %s | %s | %.2f | %.2f | %.2f | %s |" % (
                labels[key], fmt_ms(r["seconds"]), r["seconds"] / runs["ravik_fit"]["seconds"],
                r["seconds"] / runs["ravik_centre"]["seconds"], r["seconds"] / runs["vips_attention"]["seconds"],
                mb(r["peak_kib"] * 1024)))
        out.append("")
        out.append("A smart crop resamples the whole picture to the size that covers the box (1200×800 here) and "
                   "cuts the crop out of it, where the centre crop resamples only the part it keeps; vipsthumbnail "
                   "resamples the whole picture for both.")
        out.append("")
    if streaming.get("jobs"):
        out.append("#### `ravik -j %d` over a folder of %d photos of 24 MP, fit in %d×%d: the memory of the whole "
                   "process tree (MB)" % (JOBS, JOBS_FILES, JOBS_BOX[0], JOBS_BOX[1]))
        out.append("")
        out.append("| output | wall time (ms) | the same with `--sandbox=off` | processes | peak of the summed PSS "
                   "| peak of the summed RSS | sum of each process's peak RSS |")
        out.append("|---|--:|--:|--:|--:|--:|--:|")
        for j in streaming["jobs"]:
            off = fmt_ms(j["seconds_unconfined"]) if "seconds_unconfined" in j else ""
            out.append("| %s | %s | %s | %d | %s | %s | %s |" % (
                j["format"], fmt_ms(j["seconds"]), off, j["processes"], mb(j["pss_peak"]), mb(j["rss_peak"]),
                mb(j["hwm_sum"])))
        out.append("")


def streaming_targets(results):
    streaming = results.get("streaming", {})
    lines = []
    huge = streaming.get("huge")
    if huge:
        runs = huge["runs"]
        vips = runs["vips"]
        tag = "150mp JPEG→JPEG fit 800"
        lines.append(("PASS" if runs["ravik"]["peak_kib"] <= vips["peak_kib"] else "MISS", "rss-vs-vips", tag,
                      "ravik peak %.0f MB, vipsthumbnail %.0f MB (limit: no more)" % (
                          runs["ravik"]["peak_kib"] * 1024 / 1e6, vips["peak_kib"] * 1024 / 1e6)))
        ratio = runs["ravik"]["seconds"] / vips["seconds"]
        lines.append(("PASS" if ratio <= 1.3 else "MISS", "huge", tag,
                      "ravik %.2f x vipsthumbnail's time (limit 1.3)" % ratio))
        if "ravik_fast" in runs:
            ratio = runs["ravik_fast"]["seconds"] / vips["seconds"]
            lines.append(("PASS" if ratio <= 1.0 else "MISS", "huge", tag + " --fast",
                          "ravik --fast %.2f x vipsthumbnail's time (limit 1.0)" % ratio))
        budget = huge_budget(streaming, results["cases"])
        ratio = runs["ravik"]["peak_kib"] * 1024 / budget
        lines.append(("PASS" if ratio <= 1.10 else "MISS", "memory", tag, "CLI peak %.1f MB = %.2f x budget %.1f MB "
                      "(limit 1.10)" % (runs["ravik"]["peak_kib"] * 1024 / 1e6, ratio, budget / 1e6)))
    thumb = streaming.get("thumbnail")
    if thumb and "ravik_fast" in thumb["runs"]:
        # Against Pillow's own work, without its interpreter's start: the
        # stricter of the two.
        pillow = thumb["runs"].get("pillow_own", thumb["runs"]["pillow"])
        ratio = thumb["runs"]["ravik_fast"]["seconds"] / pillow["seconds"]
        lines.append(("PASS" if ratio <= 1.0 else "MISS", "fast", "24mp JPEG→WebP fit 800 --fast",
                      "ravik --fast process %.2f x Pillow thumbnail()'s own time, open to saved (limit 1.0)" % ratio))
    for o in streaming.get("outputs", []):
        tag = "24mp 3 sizes x %s" % ",".join(o["formats"])
        ratio = o["six"] / o["seconds"]
        if "avif" not in o["formats"]:
            lines.append(("PASS" if ratio >= OUTPUTS_LIMIT and o["same_bytes"] else "MISS", "outputs", tag,
                          "six conversions take %.2f x the one process (limit %.1f), same bytes: %s" % (
                              ratio, OUTPUTS_LIMIT, "yes" if o["same_bytes"] else "no")))
        else:
            lines.append(("PASS" if o["same_bytes"] else "MISS", "outputs", tag,
                          "same bytes as the six conversions: %s (six take %.2f x the one process; no time "
                          "target)" % ("yes" if o["same_bytes"] else "no", ratio)))
    smart = streaming.get("smartcrop")
    if smart:
        runs = smart["runs"]
        for key in ("ravik_attention", "ravik_entropy"):
            ratio = runs[key]["seconds"] / runs["ravik_fit"]["seconds"]
            lines.append(("PASS" if ratio <= SMART_LIMIT else "MISS", "smartcrop",
                          "24mp JPEG→JPEG cover 800 " + key[len("ravik_"):],
                          "%.2f x the plain 24 MP JPEG→800 px conversion (limit %.2f); %.2f x the centre crop, "
                          "%.2f x vipsthumbnail --smartcrop attention" % (
                              ratio, SMART_LIMIT, runs[key]["seconds"] / runs["ravik_centre"]["seconds"],
                              runs[key]["seconds"] / runs["vips_attention"]["seconds"])))
    for j in streaming.get("jobs", []):
        tag = "24mp -j %d → %s fit %d" % (j["jobs"], j["format"], j["box"][0])
        lines.append(("PASS" if j["pss_peak"] < JOBS_LIMIT else "MISS", "jobs-memory", tag,
                      "process tree peak %.0f MB PSS (limit %.0f MB)" % (j["pss_peak"] / 1e6, JOBS_LIMIT / 1e6)))
        if "seconds_unconfined" in j:
            ratio = j["seconds"] / j["seconds_unconfined"]
            lines.append(("PASS" if ratio <= SANDBOX_LIMIT else "MISS", "sandbox", tag,
                          "sandboxed %.3f x the time with --sandbox=off (limit %.2f)" % (ratio, SANDBOX_LIMIT)))
    return lines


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
    """What one conversion must hold, in bytes, by what its path holds
    (HOLDS), and the measured peaks. Held whole: the input file, the
    decoded picture, the downscaled picture where it is downscaled and the
    encoder's working set. Streamed: a chunk of the input instead of the
    file, and instead of the decoded picture its rows in flight, the
    resampler's rows and the output picture where it is downscaled, and
    the encoder's working set; for a JPEG, libjpeg's own buffers too (the
    decoder's measured working set beyond the picture). The encoder's
    working set is measured: the rise while it encodes the very picture it
    gets."""
    mem = case["memory"]
    st = case["stages"]
    decoded = case["width"] * case["height"] * 4
    scaled = st["out_width"] * st["out_height"] * 4
    resized = (st["out_width"], st["out_height"]) != (case["width"], case["height"])
    net = lambda m: max(0, (mem[m]["peak_kib"] - mem[m]["before_kib"]) * 1024)
    encoder_ws = net("encode")
    decoder_ws = max(0, net("decode") - decoded)
    source, picture = HOLDS.get(case["path"], ("whole", "whole"))
    infile = {name: infile for name, infile, _, _ in PATHS}.get(case["path"], "")
    if infile.endswith(".png") and decoded <= SMALL_PNG_BYTES:
        source, picture = "whole", "whole"
    held_input = case["in_bytes"] if source == "whole" else min(INPUT_CHUNK, case["in_bytes"])
    if picture == "whole":
        pixels = decoded + (scaled if resized else 0)
    else:
        pixels = case["width"] * 4 * ROWS_IN_FLIGHT + (case.get("resize_bytes", 0) + scaled if resized else 0)
        if infile.endswith(DECODER_STATE_MEASURED):
            pixels += decoder_ws
    return {"decoded": decoded, "scaled": scaled if resized else 0, "encoder_ws": encoder_ws,
            "decoder_ws": decoder_ws, "held_input": held_input, "pixels": pixels, "holds": (source, picture),
            "budget": held_input + pixels + encoder_ws, "peak": net("full")}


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
        if c["size"] == "24mp" and not c["watermark"] and c["path"] in RSS_AGAINST_VIPS and "vips" in c["process"]:
            ravik, vips = c["process"]["ravik"]["peak_kib"], c["process"]["vips"]["peak_kib"]
            lines.append(("PASS" if ravik <= vips else "MISS", "rss-vs-vips", tag,
                          "ravik CLI peak %.0f MB, vips %.0f MB (limit: no more)" % (ravik * 1024 / 1e6,
                                                                                     vips * 1024 / 1e6)))
        if c["size"] == "24mp" and not c["watermark"] and c["path"] == "WebP→JPEG" and "vips" in c["process"]:
            # Soft alpha composited onto the background.
            ratio = c["process"]["vips"]["seconds"] / c["process"]["ravik"]["seconds"]
            lines.append(("PASS" if ratio >= 1.2 else "MISS", "speed", tag, "vips ÷ ravik %.2f (limit 1.2)" % ratio))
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
    t = results.get("typography")
    if t:
        # Judged on the drawing as a conversion draws it, row by row with
        # each row hot: the difference of two whole conversions is as noisy
        # as the target is small (it is reported beside it, with the part
        # of it that is the encoder's on the busier marked picture).
        for key, added, limit, tag in (
                ("font_shadow_rows_pct", "font_shadow_added", FONT_SHADOW_LIMIT, "4mp DejaVu Sans + shadow"),
                ("tile_rows_pct", "tile_added", TILE_LIMIT, "4mp DejaVu Sans tiled at 30°")):
            encoder = "" if key != "tile_rows_pct" else ", encoder %+.2f %%" % t["tile_encode_added_pct"]
            lines.append(("PASS" if t[key] <= limit else "MISS", "font-wm", tag,
                          "%.3f %% of the conversion (limit %g %%); whole conversion %+.2f %% (fastest %+.2f %%%s)"
                          % (t[key], limit, t[added + "_pct"], t[added + "_min_pct"], encoder)))


    if "ssim" in results:
        lines += quality_bench.targets(results["ssim"])
    if "probe" in results:
        rate = results["probe"]["files"] / results["probe"]["seconds"]
        lines.append(("PASS" if rate >= PROBE_LIMIT else "MISS", "probe", "JPEG --probe, one thread",
                      "%.0f files/s (limit at least %d)" % (rate, PROBE_LIMIT)))
    return lines + streaming_targets(results) + animation_targets(results) + more_targets(results)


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
    out.append("Budget: the input held (the file, or a %d KiB chunk where it is read in chunks) + the pixels held "
               "(the decoded picture and the downscaled one where the picture is held whole; where it streams, "
               "%d rows of the input's width, the resampler's rows and the output picture, and for a JPEG "
               "libjpeg's own buffers, the decoder's working set) + the encoder's working set." % (
                   INPUT_CHUNK // 1024, ROWS_IN_FLIGHT))
    out.append("")
    out.append("| picture | path | input, picture | W×H×4 | input held | pixels held | encoder working set | budget "
               "| peak | peak ÷ W×H×4 | peak ÷ budget | decoder working set |")
    out.append("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for c in cases:
        if "memory" not in c:
            continue
        b = memory_budget(c)
        out.append("| %s | %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f |" % (
            c["size"], c["path"], "%s, %s" % b["holds"], b["decoded"] / 1e6, b["held_input"] / 1e6,
            b["pixels"] / 1e6, b["encoder_ws"] / 1e6, b["budget"] / 1e6, b["peak"] / 1e6, b["peak"] / b["decoded"],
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
    if "ssim" in results:
        out.append(quality_bench.report(results["ssim"]))
    if "controls" in results:
        out.append(quality_bench.controls_report(results["controls"]))
    if "probe" in results:
        p = results["probe"]
        out.append("#### Probe: `ravik --probe` over %d names of a %.0f KB JPEG with EXIF, XMP, GPS and an ICC "
                   "profile, one thread" % (p["files"], p["bytes"] / 1e3))
        out.append("")
        out.append("%.0f ms, %.0f files a second." % (p["seconds"] * 1e3, p["files"] / p["seconds"]))
        out.append("")
    if "codecs" in results:
        codec_report(out, results["codecs"])
    if "streaming" in results:
        streaming_report(out, results)
    if results.get("animation"):
        animation_report(out, results["animation"])
    if "more" in results:
        more_report(out, results["more"])
    if results.get("typography"):
        typography_report(out, results["typography"])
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
           "24 MP%s; medians." % (results["date"], m["cpu"], m["cores"], m["memory_gib"],
                                  " (and one of 150 MP)" if "huge" in results.get("streaming", {}) else ""), ""]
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
            out.append("One ravik conversion peaks at %.2f to %.2f times its decoded picture (W×H×4)." % (
                min(ratios), max(ratios)))
        out.append("")
    streaming = results.get("streaming", {})
    mb = lambda kib: kib * 1024 / 1e6
    if "huge" in streaming:
        runs = streaming["huge"]["runs"]
        line = "**150 MP JPEG fit 800**: ravik %.2f s, %.0f MB" % (runs["ravik"]["seconds"],
                                                                   mb(runs["ravik"]["peak_kib"]))
        if "ravik_fast" in runs:
            line += "; with `--fast` %.2f s, %.0f MB" % (runs["ravik_fast"]["seconds"],
                                                         mb(runs["ravik_fast"]["peak_kib"]))
        out.append(line + "; vipsthumbnail %.2f s, %.0f MB." % (runs["vips"]["seconds"], mb(runs["vips"]["peak_kib"])))
    if "thumbnail" in streaming:
        runs = streaming["thumbnail"]["runs"]
        out.append("**24 MP JPEG into an 800 px WebP**: %s; Pillow's thumbnail() %.0f ms as a process, %.0f ms "
                   "of its own work (open to saved)." % (
                       "; ".join("%s %.0f ms" % (label, runs[k]["seconds"] * 1e3)
                                 for k, label in (("ravik", "ravik"), ("ravik_fast", "ravik --fast")) if k in runs),
                       runs["pillow"]["seconds"] * 1e3, runs.get("pillow_own", runs["pillow"])["seconds"] * 1e3))
    for o in streaming.get("outputs", []):
        out.append("**3 sizes × %s from a 24 MP JPEG**: one process with `--sizes --formats` %.0f ms, six "
                   "conversions %.0f ms (%.2f×)%s." % (
                       " and ".join(o["formats"]), o["seconds"] * 1e3, o["six"] * 1e3, o["six"] / o["seconds"],
                       ", the same bytes" if o["same_bytes"] else ", **not the same bytes**"))
    if streaming.get("jobs"):
        out.append("**`-j %d` over %d photos of 24 MP**, the whole process tree at its peak (summed PSS): %s." % (
            JOBS, JOBS_FILES, "; ".join("%s %.0f MB" % (j["format"], j["pss_peak"] / 1e6) for j in streaming["jobs"])))
    if streaming:
        out.append("")
    anim = results.get("animation") or {}
    if anim.get("outputs"):
        out.append("**A %d-frame %d×%d GIF into %d px animations**, every frame kept: %s." % (
            anim["frames"], anim["side"], anim["side"], anim["box"][0], "; ".join(
                "%s: ravik %.2f s, vips thumbnail %.2f s, ImageMagick %.2f s" % (
                    row["format"], row["runs"]["ravik"]["seconds"], row["runs"]["vips"]["seconds"],
                    row["runs"]["magick"]["seconds"]) for row in anim["outputs"])))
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
    ap.add_argument("--sizes", default="0.5mp,4mp,24mp,150mp,animation",
                    help="picture sizes to run, comma-separated (150mp: only the huge-picture case; 24mp also "
                         "brings the thumbnail and -j cases; animation: the animated GIF cases)")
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
