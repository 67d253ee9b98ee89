"""Tests the installed Python package ravik (python_installed.sh runs it).

usage: python3 python_test.py PREFIX
PREFIX is the temporary install; the package must come from there.
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FIXTURES = os.path.join(HERE, "fixtures")
GRADIENT = os.path.join(FIXTURES, "gradient_1000x500.png")
NOT_A_PICTURE = os.path.abspath(__file__)
EXAMPLE = os.path.join(SOURCE, "examples", "python", "example.py")
DAMAGED_PNG = b"\x89PNG\r\n\x1a\n broken"

PREFIX = ""  # set from the command line

import ravik  # noqa: E402  (found through PYTHONPATH in the prefix)
import ravik.dask  # noqa: E402


def picture_info(path):
    """(format, width, height) from the file's own header, or None."""
    with open(path, "rb") as f:
        return picture_info_of(f.read())


def picture_info_of(data):
    """(format, width, height) from the header of an encoded picture, or None."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return ("png",) + struct.unpack(">II", data[16:24])
    if data[:4] == b"RIFF" and data[8:16] == b"WEBPVP8 " and data[23:26] == b"\x9d\x01\x2a":
        w, h = struct.unpack("<HH", data[26:30])
        return ("webp", w & 0x3FFF, h & 0x3FFF)
    if data[:4] == b"RIFF" and data[8:16] == b"WEBPVP8X":  # the extended format: its canvas
        return ("webp", 1 + int.from_bytes(data[24:27], "little"), 1 + int.from_bytes(data[27:30], "little"))
    if data[4:12] == b"ftypavif" and b"ispe" in data:
        i = data.index(b"ispe") + 8  # after the box's version and flags
        return ("avif",) + struct.unpack(">II", data[i : i + 8])
    if data[:2] == b"BM":
        w, h = struct.unpack("<ii", data[18:26])
        return ("bmp", w, abs(h))
    i = 2 if data[:3] == b"\xff\xd8\xff" else len(data)
    while i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5 : i + 9])
            return ("jpeg", w, h)
        i += 2 + length
    return None


def png_pixels(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGB, RGBA or palette
    PNG, decoded here with zlib and the PNG row filters."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, n, palette, alphas = 8, b"", 0, 0, 4, b"", b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 3, 6), "not 8-bit RGB, RGBA or palette"
            n = {2: 3, 3: 1, 6: 4}[colour]
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alphas = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * n, [], bytearray(width * n)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - n] if x >= n else 0
            b, c = prev[x], prev[x - n] if x >= n else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if n == 3:
            line = b"".join(bytes(line[i : i + 3]) + b"\xff" for i in range(0, stride, 3))
        elif n == 1:
            line = b"".join(palette[3 * i : 3 * i + 3] + (alphas[i : i + 1] or b"\xff") for i in line)
        rows.append(bytes(line))
    return width, height, rows


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)


class InstallTest(Case):
    def test_the_installed_package_and_library_are_used(self):
        self.assertTrue(ravik.__file__.startswith(os.path.join(PREFIX, "")), ravik.__file__)
        with open(os.path.join(SOURCE, "include", "ravik.h")) as f:
            parts = dict(re.findall(r"#define RAVIK_VERSION_(MAJOR|MINOR|PATCH) (\d+)", f.read()))
        self.assertEqual(ravik.__version__, "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"]))
        ravik.convert(GRADIENT, self.path("x.png"), resize=10)
        # The compiled module beside the package, over the core built in:
        # the shared library is not loaded.
        package = os.path.dirname(ravik.__file__)
        self.assertEqual(os.path.dirname(ravik._core.__file__), package)
        with open("/proc/self/maps") as f:
            self.assertFalse([line for line in f if "libravik.so" in line])
        self.assertTrue(os.path.exists(os.path.join(package, "py.typed")))
        nm = shutil.which("nm")
        if nm:
            exported = subprocess.run([nm, "-D", "--defined-only", ravik._core.__file__], capture_output=True,
                                      text=True, check=True).stdout.split()
            self.assertEqual(exported[2::3], ["PyInit__core"])
        self.assertEqual(sorted(n for n in os.listdir(package) if n.endswith(".py")), ["__init__.py", "dask.py"])


    def test_the_package_lies_where_the_systems_python_looks_for_prefix_usr_local(self):
        python = "/usr/bin/python3"
        if not os.path.exists(python):
            self.skipTest("no system python3")
        folder = os.path.relpath(os.path.dirname(os.path.dirname(ravik.__file__)), PREFIX)
        p = subprocess.run([python, "-c", "import site; print('\\n'.join(site.getsitepackages()))"],
                           capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"}, check=True)
        for prefix in ("/usr/local", "/usr"):
            self.assertIn(os.path.join(prefix, folder), p.stdout.splitlines())


class ConvertTest(Case):
    def test_conversions_write_the_chosen_format_and_return_the_size(self):
        # (settings, output name, expected format and size)
        cases = [
            (dict(resize=(400, 400)), "a.png", ("png", 400, 200)),
            (dict(resize=300), "box.png", ("png", 300, 150)),
            (dict(resize=(0, 100), format="jpeg"), "b.png", ("jpeg", 200, 100)),
            (dict(resize=(300, 0), format="webp", quality=50), "c.jpg", ("webp", 300, 150)),
            (dict(), "d.BMP", ("bmp", 1000, 500)),
            (dict(resize=5000), "e.jpeg", ("jpeg", 1000, 500)),
            (dict(format="png", watermark="ravik"), "f", ("png", 1000, 500)),
            (dict(resize=(300, 0), format="avif", quality=60), "g.png", ("avif", 300, 150)),
            (dict(resize=100), "h.AVIF", ("avif", 100, 50)),
        ]
        for settings, name, want in cases:
            with self.subTest(name=name, settings=settings):
                out = self.path(name)
                size = ravik.convert(GRADIENT, out, **settings)
                self.assertEqual(picture_info(out), want)
                self.assertEqual(size, os.path.getsize(out))

    def test_paths_may_be_str_or_path_like_and_outputs_bytes(self):
        import pathlib

        for i, (src, make) in enumerate([(GRADIENT, str), (GRADIENT, os.fsencode),
                                         (pathlib.Path(GRADIENT), pathlib.Path)]):
            out = self.path(f"p{i}.png")
            ravik.convert(src, make(out), resize=20)
            self.assertEqual(picture_info(out), ("png", 20, 10))

    def test_bytes_in_and_out_equal_files_in_and_out(self):
        data = read(GRADIENT)
        # (options, output name for the file's run)
        cases = [(dict(resize=64), "a.png"), (dict(format="jpeg", quality=70), "b.jpg"),
                 (dict(format="webp", resize=(50, 0), watermark="w"), "c.webp"),
                 (dict(format="avif", resize=40), "d.avif")]
        for options, name in cases:
            with self.subTest(options=options):
                out = self.path(name)
                size = ravik.convert(GRADIENT, out, **options)
                want = read(out)
                self.assertEqual(size, len(want))
                for src in (data, bytearray(data), memoryview(data)):
                    self.assertEqual(ravik.convert(src, **options), want)
                self.assertEqual(ravik.convert(GRADIENT, **options), want)
                from_bytes = self.path("from-bytes-" + name)
                self.assertEqual(ravik.convert(data, from_bytes, **options), len(want))
                self.assertEqual(read(from_bytes), want)
        # Automatic format of bytes in, bytes out: the content's.
        self.assertEqual(ravik.convert(data, resize=8)[:8], b"\x89PNG\r\n\x1a\n")
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(DAMAGED_PNG)
        self.assertEqual(cm.exception.message, "process_file: cannot decode -: truncated")

    def test_watermark_and_quality_apply_to_their_call_only(self):
        plain, marked, again = self.path("plain.png"), self.path("marked.png"), self.path("again.png")
        ravik.convert(GRADIENT, plain, resize=200)
        ravik.convert(GRADIENT, marked, resize=200, watermark=("RAVIK", 20, 1.0))
        ravik.convert(GRADIENT, again, resize=200)
        self.assertEqual(read(again), read(plain))
        w, h, before = png_pixels(plain)
        _, _, after = png_pixels(marked)
        changed = [(x, y) for y in range(h) for x in range(w) if before[y][4 * x : 4 * x + 3] != after[y][4 * x : 4 * x + 3]]
        self.assertTrue(changed)
        # White text in the bottom-right corner, 20 pixels high: only that
        # corner changes, and only towards white.
        self.assertTrue(all(x >= w // 2 and y >= h // 2 for x, y in changed), changed[:5])
        for x, y in changed:
            self.assertTrue(all(a >= b for a, b in zip(after[y][4 * x : 4 * x + 3], before[y][4 * x : 4 * x + 3])))
        # Quality reaches the JPEG encoder, and the next call has the default.
        low, default, default_again = self.path("q10.jpg"), self.path("q90.jpg"), self.path("q90b.jpg")
        ravik.convert(GRADIENT, default)
        ravik.convert(GRADIENT, low, quality=10)
        ravik.convert(GRADIENT, default_again)
        self.assertLess(os.path.getsize(low), os.path.getsize(default))
        self.assertEqual(read(default_again), read(default))
        self.assertEqual(read(default), read(self.convert_with("quality", 90, "q90c.jpg")))

    def test_characters_the_font_lacks_are_named_once_per_call(self):
        folder = self.path("pictures")
        os.mkdir(folder)
        for name in ("a.png", "b.png", "c.png"):
            shutil.copy(GRADIENT, os.path.join(folder, name))
        calls = {
            "convert": lambda text: ravik.convert(GRADIENT, self.path("one.png"), resize=50, watermark=text),
            "convert to bytes": lambda text: ravik.convert(GRADIENT, resize=50, watermark=(text, 12, 1.0)),
            "convert_dir": lambda text: ravik.convert_dir(folder, self.path("out"), jobs=2, resize=50,
                                                          watermark=text),
        }
        lacking = 'the watermark font has no "\u00c9", "\u00e9": drawn as "?"'
        for name, call in calls.items():
            for text, want in (("\u00a9 2026 \u00c9milie Dupr\u00e9", [lacking]), ("\u00a9 2026 Ann", [])):
                with self.subTest(call=name, text=text), warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    call(text)
                    self.assertEqual([str(w.message) for w in caught], want)
                    # Shown at the caller's line, not inside the package.
                    self.assertTrue(all(w.category is UserWarning and w.filename == __file__ for w in caught),
                                    [(w.category, w.filename) for w in caught])

    def test_kept_metadata_loses_a_drones_place_unless_asked(self):
        # A drone's JPEG: its XMP holds the place as attributes of DJI's own
        # namespace; exiftool reads the outputs back.
        xmp = ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
               '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
               'xmlns:drone-dji="http://www.dji.com/drone-dji/1.0/" drone-dji:GpsLatitude="46.2" '
               'drone-dji:GpsLongtitude="6.1" drone-dji:AbsoluteAltitude="+415.43" drone-dji:FlightYawDegree="-84.10"/>'
               '</rdf:RDF></x:xmpmeta><?xpacket end="w"?>').encode()
        payload = b"http://ns.adobe.com/xap/1.0/\0" + xmp
        jpeg = ravik.convert(GRADIENT, resize=64, format="jpeg")
        drone = self.path("drone.jpg")
        write(drone, jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:])
        place = ["XMP-drone-dji:GPSLatitude", "XMP-drone-dji:GPSLongtitude", "XMP-drone-dji:AbsoluteAltitude"]
        for name in ("out.jpg", "out.png", "out.webp"):
            for keep_gps in (False, True):
                with self.subTest(name=name, keep_gps=keep_gps):
                    out = self.path(name)
                    ravik.convert(drone, out, keep_metadata=True, keep_gps=keep_gps)
                    tags = json.loads(subprocess.run(["exiftool", "-j", "-G1", "-XMP:all", out], check=True,
                                                     capture_output=True).stdout)[0]
                    self.assertEqual(tags.get("XMP-drone-dji:FlightYawDegree"), -84.1)
                    self.assertEqual([t for t in place if t in tags], place if keep_gps else [])
                    self.assertEqual(picture_info(out)[1:], (64, 32))

    def convert_with(self, key, value, name):
        out = self.path(name)
        ravik.convert(GRADIENT, out, **{key: value})
        return out

    def test_failures_raise_the_core_message_and_reason_and_keep_the_output(self):
        missing = self.path("missing.png")
        plain = self.path("picture")  # no extension on either side
        write(plain, read(GRADIENT))
        kept = self.path("kept.png")
        write(kept, b"was here")
        cases = [
            (missing, self.path("x.png"), f"process_file: cannot read {missing}: No such file or directory",
             "No such file or directory"),
            (plain, self.path("x"), f"process_file: cannot determine output format from {self.path('x')}", ""),
            (self.dir, self.path("y.png"), f"process_file: cannot read {self.dir}: Is a directory", "Is a directory"),
        ]
        for src, dst, message, reason in cases:
            with self.subTest(message=message):
                existed = os.path.exists(dst)
                with self.assertRaises(ravik.Error) as cm:
                    ravik.convert(src, dst)
                self.assertEqual((str(cm.exception), cm.exception.message), (message, message))
                self.assertEqual(cm.exception.reason, reason)
                self.assertEqual(os.path.exists(dst), existed)
        with self.assertRaises(ravik.Error):
            ravik.convert(DAMAGED_PNG, kept)
        self.assertEqual(read(kept), b"was here")

    def test_every_frame_kept_and_pictures_in_a_palette(self):
        gif = os.path.join(FIXTURES, "formats", "anim.gif")
        out = self.path("a.webp")
        ravik.convert(gif, out, frames="all", resize=8)
        info = subprocess.run(["webpmux", "-info", out], capture_output=True, text=True, check=True).stdout
        self.assertIn("Canvas size: 8 x 6", info)
        self.assertIn("Number of frames: 2", info)
        self.assertEqual(picture_info_of(ravik.convert(gif, format="png", frames="first")), ("png", 16, 12))
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(gif, self.path("a.png"), frames="all")
        self.assertEqual(cm.exception.reason, "PNG holds no animation (WebP and GIF do)")
        data = ravik.convert(GRADIENT, format="png", resize=100, colours=16)
        plte = data.index(b"PLTE")
        self.assertLessEqual(struct.unpack(">I", data[plte - 4 : plte])[0], 16 * 3)
        self.assertEqual(ravik.convert(GRADIENT, format="gif", resize=100)[:6], b"GIF89a")
        for settings, message in [
            (dict(frames="some"), "frames must be first or all, not 'some'"),
            (dict(colours=1), "colours must be an integer from 2 to 256, not 1"),
            (dict(max_frames=0), "max_frames must be an integer from 1 to 1000000, not 0"),
        ]:
            with self.subTest(settings=settings):
                with self.assertRaises(ValueError) as cm:
                    ravik.convert(gif, **settings)
                self.assertEqual(str(cm.exception), message)

    def test_jpeg_xl_keywords(self):
        """lossless_jpeg: djxl rebuilds the JPEG bit for bit, and a resize
        is refused with its reason; lossless (at an effort): djxl decodes
        every pixel of the source."""
        jpeg = os.path.join(FIXTURES, "progressive.jpg")
        out, back = self.path("t.jxl"), self.path("back.jpg")
        ravik.convert(jpeg, out, lossless_jpeg=True)
        subprocess.run(["djxl", out, back, "--quiet"], check=True, capture_output=True)
        self.assertEqual(read(back), read(jpeg))
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(jpeg, self.path("small.jxl"), lossless_jpeg=True, resize=8)
        self.assertEqual(cm.exception.reason, "a lossless transcoding keeps the JPEG as it is: the resize to 8x5 "
                                              "would change it")
        self.assertFalse(os.path.exists(self.path("small.jxl")))
        src = self.path("src.png")
        ravik.convert(GRADIENT, src, resize=40)
        ravik.convert(src, self.path("l.jxl"), lossless=True, effort=2)
        subprocess.run(["djxl", self.path("l.jxl"), self.path("l.png"), "--quiet"], check=True, capture_output=True)
        status, lines = cli_run("--lossless", "--effort", "2", src, self.path("c.jxl"))
        self.assertEqual(status, 0, lines)
        self.assertEqual(read(self.path("l.jxl")), read(self.path("c.jxl")))
        self.assertEqual(png_pixels(self.path("l.png")), png_pixels(src))

    def test_invalid_settings_raise_value_error_before_anything_is_read(self):
        # The input is missing: had a conversion begun, ravik.Error would
        # come instead of ValueError.
        missing, out = self.path("missing.png"), self.path("out.png")
        cases = [
            dict(resize=-1), dict(resize=(10, -1)), dict(resize=(2**31, 1)), dict(resize=(1, 2, 3)),
            dict(resize="800x600^^"), dict(resize="0%"), dict(resize="150%"), dict(resize=True), dict(resize=1.5),
            dict(format="tiff"), dict(format="jpe"), dict(format=0),
            dict(quality=101), dict(quality=-1), dict(quality="90"), dict(quality=True), dict(quality=50.0),
            dict(watermark=""), dict(watermark="x" * 256), dict(watermark="a\0b"), dict(watermark=b"hi"),
            dict(watermark=("hi", 2, 0.5)), dict(watermark=("hi", 513, 0.5)), dict(watermark=("hi", 20, 1.5)),
            dict(watermark=("hi", 20, -0.1)), dict(watermark=("hi", 20, float("nan"))),
            dict(watermark=("hi", 20)), dict(watermark=("hi", "20", 0.5)), dict(watermark=("hi", 20, "0.5")),
            dict(watermark_size=2), dict(watermark_size="0%"), dict(watermark_size="101%"), dict(watermark_size=2.5),
            dict(watermark_opacity=2), dict(watermark_colour="mauve"), dict(watermark_colour="#12345"),
            dict(watermark_position="up"), dict(watermark_image=missing), dict(watermark_image=NOT_A_PICTURE),
            dict(png_level=10), dict(png_level=-1), dict(max_pixels=0), dict(max_pixels=2**62 + 1),
            dict(max_memory=0), dict(max_memory="lots"), dict(max_memory="0G"), dict(max_memory=1.5),
            dict(watermark_colour="\udcff"), dict(format="\udcff"), dict(watermark_size="\udcff%"),
            dict(fit="crop"), dict(gravity="top"), dict(filter="nearest"), dict(keep_metadata=1),
            dict(gravity="attention"), dict(resize="8x8^", fit="fill"), dict(resize="8x8>", enlarge=True),
            dict(rotate=45), dict(rotate=True), dict(extract=(1, 2, 3)), dict(extract=(0, 0, 0, 1)),
            dict(extract="0,0,1"), dict(trim=101), dict(trim="5"), dict(sharpen=0.1), dict(sharpen=11),
            dict(keep_gps="yes"), dict(fast=1), dict(background="clear"), dict(name="a/%s.%e"), dict(name="%q"), dict(name=""),
        ]
        for settings in cases:
            with self.subTest(settings=settings):
                with self.assertRaises(ValueError):
                    ravik.convert(missing, out, **settings)
        for src, dst in [(missing, "a\0.png"), ("", out), (missing, 12), (missing, b"")]:
            with self.subTest(src=src, dst=dst):
                with self.assertRaises(ValueError):
                    ravik.convert(src, dst)
        self.assertFalse(os.path.exists(out))
        with self.assertRaises(TypeError):
            ravik.convert(missing, out, size=10)  # no such setting
        for settings in [dict(jobs=0), dict(jobs=1.5), dict(quality=-3)]:
            with self.subTest(settings=settings):
                with self.assertRaises(ValueError):
                    ravik.convert_dir(self.dir, self.path("never"), **settings)
        self.assertFalse(os.path.exists(self.path("never")))

    def test_limits_refuse_a_picture_before_decoding_it(self):
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(GRADIENT, self.path("x.png"), max_pixels=499_999)
        self.assertEqual((cm.exception.message, cm.exception.reason),
                         (f"process_file: cannot decode {GRADIENT}: 1000x500 is over the 499999-pixel limit",
                          "1000x500 is over the 499999-pixel limit"))
        self.assertFalse(os.path.exists(self.path("x.png")))
        self.assertGreater(ravik.convert(GRADIENT, self.path("y.png"), max_pixels=500_000), 0)
        # A budget no conversion meets, in bytes or as a size.
        for limit in (1000, "1K", "0.001M"):
            with self.subTest(max_memory=limit):
                with self.assertRaises(ravik.Error) as cm:
                    ravik.convert(GRADIENT, self.path("z.png"), max_memory=limit)
                self.assertRegex(cm.exception.message, f"^process_file: cannot decode {re.escape(GRADIENT)}: needs .* over the .* memory limit$")
                self.assertRegex(cm.exception.reason, r"^needs .* over the .* memory limit$")
        self.assertFalse(os.path.exists(self.path("z.png")))

    def test_the_edges_of_the_ranges_are_accepted(self):
        cases = [
            dict(quality=0, format="jpeg"), dict(quality=100, format="webp"), dict(resize=0), dict(resize=(0, 0)),
            dict(resize=(1, 1)), dict(watermark=("x" * 255, 512, 1.0)), dict(watermark=("(c)", 3, 0)),
            dict(watermark=("é" * 127, 3, 0.5)),
            dict(watermark="x", watermark_size="100%", watermark_colour="#A0b1C2", watermark_position="centre"),
            dict(watermark_image=GRADIENT, watermark_position="north-west", watermark_opacity=1),
            dict(png_level=0), dict(png_level=9), dict(max_pixels=2**62), dict(max_memory=2**62), dict(max_memory="1.5G"),
        ]
        for i, settings in enumerate(cases):
            with self.subTest(settings=settings):
                out = self.path(f"edge{i}.png")
                self.assertEqual(ravik.convert(GRADIENT, out, **settings), os.path.getsize(out))

    def test_threads_convert_at_once_with_their_own_settings(self):
        jobs = [(i, (17 + i, 0), ["png", "jpeg", "webp"][i % 3]) for i in range(12)]
        errors = []

        def work(chunk):
            try:
                for i, box, fmt in chunk:
                    ravik.convert(GRADIENT, self.path(f"t{i}.out"), resize=box, format=fmt,
                                  watermark=("t", 3, 1.0) if i % 2 else None)
            except Exception as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=work, args=(jobs[k::4],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for i, box, fmt in jobs:
            self.assertEqual(picture_info(self.path(f"t{i}.out"))[:2], (fmt, box[0]))


def split_idat(data, piece):
    """The PNG data with its IDAT chunk cut into chunks of piece bytes."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    pos, out = 8, [data[:8]]
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IDAT":
            out += [chunk(kind, body[i : i + piece]) for i in range(0, len(body), piece)]
        else:
            out.append(data[pos : pos + 12 + length])
        pos += 12 + length
    return b"".join(out)


class ChangingBufferTest(Case):
    """The caller's memory may change while a conversion runs without the
    GIL: another thread flips its bytes meanwhile, one at a time and back,
    so that the decoders read deep into the picture. A decoder that read a
    value twice (a PNG chunk's length checked, then copied) would read past
    its buffer; every call must instead end as the conversion of one state
    the bytes were in, or as a ravik.Error."""

    CONVERSIONS = 150
    MASKS = (0x80, 0x01, 0xFF)

    def flipping(self, buffer, writable, convert):
        """The outcomes (bytes, or None for a ravik.Error) of CONVERSIONS
        calls of convert(buffer) while a thread flips each byte of
        writable (which shares buffer's memory) and flips it back."""
        stop = threading.Event()

        def flip():
            while not stop.is_set():
                for mask in self.MASKS:
                    for i in range(len(writable)):
                        writable[i] ^= mask
                        writable[i] ^= mask

        def outcome():
            try:
                return convert(buffer)
            except ravik.Error:
                return None

        flipper = threading.Thread(target=flip)
        interval = sys.getswitchinterval()
        # Hands the GIL back and forth often, so both threads keep going.
        sys.setswitchinterval(1e-5)
        flipper.start()
        try:
            return [outcome() for _ in range(self.CONVERSIONS)]
        finally:
            stop.set()
            flipper.join()
            sys.setswitchinterval(interval)

    def assertStatesConverted(self, data, outcomes, convert):
        """Each outcome is that of data, or of data with one byte flipped."""
        states = {convert(data)}
        unexplained = set(outcomes) - states
        if unexplained:
            for mask in self.MASKS:
                for i in range(len(data)):
                    changed = bytearray(data)
                    changed[i] ^= mask
                    try:
                        states.add(convert(bytes(changed)))
                    except ravik.Error:
                        states.add(None)
        self.assertEqual(unexplained - states, set())

    def test_bytes_changed_during_a_conversion_of_every_format(self):
        def convert(data):
            return ravik.convert(data, format="png", resize=16)

        inputs = {
            "jpeg": read(os.path.join(FIXTURES, "metadata", "orient-1.jpg")),
            # Chunks whose lengths are read to check them, then to join them.
            "png": split_idat(read(os.path.join(FIXTURES, "formats", "src.png")), 10),
            "bmp": ravik.convert(os.path.join(FIXTURES, "formats", "src.png"), format="bmp", resize=12),
            "webp": read(os.path.join(FIXTURES, "alpha.webp")),
            "heic": read(os.path.join(FIXTURES, "formats", "plain.heic")),
            "avif": read(os.path.join(FIXTURES, "formats", "alpha.avif")),
            "gif": read(os.path.join(FIXTURES, "formats", "anim.gif")),
            "tiff": read(os.path.join(FIXTURES, "formats", "lzw.tif")),
        }
        for name, data in inputs.items():
            with self.subTest(format=name):
                buffer = bytearray(data)
                outcomes = self.flipping(buffer, buffer, convert)
                self.assertEqual(buffer, data)
                self.assertIn(convert(data), outcomes)
                self.assertStatesConverted(data, outcomes, convert)

    def test_every_kind_of_changing_buffer(self):
        import mmap

        def convert(data):
            return ravik.convert(data, format="png")

        data = split_idat(read(os.path.join(FIXTURES, "formats", "src.png")), 10)
        shared = mmap.mmap(-1, len(data))
        shared[:] = data
        array = bytearray(data)
        # (what is converted, what the flipper writes through)
        cases = [("memoryview", memoryview(array), array),
                 # Read-only to ravik, not to the bytearray's owner.
                 ("read-only memoryview", memoryview(array).toreadonly(), array),
                 # Memory another process may write.
                 ("memoryview of an mmap", memoryview(shared), shared)]
        for kind, buffer, writable in cases:
            with self.subTest(kind=kind):
                outcomes = self.flipping(buffer, writable, convert)
                self.assertStatesConverted(data, outcomes, convert)
                buffer.release()
        shared.close()


class LibrariesTest(Case):
    # HEIF/AVIF, TIFF and GIF libraries are loaded on first use of their
    # formats: a process that converts a JPEG into PNG maps none of them,
    # and one that then converts a TIFF maps libtiff.
    def test_loaded_on_first_use_of_their_formats(self):
        script = (
            "import sys, ravik\n"
            "def mapped():\n"
            "    return {l.split('/')[-1].split('.so')[0] for l in open('/proc/self/maps') if '.so' in l}\n"
            "ravik.convert(sys.argv[1], sys.argv[2])\n"
            "before = mapped()\n"
            "ravik.convert(sys.argv[3], sys.argv[2])\n"
            "print(' '.join(sorted(before)))\n"
            "print(' '.join(sorted(mapped())))\n")
        jpeg = os.path.join(FIXTURES, "metadata", "orient-1.jpg")
        tiff = os.path.join(FIXTURES, "formats", "lzw.tif")
        p = subprocess.run([sys.executable, "-c", script, jpeg, self.path("out.png"), tiff], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        before, after = (set(line.split()) for line in p.stdout.splitlines())
        for lib in ("libheif", "libaom", "libtiff", "libgif", "libx265", "libde265", "libdav1d", "libimagequant"):
            self.assertNotIn(lib, before)
        self.assertIn("libjpeg", before)
        self.assertIn("libtiff", after)
        self.assertNotIn("libheif", after)


class ThreadsTest(Case):
    # AVIF is encoded on the CPUs the conversion has: all of them for one
    # call, one each for convert_dir(jobs=N) over N pictures on N CPUs. One
    # thread's file differs from several threads' (the aom encoder's).
    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs or more")
    def test_avif_threads_are_the_cpus_shared_among_the_conversions(self):
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, cpus[:1])  # this thread's, which convert() runs in
        try:
            one = ravik.convert(GRADIENT, None, format="avif")
        finally:
            os.sched_setaffinity(0, cpus)
        alone = ravik.convert(GRADIENT, None, format="avif")
        self.assertNotEqual(alone, one)
        self.assertEqual(ravik.convert(GRADIENT, None, format="avif"), alone)
        os.mkdir(self.path("in"))
        for i in range(len(cpus)):
            shutil.copyfile(GRADIENT, self.path("in", f"g{i}.png"))
        results = ravik.convert_dir(self.path("in"), self.path("out"), jobs=len(cpus), format="avif")
        self.assertTrue(all(r.ok for r in results))
        for i in range(len(cpus)):
            with open(self.path("out", f"g{i}.avif"), "rb") as f:
                self.assertEqual(f.read(), one, f"g{i}")


class ForkTest(Case):
    # Under the preloaded ASan runtime a child forked while another thread
    # is inside that runtime's allocator can wait forever on its lock; the
    # release build runs the test.
    @unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""), "fork with threads under the ASan runtime")
    def test_a_child_forked_during_a_conversion_converts(self):
        reference = self.path("reference.png")
        ravik.convert(GRADIENT, reference, resize=50)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                ravik.convert(GRADIENT, self.path("busy.webp"), format="webp")

        # Where the package has a lock, the fork waits until the busy thread
        # holds it, so the child inherits it held.
        held = getattr(getattr(ravik, "_library", None), "lock", None)
        worker = threading.Thread(target=busy)
        worker.start()
        try:
            for k in range(4):
                time.sleep(0.005 * k)
                while held is not None and not held.locked():
                    time.sleep(0.0005)
                out = self.path(f"child{k}.png")
                pid = os.fork()
                if pid == 0:
                    status = 1
                    try:
                        ravik.convert(GRADIENT, out, resize=50)
                        status = 0
                    finally:
                        os._exit(status)
                deadline = time.monotonic() + 60
                while os.waitpid(pid, os.WNOHANG) == (0, 0):
                    if time.monotonic() > deadline:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                        self.fail("the forked child hangs")
                    time.sleep(0.01)
                self.assertEqual(read(out), read(reference))
        finally:
            stop.set()
            worker.join()


def cli_run(*args):
    """The installed ravik tool: (exit code, stderr lines)."""
    p = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), *args], capture_output=True, timeout=300)
    return p.returncode, os.fsdecode(p.stderr).splitlines()


class ConvertDirTest(Case):
    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        os.mkdir(self.src)
        png = read(GRADIENT)
        for name, data in [("a.png", png), ("b.JPG", png), ("bad.png", DAMAGED_PNG), ("c.jpeg", png),
                           ("notes.txt", b"text"), (".hidden.png", png), ("noext", png)]:
            write(os.path.join(self.src, name), data)
        os.mkdir(os.path.join(self.src, "sub"))
        os.mkdir(os.path.join(self.src, "img.png"))  # a candidate that cannot be read

    def test_results_and_files_match_the_ravik_tool(self):
        # (settings, the same for the ravik tool)
        cases = [
            (dict(), []),
            (dict(format="webp", resize=300, quality=70, watermark="ravik"),
             ["-f", "webp", "-r", "300x300", "-q", "70", "--watermark", "ravik"]),
            (dict(format="png", resize=(0, 100), watermark=("(c)", 12, 0.3)),
             ["-f", "png", "-r", "0x100", "--watermark", "(c)", "--watermark-size", "12",
              "--watermark-opacity", "0.3"]),
            (dict(format="jpeg", resize=(120, 200), fit="cover", gravity="north", filter="lanczos3",
                  background="white", name="tn_%s.%e", keep_metadata=True),
             ["-f", "jpeg", "-r", "120x200", "--fit", "cover", "--gravity", "north", "--filter", "lanczos3",
              "--background", "white", "--name", "tn_%s.%e", "--keep-metadata"]),
            (dict(format="webp", resize=40, fast=True), ["-f", "webp", "-r", "40x40", "--fast"]),
        ]
        for k, (settings, options) in enumerate(cases):
            with self.subTest(settings=settings):
                mine, theirs = self.path(f"py{k}"), self.path(f"cli{k}", "deep")
                results = ravik.convert_dir(self.src, mine, **settings)
                status, lines = cli_run("-j", "1", *options, self.src, theirs)
                self.assertEqual(status, 1)
                self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
                for name in os.listdir(theirs):
                    self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)
                names = [os.path.basename(r.input) for r in results]
                self.assertEqual(names, ["a.png", "b.JPG", "bad.png", "c.jpeg", "img.png"])
                for r in results:
                    self.assertEqual(os.path.dirname(r.input), self.src)
                    self.assertEqual(os.path.dirname(r.output), mine)
                    self.assertEqual(r.ok, r.message == "")
                    self.assertEqual(r.bytes, os.path.getsize(r.output) if r.ok else 0)
                    self.assertEqual(r.ok, os.path.exists(r.output))
                failed = [r for r in results if not r.ok]
                self.assertEqual([os.path.basename(r.input) for r in failed], ["bad.png", "img.png"])
                self.assertEqual(failed[1].message, f"process_file: cannot read {self.src}/img.png: Is a directory")
                # The tool prints the same messages, its paths under its own output folder.
                # The tool also says what it skipped: the subfolder, notes.txt and noext.
                expected = sorted(["ravik: " + r.message.replace(mine, theirs) for r in failed]
                                  + ["ravik: skipped 3: 1 folder (use -R), 2 not pictures"])
                self.assertEqual(sorted(lines[:-1]), expected)
                self.assertEqual(lines[-1], "ravik: run: 2 of 5 files failed")

    def test_records_equal_the_tools_lines_and_statistics_on_any_number_of_threads(self):
        # A damaged file, a folder named like a picture, a subfolder, a clash
        # (c.jpeg and c.jpg both become c.jpg), and a name too long for the
        # deep output folder.
        write(os.path.join(self.src, "c.jpg"), read(GRADIENT))
        long_name = "L" * 230 + ".png"
        write(os.path.join(self.src, long_name), read(GRADIENT))
        deep = self.dir
        while len(deep) < 3900:
            deep = os.path.join(deep, "d" * min(200, 3900 - len(deep)))
        tool = os.path.join(PREFIX, "bin", "ravik")
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                mine, theirs = os.path.join(deep, f"m{jobs}"), os.path.join(deep, f"t{jobs}")
                calls = []
                results = ravik.convert_dir(self.src, mine, jobs=jobs, resize=200,
                                            progress=lambda *call: calls.append(call))
                p = subprocess.run([tool, "--stats", "-j", str(jobs), "-r", "200", self.src, theirs],
                                   capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 1)
                names = sorted(n for n in os.listdir(self.src) if n[0] != "." and n not in ("notes.txt", "noext", "sub"))
                self.assertEqual([os.path.basename(r.input) for r in results], names)
                failed = [r for r in results if not r.ok]
                self.assertEqual([(os.path.basename(r.input), r.message) for r in failed], [
                    (long_name, f"run: path too long for {long_name}"),
                    ("bad.png", f"process_file: cannot decode {self.src}/bad.png: truncated"),
                    ("c.jpg", f"run: output name already taken {mine}/c.jpg"),
                    ("img.png", f"process_file: cannot read {self.src}/img.png: Is a directory"),
                ])
                self.assertTrue(all(r.reason for r in failed if r.message.startswith("process_file")), failed)
                lines = os.fsdecode(p.stderr).splitlines()
                self.assertEqual(sorted(lines), sorted(["ravik: " + r.message.replace(mine, theirs) for r in failed]
                                                       + [f"ravik: run: 4 of {len(results)} files failed",
                                                          "ravik: skipped 3: 1 folder (use -R), 2 not pictures"]))
                done = [r for r in results if r.ok]
                self.assertEqual(json.loads(p.stdout), {
                    "processed": len(done), "failed": len(failed),
                    "total_input_bytes": sum(os.path.getsize(r.input) for r in done),
                    "total_output_bytes": sum(r.bytes for r in done)})
                self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
                for r in done:
                    self.assertEqual(read(r.output), read(os.path.join(theirs, os.path.basename(r.output))))
                    self.assertEqual((r.format, r.width, r.height), ("png" if r.output.endswith("png") else "jpeg",
                                                                     200, 100))
                # Every entry reported once, as it finished, with its record.
                self.assertEqual([c[:2] for c in calls], [(k + 1, len(results)) for k in range(len(results))])
                self.assertEqual(sorted(c[2] for c in calls), sorted(results))

    def test_trees_and_updates_match_the_tool(self):
        os.makedirs(os.path.join(self.src, "sub", "deeper"))
        for rel in ("sub/s.png", "sub/deeper/d.jpeg", "sub/bad.png"):
            write(os.path.join(self.src, rel), DAMAGED_PNG if "bad" in rel else read(GRADIENT))
        mine, theirs = self.path("tree-py"), self.path("tree-cli")
        results = ravik.convert_dir(self.src, mine, recursive=True, resize=60)
        status, lines = cli_run("-j", "1", "-R", "-r", "60", self.src, theirs)
        self.assertEqual(status, 1)
        self.assertIn("sub/deeper/d.jpeg", [os.path.relpath(r.input, self.src) for r in results])
        failed = [r for r in results if not r.ok]
        self.assertEqual(sorted(lines[:-1]), sorted(["ravik: " + r.message.replace(mine, theirs) for r in failed]
                                                    + ["ravik: skipped 2: 2 not pictures"]))
        for r in results:
            if r.ok:
                self.assertEqual(read(r.output), read(os.path.join(theirs, os.path.relpath(r.output, mine))))
        # Again with update: what is up to date is left out, the failures
        # without an output come again.
        again = ravik.convert_dir(self.src, mine, recursive=True, update=True, resize=60)
        self.assertEqual([r.input for r in again], [r.input for r in failed if not os.path.exists(r.output)])
        self.assertIn(os.path.join(self.src, "sub", "bad.png"), [r.input for r in again])
        with self.assertRaises(ValueError):
            ravik.convert_dir(self.src, mine, recursive="yes")

    def test_a_folder_of_the_tree_that_cannot_be_listed_fails_alone(self):
        # For root every folder can be listed: the run is made as nobody, in
        # a child, the folder root's alone; another user gets a folder of
        # its own without permissions.
        tree, out = self.path("tree"), self.path("out")
        for folder in ("locked", "empty"):
            os.makedirs(os.path.join(tree, folder))
        write(os.path.join(tree, "a.png"), read(GRADIENT))
        write(os.path.join(tree, "locked", "b.png"), read(GRADIENT))
        os.chmod(self.dir, 0o777)
        root = os.geteuid() == 0
        if root:
            for folder in (tree, os.path.join(tree, "empty")):
                os.chown(folder, 65534, 65534)
            os.chmod(os.path.join(tree, "locked"), 0o700)
        else:
            os.chmod(os.path.join(tree, "locked"), 0)
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(reader)
                if root:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                results = ravik.convert_dir(tree, out, recursive=True, resize=50)
                os.write(writer, repr([(os.path.relpath(r.input, tree), r.ok, r.message, r.reason)
                                       for r in results]).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(writer)
        with os.fdopen(reader, "rb") as f:
            told = f.read()
        _, status = os.waitpid(pid, 0)
        os.chmod(os.path.join(tree, "locked"), 0o700)
        self.assertEqual(status, 0)
        locked = os.path.join(tree, "locked")
        self.assertEqual(eval(told), [
            ("a.png", True, "", ""),
            ("locked", False, f"run: cannot open directory {locked}: Permission denied", "Permission denied")])
        self.assertEqual(os.listdir(out), ["a.png"])
        self.assertEqual(picture_info(os.path.join(out, "a.png")), ("png", 50, 25))

    def test_a_run_onto_its_own_pictures_needs_in_place(self):
        before = {n: read(os.path.join(self.src, n)) for n in os.listdir(self.src)
                  if os.path.isfile(os.path.join(self.src, n))}
        hint = "in_place=True converts into the input folder"
        for out in (self.src, self.src + "/."):
            with self.subTest(out=out):
                with self.assertRaises(ravik.Error) as cm:
                    ravik.convert_dir(self.src, out, resize=10)
                self.assertEqual(cm.exception.message, f"run: output dir {out} is the input dir {self.src}: {hint}")
                self.assertEqual(cm.exception.reason, hint)
        self.assertEqual({n: read(os.path.join(self.src, n)) for n in before}, before)
        with self.assertRaises(ValueError):
            ravik.convert_dir(self.src, self.src, in_place=1)
        results = ravik.convert_dir(self.src, self.src, resize=10, in_place=True)
        self.assertEqual([os.path.basename(r.input) for r in results if r.ok], ["a.png", "b.JPG", "c.jpeg"])
        self.assertEqual(picture_info(os.path.join(self.src, "a.png")), ("png", 10, 5))

    def test_an_exception_in_progress_or_ctrl_c_stops_the_run_and_is_raised(self):
        def stop(done, total, record):
            raise KeyError("stop here")

        with self.assertRaises(KeyError):
            ravik.convert_dir(self.src, self.path("stopped"), jobs=2, progress=stop)
        # Ctrl-C while converting, without a progress callback: the run stops
        # handing out files and KeyboardInterrupt comes out. The files take
        # a few seconds, the signal comes after a tenth of one.
        many = self.path("many")
        os.mkdir(many)
        for i in range(60):
            shutil.copy(GRADIENT, os.path.join(many, f"g{i:02d}.png"))
        timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                ravik.convert_dir(many, self.path("interrupted"), jobs=2, format="png", png_level=9,
                                  watermark="x", watermark_size="50%")
        finally:
            timer.join()
        written = os.listdir(self.path("interrupted"))
        self.assertLess(len(written), 60)
        self.assertFalse([n for n in written if n.startswith(".")])

    def test_output_names_and_clashes(self):
        png = read(GRADIENT)
        # (names, format, output folder as a suffix of the input folder or
        # None for another folder, expected (name, output name or message))
        def taken(name):
            return ("taken", name)

        cases = [
            (["x.JPG", "x.jpeg", "y.png"], None, None,
             [("x.JPG", "x.jpg"), ("x.jpeg", taken("x.jpg")), ("y.png", "y.png")]),
            (["a.jpg", "a.png", "a.webp", "b.Png"], "png", None,
             [("a.jpg", "a.png"), ("a.png", taken("a.png")), ("a.webp", taken("a.png")),
              ("b.Png", "b.png")]),
            # Into the input folder: an output that is some entry's input
            # belongs to that entry, which may convert onto itself.
            (["p.png", "q.jpeg", "q.jpg"], None, "",
             [("p.png", "p.png"), ("q.jpeg", taken("q.jpg")), ("q.jpg", "q.jpg")]),
            (["r.bmp", "r.webp", "s.JPEG"], "webp", "",
             [("r.bmp", taken("r.webp")), ("r.webp", "r.webp"), ("s.JPEG", "s.webp")]),
            # The same folder spelled another way is the same folder.
            (["u.png", "u.jpg"], "png", "/.",
             [("u.jpg", taken("u.png")), ("u.png", "u.png")]),
            (["v.png", "w.jpg"], "png", "/.", [("v.png", "v.png"), ("w.jpg", "w.png")]),
            (["t.v.BMP", "u.bmp"], None, None, [("t.v.BMP", "t.v.bmp"), ("u.bmp", "u.bmp")]),
        ]
        for k, (names, fmt, in_place, expected) in enumerate(cases):
            with self.subTest(names=names, format=fmt):
                src = self.path(f"clash{k}")
                os.mkdir(src)
                for name in names:
                    write(os.path.join(src, name), png)
                out = src + in_place if in_place is not None else self.path(f"clash{k}", "out")
                results = ravik.convert_dir(src, out, format=fmt, resize=40, in_place=in_place is not None)
                got = [(os.path.basename(r.input), os.path.basename(r.output) if r.ok else r.message) for r in results]
                want = [(n, f"run: output name already taken {out}/{o[1]}" if isinstance(o, tuple) else o)
                        for n, o in expected]
                self.assertEqual(got, want)
                for r in results:
                    if r.ok:
                        self.assertEqual(picture_info(r.output)[1:], (40, 20))
                    elif in_place is not None:
                        self.assertEqual(read(r.input), png)

    def test_clashes_match_the_ravik_tool(self):
        png = read(GRADIENT)
        # (names, tool options and format, output folder as a suffix of the
        # input folder or None for another folder)
        cases = [
            (["a.JPG", "a.jpeg", "a.png", "b.png"], [], None, None),
            (["a.jpg", "a.png", "a.webp", "c.bmp"], ["-f", "png"], "png", None),
            (["p.png", "q.jpeg", "q.jpg", "r.bmp", "r.webp"], ["-f", "webp"], "webp", ""),
            (["u.png", "u.jpg", "v.bmp"], ["-f", "png"], "png", "/."),
        ]
        for k, (names, options, fmt, in_place) in enumerate(cases):
            with self.subTest(names=names, options=options):
                mine, theirs = self.path(f"mine{k}"), self.path(f"theirs{k}")
                for d in (mine, theirs):
                    os.mkdir(d)
                    for name in names:
                        write(os.path.join(d, name), png)
                mine_out = mine + in_place if in_place is not None else mine + "-out"
                theirs_out = theirs + in_place if in_place is not None else theirs + "-out"
                into_input = ["--in-place"] if in_place is not None else []
                results = ravik.convert_dir(mine, mine_out, format=fmt, resize=30, in_place=in_place is not None)
                _, lines = cli_run("-j", "1", "-r", "30x30", *options, *into_input, theirs, theirs_out)
                if not any("already taken" in line for line in lines):
                    self.skipTest("the installed ravik tool has no clash rule yet")
                expected = ["ravik: " + r.message.replace(mine, theirs) for r in results if not r.ok]
                summary = [f"ravik: run: {len(expected)} of {len(results)} files failed"] if expected else []
                self.assertEqual(sorted(lines), sorted(expected + summary))
                self.assertEqual(sorted(os.listdir(mine_out)), sorted(os.listdir(theirs_out)))
                for name in os.listdir(theirs_out):
                    self.assertEqual(read(os.path.join(mine_out, name)), read(os.path.join(theirs_out, name)), name)

    def test_paths_longer_than_4095_bytes_fail_their_entry(self):
        # The folder's path leaves room for "/ok.png" but not for a name of
        # 254 bytes.
        deep = self.dir
        while len(deep) < 3860:
            deep = os.path.join(deep, "d" * min(200, 3860 - len(deep)))
            os.mkdir(deep)
        long_name = "n" * 250 + ".png"
        # Its whole path is too long for open(): made relative to the folder.
        fd = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)
        try:
            out_fd = os.open(long_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out_fd, read(GRADIENT))
            os.close(out_fd)
        finally:
            os.close(fd)
        write(os.path.join(deep, "ok.png"), read(GRADIENT))
        out = self.path("out")
        results = ravik.convert_dir(deep, out, resize=10)
        self.assertEqual([(os.path.basename(r.input), r.ok, r.message) for r in results],
                         [("n" * 250 + ".png", False, f"run: path too long for {long_name}"), ("ok.png", True, "")])
        self.assertEqual(os.listdir(out), ["ok.png"])

    def test_runs_that_cannot_start_raise(self):
        afile, empty = self.path("afile"), self.path("empty")
        write(afile, b"x")
        os.mkdir(empty)
        write(os.path.join(empty, "readme.md"), b"x")
        missing = self.path("missing")
        cases = [
            (self.src, afile, f"run: output dir {afile} is not a directory"),
            (self.src, afile + "/sub", f"run: cannot create output dir {afile}/sub"),
            (empty, self.path("o1"), f"run: no images found in {empty}"),
            (missing, self.path("o2", "deeper"), f"run: cannot open directory {missing}"),
        ]
        for src, out, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ravik.Error) as cm:
                    ravik.convert_dir(src, out)
                self.assertEqual(cm.exception.message, message)
        # As in the library, the output folder is made before the input is listed.
        self.assertTrue(os.path.isdir(self.path("o2", "deeper")))
        self.assertEqual(os.stat(self.path("o2")).st_mode & 0o777, 0o755 & ~current_umask())
        with self.assertRaises(ValueError):
            ravik.convert_dir(self.src, self.path("o3"), quality=1000)
        self.assertFalse(os.path.exists(self.path("o3")))


class Unseekable:
    """A stream that only reads in order, as an HTTP body does."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n=-1):
        n = len(self.data) - self.at if n < 0 else n
        piece = self.data[self.at : self.at + n]
        self.at += len(piece)
        return piece


class Recorder:
    """A sink that keeps what it is given, piece by piece."""

    def __init__(self, name=None, fail_after=None):
        self.pieces = []
        self.fail_after = fail_after
        if name:
            self.name = name

    def write(self, b):
        if self.fail_after is not None and len(self.pieces) >= self.fail_after:
            raise OSError("the upload broke")
        self.pieces.append(bytes(b))
        return len(b)

    def value(self):
        return b"".join(self.pieces)


class FileObjectTest(Case):
    def test_file_objects_in_and_out_give_the_bytes_of_paths(self):
        import io

        photo = os.path.join(SOURCE, "examples", "pictures", "harbour.jpg")
        for src, settings in [(GRADIENT, dict(resize=300, format="webp")), (photo, dict(resize=200)),
                              (photo, dict(format="png"))]:
            with self.subTest(src=src, settings=settings):
                want = ravik.convert(src, None, **settings) if "format" in settings else None
                out = self.path("out" + (".webp" if settings.get("format") == "webp" else ".jpg"))
                size = ravik.convert(src, out, **settings)
                want = read(out)
                data = read(src)
                for name, source in [("seekable", io.BytesIO(data)), ("in order", Unseekable(data)),
                                     ("open file", open(src, "rb"))]:
                    sink = Recorder(name=out)
                    self.assertEqual(ravik.convert(source, sink, **settings), size, name)
                    self.assertEqual(sink.value(), want, name)
                    if hasattr(source, "close"):
                        source.close()
                # A seekable source is read from where it stands.
                shifted = io.BytesIO(b"junk" + data)
                shifted.seek(4)
                self.assertEqual(ravik.convert(shifted, None, **dict(settings, format=picture_info(out)[0])),
                                 ravik.convert(data, None, **dict(settings, format=picture_info(out)[0])))
        # What the objects raise is raised; a failed conversion writes nothing
        # once the failure is known.
        class Broken(io.RawIOBase):
            def readable(self):
                return True

            def readinto(self, b):
                raise ConnectionError("reset by peer")

        with self.assertRaises(ConnectionError):
            ravik.convert(Broken(), Recorder(), format="png")
        with self.assertRaises(OSError) as cm:
            ravik.convert(read(GRADIENT), Recorder(fail_after=0), format="png")
        self.assertEqual(str(cm.exception), "the upload broke")
        damaged = Recorder()
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(io.BytesIO(DAMAGED_PNG), damaged, format="png")
        self.assertEqual(cm.exception.message, "process_file: cannot decode -: truncated")
        self.assertEqual(damaged.value(), b"")
        # A large output comes in pieces of at most 256 KiB.
        big = Recorder()
        ravik.convert(read(GRADIENT), big, format="bmp")
        self.assertGreater(len(big.pieces), 1)
        self.assertEqual(max(len(p) for p in big.pieces), 256 << 10)
        self.assertEqual(big.value(), ravik.convert(read(GRADIENT), format="bmp"))


def slow_png(path, side=16000):
    """A one-colour 16-bit PNG of a few megabytes that takes about a second
    to decode and shrink, compressed a row at a time."""
    row = b"\0" + b"\x40" * (side * 6)
    z = zlib.compressobj(1)
    idat = b"".join([z.compress(row) for _ in range(side)] + [z.flush()])
    write(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 16, 2, 0, 0, 0))
          + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


class ManifestTest(Case):
    def test_a_plan_read_back_converts_as_the_tool_converts_it(self):
        src = self.path("in")
        os.makedirs(os.path.join(src, "sub"))
        for name in ["a.png", "b.png", "sub/c.png", os.fsdecode(b"caf\xe9.png")]:
            shutil.copy(GRADIENT, os.path.join(src, name))
        write(os.path.join(src, "bad.png"), DAMAGED_PNG)
        m = ravik.plan(src, self.path("out"), self.path("m"), recursive=True, partitions=2)
        self.assertEqual((m.entries, len(m.partitions)), (5, 2))
        records = [r for p in m.partitions for r in ravik.read_partition(p)]
        self.assertEqual(sorted(r["id"] for r in records), list(range(5)))
        # A name that is not UTF-8 comes back as os.fsdecode makes it, and to its bytes.
        odd = [r for r in records if r["name"].startswith("caf")][0]
        self.assertEqual(os.fsencode(odd["input"]), os.fsencode(src) + b"/caf\xe9.png")
        self.assertTrue(os.path.exists(odd["input"]))
        # The records of a partition, converted with a log: as the tool's files.
        got = []
        for p, log in zip(m.partitions, m.logs):
            got += ravik.convert_entries(ravik.read_partition(p), jobs=2, resize=40, log=log)
        status, _ = cli_run("-R", "-r", "40", src, self.path("tool"))
        self.assertEqual(status, 1)
        for r in got:
            self.assertEqual(set(r), {"id", "input", "output", "ok", "message", "reason", "input_bytes", "bytes",
                                      "width", "height", "format", "mtime_ns"})
            if r["ok"]:
                self.assertEqual(read(r["output"]), read(r["output"].replace(self.path("out"), self.path("tool"))))
                self.assertEqual(r["mtime_ns"], os.stat(r["input"]).st_mtime_ns)
                self.assertEqual((r["bytes"], r["width"], r["format"]), (os.path.getsize(r["output"]), 40, "png"))
        bad = [r for r in got if not r["ok"]]
        self.assertEqual([(r["message"], r["reason"]) for r in bad],
                         [(f"process_file: cannot decode {src}/bad.png", "truncated")])
        # Again: what the log has converted from unchanged inputs comes back
        # from the log; a changed input is converted again.
        os.utime(os.path.join(src, "a.png"), ns=(0, 10**18))
        mtimes = {r["output"]: os.stat(r["output"]).st_mtime_ns for r in got if r["ok"]}
        again = []
        for p, log in zip(m.partitions, m.logs):
            again += ravik.convert_entries(ravik.read_partition(p), resize=40, log=log)
        for r in again:
            if r["ok"]:
                changed = os.path.basename(r["input"]) == "a.png"
                self.assertEqual(os.stat(r["output"]).st_mtime_ns != mtimes[r["output"]], changed, r["input"])
        # Pairs are entries too, their ids their places.
        pairs = ravik.convert_entries([(GRADIENT, self.path("p.webp")), (NOT_A_PICTURE, self.path("q.png"))])
        self.assertEqual([(r["id"], r["ok"], r["format"]) for r in pairs], [(0, True, "webp"), (1, False, None)])
        with self.assertRaises(ravik.Error) as cm:
            ravik.plan(src, src, self.path("m2"))
        self.assertEqual(cm.exception.reason, "in_place=True converts into the input folder")
        with self.assertRaises(TypeError):
            ravik.plan(src, self.path("o"), self.path("m3"), resize=10)

    def test_a_conversion_over_its_deadline_stops_in_this_process_and_in_a_worker(self):
        slow = self.path("slow.png")
        slow_png(slow)
        for sandbox in (False, True):
            with self.subTest(sandbox=sandbox):
                out = self.path(f"out{sandbox}.png")
                started = time.monotonic()
                with self.assertRaises(ravik.Error) as cm:
                    ravik.convert(slow, out, resize=16, timeout=0.25, sandbox=sandbox)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual((cm.exception.message, cm.exception.reason),
                                 (f"process_file: stopped converting {slow}: took longer than 0.25 s",
                                  "took longer than 0.25 s"))
                self.assertEqual(os.listdir(self.dir), ["slow.png"])
        # The worker kept for later calls goes: other tests count the workers.
        with ravik._pools_lock:
            for pool in ravik._pools.values():
                pool.close()
            ravik._pools.clear()
        records = ravik.convert_entries([(slow, self.path("a.png")), (GRADIENT, self.path("b.png"))], jobs=2,
                                        timeout=0.25, resize=16)
        self.assertEqual([(r["ok"], r["reason"]) for r in records], [(False, "took longer than 0.25 s"), (True, "")])


def worker_processes():
    """The processes this one has started that still run."""
    kids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/children") as f:
                kids.update(int(pid) for pid in f.read().split())
        except FileNotFoundError:  # a thread that has just ended
            pass
    return kids


DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DEJAVU_SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"


def font_line(path):
    """A TrueType font's ascender and descender (positive) and its units
    per em, read from its hhea and head tables."""
    data = read(path)
    tables = {}
    for i in range(struct.unpack(">H", data[4:6])[0]):
        tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables[tag] = offset
    head, hhea = tables[b"head"], tables[b"hhea"]
    ascender, descender = struct.unpack(">hh", data[hhea + 4:hhea + 8])
    return ascender, -descender, struct.unpack(">H", data[head + 18:head + 20])[0]


class TypefaceTest(Case):
    def test_text_is_drawn_as_pillow_draws_it(self):
        # Pillow (FreeType and raqm's shaping, independently of ravik) at
        # the em ravik's line gives, at the baseline ravik's layout puts
        # it: white at full opacity onto black is the coverage in linear
        # light, within a few levels.
        from PIL import Image, ImageChops, ImageDraw, ImageFont
        em = 128
        ascender, descender, units = font_line(DEJAVU_SANS)
        line = em * (ascender + descender) // units
        self.assertEqual(line * units, em * (ascender + descender))  # a whole em: 149 pixels
        self.assertEqual(font_line(DEJAVU_SERIF), (ascender, descender, units))
        margin = int(line * 0.25) + 2
        baseline = margin + round(line * ascender / (ascender + descender))
        black = self.path("black.png")
        Image.new("RGB", (1200, 260)).save(black)
        coverage = [round(255 * (v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4))
                    for v in (i / 255 for i in range(256))]
        cases = [
            ("Latin", DEJAVU_SANS, "\u00c9milie Dupr\u00e9"),
            ("kerned, with a ligature", DEJAVU_SANS, "AVA Wave office"),
            ("Arabic, joined, right to left", DEJAVU_SANS, "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
            ("Hebrew with points", DEJAVU_SANS, "\u05e9\u05c1\u05b8\u05dc\u05d5\u05b9\u05dd \u05e2\u05d5\u05dc\u05dd"),
            ("Hebrew from the fallback", DEJAVU_SERIF, "\u05e9\u05dc\u05d5\u05dd"),
        ]
        for name, font, text in cases:
            with self.subTest(name):
                out = self.path("out.png")
                ravik.convert(black, out, watermark=text, watermark_font=font, watermark_size=line,
                              watermark_opacity=1, watermark_position="north-west")
                got = Image.open(out).convert("L").point(coverage)
                want = Image.new("L", got.size)
                ImageDraw.Draw(want).text((margin, baseline), text, font=ImageFont.truetype(DEJAVU_SANS, em),
                                          fill=255, anchor="ls")
                self.assertGreater(sum(want.histogram()[128:]), 2000)
                self.assertLessEqual(ImageChops.difference(got, want).getextrema()[1], 3)

    def test_a_font_that_cannot_be_used_is_refused_before_anything_is_written(self):
        junk = self.path("junk.ttf")
        write(junk, b"not a font at all")
        src = self.path("in")
        os.mkdir(src)
        ravik.convert(GRADIENT, os.path.join(src, "a.png"), resize=24)
        cases = [(junk, "not a font file FreeType reads"), (self.path("none.ttf"), "No such file or directory"),
                 ("No Such Family", "no font of that family is installed")]
        for font, reason in cases:
            with self.subTest(font=font):
                message = f"watermark: cannot use font {font}: {reason}"
                for call in (lambda: ravik.convert(GRADIENT, self.path("o.png"), watermark="x", watermark_font=font),
                             lambda: ravik.convert_dir(src, self.path("out"), watermark="x", watermark_font=font)):
                    with self.assertRaises(ValueError) as cm:
                        call()
                    self.assertEqual(str(cm.exception), message)
                # The Dask command says it as the tool does.
                with self.assertRaises(ravik.dask._Usage) as cm:
                    ravik.dask._read_command(["--scheduler", "tcp://127.0.0.1:1", "--watermark", "x",
                                              "--watermark-font", font, src, self.path("out")])
                self.assertEqual(str(cm.exception), message)
                status, lines = cli_run("--watermark", "x", "--watermark-font", font, src, self.path("out"))
                self.assertEqual((status, lines[0]), (2, "ravik: " + message))
                self.assertFalse(os.path.exists(self.path("o.png")))
                self.assertFalse(os.path.exists(self.path("out")))

    def test_a_characters_no_font_has_are_named_once(self):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            ravik.convert(GRADIENT, self.path("o.png"), watermark="a\u0378b\u0378", watermark_font="DejaVu Sans")
        self.assertEqual([str(w.message) for w in seen],
                         ["the watermark font and its fallbacks have no \"\u0378\": drawn as a box"])


class SandboxTest(Case):
    """sandbox=True converts in confined worker processes, forked once per
    pool and reused: the same records, errors and bytes as in this process."""

    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        os.mkdir(self.src)
        for name, data in [("a.png", read(GRADIENT)), ("bad.png", DAMAGED_PNG)]:
            write(os.path.join(self.src, name), data)
        ravik.convert(GRADIENT, os.path.join(self.src, "b.jpg"), resize=300)
        ravik.convert(GRADIENT, os.path.join(self.src, "c.webp"), resize=(0, 90))
        os.mkdir(os.path.join(self.src, "img.png"))  # a candidate that cannot be read
        ravik.convert(GRADIENT, self.path("elsewhere.png"), resize=64)
        os.symlink(self.path("elsewhere.png"), os.path.join(self.src, "link.png"))
        self.logo = self.path("logo.png")
        ravik.convert(GRADIENT, self.logo, resize=16)

    def test_convert_dir_gives_the_records_and_files_of_a_run_in_this_process(self):
        settings = [dict(), dict(format="webp", resize=200, watermark="ravik", watermark_image=self.logo),
                    dict(format="jpeg", resize=(120, 90), fit="cover", keep_metadata=True)]
        for k, options in enumerate(settings):
            for jobs in (1, 3):
                with self.subTest(options=options, jobs=jobs):
                    here, pooled = self.path(f"here{k}-{jobs}"), self.path(f"pool{k}-{jobs}")
                    # The sandbox first: its workers inherit nothing this process read.
                    seen = set()
                    got = ravik.convert_dir(self.src, pooled, jobs=jobs, sandbox=True,
                                            progress=lambda *_: seen.update(worker_processes()), **options)
                    expected = ravik.convert_dir(self.src, here, jobs=jobs, **options)
                    self.assertEqual([r._replace(output=r.output.replace(pooled, here)) for r in got], expected)
                    self.assertEqual(sorted(os.listdir(pooled)), sorted(os.listdir(here)))
                    for name in os.listdir(here):
                        self.assertEqual(read(os.path.join(pooled, name)), read(os.path.join(here, name)), name)
                    self.assertEqual(sum(r.ok for r in got), 4)
                    # Forked once per run: never more workers than jobs, none left after it.
                    self.assertTrue(1 <= len(seen) <= jobs, seen)
                    self.assertFalse(seen & worker_processes())

    def test_convert_gives_the_result_bytes_and_errors_of_a_conversion_in_this_process(self):
        png = read(GRADIENT)
        cases = [
            ("bytes to bytes", lambda d: (png, None), dict(format="webp", resize=100)),
            ("file to file", lambda d: (GRADIENT, os.path.join(d, "out.jpg")), dict(resize=(0, 50), quality=60)),
            ("file to bytes", lambda d: (GRADIENT, None), dict(format="png", watermark="x", watermark_image=self.logo)),
            ("bytes to file", lambda d: (png, os.path.join(d, "out.avif")), dict(resize=40)),
            ("damaged bytes", lambda d: (DAMAGED_PNG, os.path.join(d, "out.png")), dict()),
            ("missing file", lambda d: (self.path("missing.png"), None), dict(format="png")),
            ("folder as input", lambda d: (os.path.join(self.src, "img.png"), None), dict(format="png")),
        ]
        for name, make, options in cases:
            with self.subTest(name):
                answers = []
                for sandbox in (True, False):
                    folder = self.path(name.replace(" ", "_") + str(sandbox))
                    os.mkdir(folder)
                    src, dst = make(folder)
                    try:
                        result = ravik.convert(src, dst, sandbox=sandbox, **options)
                        answers.append((result, read(dst) if dst else None))
                    except ravik.Error as e:
                        answers.append((e.message.replace(folder, "F"), e.reason))
                self.assertEqual(answers[0], answers[1])

        # A worker serves every later call with the same settings and files.
        before = worker_processes()
        first = ravik.convert(png, sandbox=True, format="webp", resize=77)
        workers = worker_processes() - before
        self.assertEqual(len(workers), 1)
        self.assertEqual(ravik.convert(png, sandbox=True, format="webp", resize=77), first)
        self.assertEqual(worker_processes() - before, workers)
        with self.assertRaises(ValueError):
            ravik.convert(png, sandbox="yes")

        # A child forked now has workers of its own; the parent's stay its own.
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                same = ravik.convert(png, sandbox=True, format="webp", resize=77) == first
                status = 0 if same and len(worker_processes()) == 1 else 2
                ravik._pools.clear()  # the child's pools go, and with them its workers only
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(ravik.convert(png, sandbox=True, format="webp", resize=77), first)
        self.assertEqual(worker_processes() - before, workers)


class OutputsTest(Case):
    """Several outputs from one decode: outputs=, sizes and formats."""

    def setUp(self):
        super().setUp()
        self.jpeg = self.path("photo.jpg")
        ravik.convert(GRADIENT, self.jpeg, quality=95)

    def tearDown(self):
        # The workers of sandbox=True, kept for later calls, go with the test.
        with ravik._pools_lock:
            for pool in ravik._pools.values():
                pool.close()
            ravik._pools.clear()
        super().tearDown()

    def test_each_output_is_the_bytes_of_its_own_conversion(self):
        outputs = [{"resize": 300, "format": "webp"}, {"resize": (0, 100), "format": "png", "png_level": 1},
                   {"format": "jpeg", "quality": 60, "watermark": "x"}, {"resize": 64}]
        for sandbox in (False, True):
            with self.subTest(sandbox=sandbox):
                made = ravik.convert(read(self.jpeg), outputs=outputs, sandbox=sandbox, quality=80)
                self.assertEqual(len(made), 4)
                for out, data in zip(outputs, made):
                    settings = dict(quality=80)
                    settings.update(out)
                    if "format" not in settings:
                        settings["format"] = "jpeg"  # bytes in: the content's format
                    self.assertEqual(data, ravik.convert(read(self.jpeg), **settings), out)
                self.assertEqual([picture_info_of(d) for d in made],
                                 [("webp", 300, 150), ("png", 200, 100), ("jpeg", 1000, 500), ("jpeg", 64, 32)])
                # Into files: the paths written, the same bytes.
                named = [dict(out, dst=self.path(f"{sandbox}-{k}.out")) for k, out in enumerate(outputs)]
                named[3]["dst"] = self.path(f"{sandbox}-3.webp")
                paths = ravik.convert(self.jpeg, outputs=named, sandbox=sandbox, quality=80)
                self.assertEqual(paths, [d["dst"] for d in named])
                self.assertEqual([read(p) for p in paths[:3]], made[:3])
                self.assertEqual(picture_info(paths[3]), ("webp", 64, 32))
        # sizes and formats: every size in every format, size by size.
        made = ravik.convert(self.jpeg, sizes=[200, (0, 50)], formats=["webp", "png"])
        self.assertEqual([picture_info_of(d) for d in made],
                         [("webp", 200, 100), ("png", 200, 100), ("webp", 100, 50), ("png", 100, 50)])
        self.assertEqual(made[2], ravik.convert(self.jpeg, resize=(0, 50), format="webp"))

    def test_a_failing_output_is_its_own_error(self):
        made = ravik.convert(self.jpeg, outputs=[{"dst": self.path("a.webp")},
                                                 {"dst": self.path("none", "b.webp")}])
        self.assertEqual(made[0], self.path("a.webp"))
        self.assertIsInstance(made[1], ravik.Error)
        self.assertEqual(made[1].message,
                         f"process_file: cannot write {self.path('none', 'b.webp')}: No such file or directory")
        self.assertEqual(picture_info(made[0]), ("webp", 1000, 500))
        # Every output failing: the input's failure is raised.
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(self.path("missing.jpg"), outputs=[{"format": "png"}, {"format": "webp"}])
        self.assertEqual(cm.exception.reason, "No such file or directory")

    def test_what_cannot_work_is_refused_before_anything_is_read(self):
        cases = [
            (dict(outputs=[{"sizes": [10]}]), TypeError,
             "outputs[0]: unexpected keyword argument 'sizes' (one for the whole call)"),
            (dict(outputs=[{"max_memory": "1G"}]), TypeError,
             "outputs[0]: unexpected keyword argument 'max_memory' (one for the whole call)"),
            (dict(outputs=[{"dst": self.path("a.png")}, {}]), ValueError, "outputs: give every output a 'dst', or none"),
            (dict(outputs=[{"quality": 101}]), ValueError, "quality must be an integer from 0 to 100, not 101"),
            (dict(outputs=[{}, {"watermark_image": self.path("no.png")}]), ValueError,
             f"watermark_image {self.path('no.png')!r}: No such file or directory"),
            (dict(outputs=[]), ValueError, "outputs must be a non-empty list of dicts, not []"),
            (dict(sizes=[10, 20], resize=5), ValueError,
             "sizes must be a list of sizes as resize takes them, e.g. [400, 800, (1600, 0)] (cannot be given with "
             "resize), not [10, 20]"),
            (dict(formats=["jpeg", "webp"], effort=8), ValueError,
             "effort must be an integer from 0 to 9 (WebP takes an effort of 0 to 6), not 8"),
            (dict(outputs=[{"format": "jpeg"}, {"format": "webp", "effort": 8}]), ValueError,
             "effort must be an integer from 0 to 9 (WebP takes an effort of 0 to 6), not 8"),
            (dict(formats=["png"], format="webp"), ValueError,
             "formats must be a list of formats, e.g. ['webp', 'avif'], each auto, jpeg (or jpg), png, webp, bmp, "
             "avif, gif or jxl (cannot be given with format), not ['png']"),
            (dict(sizes=[10, 20], dst=self.path("x.png")), ValueError,
             "dst names one output; several outputs take a 'dst' each in outputs=, or use convert_dir"),
        ]
        for settings, error, message in cases:
            with self.subTest(message):
                settings = dict(settings)
                dst = settings.pop("dst", None)
                with self.assertRaises(error) as cm:
                    ravik.convert(self.jpeg, dst, **settings)
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(ValueError) as cm:
            ravik.convert_dir(self.dir, self.path("out"), sizes=[10, 20], name="%s.%e")
        self.assertEqual(str(cm.exception),
                         "name must be a template such as tn_%s.%e (several sizes need %w or %h in it), not '%s.%e'")
        self.assertEqual(sorted(os.listdir(self.dir)), ["photo.jpg"])

    def test_convert_dir_gives_a_record_per_output_as_the_tool(self):
        src = self.path("in")
        os.mkdir(src)
        os.rename(self.jpeg, os.path.join(src, "photo.jpg"))
        write(os.path.join(src, "bad.png"), DAMAGED_PNG)
        ravik.convert(GRADIENT, os.path.join(src, "small.png"), resize=150)
        mine, theirs = self.path("py"), self.path("cli")
        results = ravik.convert_dir(src, mine, sizes=[100, 300], formats=["webp", "jpeg"], jobs=2)
        status, lines = cli_run("-j", "1", "--sizes", "100,300", "--formats", "webp,jpeg", src, theirs)
        self.assertEqual(status, 1)
        self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
        for name in os.listdir(theirs):
            self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)
        self.assertEqual([(os.path.basename(r.output), r.ok, r.width, r.height, r.format) for r in results if r.ok],
                         [("photo-100.webp", True, 100, 50, "webp"), ("photo-100.jpg", True, 100, 50, "jpeg"),
                          ("photo-300.webp", True, 300, 150, "webp"), ("photo-300.jpg", True, 300, 150, "jpeg"),
                          ("small-100.webp", True, 100, 50, "webp"), ("small-100.jpg", True, 100, 50, "jpeg"),
                          ("small-150.webp", True, 150, 75, "webp"), ("small-150.jpg", True, 150, 75, "jpeg")])
        # The damaged picture's name has no size: one record per output, said once by the tool.
        failed = [r for r in results if not r.ok]
        self.assertEqual(len(failed), 4)
        self.assertEqual({r.message for r in failed}, {failed[0].message})
        self.assertEqual(lines, ["ravik: " + failed[0].message, "ravik: run: 4 of 12 files failed"])


class VocabularyTest(Case):
    """The tool and the package take the same words for the same settings,
    and make the same files with them."""

    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        os.mkdir(self.src)
        ravik.convert(GRADIENT, os.path.join(self.src, "a.png"), resize=24)

    def test_each_word_is_taken_or_refused_by_both_faces_alike(self):
        # (tool option, keyword, the tool's word, the package's value, taken)
        words = [("--format", "format", w, w, True)
                 for w in ("auto", "jpeg", "jpg", "png", "webp", "bmp", "BMP", "avif")]
        # Formats only read are no output format.
        words += [("--format", "format", w, w, False) for w in ("tif", "tiff", "heic", "jpe", "")]
        words += [
            ("--fit", "fit", "cover", "cover", True), ("--fit", "fit", "crop", "crop", False),
            ("--gravity", "gravity", "north-east", "north-east", True), ("--gravity", "gravity", "up", "up", False),
            ("--filter", "filter", "lanczos3", "lanczos3", True), ("--filter", "filter", "nearest", "nearest", False),
            ("--background", "background", "#102030", "#102030", True),
            ("--background", "background", "#12345", "#12345", False),
            ("--watermark-colour", "watermark_colour", "orange", "orange", True),
            ("--watermark-position", "watermark_position", "centre", "centre", True),
            ("--watermark-position", "watermark_position", "top", "top", False),
            ("--name", "name", "tn_%s.%e", "tn_%s.%e", True), ("--name", "name", "a/%s", "a/%s", False),
            ("--name", "name", "%x", "%x", False), ("--name", "name", "%s.tiff", "%s.tiff", False),
            ("--max-memory", "max_memory", "512M", "512M", True), ("--max-memory", "max_memory", "lots", "lots", False),
            ("--png-level", "png_level", "9", 9, True), ("--png-level", "png_level", "10", 10, False),
            ("--quality", "quality", "0", 0, True), ("--quality", "quality", "101", 101, False),
            ("--resize", "resize", "8x0", (8, 0), True), ("--resize", "resize", "-1", -1, False),
            ("--shard", "shard", "1/2", (1, 2), True), ("--shard", "shard", "2/2", (2, 2), True),
            ("--shard", "shard", "3/2", (3, 2), False),
        ]
        # With a format, a template may name any extension, in both.
        status, lines = cli_run("-f", "png", "--name", "%s.tiff", self.src, self.path("tiff-t"))
        self.assertEqual(status, 0, lines)
        ravik.convert_dir(self.src, self.path("tiff-m"), format="png", name="%s.tiff")
        self.assertEqual(read(self.path("tiff-m", "a.tiff")), read(self.path("tiff-t", "a.tiff")))
        for n, (option, keyword, word, value, taken) in enumerate(words):
            with self.subTest(option=option, word=word):
                theirs, mine = self.path(f"t{n}"), self.path(f"m{n}")
                status, lines = cli_run("-j", "1", option, word, self.src, theirs)
                try:
                    ravik.convert_dir(self.src, mine, **{keyword: value})
                    refused = False
                except ValueError:
                    refused = True
                self.assertEqual((status == 2, refused), (not taken, not taken), lines)
                if taken:
                    self.assertEqual(status, 0, lines)
                    self.assertTrue(os.path.isdir(mine) and os.path.isdir(theirs))
                    self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
                    for name in os.listdir(theirs):
                        self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)

    def test_an_extension_ravik_does_not_write_is_refused_by_both_unless_a_format_is_given(self):
        src = os.path.join(self.src, "a.png")
        for name in ("x.tiff", "x.jpe", "x.HEIC"):
            with self.subTest(name=name):
                status, lines = cli_run(src, self.path(name))
                self.assertEqual(status, 2, lines)
                with self.assertRaises(ValueError) as cm:
                    ravik.convert(src, self.path(name))
                self.assertIn("ravik writes .jpg, .jpeg, .png, .bmp, .webp, .avif, .gif and .jxl", str(cm.exception))
                self.assertFalse(os.path.exists(self.path(name)))
                # With a format, any name is written as asked.
                self.assertEqual(cli_run("-f", "jpeg", src, self.path("t" + name))[0], 0)
                ravik.convert(src, self.path(name), format="jpeg")
                self.assertEqual(read(self.path(name)), read(self.path("t" + name)))
                self.assertEqual(picture_info(self.path(name))[0], "jpeg")
        # A hidden name or no extension takes the input's format in both.
        os.mkdir(self.path("tool"))
        for name in (".tiff", "noext"):
            with self.subTest(name=name):
                self.assertEqual(cli_run(src, self.path("tool", name))[0], 0)
                ravik.convert(src, self.path(name))
                self.assertEqual(read(self.path(name)), read(self.path("tool", name)))
                self.assertEqual(picture_info(self.path(name))[0], "png")


class OptionFacesTest(Case):
    """The tool, the package and the Dask command's parser take the same
    values of each option and refuse the same values with the same words:
    the core's option table is their one rule."""

    # The tool's words for what a value must be, and the package's where
    # its values are written another way.
    KEYWORD_WORDS = {"N or WxH, e.g. 800, 800x600, 800x0 or 0x300": "N or (W, H), e.g. 800, (800, 600), (800, 0) or (0, 300)",
                     "K/N with 1 <= K <= N, e.g. 2/8": "(K, N) with 1 <= K <= N, e.g. (2, 8)",
                     "on or off": "True or False",
                     "sizes as --resize takes them, comma-separated, e.g. 400,800,1600 or 800x0,1600x0":
                         "a list of sizes as resize takes them, e.g. [400, 800, (1600, 0)]",
                     "formats, comma-separated, e.g. webp,avif, each auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl":
                         "a list of formats, e.g. ['webp', 'avif'], each auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl",
                     "X,Y,W,H of whole pixels, W and H at least 1, e.g. 100,50,800,600":
                         "(X, Y, W, H) of whole pixels, W and H at least 1, e.g. (100, 50, 800, 600)"}
    NONE = object()  # a text the package has no value for

    # (option, the tool's text, the package's value, taken)
    CASES = [
        ("--quality", "0", 0, True), ("--quality", "101", 101, False), ("--quality", "+5", NONE, False),
        ("--quality", "9.5", 9.5, False),
        ("--resize", "8x0", (8, 0), True), ("--resize", "1073741824", 1073741824, True),
        ("--resize", "1073741825", 1073741825, False), ("--resize", "1073741825x1", (1073741825, 1), False),
        ("--resize", "8x", NONE, False),
        ("--format", "JPG", "JPG", True), ("--format", "tiff", "tiff", False),
        ("--resize", "8x8^", "8x8^", True), ("--resize", "50%", "50%", True), ("--resize", "8x8>", "8x8>", True),
        ("--resize", "150%", "150%", False), ("--resize", "8x8^^", "8x8^^", False),
        ("--fit", "cover", "cover", True), ("--fit", "contain", "contain", True), ("--fit", "crop", "crop", False),
        ("--gravity", "Center", "Center", True), ("--gravity", "top", "top", False),
        ("--gravity", "attention", "attention", False),
        ("--extract", "1,2,3,4", (1, 2, 3, 4), True), ("--extract", "1,2,0,4", (1, 2, 0, 4), False),
        ("--extract", "1,2,3", NONE, False),
        ("--rotate", "270", 270, True), ("--rotate", "45", 45, False),
        ("--filter", "box", "box", True), ("--filter", "nearest", "nearest", False),
        ("--background", "#102030", "#102030", True), ("--background", "clear", "clear", False),
        ("--png-level", "1", 1, True), ("--png-level", "10", 10, False),
        ("--watermark", "x" * 255, "x" * 255, True), ("--watermark", "x" * 256, "x" * 256, False),
        ("--watermark", "", "", False),
        ("--watermark-size", "40%", "40%", True), ("--watermark-size", "2", 2, False),
        ("--watermark-size", "0%", "0%", False),
        ("--watermark-opacity", "0.5", 0.5, True), ("--watermark-opacity", "1.5", 1.5, False),
        ("--watermark-opacity", "1e-1", NONE, False),
        ("--watermark-colour", "orange", "orange", True), ("--watermark-colour", "#12345", "#12345", False),
        ("--watermark-position", "north", "north", True), ("--watermark-position", "up", "up", False),
        ("--name", "tn_%s.%e", "tn_%s.%e", True), ("--name", "a/%s", "a/%s", False),
        ("--name", "%s.tiff", "%s.tiff", False),
        ("--max-pixels", "100000", 100000, True), ("--max-pixels", "0", 0, False),
        ("--max-memory", "512M", "512M", True), ("--max-memory", "lots", "lots", False),
        ("--shard", "1/2", (1, 2), True), ("--shard", "3/2", (3, 2), False),
        ("--jobs", "2", 2, True), ("--jobs", "1025", 1025, False),
        ("--sandbox", "off", False, True), ("--sandbox", "ON", True, True), ("--sandbox", "no", "no", False),
        ("--copyright", "\u00a9 2026 Ann", "\u00a9 2026 Ann", True), ("--artist", "", "", False),
        ("--watermark-image-size", "10%", "10%", True), ("--watermark-image-size", "0", 0, False),
        ("--watermark-image-position", "north-west", "north-west", True),
        ("--watermark-shadow-colour", "#000000", "#000000", True),
        ("--sizes", "10,20x0", [10, (20, 0)], True), ("--sizes", "10,10", [10, 10], False),
        ("--sizes", "10,", NONE, False),
        ("--formats", "webp,PNG", ["webp", "PNG"], True), ("--formats", "webp,tiff", ["webp", "tiff"], False),
        ("--formats", "jpeg,jpg", ["jpeg", "jpg"], False),
        ("--huffman", "standard", "standard", True), ("--huffman", "fast", "fast", False),
        ("--chroma", "444", "444", True), ("--chroma", "422", "422", False),
        ("--effort", "9", 9, True), ("--effort", "10", 10, False),
        ("--near-lossless", "0", 0, True), ("--near-lossless", "101", 101, False),
        ("--colours", "64", 64, True), ("--colours", "257", 257, False),
    ]

    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        os.mkdir(self.src)
        ravik.convert(GRADIENT, os.path.join(self.src, "a.png"), resize=24)
        ravik.convert(GRADIENT, os.path.join(self.src, "b.jpg"), resize=30)
        self.table = {o["name"]: o for o in ravik._core.option_table()}

    def dask_command(self, option, text, out):
        """What the Dask command makes of the option: (arguments, conversion
        keywords), or the line it refuses it with."""
        try:
            return ravik.dask._read_command(["--scheduler", "tcp://127.0.0.1:1", option, text, self.src, out])
        except ravik.dask._Usage as e:
            return str(e)

    def test_the_three_faces_take_and_refuse_alike(self):
        for n, (option, text, value, taken) in enumerate(self.CASES):
            with self.subTest(option=option, text=text[:20]):
                o = self.table[option[2:]]
                keyword = o["keyword"]
                tool, mine, dask = self.path(f"t{n}"), self.path(f"m{n}"), self.path(f"d{n}")
                status, lines = cli_run("-j", "1", option, text, self.src, tool)
                command = self.dask_command(option, text, dask) if "dask" in o["faces"] else None
                if taken:
                    self.assertEqual(status, 0, lines)
                    ravik.convert_dir(self.src, mine, **{keyword: value})
                    self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(tool)))
                    for name in os.listdir(tool):
                        self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(tool, name)), name)
                    if command is not None:
                        self.assertIsInstance(command, tuple, command)
                        args, settings = command
                        self.assertEqual(settings.get(keyword, getattr(args, keyword)), value)
                    continue
                self.assertEqual(status, 2, lines)
                self.assertTrue(lines[0].startswith("ravik: invalid " + option + " '"), lines)
                message = lines[0][len("ravik: "):]
                if command is not None:
                    self.assertEqual(command, message)
                if value is not self.NONE:
                    with self.assertRaises(ValueError) as cm:
                        ravik.convert_dir(self.src, mine, **{keyword: value})
                    said = message[message.index("' (") + 3:-1]
                    if said.startswith("expected "):
                        words = said[len("expected "):]
                        self.assertEqual(str(cm.exception),
                                         f"{keyword} must be {self.KEYWORD_WORDS.get(words, words)}, not {value!r}")
                    else:
                        self.assertTrue(str(cm.exception).startswith(f"{keyword} must be "), str(cm.exception))
                        self.assertTrue(str(cm.exception).endswith(f" ({said}), not {value!r}"), str(cm.exception))
                for out in (tool, mine, dask):
                    self.assertFalse(os.path.exists(out), out)

    def test_a_value_that_may_be_left_out_is_attached_or_left_out_in_both_commands(self):
        # As getopt takes an optional value: --watermark-shadow alone is its
        # implied value and the next argument is an operand;
        # --watermark-shadow=N is N.
        # (arguments, the Dask command's keyword value, the package's)
        cases = [(["--watermark-shadow"], "6%", True), (["--watermark-shadow=5"], "5", 5),
                 (["--watermark-tile"], 30.0, True), (["--watermark-tile=12.5"], 12.5, 12.5),
                 (["--watermark-outline=3%"], "3%", "3%")]
        for args, value, keyword_value in cases:
            with self.subTest(args=args):
                tool = self.path("t" + args[0])
                status, lines = cli_run("--watermark", "x", *args, self.src, tool)
                self.assertEqual(status, 0, lines)
                got = ravik.dask._read_command(["--scheduler", "x", *args, self.src, self.path("d")])
                self.assertIsInstance(got, tuple, got)
                keyword = args[0][2:].split("=")[0].replace("-", "_")
                self.assertEqual(got[1][keyword], value)
                mine = self.path("m" + args[0])
                ravik.convert_dir(self.src, mine, watermark="x", **{keyword: keyword_value})
                for name in os.listdir(tool):
                    self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(tool, name)), name)
        status, lines = cli_run("--watermark-shadow=0", self.src, self.path("never"))
        self.assertEqual((status, lines[0]), (2, "ravik: invalid --watermark-shadow '0' (expected an integer from 1 "
                                                 "to 128)"))
        self.assertEqual(self.dask_command("--watermark-shadow=0", "", self.path("never")), lines[0][len("ravik: "):])

    def test_options_whose_value_may_be_left_out_alike(self):
        """--trim and --sharpen: bare, the implied value (True in Python);
        a value only after "=" in both commands; False turns them off."""
        runs = [("--trim", {"trim": True}), ("--trim=3.5", {"trim": 3.5}), ("--sharpen", {"sharpen": True}),
                ("--sharpen=2", {"sharpen": 2})]
        for n, (option, keywords) in enumerate(runs):
            with self.subTest(option=option):
                tool, mine = self.path(f"t{n}"), self.path(f"m{n}")
                status, lines = cli_run("-j", "1", "-r", "20", option, self.src, tool)
                self.assertEqual(status, 0, lines)
                ravik.convert_dir(self.src, mine, resize=20, **keywords)
                for name in os.listdir(tool):
                    self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(tool, name)), name)
                args, settings = ravik.dask._read_command(["--scheduler", "x", option, self.src, self.path("d")])
                self.assertEqual((args.input_dir, args.output_dir), (self.src, self.path("d")))
                name = next(iter(keywords))
                self.assertEqual(settings[name], {"--trim": 10.0, "--sharpen": 1.0}.get(option, keywords[name]))
        plain, off = ravik.convert(GRADIENT, resize=20, format="png"), ravik.convert(GRADIENT, resize=20, format="png",
                                                                                     trim=False, sharpen=False)
        self.assertEqual(plain, off)
        status, lines = cli_run("--trim=101", GRADIENT, self.path("x.png"))
        self.assertEqual((status, lines[0]), (2, "ravik: invalid --trim '101' (expected a number from 0 to 100)"))
        with self.assertRaises(ravik.dask._Usage) as usage:
            ravik.dask._read_command(["--scheduler", "x", "--trim=101", self.src, self.path("d")])
        self.assertEqual(str(usage.exception), lines[0][len("ravik: "):])
        with self.assertRaises(ValueError) as cm:
            ravik.convert(GRADIENT, trim=101)
        self.assertEqual(str(cm.exception), "trim must be a number from 0 to 100, not 101")

    def test_a_region_outside_the_picture_fails_it_alike(self):
        status, lines = cli_run("--extract", "0,0,1001,10", GRADIENT, self.path("x.png"))
        message = f"process_file: cannot extract from {GRADIENT}: the region 0,0,1001,10 is not inside the 1000x500 picture"
        self.assertEqual((status, lines[0]), (1, "ravik: " + message))
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(GRADIENT, self.path("x.png"), extract=(0, 0, 1001, 10))
        self.assertEqual((str(cm.exception), cm.exception.reason),
                         (message, "the region 0,0,1001,10 is not inside the 1000x500 picture"))
        self.assertFalse(os.path.exists(self.path("x.png")))

    def test_the_dask_command_takes_the_options_of_its_face_and_no_other(self):
        parser = ravik.dask._parser()
        for o in self.table.values():
            with self.subTest(option=o["name"]):
                self.assertEqual("--" + o["name"] in parser._option_string_actions, "dask" in o["faces"])
                if o["kind"] != "action" and "dask" not in o["faces"]:
                    got = self.dask_command("--" + o["name"], "1", self.path("x"))
                    self.assertIsInstance(got, str)
                    self.assertIn("unrecognized arguments: --" + o["name"], got)
        # The tool's flags, and a run's options, reach the run.
        args, settings = ravik.dask._read_command(["--scheduler", "x", "-R", "--update", "--in-place", "--shard", "2/3",
                                                   "--verbose", "--stats", "--fast", self.src, self.path("o")])
        self.assertEqual((args.recursive, args.update, args.in_place, args.shard, args.verbose, args.stats),
                         (True, True, True, (2, 3), True, True))
        self.assertEqual(settings, {"fast": True})


def jpeg_frame(data):
    """The frame marker of a JPEG (0xC0 baseline, 0xC2 progressive) and the
    bytes of its Huffman table segments."""
    i, frame, tables = 2, None, 0
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] != 0xDA:
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC2):
            frame = marker
        elif marker == 0xC4:
            tables += length
        i += 2 + length
    return frame, tables


class EncoderControlsTest(Case):
    """The encoder controls are keywords that write what the tool's options
    write, and the probe is the tool's line as a dict."""

    def test_keywords_write_the_tools_bytes_and_reach_the_encoder(self):
        src = self.path("in.png")
        ravik.convert(GRADIENT, src, resize=64)
        standard_tables = 2 * (19 + 12) + 2 * (19 + 162)
        # (keywords, the tool's options, format, what the file's header shows)
        cases = [
            (dict(), [], "jpeg", lambda d: jpeg_frame(d)[0] == 0xC0 and jpeg_frame(d)[1] < standard_tables),
            (dict(huffman="standard"), ["--huffman", "standard"], "jpeg",
             lambda d: jpeg_frame(d) == (0xC0, standard_tables)),
            (dict(progressive=True), ["--progressive"], "jpeg", lambda d: jpeg_frame(d)[0] == 0xC2),
            (dict(lossless=True), ["--lossless"], "webp", lambda d: d[12:16] == b"VP8L"),
            (dict(near_lossless=60, effort=6), ["--near-lossless", "60", "--effort", "6"], "webp",
             lambda d: d[12:16] == b"VP8L"),
            (dict(effort=0, sharp_yuv=True), ["--effort", "0", "--sharp-yuv"], "webp", lambda d: d[12:16] == b"VP8 "),
            (dict(chroma="444", effort=9), ["--chroma", "444", "--effort", "9"], "avif", lambda d: b"av1C" in d),
            (dict(colours=16), ["--colours", "16"], "png", lambda d: d[25] == 3 and b"PLTE" in d),
        ]
        seen = set()
        for n, (keywords, options, fmt, shows) in enumerate(cases):
            with self.subTest(keywords=keywords):
                out = self.path(f"t{n}.{fmt}")
                status, lines = cli_run(*options, src, out)
                self.assertEqual(status, 0, lines)
                mine = ravik.convert(src, format=fmt, **keywords)
                self.assertEqual(mine, read(out))
                self.assertTrue(shows(mine))
                self.assertNotIn(mine, seen)
                seen.add(mine)
        # Lossless WebP keeps the pixels.
        self.assertEqual(png_pixels(src)[2], webp_rows(ravik.convert(src, format="webp", lossless=True)))
        # A control the format cannot take, in the option's words.
        with self.assertRaises(ValueError) as cm:
            ravik.convert(src, format="jpeg", lossless=True)
        self.assertIn("JPEG has no lossless coding", str(cm.exception))
        with self.assertRaises(ravik.Error) as cm:
            ravik.convert(src, self.path("x.webp"), effort=7)
        self.assertIn("WebP takes an effort of 0 to 6", str(cm.exception))
        self.assertFalse(os.path.exists(self.path("x.webp")))

    def test_the_probe_is_the_tools_line(self):
        names = [os.path.join(FIXTURES, "formats", n) for n in ("exif-rotated.heic", "alpha.avif", "anim.gif")]
        names += [os.path.join(FIXTURES, "progressive.jpg"), GRADIENT]
        p = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "--probe", "--max-memory", "1M", *names],
                           capture_output=True, timeout=60)
        lines = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual(len(lines), len(names))
        for name, line in zip(names, lines):
            with self.subTest(name=name):
                self.assertEqual(ravik.probe(name, max_memory="1M"), line)
                self.assertEqual(ravik.probe(read(name), max_memory="1M"), {**line, "file": None})
        gradient = lines[-1]
        self.assertEqual((gradient["format"], gradient["width"], gradient["height"]), ("PNG", 1000, 500))
        self.assertIsNotNone(gradient["refusal"])
        with self.assertRaises(ravik.Error):
            ravik.probe(NOT_A_PICTURE)
        with self.assertRaises(ValueError):
            ravik.probe(GRADIENT, effort=10)


def webp_rows(data):
    """The rows of a WebP as dwebp decodes it, through a PNG read here."""
    with tempfile.TemporaryDirectory() as d:
        src, png = os.path.join(d, "a.webp"), os.path.join(d, "a.png")
        write(src, data)
        subprocess.run(["dwebp", src, "-o", png], check=True, capture_output=True)
        return png_pixels(png)[2]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class ExampleTest(Case):
    def run_example(self, *args):
        return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True, timeout=300)

    def test_the_example_converts_a_picture_and_a_folder(self):
        out = self.path("small.webp")
        p = self.run_example("--resize", "200", "--quality", "80", "--watermark", "ravik", GRADIENT, out)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(picture_info(out), ("webp", 200, 100))
        self.assertEqual(p.stdout, f"{out}: {os.path.getsize(out)} bytes\n")
        src = self.path("in")
        os.mkdir(src)
        write(os.path.join(src, "a.png"), read(GRADIENT))
        write(os.path.join(src, "bad.png"), DAMAGED_PNG)
        p = self.run_example("--format", "jpeg", src, self.path("web"))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.path("web"))), ["a.jpg"])
        size = os.path.getsize(self.path("web", "a.jpg"))
        self.assertEqual(p.stdout, f"{src}/a.png -> {self.path('web', 'a.jpg')}: {size} bytes\n")
        self.assertRegex(p.stderr, r"^example\.py: process_file: .*bad\.png: truncated\n$")
        p = self.run_example(NOT_A_PICTURE, self.path("x.png"))
        self.assertEqual((p.returncode, p.stderr),
                         (1, f"example.py: process_file: unsupported image format: {NOT_A_PICTURE}: not a picture ravik reads "
                             "(JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)\n"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
