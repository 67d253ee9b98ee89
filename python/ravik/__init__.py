"""Batch conversion of pictures with ravik: reads JPEG, PNG, BMP, WebP, AVIF,
HEIC/HEIF, GIF, TIFF and JPEG XL; writes JPEG, PNG, BMP, WebP, AVIF and JPEG
XL.

    import ravik

    size = ravik.convert("photo.jpg", "thumb.webp", resize=800, quality=80)
    data = ravik.convert(open("photo.jpg", "rb").read(), format="webp")   # bytes in, bytes out
    for r in ravik.convert_dir("photos", "thumbs", jobs=8, resize=(800, 600), watermark="(c) me"):
        if not r.ok:
            print(r.input, r.message, r.reason)

Settings are keyword arguments of each call, the ravik tool's options
under their names with "_" for "-", taking the same values (one table in
the core); an invalid one raises ValueError in the tool's words ("quality
must be an integer from 0 to 100, not 101"; an unknown one TypeError)
before anything is read or written.
A failed conversion raises ravik.Error with the core's message and reason.

The conversions run in the compiled module ravik._core with the GIL
released and share nothing: threads of one process convert at once, and
convert_dir(jobs=N) converts on N threads of its own. With sandbox=True
they run instead in worker processes that can read only the inputs, write
only the outputs' folders and make only the system calls a conversion
needs, with the same results and bytes.
"""

import collections
import json
import os
import threading
import warnings
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from . import _core

__all__ = ["Error", "FileResult", "Manifest", "convert", "convert_dir", "convert_entries", "plan", "probe",
           "read_manifest", "read_partition", "__version__"]

__version__: str = _core.__version__

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, bytes, bytearray, memoryview, Any]
Resize = Union[int, Tuple[int, int]]
Watermark = Union[str, Tuple[str, int, float]]


class Error(Exception):
    """A conversion or a folder run failed; str() and .message are the
    core's message followed by the reason, as the ravik tool prints them
    ("process_file: cannot read a.jpg: No such file or directory"); .reason
    is the reason alone where it is known ("" otherwise)."""

    def __init__(self, message: str, reason: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.reason = reason


class FileResult(NamedTuple):
    """What happened to one entry of a folder run."""

    input: str  # the input path
    output: str  # the output path
    ok: bool  # converted
    message: str  # "" when converted, else the failure, as the ravik tool prints it
    reason: str  # why it failed, where known ("No such file or directory", "truncated"), else ""
    bytes: int  # size of the written file, 0 when not converted
    width: int  # of the written picture, 0 when not converted
    height: int
    format: Optional[str]  # 'jpeg', 'png', 'bmp', 'webp', 'avif' or 'jxl' as written, None when not converted


# Plan entries as the core hands them over: (name, input, output, state,
# message, reason, output number, outputs), bytes but the numbers;
# outcomes: (ok, message, reason, input bytes, output bytes, width, height,
# format).
Entry = Tuple[bytes, bytes, bytes, int, bytes, bytes, int, int]


def _options(kw: Any) -> Any:
    """Checked settings; ValueError or TypeError before anything is read."""
    return _core.options(**kw)


def _warn_of_missing_characters(o: Any, stacklevel: int) -> None:
    """One warning (UserWarning) naming the watermark's characters the
    built-in font lacks, drawn as "?"; stacklevel counts from the caller."""
    text = _core.missing_characters_warning(o)
    if text:
        warnings.warn(os.fsdecode(text), stacklevel=stacklevel + 1)


def _path(name: str, value: Path) -> bytes:
    try:
        data = os.fsencode(value)
    except TypeError:
        raise ValueError(f"{name} must be a path, not {value!r}") from None
    if not data or b"\0" in data:
        raise ValueError(f"{name} must be a non-empty path without NUL, not {value!r}")
    return data


def _confined(pool: Any) -> Any:
    """The pool, after saying once what this system cannot confine."""
    if pool.note:
        warnings.warn("ravik: " + pool.note, RuntimeWarning, stacklevel=3)
    return pool


# The pools of convert(sandbox=True), by settings and files: a worker is
# confined to the files of the call that started it, and serves the later
# calls with the same settings and files (bytes to bytes: every such call).
_POOLS_KEPT = 8
_pools: "collections.OrderedDict[Any, Any]" = collections.OrderedDict()
_pools_lock = threading.Lock()


def _convert_pool(o: Any, settings: Any, source: Optional[bytes], targets: List[Optional[bytes]]) -> Any:
    try:
        key: Any = (repr(settings), source, tuple(targets))
        hash(key)
    except TypeError:
        key = None
    with _pools_lock:
        pool = _pools.get(key) if key is not None else None
        if pool is None:
            entries = [(b"", source or b"", t or b"", 0, b"", b"", k, len(targets)) for k, t in enumerate(targets)]
            pool = _core.SandboxPool(o, entries, [], 1)
            if key is not None:
                _pools[key] = pool
                while len(_pools) > _POOLS_KEPT:
                    _pools.popitem(last=False)[1].close()
        else:
            _pools.move_to_end(key)
    return _confined(pool)


def _record(entry: Entry, outcome: Tuple[Any, ...]) -> FileResult:
    ok, message, reason, _, size, width, height, fmt = outcome
    return FileResult(os.fsdecode(entry[1]), os.fsdecode(entry[2]), ok, os.fsdecode(message),
                      os.fsdecode(reason), size, width, height, fmt)


# The keywords an output of convert(outputs=...) cannot have: what makes
# several outputs, and the limits, which hold for all of them together.
_CALL_ONLY = ("sizes", "formats", "name", "max_pixels", "max_memory")


def _convert(src: Source, o: Any, settings: Any, targets: List[Any],
             sandbox: bool) -> List[Tuple[Any, Optional[bytes]]]:
    """The core's conversion of src (a path, bytes or a file object to
    read) into one target per output of o (a path, a file object to write,
    or None for the bytes): [(outcome, bytes or None)]."""
    data = isinstance(src, (bytes, bytearray, memoryview))
    reader = not data and hasattr(src, "read")
    confined = _core.run_options(sandbox=sandbox)["sandbox"]
    if confined and reader:
        # A worker process gets bytes: the object is read whole here.
        src, data, reader = src.read(), True, False  # type: ignore[union-attr]
    source = src if data or reader else _path("src", src)  # type: ignore[arg-type]
    pool = _convert_pool(o, settings, None if data else source, targets) if confined else None
    return _core.convert(o, source, 2 if reader else int(data), targets, pool)


def _outputs(src: Source, outputs: Any, sandbox: bool, options: Any) -> List[Union[bytes, str, "Error"]]:
    """convert(src, outputs=...), and convert with several sizes or
    formats: each output's bytes or written path, or its Error."""
    o = _options(options)
    _warn_of_missing_characters(o, 3)
    if outputs is None:
        each = [None] * _core.output_count(o)
    else:
        if not isinstance(outputs, (list, tuple)) or not outputs:
            raise ValueError(f"outputs must be a non-empty list of dicts, not {outputs!r}")
        for key in ("sizes", "formats"):
            if options.get(key) is not None:
                raise ValueError(f"outputs= cannot be given with {key}")
        settings, each = [], []
        for i, out in enumerate(outputs):
            if not isinstance(out, dict):
                raise ValueError(f"outputs[{i}] must be a dict of options, not {out!r}")
            out = dict(out)
            dst = out.pop("dst", None)
            each.append(None if dst is None else _path(f"outputs[{i}]['dst']", dst))
            for key in _CALL_ONLY:
                if key in out:
                    raise TypeError(f"outputs[{i}]: unexpected keyword argument '{key}' (one for the whole call)")
            merged = dict(options)
            merged.update(out)
            settings.append(merged)
        if len({d is None for d in each}) > 1:
            raise ValueError("outputs: give every output a 'dst', or none")
        made = [_options(d) for d in settings]
        for m in made:
            _warn_of_missing_characters(m, 3)
        o = _core.with_outputs(o, made)
        options = (options, settings)
    done = _convert(src, o, options, each, sandbox)
    results: List[Union[bytes, str, Error]] = []
    for target, (outcome, encoded) in zip(each, done):
        ok, message, reason = outcome[:3]
        if not ok:
            results.append(Error(os.fsdecode(message), os.fsdecode(reason)))
        else:
            results.append(encoded if target is None else os.fsdecode(target))
    if all(isinstance(r, Error) for r in results):
        raise results[0]  # type: ignore[misc]
    return results


def convert(src: Source, dst: Optional[Path] = None, *, sandbox: bool = False, outputs: Optional[List[Any]] = None,
            **options: Any) -> Union[int, bytes, List[Union[bytes, str, "Error"]]]:
    """Converts one picture.

    src: a path (str, bytes-free path-like or os.fsencode-able), or the
        picture itself as bytes, bytearray or memoryview. A path given as
        bytes must be wrapped in os.fsdecode() or a pathlib.Path, since
        bytes are taken as the picture. Anything but bytes is copied before
        the conversion starts, so the caller's buffer may change meanwhile
        (another thread, another process writing a mapped file).
    dst: the output path (replaced atomically: a failure leaves an existing
        file as it was); None returns the encoded picture as bytes.
    Returns the size of the written file, or the bytes.

    src may also be a file object (anything with read() or readinto(): an
    open file, io.BytesIO, an fsspec file, a boto3 StreamingBody), read as
    the decoders read: where it can seek (seekable(), seek(), tell()), at
    the places they ask for, from where it stands now, never read whole
    unless the format needs it (WebP, HEIF, AVIF, GIF, TIFF); otherwise
    read once in order into a temporary file without a name ($TMPDIR, at
    most 2 GiB). dst may be a file object with write(): the bytes are
    written as they are encoded, in pieces of up to 256 KiB, and the size
    written is returned. Such a dst is not replaced atomically: the commit
    is the caller's (closing an upload). When the conversion fails nothing
    more is written once the failure is known, ravik.Error is raised, and
    the caller must discard what was written (fsspec: f.discard(); a
    multipart upload: abort it). Their .name, when it is a str or bytes,
    names them in messages and, in automatic format, by its extension.
    The conversion runs without the GIL and takes it only for each call
    of read, readinto, seek and write; an exception those raise is raised
    here. With sandbox, a file object src is read whole and a dst written
    once the worker is done.

    sandbox: convert in a worker process confined to src (when a path) and
        dst's folder (or the device dst names), with the same result and
        bytes; the worker is kept for later calls with the same settings and
        files (every call from bytes to bytes with the same settings). A
        worker stopped by its confinement fails the call with "run: worker
        stopped converting SRC: forbidden system call NAME"; one that dies
        with "run: worker died converting SRC". Where the system cannot
        confine workers, a RuntimeWarning says so once and they convert
        less confined.

    Options (None leaves any at its default):
    resize: a (width, height) box or an int N for an N x N box, sides from
        0 to 2**30; the picture shrinks to fit, keeping its aspect ratio,
        never enlarged (unless enlarge=True); 0 leaves an axis unbounded.
        Also the tool's text, with ImageMagick's geometry words: 'WxH^'
        covers the box (fit='cover'), 'WxH!' fills it (fit='fill'), 'WxH>'
        only shrinks (the default), 'N%' scales each side to N% (above 100
        with enlarge=True); one that contradicts fit or enlarge raises
        ValueError.
    format: 'jpeg' (or 'jpg'), 'png', 'webp', 'bmp', 'avif', 'gif' or 'jxl',
        in any case, as the tool's --format; None or 'auto' chooses by dst's
        extension (.jpg/.jpeg, .png, .bmp, .webp, .avif, .gif, .jxl), else by
        src's name (JPEG for .heic/.heif, PNG for .gif/.tif/.tiff; GIF for
        .gif with frames='all'), else (bytes) by src's content. With
        automatic format a dst of any other extension (.tiff, .heic) is
        refused with ValueError, as the tool refuses it.
    frames: of an animated GIF or WebP, 'first' (default: the first frame,
        a still picture) or 'all': every frame, each fitted, cropped,
        watermarked and colour-converted as a still picture, written as an
        animation in WebP or GIF (delays and loop count kept); a format of
        one picture is refused with ravik.Error ("PNG holds no animation
        (WebP and GIF do)"). max_frames: with frames='all', refuse
        animations of more frames, 1..1000000 (default 1000).
    colours: PNG and GIF in at most N colours, 2..256: a palette chosen
        for the picture (libimagequant), dithered; GIF takes 256 without it.
    quality: JPEG, WebP, AVIF and JPEG XL quality, 0..100 (default 90;
        JPEG XL: the distance 0.1 + (100 - quality) * 0.09 from 30 up).
    lossless_jpeg: a JPEG written as JPEG XL keeps its coefficients and all
        its metadata, so that djxl rebuilds the very same file; refused when
        the picture would change (a resize, an extract, a trim, a turn,
        padding, a sharpen, a watermark, another format).
    watermark: a text of 1 to 255 bytes (UTF-8) drawn in the bottom-right
        corner (or a legacy (text, size, opacity) tuple); a character the
        built-in font lacks is drawn as '?', and one UserWarning per call
        (per run for convert_dir) names them; watermark_size: line height
        in pixels 3..512 (default 32) or a share of the picture's height
        such as '4%'; watermark_opacity: 0..1 (default 0.6); watermark_colour:
        a name (white, black, grey, red, ...) or '#rrggbb';
        watermark_position: 'south-east' (default), 'south', 'south-west',
        'west', 'north-west', 'north', 'north-east', 'east', 'centre';
        watermark_image: a logo picture drawn left of the text (alone if
        there is no text).
    fit: 'inside' (default: fits the box, never enlarged), 'cover' (fills
        the box, cropping the rest at gravity), 'fill' (stretched to it) or
        'contain' (inside, padded to the box: transparent in PNG, WebP, AVIF
        and BMP, background in JPEG).
    gravity: where 'cover' keeps the picture and 'contain' puts it:
        'centre' (default), 'north', 'north-east', ... 'north-west'; for
        'cover' only, 'attention' (the most salient part: edges, skin tones,
        saturated colour) or 'entropy' (the part with the most detail).
    enlarge: let the fit enlarge a picture smaller than the box.
    extract: (x, y, width, height), the region kept of the picture as
        shown (EXIF orientation applied), before trim and fit; a region not
        inside the picture raises ravik.Error ("process_file: cannot extract
        from ...").
    trim: True (a threshold of 10) or a number from 0 to 100: cut away the
        borders of the top-left corner's colour, within that many per cent
        in linear light, before the fit (see the tool's --trim).
    rotate: 0, 90, 180 or 270 degrees clockwise, after the EXIF orientation;
        flip, flop: mirror top to bottom, left to right, after rotate.
    sharpen: True (sigma 1) or a sigma from 0.3 to 10 output pixels: an
        unsharp mask on the luminance in linear light after the fit.
    filter: the downscale's 'mitchell' (default), 'catmull-rom',
        'lanczos3', 'bilinear' or 'box'.
    keep_metadata: keep EXIF (upright, no thumbnail), XMP and comments in
        JPEG, PNG, WebP, AVIF and JPEG XL outputs, without the place the picture was
        taken; keep_gps: the place too (GPS, and any location in XMP or IPTC).
    fast: decode a JPEG at 1/2, 1/4 or 1/8 of its size where the box leaves
        at least twice that (libjpeg's scaling): faster, close to the exact
        result on photos, far from it on one-pixel patterns.
    background: what transparency becomes in JPEG output: a colour name or
        '#rrggbb' (default black).
    name: the output name template of folder runs, e.g. 'tn_%s.%e' (%s the
        input's stem, %e the output extension, %% a %).
    png_level: PNG compression, 0 (stored) .. 9 (smallest, slowest);
        None: the writer's default.
    The encoder controls, as the tool's options of the same names (its
        --help and the README give what each costs): progressive (JPEG
        progressive scans), huffman ('optimised', the default here, or
        'standard', the C interface's tables), chroma ('auto', '420' or
        '444'; JPEG and AVIF), lossless (WebP, AVIF and JPEG XL),
        near_lossless (WebP, 0..100), effort (WebP 0..6, AVIF 0..9, JPEG XL
        1..9), sharp_yuv (lossy
        WebP), colours (PNG, a palette of 2..256 colours, lossy). A value
        the output format cannot take raises ValueError when format names
        it, else ravik.Error.
    max_pixels, max_memory: refuse ("cannot decode", with the reason) a
        picture of more pixels, or whose conversion would need more bytes,
        than this (defaults: 16384 x 16384 pixels, 2 GiB); max_memory an int
        of bytes or a size such as '512M', '1.5G' or '3GB' (K, M, G, T:
        powers of 1024; KB, MB, GB, TB: of 1000).

    sizes, formats: several outputs from one decode (as the tool's
        --sizes and --formats): sizes a list of boxes as resize takes them
        ([400, 800, (1600, 0)]; 0 keeps the picture's size), formats a list
        of format names (['webp', 'avif', 'jpeg']); every size in every
        format, size by size. Not with resize or format, and without dst:
        returns a list of the outputs' bytes, as outputs= does.

    Several outputs from one decode: outputs=[{"resize": 800, "format":
    "webp"}, {"resize": 400, "format": "avif", "quality": 60}, ...], each a
    dict of the keywords above for that output (the call's own keywords
    stand for any it leaves out; sizes, formats, name, max_pixels and
    max_memory are the call's alone), and "dst" its path, in every dict or
    in none (dst itself None). The picture is read and decoded once, every
    output resampled from it: each is byte for byte what its own convert()
    writes. The limits hold for all the outputs together. Returns a list,
    one item per output in order: its bytes (no "dst"), or the path
    written (as str); an output that fails alone is its ravik.Error (not
    raised), the others are made; when every output fails (the input
    cannot be read or decoded), the first Error is raised.

    Raises ValueError for invalid settings or paths (nothing is touched)
    and ravik.Error with the core's message and reason when the
    conversion fails.
    """
    o = _options(options)
    if outputs is not None or _core.output_count(o) > 1:
        if dst is not None:
            raise ValueError("dst names one output; several outputs take a 'dst' each in outputs=, "
                             "or use convert_dir")
        return _outputs(src, outputs, sandbox, options)
    _warn_of_missing_characters(o, 2)
    writer = dst is not None and hasattr(dst, "write")
    if writer and _core.run_options(sandbox=sandbox)["sandbox"]:
        # A worker process gets and gives bytes: the object is written once
        # the worker has converted.
        encoded = convert(src, None, sandbox=True, **options)
        dst.write(encoded)  # type: ignore[union-attr]
        return len(encoded)  # type: ignore[arg-type]
    target = None if dst is None else dst if writer else _path("dst", dst)
    outcome, encoded = _convert(src, o, options, [target], sandbox)[0]
    ok, message, reason = outcome[:3]
    if not ok:
        raise Error(os.fsdecode(message), os.fsdecode(reason))
    return encoded if dst is None else outcome[4]


def probe(src: Source, **options: Any) -> Dict[str, Any]:
    """What a picture is, read from its header and metadata alone, never
    decoding its pixels, as the tool's --probe line says it:

        {"file": "a.jpg", "format": "JPEG", "width": 3000, "height": 4000,
         "stored_width": 4000, "stored_height": 3000, "orientation": 6,
         "alpha": False, "depth": 8, "frames": 1,
         "profile": "sRGB IEC61966-2.1", "exif": True, "xmp": False,
         "gps": True, "peak_bytes": 49532518, "refusal": None}

    src: a path, or the picture itself as bytes, bytearray or memoryview
        ("file" is then None). width and height are as shown (every turn
        applied), stored_width and stored_height as stored; orientation is
        the turn the file asks for (1 to 8, as EXIF numbers them: its EXIF
        block's, or HEIF's and TIFF's own); alpha: the picture may have
        transparent pixels; depth: bits per sample as stored; profile: the
        ICC profile's description (None without one, "" when it gives
        none); exif, xmp: the metadata a conversion reads; gps: the EXIF
        block has a GPS directory; peak_bytes: what the conversion the
        options (convert's keywords) describe holds at its peak, the
        faces' defaults when none are given; refusal: why that conversion
        would be refused, where the header shows it, else None.

    Raises ValueError for invalid options and ravik.Error with the core's
    message and reason when the file cannot be probed (cannot be read, is
    not a picture ravik reads, or its header does not parse).
    """
    o = _options(options)
    data = isinstance(src, (bytes, bytearray, memoryview))
    source = src if data else _path("src", src)  # type: ignore[arg-type]
    ok, found = _core.probe(o, source, data)
    if not ok:
        message, reason = (os.fsdecode(text) for text in found)
        raise Error(f"{message}: {reason}" if reason else message, reason)
    return {"file": None if data else os.fsdecode(source), **found}


def _plan(input_dir: Path, output_dir: Path, o: Any, recursive: bool = False, update: bool = False,
          shard: Optional[Tuple[int, int]] = None, said: Optional[List[str]] = None,
          in_place: bool = False, verbose: bool = False) -> List[Entry]:
    """The output folder made ready, then the run's entries in name order;
    ravik.Error when the run cannot start (a run into its own folder too,
    unless in_place). said, when given, receives the tool's lines on what
    the run skipped ("skipped 2: 1 folder (use -R), 1 not a picture"; with
    verbose each entry first), if there are any."""
    folder = _path("input_dir", input_dir)
    run = _core.run_options(recursive=recursive, update=update, shard=shard, in_place=in_place)
    k, n = run["shard"]
    # Once per run, at the caller of the function that plans it.
    _warn_of_missing_characters(o, 3)
    error, entries, _, skipped = _core.plan_folder(folder, _path("output_dir", output_dir), o, run["recursive"],
                                                   run["update"], k, n, run["in_place"], verbose)
    if said is not None:
        said.extend(os.fsdecode(line) for line in skipped)
    if isinstance(error, tuple):
        message, reason = (os.fsdecode(text) for text in error)
        raise Error(f"{message}: {reason}", reason)
    if error is not None:
        raise Error(os.fsdecode(error))
    # An entry whose paths are too long has none; its record names the input
    # as the folder and the name.
    return [e if e[1] else (e[0], os.path.join(folder, e[0])) + tuple(e[2:]) for e in entries]


Progress = Callable[[int, int, FileResult], Any]


def convert_dir(input_dir: Path, output_dir: Path, *, jobs: int = 1, progress: Optional[Progress] = None,
                recursive: bool = False, update: bool = False, shard: Optional[Tuple[int, int]] = None,
                in_place: bool = False, sandbox: bool = False, **options: Any) -> List[FileResult]:
    """Converts every picture directly inside input_dir into output_dir, on
    jobs threads of this process.

    Takes the options of convert(). The candidates are the names with a
    .jpg, .jpeg, .png, .bmp, .webp, .avif, .heic, .heif, .gif, .tif, .tiff or
    .jxl extension (any case) that do not start with "."; no recursion.
    Each is written as output_dir/STEM.EXT, EXT the chosen format's (jpg,
    png, webp, bmp, avif, jxl) or, in automatic mode, the input's normalised
    extension (photo.JPEG -> photo.jpg; jpg for HEIC/HEIF, png for GIF and
    TIFF). output_dir is created with its parents when missing.

    With recursive, the whole tree: each subfolder's pictures go to the
    same subfolder of output_dir (hidden folders skipped, links to folders
    not followed, output_dir not entered, a subfolder of output_dir made
    only when a picture is written into it); entries are named "sub/x.jpg".
    A folder of the tree that cannot be listed is an entry of its own that
    fails ("run: cannot open directory D", its reason "Permission denied"),
    and the rest of the tree is converted.
    With update, entries whose output exists and is at least as new as the
    input are left out (not converted, no record), as the tool's --update
    (every output file gets the modification time of its input as it was
    read). With shard=(k, n), shard k of n (1 <= k <= n), as the tool's
    --shard K/N: an entry belongs to the shard its name hashes to (see the
    README), so the n runs with k = 1..n convert each entry once, and a
    file added or removed between them moves no other entry.
    A run whose output_dir is input_dir (the same folder, however named),
    or whose outputs would replace its inputs (a tree run into a folder
    that holds input_dir), raises ravik.Error ("run: output dir D is the
    input dir D: in_place=True converts into the input folder") unless
    in_place=True: then each picture may be converted onto itself.
    With sandbox, the entries are converted by jobs worker processes,
    forked at the start of the run and each reused for entry after entry,
    that can read only input_dir (and the logo) and write only the output
    folders, as the ravik tool's workers: the same records and files. An
    entry whose worker the confinement stops fails with "run: worker
    stopped converting PATH: forbidden system call NAME", one whose worker
    dies with "run: worker died converting PATH"; the others are converted.

    With sizes and formats (as for convert), every picture is read and
    decoded once into every size in every format, named by name (its %w
    and %h each output's width and height, read from each picture's header
    while planning; default '%s-%w.%e' for several sizes), each output an
    entry of its own: named, checked for clashes and for update alone, in
    one shard with the other outputs of its picture; an output of the same
    name, size and format as another of its picture (a picture smaller
    than two of the sizes) is made once.

    Returns one FileResult per candidate (per output of each, with sizes
    or formats), in the byte order of the names,
    with the files, messages and order of the ravik tool's folder mode. An
    entry fails, unconverted, with "run: output name already taken PATH"
    when an earlier entry writes the same output path or another entry
    reads it, and with "run: path too long for NAME" when a path would
    exceed 4095 bytes. progress(done, total, record), when given, is called
    as each entry finishes (one call at a time, from the converting
    threads); an exception it raises stops the run and is raised here.
    Raises ValueError for invalid settings or jobs, and ravik.Error when
    the run cannot start: "run: cannot create output dir D", "run: output
    dir D is not a directory", "run: cannot open directory D", "run: no
    images found in D".
    """
    o = _options(options)
    run = _core.run_options(jobs=jobs, sandbox=sandbox)
    jobs, sandbox = run["jobs"], run["sandbox"]
    entries = _plan(input_dir, output_dir, o, recursive, update, shard, in_place=in_place)
    done = None
    if progress is not None:
        finished = [0]

        def done(index: int, outcome: Tuple[Any, ...]) -> None:
            finished[0] += 1
            progress(finished[0], len(entries), _record(entries[index], outcome))

    pool = None
    if sandbox:
        workers = min(jobs, sum(1 for e in entries if e[3] == 0))
        pool = _confined(_core.SandboxPool(o, entries, [_path("input_dir", input_dir)], workers))
    try:
        outcomes = _core.run_plan(entries, o, jobs, done, pool)
    finally:
        if pool is not None:
            pool.close()
    return [_record(e, outcome) for e, outcome in zip(entries, outcomes)]


class Manifest(NamedTuple):
    """A plan written as partitions (ravik.plan, the tool's ravik plan)."""

    path: str  # the manifest's folder
    entries: int  # the plan's entries, in every partition together
    partitions: List[str]  # the partition files, in order
    logs: List[str]  # the result log beside each
    skipped: List[str]  # the lines on what the plan skipped, as the tool prints them


def _record_of(line: bytes, input: Optional[bytes] = None, output: Optional[bytes] = None) -> Dict[str, Any]:
    record = json.loads(line)
    if input is not None:
        record["input"], record["output"] = os.fsdecode(input), os.fsdecode(output)
    return record


def plan(input: Union[Path, Iterable[Path]], output_dir: Path, manifest: Path, *, recursive: bool = False,
         update: bool = False, in_place: bool = False, partitions: Optional[int] = None,
         partition_size: Optional[int] = None, **options: Any) -> Manifest:
    """Plans a run into the manifest folder `manifest` (created; it must be
    empty) as the tool's ravik plan does, and returns it.

    input: a folder (its pictures, or with recursive its whole tree) or an
    iterable of picture paths (a run over several inputs). The names, the
    clash rule, in_place and update are those of convert_dir; the plan is
    written as it is listed, one folder's names held at a time, into
    partition files of one JSON object a line ({"id", "name", "input",
    "output", "size", "mtime_ns"}; "state", "message" and "reason" for an
    entry that fails unconverted). Paths are the bytes of the file system:
    a byte that is not UTF-8 is written as the escape \\udcXX, which
    json.loads and os.fsencode turn back into the byte. partitions=N cuts
    the plan into N partitions by the entries' names (as shards are cut),
    partition_size=N into partitions of N entries one after the other
    (default 10000). Of the conversion options only format and name are
    taken (they name the outputs). Raises ValueError for invalid options,
    ravik.Error when the plan cannot be made (as convert_dir raises it)."""
    o = _options({k: v for k, v in options.items() if k in ("format", "name")})
    extra = sorted(set(options) - {"format", "name"})
    if extra:
        raise TypeError(f"plan() takes only the options that name outputs (format, name), not {extra[0]}")
    run = _core.run_options(recursive=recursive, update=update, in_place=in_place, partitions=partitions,
                            partition_size=partition_size)
    inputs: List[bytes] = []
    if isinstance(input, (str, bytes, os.PathLike)):
        kind = "tree" if run["recursive"] else "folder"
        folder = _path("input", input)
    else:
        kind, folder = "files", b""
        inputs = [_path("input", i) for i in input]
    error, entries, count, skipped = _core.write_plan(kind, folder, inputs, _path("output_dir", output_dir),
                                                      _path("manifest", manifest), o, run["update"], run["in_place"],
                                                      run["partitions"], run["partition_size"])
    if isinstance(error, tuple):
        message, reason = (os.fsdecode(text) for text in error)
        raise Error(f"{message}: {reason}", reason)
    if error is not None:
        raise Error(os.fsdecode(error))
    return read_manifest(manifest)


def read_manifest(manifest: Path) -> Manifest:
    """The manifest in the folder `manifest` (ValueError when it holds none)."""
    paths, entries = _core.partition_paths(_path("manifest", manifest))[:2]
    with open(os.path.join(os.fsencode(manifest), b"plan.json"), "rb") as f:
        skipped = json.load(f).get("skipped", [])
    return Manifest(os.fsdecode(manifest), entries, [os.fsdecode(p) for p, _ in paths],
                    [os.fsdecode(log) for _, log in paths], skipped)


def read_partition(path: Path) -> List[Dict[str, Any]]:
    """The entries of a partition file as dicts ({"id", "name", "input",
    "output", ...}), paths as os.fsdecode makes them: what convert_entries
    takes."""
    return [json.loads(line) for line in _core.read_partition(_path("path", path))]


EntryRecord = Dict[str, Any]


def convert_entries(entries: Iterable[Any], *, jobs: int = 1, sandbox: bool = False, log: Optional[Path] = None,
                    progress: Optional[Callable[[int, int, EntryRecord], Any]] = None,
                    **options: Any) -> List[EntryRecord]:
    """Converts a partition of a plan on jobs threads of the core (or, with
    sandbox, in confined worker processes) and returns one record per entry,
    in the entries' order: for Dask bags, Ray Data's map_batches, Spark's
    mapPartitions and job arrays alike.

    entries: an iterable of a manifest's records (dicts with "input" and
    "output", such as read_partition or json.loads gives them; "id",
    "name", "state", "message", "reason" as a partition has them), or of
    (input, output) pairs; an entry without an id gets its place.
    Takes the options of convert() (for a plan of several outputs per
    picture, its sizes and formats: an entry's "variant" is one of them,
    a picture's entries converted from one decode), and timeout: a conversion still
    running after that many seconds is stopped at its next check (between
    its stages and rows; a worker of the sandbox is killed) and fails with
    "took longer than N s". Each output's folder is made as a folder run
    makes it.
    log: a result log (a partition's, beside it): an entry it records as
    converted from an input whose modification time is still the same is
    not converted again (its logged record comes back), and every result is
    appended to it as it comes, a line each.
    progress(done, total, record), when given, is called as each entry
    finishes (one call at a time); an exception it raises stops the call.

    A record: {"id", "input", "output", "ok", "message", "reason",
    "input_bytes", "bytes", "width", "height", "format", "mtime_ns"} (the
    message without its reason; mtime_ns the input's modification time as
    it was read), the log's line with the entry's paths.
    """
    o = _options(options)
    _warn_of_missing_characters(o, 2)
    run = _core.run_options(jobs=jobs, sandbox=sandbox)
    items = list(entries)
    pool = None
    if run["sandbox"]:
        def paths(e: Any) -> Tuple[Any, Any]:
            return (e["input"], e["output"]) if isinstance(e, dict) else (e[0], e[1]) if len(e) == 2 else (e[1], e[2])

        plan_entries = [(b"", os.fsencode(i), os.fsencode(o), 0, b"", b"") for i, o in map(paths, items)]
        pool = _confined(_core.SandboxPool(o, plan_entries, [], max(1, min(run["jobs"], len(items)))))
    done = None
    if progress is not None:
        finished = [0]

        def done(index: int, input: bytes, output: bytes, line: bytes) -> None:
            finished[0] += 1
            progress(finished[0], len(items), _record_of(line, input, output))

    try:
        converted = _core.convert_entries(items, o, run["jobs"], None if log is None else _path("log", log), pool, done)
    except ValueError as e:
        raise ValueError(str(e)) from None
    finally:
        if pool is not None:
            pool.close()
    return [_record_of(line, i, out) for i, out, line in converted]
