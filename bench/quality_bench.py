"""Bytes against picture quality: ravik's JPEG and WebP at 800 px against
vipsthumbnail's, Pillow's and ImageMagick's, at equal SSIM.

usage: quality_bench.py --build DIR --work DIR [--photos N] [--quick] [--controls]

Each of N photo-like pictures (ravik_bench photo 2400x1600, a scene of its
own each, PNG) is fitted into 800x800 by every tool at qualities 60 to 95,
as each tool does it by default (ravik exactly as its CLI does, also with
--progressive; vipsthumbnail; Pillow's resize and save; ImageMagick's
-resize). Every output is decoded by Pillow and held against one reference:
the picture fitted in float, in linear light, with Lanczos3, never rounded.
SSIM is computed here (numpy, on the luma of the gamma-encoded values, an
11-tap Gaussian window of sigma 1.5) and with it the bytes each tool needs
at equal SSIM: for each output of a peer, the bytes ravik needs for the
same SSIM on the same picture, read off ravik's own bytes-against-SSIM
curve of that picture (log bytes interpolated linearly in SSIM), the ratio
reduced to a geometric mean over the pictures.

Beside it, each encoder control's whole-process time and bytes at 800 px
against its format's default (--controls alone).

run.py calls measure(), measure_controls() and their reports; alone the
script prints the tables.
"""
import argparse
import json
import math
import os
import subprocess
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
CONVERT = "/usr/bin/convert"
QUALITIES = (60, 65, 70, 75, 80, 85, 90, 95)
QUICK_QUALITIES = (60, 75, 90)
SOURCE = (2400, 1600)
BOX = 800
PHOTOS = 20
QUICK_PHOTOS = 4
# ravik's JPEG with --progressive at equal SSIM against the best peer's
# default encoder (Pillow's), in bytes.
PROGRESSIVE_LIMIT = 0.95


def run(argv, env=None):
    full = dict(os.environ)
    full.update(env or {})
    p = subprocess.run(argv, env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit("quality_bench.py: failed (%d): %s\n%s" % (p.returncode, " ".join(argv), p.stderr.decode()))


def fit(w, h, box):
    s = min(box / w, box / h, 1.0)
    return max(1, int(w * s + 0.5)), max(1, int(h * s + 0.5))


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def lanczos3_weights(src, dst):
    """The dst x src matrix of a Lanczos3 downscale: the kernel stretched by
    the scale, rows normalised, edges clamped."""
    scale = src / dst
    support = 3.0 * scale
    weights = np.zeros((dst, src))
    for i in range(dst):
        centre = (i + 0.5) * scale
        lo, hi = int(math.floor(centre - support)), int(math.ceil(centre + support))
        xs = np.arange(lo, hi + 1)
        t = (xs + 0.5 - centre) / scale
        k = np.sinc(t) * np.sinc(t / 3.0)
        k[np.abs(t) >= 3.0] = 0.0
        for x, v in zip(np.clip(xs, 0, src - 1), k):
            weights[i, x] += v
        weights[i] /= weights[i].sum()
    return weights


def reference(path, size):
    """The picture fitted into size in linear light with Lanczos3, as float sRGB."""
    rgb = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64) / 255.0
    lin = srgb_to_linear(rgb)
    h, w = lin.shape[:2]
    wy, wx = lanczos3_weights(h, size[1]), lanczos3_weights(w, size[0])
    out = np.einsum("yh,hwc->ywc", wy, lin)
    out = np.einsum("xw,ywc->yxc", wx, out)
    return linear_to_srgb(out)


def gaussian_filter(img, sigma=1.5, taps=11):
    x = np.arange(taps) - taps // 2
    g = np.exp(-x * x / (2 * sigma * sigma))
    g /= g.sum()
    out = np.apply_along_axis(lambda r: np.convolve(r, g, mode="valid"), 1, img)
    return np.apply_along_axis(lambda c: np.convolve(c, g, mode="valid"), 0, out)


def luma(rgb):
    return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114


def ssim(a, b):
    """Mean SSIM of two float sRGB pictures of the same size, on their luma."""
    x, y = luma(a), luma(b)
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    mx, my = gaussian_filter(x), gaussian_filter(y)
    sxx = gaussian_filter(x * x) - mx * mx
    syy = gaussian_filter(y * y) - my * my
    sxy = gaussian_filter(x * y) - mx * my
    m = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(m.mean())


def decoded(path):
    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float64) / 255.0


def commands(tool, src, dst, ext, quality, size, cli):
    """The command of one tool for one output, and its environment."""
    one = {"VIPS_CONCURRENCY": "1", "MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
    w, h = size
    if tool in ("ravik", "ravik_progressive"):
        extra = ["--progressive"] if tool == "ravik_progressive" else []
        return [cli, "-q", str(quality), "-r", "%dx%d" % (BOX, BOX)] + extra + [src, dst], {}
    if tool == "vips":
        return ["vips", "thumbnail", src, "%s[Q=%d]" % (dst, quality), str(w), "--height", str(h),
                "--size", "down"], one
    if tool == "pillow":
        return [PYTHON, os.path.join(HERE, "pillow_convert.py"), src, dst, "--quality", str(quality),
                "--box", str(BOX), str(BOX)], {}
    if tool == "magick":
        return [CONVERT, src, "-resize", "%dx%d!" % size, "-quality", str(quality), dst], one
    raise ValueError(tool)


TOOLS = {"jpg": ("ravik", "ravik_progressive", "vips", "pillow", "magick"),
         "webp": ("ravik", "vips", "pillow", "magick")}
LABELS = {"ravik": "ravik", "ravik_progressive": "ravik --progressive", "vips": "vipsthumbnail",
          "pillow": "Pillow", "magick": "ImageMagick"}


def measure(build, work, quick=False, photos=None):
    bench = os.path.join(build, "bench", "ravik_bench")
    cli = os.path.join(build, "cli", "ravik")
    folder = os.path.join(work, "quality")
    os.makedirs(folder, exist_ok=True)
    count = photos or (QUICK_PHOTOS if quick else PHOTOS)
    qualities = QUICK_QUALITIES if quick else QUALITIES
    results = {"photos": count, "qualities": list(qualities), "source": list(SOURCE), "box": BOX, "points": []}
    for v in range(1, count + 1):
        src = os.path.join(folder, "photo%02d.png" % v)
        run([bench, "photo", str(SOURCE[0]), str(SOURCE[1]), src, str(v)])
        size = fit(SOURCE[0], SOURCE[1], BOX)
        ref = reference(src, size)
        print("photo %2d of %d" % (v, count), flush=True)
        for ext, tools in TOOLS.items():
            for tool in tools:
                for q in qualities:
                    dst = os.path.join(folder, "out-%s-%d.%s" % (tool, q, ext))
                    argv, env = commands(tool, src, dst, ext, q, size, cli)
                    run(argv, env)
                    got = decoded(dst)
                    if got.shape != ref.shape:
                        sys.exit("quality_bench.py: %s wrote %s, not %dx%d" % (tool, got.shape, size[0], size[1]))
                    results["points"].append({"photo": v, "format": ext, "tool": tool, "quality": q,
                                              "bytes": os.path.getsize(dst), "ssim": ssim(got, ref)})
                    os.remove(dst)
    return results


# The encoder controls against each format's default, at 800 px from the
# same sources: (format extension, label, options).
CONTROLS = [
    ("jpg", "default (fitted Huffman tables)", []),
    ("jpg", "--huffman standard", ["--huffman", "standard"]),
    ("jpg", "--progressive", ["--progressive"]),
    ("jpg", "--chroma 444", ["--chroma", "444"]),
    ("jpg", "-q 91 (chroma whole) against -q 90", ["-q", "91"]),
    ("webp", "default (effort 4)", []),
    ("webp", "--effort 0", ["--effort", "0"]),
    ("webp", "--effort 6", ["--effort", "6"]),
    ("webp", "--sharp-yuv", ["--sharp-yuv"]),
    ("webp", "--lossless", ["--lossless"]),
    ("webp", "--lossless --effort 0", ["--lossless", "--effort", "0"]),
    ("webp", "--lossless --effort 6", ["--lossless", "--effort", "6"]),
    ("webp", "--near-lossless 60", ["--near-lossless", "60"]),
    ("avif", "default (effort 3)", []),
    ("avif", "--effort 0", ["--effort", "0"]),
    ("avif", "--effort 5", ["--effort", "5"]),
    ("avif", "--chroma 444", ["--chroma", "444"]),
    ("avif", "--lossless", ["--lossless"]),
    # PNG from a drawn picture (flat areas, text, gradients), not a photo.
    ("png", "default (every colour)", []),
    ("png", "--colours 256", ["--colours", "256"]),
    ("png", "--colours 64", ["--colours", "64"]),
]
CONTROL_PHOTOS = 4
CONTROL_REPS = 3


def measure_controls(build, work, quick=False, drawing=None):
    """Each control's whole-process time and bytes at 800 px, from the first
    photos (PNG's from the drawing, when given), against the default of its
    format (medians of the runs)."""
    bench = os.path.join(build, "bench", "ravik_bench")
    cli = os.path.join(build, "cli", "ravik")
    folder = os.path.join(work, "quality")
    os.makedirs(folder, exist_ok=True)
    photos = 1 if quick else CONTROL_PHOTOS
    reps = 1 if quick else CONTROL_REPS
    rows = []
    for ext, label, options in CONTROLS:
        if ext == "png" and not drawing:
            continue
        seconds, size = [], 0
        for v in range(1, photos + 1):
            src = os.path.join(folder, "photo%02d.png" % v)
            if ext == "png":
                src = drawing
            else:
                run([bench, "photo", str(SOURCE[0]), str(SOURCE[1]), src, str(v)])
            dst = os.path.join(folder, "control.%s" % ext)
            argv = [cli, "-r", "%dx%d" % (BOX, BOX)] + options + [src, dst]
            times = []
            for _ in range(reps):
                out = subprocess.run([bench, "exec"] + argv, stdout=subprocess.PIPE, text=True, check=True).stdout
                times.append(json.loads(out)["seconds"])
            seconds.append(sorted(times)[len(times) // 2])
            size += os.path.getsize(dst)
        rows.append({"format": ext, "label": label, "options": options, "seconds": sum(seconds) / len(seconds),
                     "bytes": size / photos})
        print("%-5s %-40s %7.1f ms %8.0f bytes" % (ext, label, rows[-1]["seconds"] * 1e3, rows[-1]["bytes"]),
              flush=True)
    return {"photos": photos, "rows": rows}


def controls_report(controls):
    out = ["#### Encoder controls at 800 px: whole-process time and bytes against the format's default "
           "(mean over %d photo-like pictures of 2400×1600, PNG over a drawn picture of 2448×1632; quality 90 unless said)" % controls["photos"], "",
           "| format | control | time (ms) | time − default | bytes | bytes ÷ default |", "|---|---|--:|--:|--:|--:|"]
    base = {}
    for r in controls["rows"]:
        base.setdefault(r["format"], r)
        b = base[r["format"]]
        out.append("| %s | %s | %.1f | %+.1f | %.0f | %.3f |" % (
            {"jpg": "JPEG", "webp": "WebP", "avif": "AVIF", "png": "PNG (a drawing)"}[r["format"]], r["label"], r["seconds"] * 1e3,
            (r["seconds"] - b["seconds"]) * 1e3, r["bytes"], r["bytes"] / b["bytes"]))
    out.append("")
    return "\n".join(out) + "\n"


def bytes_at(curve, target):
    """The bytes a curve of (ssim, bytes) points needs for target SSIM, log
    bytes interpolated linearly between the nearest points (and beyond the
    ends from the last two); None when the curve cannot tell."""
    pts = sorted(curve)
    if len(pts) < 2:
        return None
    for (s0, b0), (s1, b1) in zip(pts, pts[1:]):
        if s0 <= target <= s1 or (target < pts[0][0] and (s0, b0) == pts[0]) or \
                (target > pts[-1][0] and (s1, b1) == pts[-1]):
            if s1 == s0:
                return b1
            t = (target - s0) / (s1 - s0)
            return math.exp(math.log(b0) + t * (math.log(b1) - math.log(b0)))
    return None


def equal_ssim_ratios(results, ext, tool, peer):
    """For every output of the peer, tool's bytes at the peer's SSIM on the
    same picture over the peer's bytes, by quality: {quality: [ratios]}."""
    by = {}
    for p in results["points"]:
        if p["format"] == ext:
            by.setdefault((p["tool"], p["photo"]), []).append(p)
    ratios = {}
    for (t, photo), pts in by.items():
        if t != peer or (tool, photo) not in by:
            continue
        curve = [(x["ssim"], x["bytes"]) for x in by[(tool, photo)]]
        for p in pts:
            need = bytes_at(curve, p["ssim"])
            if need:
                ratios.setdefault(p["quality"], []).append(need / p["bytes"])
    return ratios


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def report(results):
    out = []
    for ext, tools in TOOLS.items():
        name = {"jpg": "JPEG", "webp": "WebP"}[ext]
        out.append("#### %s at 800 px: bytes against SSIM over %d photo-like pictures (%d×%d PNG sources)" % (
            name, results["photos"], results["source"][0], results["source"][1]))
        out.append("")
        out.append("Mean SSIM against a float linear-light Lanczos3 reference, and the mean output in KB, by "
                   "quality; then ravik's bytes at the peer's SSIM over the peer's bytes (geometric mean over "
                   "the pictures; below 1: ravik needs fewer).")
        out.append("")
        peers = [t for t in tools if not t.startswith("ravik")]
        leads = [t for t in tools if t.startswith("ravik")]
        head = ["quality"] + ["%s SSIM / KB" % LABELS[t] for t in tools] + \
               ["%s ÷ %s" % (LABELS[lead], LABELS[p]) for lead in leads for p in peers]
        out.append("| " + " | ".join(head) + " |")
        out.append("|---|" + "--:|" * (len(head) - 1))
        ratios = {(lead, p): equal_ssim_ratios(results, ext, lead, p) for lead in leads for p in peers}
        for q in results["qualities"]:
            cells = [str(q)]
            for t in tools:
                pts = [p for p in results["points"] if p["format"] == ext and p["tool"] == t and p["quality"] == q]
                cells.append("%.4f / %.1f" % (sum(p["ssim"] for p in pts) / len(pts),
                                              sum(p["bytes"] for p in pts) / len(pts) / 1e3))
            for lead in leads:
                for p in peers:
                    cells.append("%.3f" % geomean(ratios[(lead, p)].get(q, [])))
            out.append("| " + " | ".join(cells) + " |")
        cells = ["all"] + [""] * len(tools)
        for lead in leads:
            for p in peers:
                cells.append("**%.3f**" % geomean([r for rs in ratios[(lead, p)].values() for r in rs]))
        out.append("| " + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out) + "\n"


def targets(results):
    """The target check: ravik --progressive at equal SSIM against Pillow's
    default encoder, over every quality."""
    ratios = equal_ssim_ratios(results, "jpg", "ravik_progressive", "pillow")
    ratio = geomean([r for rs in ratios.values() for r in rs])
    return [("PASS" if ratio <= PROGRESSIVE_LIMIT else "MISS", "bytes", "JPEG 800 px --progressive",
             "%.3f x Pillow's bytes at equal SSIM, qualities %d-%d (limit %.2f)" % (
                 ratio, results["qualities"][0], results["qualities"][-1], PROGRESSIVE_LIMIT))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--photos", type=int)
    ap.add_argument("--controls", action="store_true", help="the encoder controls' table alone")
    args = ap.parse_args()
    if args.controls:
        print(controls_report(measure_controls(args.build, args.work, args.quick)))
        return
    results = measure(args.build, args.work, args.quick, args.photos)
    with open(os.path.join(args.work, "quality.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(report(results))
    for t in targets(results):
        print("%s %-9s %-32s %s" % t)


if __name__ == "__main__":
    main()
