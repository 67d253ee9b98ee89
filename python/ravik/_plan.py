"""Planning a folder run: the output folder, the candidates, their names.

The rules are the library's and the ravik tool's, so that a run planned
here (by convert_dir or on a Dask client) converts the same files into the
same names and fails the same entries with the same messages.
"""

import os
import stat
from typing import Dict, List, NamedTuple, Optional, Tuple

# No path of a run is longer than this many bytes; longer ones are refused.
MAX_PATH_BYTES = 4095
# The library's error text holds at most this many bytes of a message.
MAX_MESSAGE_BYTES = 511

# Input extension to the extension its pictures are written with in automatic
# mode: HEIC/HEIF become JPEG, GIF and TIFF PNG.
_EXTENSIONS = {b"jpg": b"jpg", b"jpeg": b"jpg", b"png": b"png", b"bmp": b"bmp", b"webp": b"webp", b"avif": b"avif",
               b"heic": b"jpg", b"heif": b"jpg", b"gif": b"png", b"tif": b"png", b"tiff": b"png"}
# Output extension of each format selector: 'png', 'jpeg', 'webp', 'avif'.
_SELECTOR_EXTENSIONS = {"png": b"png", "jpeg": b"jpg", "webp": b"webp", "avif": b"avif"}


class Entry(NamedTuple):
    """One candidate of a run, with the message it fails with unconverted."""

    name: bytes
    input_path: bytes
    output_path: bytes
    problem: Optional[str]


def message(text: bytes) -> str:
    """A message as the library would leave it in its error text."""
    return os.fsdecode(text[:MAX_MESSAGE_BYTES])


def _extension(name: bytes) -> Optional[bytes]:
    dot = name.rfind(b".")
    if dot < 0:
        return None
    return _EXTENSIONS.get(name[dot + 1 :].lower())


def is_candidate(name: bytes) -> bool:
    """Not hidden, and the extension names a format ravik reads."""
    return not name.startswith(b".") and _extension(name) is not None


def output_name(name: bytes, fmt: Optional[str]) -> bytes:
    """The name up to its last "." plus the normalised extension of the
    chosen format, or in automatic mode (None) of the input's extension."""
    ext = _SELECTOR_EXTENSIONS[fmt] if fmt is not None else _extension(name)
    assert ext is not None
    return name[: name.rfind(b".")] + b"." + ext


def _ensure_dir(path: bytes) -> bool:
    """Creates path and its missing parents with mode 0755; "/" and "\\"
    both separate components. True when the last mkdir succeeds or finds
    the name taken."""
    if not path or len(path) > MAX_PATH_BYTES:
        return False
    if path[-1:] in (b"/", b"\\"):
        path = path[:-1]
    buf = bytearray(path)
    for i in range(1, len(buf)):
        if buf[i] not in b"/\\":
            continue
        try:
            os.mkdir(bytes(buf[:i]), 0o755)
        except FileExistsError:
            pass
        except OSError:
            return False
        buf[i] = ord("/")
    try:
        os.mkdir(bytes(buf), 0o755)
    except FileExistsError:
        pass
    except OSError:
        return False
    return True


def prepare_output_dir(output_dir: bytes) -> Optional[str]:
    """Creates the output folder when it cannot be examined; refuses a name
    held by anything but a folder. Returns the failure message or None."""
    try:
        st = os.stat(output_dir)
    except (OSError, ValueError):
        return None if _ensure_dir(output_dir) else message(b"run: cannot create output dir " + output_dir)
    if not stat.S_ISDIR(st.st_mode):
        return message(b"run: output dir " + output_dir + b" is not a directory")
    return None


def _list(input_dir: bytes) -> Optional[List[bytes]]:
    try:
        return os.listdir(input_dir)
    except OSError:
        return None


def plan(input_dir: bytes, output_dir: bytes, fmt: Optional[str]) -> List[Entry]:
    """The run's candidates in name order (byte order of the names), each
    with its paths and, for entries that must not be converted, the
    message they fail with. Raises Error for a run that cannot start."""
    from . import Error

    problem = prepare_output_dir(output_dir)
    if problem is not None:
        raise Error(problem)
    names = _list(input_dir)
    if names is None:
        raise Error(message(b"run: cannot open directory " + input_dir))
    names = sorted(n for n in names if is_candidate(n))
    if not names:
        raise Error(message(b"run: no images found in " + input_dir))
    entries = []
    for name in names:
        in_path = input_dir + b"/" + name
        out_path = output_dir + b"/" + output_name(name, fmt)
        too_long = len(in_path) > MAX_PATH_BYTES or len(out_path) > MAX_PATH_BYTES
        entries.append(Entry(name, in_path, out_path, message(b"run: path too long for " + name) if too_long else None))
    return _mark_clashes(entries)


class _PathKeys:
    """Paths compared by the folder they name, not by its spelling:
    "in/a.png" and "./in/a.png" (or a link to in) are the same file. A
    folder that cannot be examined is taken by its spelling."""

    def __init__(self) -> None:
        self._dirs: Dict[bytes, Tuple[object, ...]] = {}

    def of(self, path: bytes) -> Tuple[object, ...]:
        slash = path.rfind(b"/")
        folder = b"." if slash < 0 else path[: slash + 1]
        key = self._dirs.get(folder)
        if key is None:
            try:
                st = os.stat(folder)
                key = (st.st_dev, st.st_ino)
            except OSError:
                key = (folder,)
            self._dirs[folder] = key
        return key + (path[slash + 1 :],)


def _mark_clashes(entries: List[Entry]) -> List[Entry]:
    """An output that is some entry's input belongs to that entry: it may
    convert onto itself, no other entry may replace it. Any other output
    goes to the first entry (in name order) that names it. Entries whose
    paths are too long take no part."""
    keys = _PathKeys()
    inputs = {keys.of(e.input_path) for e in entries if e.problem is None}
    outputs = set()
    marked = []
    for e in entries:
        if e.problem is None:
            out = keys.of(e.output_path)
            if out != keys.of(e.input_path):
                if out in inputs or out in outputs:
                    e = e._replace(problem=message(b"run: output name already taken " + e.output_path))
                else:
                    outputs.add(out)
        marked.append(e)
    return marked
