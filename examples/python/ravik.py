"""ctypes wrapper over libravik, the batch picture converter.

    from ravik import Ravik, RavikError

    r = Ravik()                      # loads libravik.so.1 and initialises it
    r.set_resize(800, 600)
    r.set_format("webp")
    r.set_quality(85)
    r.process_file("photo.png", "photo.webp")
    print(r.stats())                 # {'processed': 1, 'failed': 0, ...}

The library keeps one context for the whole process, so every Ravik object
drives the same settings and counters (creating one initialises them
again); calls are not thread-safe. Failed
conversions raise RavikError carrying the library's error text. The library
drops invalid setter values silently; the wrapper checks them first and
raises ValueError (TypeError for values of the wrong type) instead.
"""

import ctypes
import json
import math
import os

__all__ = ["Ravik", "RavikError", "FORMATS", "load_library"]

DEFAULT_LIBRARY = "libravik.so.1"

# Output format names and the library's selectors.
FORMATS = {"auto": -1, "png": 0, "jpeg": 1, "jpg": 1, "webp": 2}

_INT_MAX = 2**31 - 1
_MAX_WATERMARK_BYTES = 255

# (name, result type, argument types) of the twelve functions.
_SIGNATURES = (
    ("ravik_init", ctypes.c_int, []),
    ("ravik_cleanup", None, []),
    ("ravik_reset", None, []),
    ("ravik_set_resize", None, [ctypes.c_int, ctypes.c_int]),
    ("ravik_set_format", None, [ctypes.c_int]),
    ("ravik_set_quality", None, [ctypes.c_int]),
    ("ravik_set_watermark", None, [ctypes.c_char_p, ctypes.c_int, ctypes.c_float]),
    ("ravik_set_strip_metadata", None, [ctypes.c_int]),
    ("ravik_stats", ctypes.c_char_p, []),
    ("ravik_last_error", ctypes.c_char_p, []),
    ("ravik_process_file", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    ("ravik_run", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
)


class RavikError(Exception):
    """A conversion or directory run failed; str() is the library's error text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def load_library(lib_path=None):
    """Loads libravik with typed signatures.

    The library is lib_path when given, else the path in the environment
    variable RAVIK_LIBRARY, else libravik.so.1 from the dynamic loader's
    search path.
    """
    path = lib_path or os.environ.get("RAVIK_LIBRARY") or DEFAULT_LIBRARY
    lib = ctypes.CDLL(os.fspath(path))
    for name, restype, argtypes in _SIGNATURES:
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _int_in(name, value, lo, hi):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not lo <= value <= hi:
        raise ValueError(f"{name} must be from {lo} to {hi}, not {value}")
    return value


def _path(value):
    return os.fsencode(value)


class Ravik:
    """The library's one process-wide context; initialised on creation."""

    def __init__(self, lib_path=None):
        self._lib = load_library(lib_path)
        self._lib.ravik_init()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def set_resize(self, max_width, max_height):
        """Fits pictures into max_width x max_height, never enlarging them.

        0 leaves an axis unbounded; 0 by 0 turns resizing off.
        """
        w = _int_in("max_width", max_width, 0, _INT_MAX)
        h = _int_in("max_height", max_height, 0, _INT_MAX)
        self._lib.ravik_set_resize(w, h)

    def set_format(self, fmt):
        """Output format: 'auto', 'png', 'jpeg' (or 'jpg'), 'webp', or the
        library's selector -1, 0, 1, 2."""
        if isinstance(fmt, str):
            if fmt.lower() not in FORMATS:
                raise ValueError(f"unknown format {fmt!r} (expected auto, png, jpeg or webp)")
            selector = FORMATS[fmt.lower()]
        else:
            selector = _int_in("format", fmt, -1, 2)
        self._lib.ravik_set_format(selector)

    def set_quality(self, quality):
        """Quality of the JPEG and WebP encoders, 0..100."""
        self._lib.ravik_set_quality(_int_in("quality", quality, 0, 100))

    def set_watermark(self, text, size, opacity):
        """Draws text in white in the bottom-right corner of every picture.

        text: non-empty str or bytes of at most 255 bytes (UTF-8 for str);
        size: text height in pixels, 3..512; opacity: 0.0..1.0.
        """
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        if not data:
            raise ValueError("watermark text must not be empty")
        if len(data) > _MAX_WATERMARK_BYTES:
            raise ValueError(f"watermark text is {len(data)} bytes, at most {_MAX_WATERMARK_BYTES} fit")
        if b"\0" in data:
            raise ValueError("watermark text must not contain NUL")
        size = _int_in("size", size, 3, 512)
        if isinstance(opacity, bool) or not isinstance(opacity, (int, float)):
            raise TypeError(f"opacity must be a number, not {type(opacity).__name__}")
        if math.isnan(opacity) or not 0.0 <= opacity <= 1.0:
            raise ValueError(f"opacity must be from 0.0 to 1.0, not {opacity}")
        self._lib.ravik_set_watermark(data, size, float(opacity))

    def set_strip_metadata(self, strip):
        """Stored only: output files never carry the input's metadata."""
        self._lib.ravik_set_strip_metadata(1 if strip else 0)

    def process_file(self, input_path, output_path):
        """Converts one picture; raises RavikError on failure."""
        if not self._lib.ravik_process_file(_path(input_path), _path(output_path)):
            raise RavikError(self.last_error)

    def run(self, input_dir, output_dir):
        """Converts every picture directly inside input_dir into output_dir.

        Raises RavikError when nothing was converted. Otherwise returns the
        library's summary ("run: F of N files failed") when some entries
        failed, or "" when none did.
        """
        if not self._lib.ravik_run(_path(input_dir), _path(output_dir)):
            raise RavikError(self.last_error)
        return self.last_error

    def reset(self):
        """Restores the defaults and zeroes the counters; keeps last_error."""
        self._lib.ravik_reset()

    def cleanup(self):
        """Restores the defaults, zeroes the counters and empties last_error."""
        self._lib.ravik_cleanup()

    def stats(self):
        """The statistics since the last init/cleanup/reset as a dict:
        processed, failed, total_input_bytes, total_output_bytes."""
        return json.loads(self._lib.ravik_stats().decode("ascii"))

    @property
    def last_error(self):
        """The message of the last failure, or "" when none is recorded."""
        return os.fsdecode(self._lib.ravik_last_error())
