"""Pillow peer for many small pictures: a process pool, each picture shrunk
by Image.thumbnail() into the box (its JPEG draft mode included) and saved
as a JPEG at the quality, as the many-pictures runs of ravik -j do.

usage: pillow_pool.py IN_DIR OUT_DIR --jobs N --box W H [--quality Q]
"""
import multiprocessing
import os
import sys

from PIL import Image


def shrink(job):
    src, dst, box, quality = job
    im = Image.open(src)
    im.thumbnail(box)
    if im.mode != "RGB":
        im = im.convert("RGB")
    im.save(dst, "JPEG", quality=quality, subsampling=2)


def main(argv):
    src_dir, dst_dir = argv[1], argv[2]
    jobs, box, quality = 1, (256, 256), 90
    i = 3
    while i < len(argv):
        if argv[i] == "--jobs":
            jobs = int(argv[i + 1])
            i += 2
        elif argv[i] == "--box":
            box = (int(argv[i + 1]), int(argv[i + 2]))
            i += 3
        elif argv[i] == "--quality":
            quality = int(argv[i + 1])
            i += 2
        else:
            raise SystemExit("pillow_pool.py: unknown option " + argv[i])
    os.makedirs(dst_dir, exist_ok=True)
    names = sorted(n for n in os.listdir(src_dir) if n.lower().endswith(".jpg"))
    work = [(os.path.join(src_dir, n), os.path.join(dst_dir, n), box, quality) for n in names]
    with multiprocessing.Pool(jobs) as pool:
        pool.map(shrink, work, chunksize=4)


if __name__ == "__main__":
    main(sys.argv)
