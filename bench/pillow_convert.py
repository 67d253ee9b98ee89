"""Pillow peer for the benchmark: the same conversion ravik does, as one process.

usage: pillow_convert.py IN OUT [--box W H] [--quality Q] [--thumbnail] [--seconds-to FILE]
       pillow_convert.py IN PREFIX --outputs SIZES FORMATS [--quality Q]

The picture is decoded at full size (no draft mode), shrunk to the size ravik
computes for the box with Pillow's bicubic filter (in sRGB values; Pillow has
no linear-light resampling), and saved by the output's extension: JPEG 4:2:0
at the quality, PNG with Pillow's defaults, WebP lossy at the quality.

With --thumbnail the picture is shrunk by Pillow's own Image.thumbnail()
into the box instead, with its defaults: it first asks the JPEG decoder for
a reduced size (Image.draft, libjpeg's DCT scaling, down to no less than
twice the box) and then resamples the rest with the bicubic filter.

--seconds-to writes the time from opening the input to the saved output
into FILE: Pillow's own work, without the interpreter's start and imports.

With --outputs (SIZES and FORMATS comma-separated: 400,800,1600 webp,jpeg)
the picture is decoded once and every size is resampled from it and saved
in every format, as PREFIX-WIDTH.EXT: the peer of ravik's --sizes and
--formats.
"""
import sys
import time

from PIL import Image


def fit_in_box(w, h, mw, mh):
    if mw > 0 and mh > 0:
        s = min(mw / w, mh / h)
    elif mw > 0:
        s = mw / w
    elif mh > 0:
        s = mh / h
    else:
        return None
    s = min(1.0, s)
    if s >= 1.0:
        return None
    return max(1, int(w * s + 0.5)), max(1, int(s * h + 0.5))


def save(im, dst, quality):
    ext = dst.rsplit(".", 1)[-1].lower()
    if ext in ("jpg", "jpeg"):
        if im.mode != "RGB":
            im = im.convert("RGB")
        im.save(dst, "JPEG", quality=quality, subsampling=2)
    elif ext == "png":
        im.save(dst, "PNG")
    elif ext == "webp":
        im.save(dst, "WEBP", quality=quality)
    else:
        raise SystemExit("pillow_convert.py: unknown output type " + dst)


def outputs(src, prefix, sizes, formats, quality):
    im = Image.open(src)
    im.load()
    for side in sizes:
        size = fit_in_box(im.width, im.height, side, side) or im.size
        small = im.resize(size, Image.BICUBIC) if size != im.size else im
        for fmt in formats:
            save(small, "%s-%d.%s" % (prefix, size[0], {"jpeg": "jpg"}.get(fmt, fmt)), quality)


def main(argv):
    src, dst = argv[1], argv[2]
    if len(argv) > 3 and argv[3] == "--outputs":
        quality = int(argv[7]) if len(argv) > 7 and argv[6] == "--quality" else 90
        outputs(src, dst, [int(v) for v in argv[4].split(",")], argv[5].split(","), quality)
        return
    box, quality, thumbnail, seconds_to = (0, 0), 90, False, None
    i = 3
    while i < len(argv):
        if argv[i] == "--box":
            box = (int(argv[i + 1]), int(argv[i + 2]))
            i += 3
        elif argv[i] == "--quality":
            quality = int(argv[i + 1])
            i += 2
        elif argv[i] == "--thumbnail":
            thumbnail = True
            i += 1
        elif argv[i] == "--seconds-to":
            seconds_to = argv[i + 1]
            i += 2
        else:
            raise SystemExit("pillow_convert.py: unknown option " + argv[i])
    start = time.perf_counter()
    im = Image.open(src)
    if thumbnail:
        im.thumbnail(box)
    else:
        im.load()
        size = fit_in_box(im.width, im.height, *box)
        if size:
            im = im.resize(size, Image.BICUBIC)
    save(im, dst, quality)
    if seconds_to:
        with open(seconds_to, "w") as f:
            f.write("%.9f\n" % (time.perf_counter() - start))


if __name__ == "__main__":
    main(sys.argv)
