#!/usr/bin/env python3
"""Converts a picture, or every picture of a folder, with the ravik package.

    python3 example.py [--resize N|WxH] [--format png|jpeg|webp] [--quality N]
                       [--watermark TEXT] INPUT OUTPUT

INPUT may be a picture (OUTPUT is then the file to write; without --format
its extension chooses the format) or a folder (OUTPUT is then the folder
to fill). Prints each written file with its size; failures go to stderr.
The package is found where cmake --install put it (for another prefix:
PYTHONPATH=PREFIX/lib/python3.11/dist-packages).
"""

import argparse
import os
import sys

import ravik


def parse_box(text):
    w, sep, h = text.lower().partition("x")
    try:
        return (int(w), int(h)) if sep else int(w)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected N or WxH, not {text!r}") from None


def main():
    parser = argparse.ArgumentParser(description="Convert pictures with ravik.")
    parser.add_argument("input", help="picture or folder to convert")
    parser.add_argument("output", help="file or folder to write")
    parser.add_argument("--resize", type=parse_box, metavar="N|WxH", help="fit into N x N or W x H, never enlarge")
    parser.add_argument("--format", choices=["png", "jpeg", "webp"], help="output format (default: by name)")
    parser.add_argument("--quality", type=int, help="JPEG and WebP quality, 0..100 (default 90)")
    parser.add_argument("--watermark", metavar="TEXT", help="draw TEXT in the bottom-right corner")
    args = parser.parse_args()
    settings = dict(resize=args.resize, format=args.format, quality=args.quality, watermark=args.watermark)

    try:
        if os.path.isdir(args.input):
            status = 0
            for r in ravik.convert_dir(args.input, args.output, **settings):
                if r.ok:
                    print(f"{r.input} -> {r.output}: {r.bytes} bytes")
                else:
                    print(f"example.py: {r.message}", file=sys.stderr)
                    status = 1
            return status
        size = ravik.convert(args.input, args.output, **settings)
        print(f"{args.output}: {size} bytes")
        return 0
    except ValueError as e:
        parser.error(str(e))
    except ravik.Error as e:
        print(f"example.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
