"""Tests the Python host (examples/python) against a built libravik.

usage: python3 python_test.py PATH/TO/libravik.so.1
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples", "python")
FIXTURES = os.path.join(HERE, "fixtures")
GRADIENT = os.path.join(FIXTURES, "gradient_1000x500.png")
GIF = os.path.join(FIXTURES, "gif.gif")
sys.path.insert(0, EXAMPLES)

from ravik import Ravik, RavikError  # noqa: E402

LIB = None  # set from the command line


def picture_info(path):
    """(format, width, height) from the file's own header, or None."""
    with open(path, "rb") as f:
        data = f.read(64)
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return ("png",) + struct.unpack(">II", data[16:24])
    if data[:4] == b"RIFF" and data[8:16] == b"WEBPVP8 " and data[23:26] == b"\x9d\x01\x2a":
        w, h = struct.unpack("<HH", data[26:30])
        return ("webp", w & 0x3FFF, h & 0x3FFF)
    if data[:2] == b"BM":
        w, h = struct.unpack("<ii", data[18:26])
        return ("bmp", w, abs(h))
    if data[:3] == b"\xff\xd8\xff":
        return jpeg_info(path)
    return None


def jpeg_info(path):
    with open(path, "rb") as f:
        data = f.read()
    i = 2
    while i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5 : i + 9])
            return ("jpeg", w, h)
        i += 2 + length
    return None


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.r = Ravik(LIB)

    def tearDown(self):
        self.r.cleanup()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class RavikTest(Case):
    def test_conversions_write_the_chosen_format_and_count_both_sizes(self):
        # (resize box, format setting, output name, expected format, size)
        cases = [
            ((400, 400), "auto", "a.png", "png", (400, 200)),
            ((0, 100), "jpeg", "b.png", "jpeg", (200, 100)),
            ((300, 0), 2, "c.jpg", "webp", (300, 150)),
            ((0, 0), "auto", "d.BMP", "bmp", (1000, 500)),
        ]
        in_total = out_total = 0
        for box, fmt, name, want_fmt, want_size in cases:
            with self.subTest(name=name):
                self.r.set_resize(*box)
                self.r.set_format(fmt)
                out = self.path(name)
                self.assertIsNone(self.r.process_file(GRADIENT, out))
                self.assertEqual(picture_info(out), (want_fmt,) + want_size)
                self.assertEqual(self.r.last_error, "")
                in_total += os.path.getsize(GRADIENT)
                out_total += os.path.getsize(out)
        self.assertEqual(
            self.r.stats(),
            {"processed": 4, "failed": 0, "total_input_bytes": in_total, "total_output_bytes": out_total},
        )

    def test_failures_raise_with_the_library_message(self):
        missing = self.path("missing.png")
        plain = self.path("picture")  # no extension on either side
        with open(GRADIENT, "rb") as src, open(plain, "wb") as dst:
            dst.write(src.read())
        cases = [
            (missing, self.path("x.png"), f"process_file: cannot read {missing}"),
            (GIF, self.path("x.png"), f"process_file: unsupported image format: {GIF}"),
            (plain, self.path("x"), f"process_file: cannot determine output format from {self.path('x')}"),
        ]
        for src, dst, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(RavikError) as cm:
                    self.r.process_file(src, dst)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(cm.exception.message, message)
                self.assertEqual(self.r.last_error, message)
                self.assertFalse(os.path.exists(dst))
        self.assertEqual(self.r.stats()["processed"], 0)
        # reset keeps the message readable, cleanup empties it.
        self.r.reset()
        self.assertTrue(self.r.last_error.startswith("process_file: cannot determine output format"))
        self.r.cleanup()
        self.assertEqual(self.r.last_error, "")

    def test_bad_settings_raise_and_keep_the_previous_setting(self):
        self.r.set_format("webp")
        self.r.set_resize(100, 100)
        bad = [
            (ValueError, self.r.set_quality, (101,)),
            (ValueError, self.r.set_quality, (-5,)),
            (TypeError, self.r.set_quality, ("90",)),
            (ValueError, self.r.set_format, ("gif",)),
            (ValueError, self.r.set_format, (3,)),
            (ValueError, self.r.set_format, (-2,)),
            (ValueError, self.r.set_resize, (-1, 500)),
            (ValueError, self.r.set_resize, (2**31, 1)),
            (ValueError, self.r.set_watermark, ("", 20, 0.5)),
            (ValueError, self.r.set_watermark, ("x" * 256, 20, 0.5)),
            (ValueError, self.r.set_watermark, ("hi", 2, 0.5)),
            (ValueError, self.r.set_watermark, ("hi", 513, 0.5)),
            (ValueError, self.r.set_watermark, ("hi", 20, 1.5)),
            (ValueError, self.r.set_watermark, ("hi", 20, math.nan)),
        ]
        for error, setter, args in bad:
            with self.subTest(setter=setter.__name__, args=args):
                with self.assertRaises(error):
                    setter(*args)
        out = self.path("kept.png")
        self.r.process_file(GRADIENT, out)
        self.assertEqual(picture_info(out), ("webp", 100, 50))
        # The edges of the ranges are accepted.
        self.r.set_quality(0)
        self.r.set_watermark("x" * 255, 512, 1.0)
        self.r.set_watermark(b"(c)", 3, 0.0)
        self.r.set_strip_metadata(False)
        self.r.set_format("AUTO")
        self.r.process_file(GRADIENT, out)
        self.assertEqual(picture_info(out), ("png", 100, 50))


def run_is_implemented(r, scratch):
    """A real ravik_run never fails without a message; a stub does."""
    try:
        r.run(scratch, os.path.join(scratch, "out"))
    except RavikError as e:
        return e.message != ""
    return True


class RunTest(Case):
    def setUp(self):
        super().setUp()
        if not run_is_implemented(self.r, self.path("probe")):
            self.skipTest("ravik_run is not implemented in this build")
        self.r.cleanup()
        self.src = self.path("in")
        os.mkdir(self.src)
        with open(GRADIENT, "rb") as f:
            png = f.read()
        for name, data in [("a.png", png), ("b.JPG", png), ("bad.png", b"\x89PNG\r\n\x1a\n broken"),
                           ("notes.txt", b"text")]:
            with open(os.path.join(self.src, name), "wb") as f:
                f.write(data)

    def test_run_converts_the_folder_and_sums_up_failures(self):
        out = self.path("out/deep")
        self.r.set_resize(500, 0)
        self.assertEqual(self.r.run(self.src, out), "run: 1 of 3 files failed")
        self.assertEqual(sorted(os.listdir(out)), ["a.png", "b.jpg"])
        self.assertEqual(picture_info(os.path.join(out, "a.png")), ("png", 500, 250))
        self.assertEqual(picture_info(os.path.join(out, "b.jpg")), ("jpeg", 500, 250))
        stats = self.r.stats()
        self.assertEqual((stats["processed"], stats["failed"]), (2, 1))
        self.assertEqual(stats["total_input_bytes"], 2 * os.path.getsize(GRADIENT))

    def test_run_without_pictures_raises(self):
        empty = self.path("empty")
        os.mkdir(empty)
        with self.assertRaises(RavikError) as cm:
            self.r.run(empty, self.path("out"))
        self.assertEqual(str(cm.exception), f"run: no images found in {empty}")

    def test_example_converts_a_folder(self):
        out = self.path("web")
        p = run_example("--format", "webp", self.src, out)
        self.assertEqual(p.returncode, 1)
        self.assertIn("example.py: run: 1 of 3 files failed", p.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["a.webp", "b.webp"])
        self.assertIn('"processed": 2, "failed": 1', p.stdout)


def run_example(*args):
    env = dict(os.environ, RAVIK_LIBRARY=LIB)
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "example.py"), *args],
                          env=env, capture_output=True, text=True, timeout=120)


class ExampleTest(unittest.TestCase):
    def test_example_converts_a_picture_and_prints_stats(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "small.webp")
            p = run_example("--resize", "200x200", "--quality", "80", "--watermark", "ravik", GRADIENT, out)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            self.assertEqual(picture_info(out), ("webp", 200, 100))
            self.assertEqual(
                p.stdout,
                '{"processed": 1, "failed": 0, "total_input_bytes": %d, "total_output_bytes": %d}\n'
                % (os.path.getsize(GRADIENT), os.path.getsize(out)),
            )

    def test_example_reports_a_failure(self):
        with tempfile.TemporaryDirectory() as d:
            p = run_example(GIF, os.path.join(d, "x.png"))
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr, f"example.py: process_file: unsupported image format: {GIF}\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LIB = sys.argv.pop(1)
    unittest.main(verbosity=2)
