"""Batch conversion of raster pictures (JPEG, PNG, BMP, WebP) with libravik.

    import ravik

    size = ravik.convert("photo.jpg", "thumb.webp", resize=800, quality=80)
    for r in ravik.convert_dir("photos", "thumbs", resize=(800, 600), watermark="(c) me"):
        if not r.ok:
            print(r.input, r.message)

Settings are given to each call; an invalid one raises ValueError before
anything is read or written. A failed conversion raises ravik.Error with
the library's message.

The library keeps one context for the whole process, so the package
serialises its calls with a lock: threads of one process convert one file
at a time. Real parallelism means processes (the ravik tool's -j, a
multiprocessing pool, or Dask workers started with --nthreads 1, see
ravik.dask).
"""

import json
import math
import os
from typing import List, NamedTuple, Optional, Tuple, Union

from . import _config, _library, _plan

__all__ = ["Error", "FileResult", "convert", "convert_dir", "__version__"]

__version__: str = _config.VERSION

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Resize = Union[int, Tuple[int, int]]
Watermark = Union[str, Tuple[str, int, float]]

# Format names and the library's selectors.
_FORMATS = {"png": 0, "jpeg": 1, "webp": 2, "avif": 3}
_INT_MAX = 2**31 - 1
_MAX_WATERMARK_BYTES = 255
# The ravik tool's defaults for a watermark given as text only.
WATERMARK_SIZE = 32
WATERMARK_OPACITY = 0.6


class Error(Exception):
    """A conversion or a folder run failed; str() is the library's message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class FileResult(NamedTuple):
    """What happened to one file of a folder run."""

    input: str  # the input path
    output: str  # the output path
    ok: bool  # converted
    message: str  # "" when converted, else the reason
    bytes: int  # size of the written file, 0 when not converted


class _Settings(NamedTuple):
    width: int
    height: int
    selector: int
    quality: int
    watermark: Optional[Tuple[bytes, int, float]]


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _int_in(name: str, value: object, lo: int, hi: int) -> int:
    if not _is_int(value) or not lo <= value <= hi:  # type: ignore[operator]
        raise ValueError(f"{name} must be an int from {lo} to {hi}, not {value!r}")
    return value  # type: ignore[return-value]


def _resize(resize: Optional[Resize]) -> Tuple[int, int]:
    if resize is None:
        return 0, 0
    if _is_int(resize):
        n = _int_in("resize", resize, 0, _INT_MAX)
        return n, n
    if isinstance(resize, tuple) and len(resize) == 2:
        return _int_in("resize width", resize[0], 0, _INT_MAX), _int_in("resize height", resize[1], 0, _INT_MAX)
    raise ValueError(f"resize must be an int or a (width, height) tuple, not {resize!r}")


def _watermark(watermark: Optional[Watermark]) -> Optional[Tuple[bytes, int, float]]:
    if watermark is None:
        return None
    if isinstance(watermark, str):
        text, size, opacity = watermark, WATERMARK_SIZE, WATERMARK_OPACITY
    elif isinstance(watermark, tuple) and len(watermark) == 3 and isinstance(watermark[0], str):
        text, size, opacity = watermark
    else:
        raise ValueError(f"watermark must be a text or a (text, size, opacity) tuple, not {watermark!r}")
    data = text.encode("utf-8", "surrogateescape")
    if not data or b"\0" in data or len(data) > _MAX_WATERMARK_BYTES:
        raise ValueError(f"watermark text must be 1 to {_MAX_WATERMARK_BYTES} bytes without NUL, not {text!r}")
    size = _int_in("watermark size", size, 3, 512)
    if isinstance(opacity, bool) or not isinstance(opacity, (int, float)) or math.isnan(opacity) or not 0 <= opacity <= 1:
        raise ValueError(f"watermark opacity must be a number from 0 to 1, not {opacity!r}")
    return data, size, float(opacity)


def _settings(
    resize: Optional[Resize] = None,
    format: Optional[str] = None,
    quality: Optional[int] = None,
    watermark: Optional[Watermark] = None,
) -> _Settings:
    if format is not None and format not in _FORMATS:
        raise ValueError(f"format must be 'png', 'jpeg', 'webp', 'avif' or None, not {format!r}")
    width, height = _resize(resize)
    return _Settings(
        width,
        height,
        -1 if format is None else _FORMATS[format],
        90 if quality is None else _int_in("quality", quality, 0, 100),
        _watermark(watermark),
    )


def _path(name: str, value: Path) -> bytes:
    try:
        data = os.fsencode(value)
    except TypeError:
        raise ValueError(f"{name} must be a path, not {value!r}") from None
    if not data or b"\0" in data:
        raise ValueError(f"{name} must be a non-empty path without NUL, not {value!r}")
    return data


def _convert(input_path: bytes, output_path: bytes, s: _Settings) -> Tuple[int, int]:
    """Sizes of the input and of the written file."""
    with _library.lock:
        lib = _library.library()
        # reset gives every call the defaults (and no watermark) and zeroes
        # the counters, so the statistics describe this conversion alone.
        lib.ravik_reset()
        lib.ravik_set_resize(s.width, s.height)
        lib.ravik_set_format(s.selector)
        lib.ravik_set_quality(s.quality)
        if s.watermark is not None:
            lib.ravik_set_watermark(*s.watermark)
        if not lib.ravik_process_file(input_path, output_path):
            raise Error(os.fsdecode(lib.ravik_last_error()))
        stats = json.loads(lib.ravik_stats())
        return int(stats["total_input_bytes"]), int(stats["total_output_bytes"])


def convert(
    input_path: Path,
    output_path: Path,
    *,
    resize: Optional[Resize] = None,
    format: Optional[str] = None,
    quality: Optional[int] = None,
    watermark: Optional[Watermark] = None,
) -> int:
    """Converts one picture and returns the size of the written file in bytes.

    resize: a (width, height) box or an int N for an N x N box; the picture
        shrinks to fit, keeping its aspect ratio, and is never enlarged; 0
        leaves an axis unbounded. None: no resizing.
    format: 'png', 'jpeg', 'webp' or 'avif'; None chooses by output_path's
        extension (.jpg/.jpeg, .png, .bmp, .webp), else by the input's.
    quality: JPEG and WebP quality, 0..100 (None: 90).
    watermark: a text drawn in white in the bottom-right corner (32 pixels
        high, opacity 0.6), or a (text, size 3..512, opacity 0..1) tuple.

    Raises ValueError for invalid settings or paths (nothing is touched)
    and ravik.Error with the library's message when the conversion fails;
    a failure leaves an existing output file as it was.
    """
    s = _settings(resize, format, quality, watermark)
    return _convert(_path("input_path", input_path), _path("output_path", output_path), s)[1]


def _convert_entry(entry: _plan.Entry, s: _Settings) -> Tuple[FileResult, int]:
    """The entry's result and its input's size (0 when not converted)."""
    done = FileResult(os.fsdecode(entry.input_path), os.fsdecode(entry.output_path), False, "", 0)
    if entry.problem is not None:
        return done._replace(message=entry.problem), 0
    try:
        in_size, out_size = _convert(entry.input_path, entry.output_path, s)
    except Error as e:
        return done._replace(message=e.message), 0
    return done._replace(ok=True, bytes=out_size), in_size


def _plan_dir(input_dir: Path, output_dir: Path, s: _Settings) -> List[_plan.Entry]:
    fmt = next((name for name, sel in _FORMATS.items() if sel == s.selector), None)
    return _plan.plan(_path("input_dir", input_dir), _path("output_dir", output_dir), fmt)


def convert_dir(
    input_dir: Path,
    output_dir: Path,
    *,
    resize: Optional[Resize] = None,
    format: Optional[str] = None,
    quality: Optional[int] = None,
    watermark: Optional[Watermark] = None,
) -> List[FileResult]:
    """Converts every picture directly inside input_dir into output_dir.

    Takes the settings of convert(). The candidates are the names with a
    .jpg, .jpeg, .png, .bmp or .webp extension (any case) that do not start
    with "."; no recursion. Each is written as output_dir/STEM.EXT, EXT the
    chosen format's (jpg, png, webp, avif) or, in automatic mode, the input's
    normalised extension (photo.JPEG -> photo.jpg). output_dir is created
    with its parents when missing.

    Returns one FileResult per candidate, in the byte order of the names.
    An entry fails, unconverted, with "run: output name already taken PATH"
    when an earlier entry writes the same output path or another entry
    reads it, and with "run: path too long for NAME" when a path would
    exceed 4095 bytes. Raises ValueError for invalid settings, and
    ravik.Error when the run cannot start: "run: cannot create output dir
    D", "run: output dir D is not a directory", "run: cannot open
    directory D", "run: no images found in D".
    """
    s = _settings(resize, format, quality, watermark)
    return [_convert_entry(e, s)[0] for e in _plan_dir(input_dir, output_dir, s)]
