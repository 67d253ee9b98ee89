#!/usr/bin/env python3
"""Converts a picture, or every picture of a folder, with libravik from Python.

    python3 example.py [--resize WxH] [--format FMT] [--quality N]
                       [--watermark TEXT] [--lib PATH] INPUT OUTPUT

INPUT may be a picture (OUTPUT is then the file to write, its extension
choosing the format) or a folder (OUTPUT is then the folder to fill). The
statistics are printed as JSON at the end. The library is found through
--lib, the RAVIK_LIBRARY environment variable or the loader's search path.
"""

import argparse
import json
import os
import sys

from ravik import Ravik, RavikError


def parse_box(text):
    w, sep, h = text.lower().partition("x")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected WxH, not {text!r}")
    try:
        return int(w), int(h)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WxH, not {text!r}") from None


def main():
    parser = argparse.ArgumentParser(description="Convert pictures with libravik.")
    parser.add_argument("input", help="picture or folder to convert")
    parser.add_argument("output", help="file or folder to write")
    parser.add_argument("--resize", type=parse_box, metavar="WxH", help="fit into W x H, never enlarge")
    parser.add_argument("--format", default="auto", help="auto, png, jpeg or webp (default auto)")
    parser.add_argument("--quality", type=int, default=90, help="JPEG and WebP quality, 0..100")
    parser.add_argument("--watermark", metavar="TEXT", help="draw TEXT in the bottom-right corner")
    parser.add_argument("--lib", metavar="PATH", help="path of libravik.so.1")
    args = parser.parse_args()

    try:
        r = Ravik(args.lib)
    except OSError as e:
        print(f"example.py: cannot load libravik: {e}", file=sys.stderr)
        return 2
    try:
        if args.resize:
            r.set_resize(*args.resize)
        r.set_format(args.format)
        r.set_quality(args.quality)
        if args.watermark:
            r.set_watermark(args.watermark, 32, 0.6)
    except (TypeError, ValueError) as e:
        parser.error(str(e))

    status = 0
    try:
        if os.path.isdir(args.input):
            summary = r.run(args.input, args.output)
            if summary:
                print(f"example.py: {summary}", file=sys.stderr)
                status = 1
        else:
            r.process_file(args.input, args.output)
    except RavikError as e:
        print(f"example.py: {e}", file=sys.stderr)
        status = 1
    print(json.dumps(r.stats()))
    r.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
