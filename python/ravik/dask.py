"""Folder runs on a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import ravik.dask

    with Client("tcp://scheduler:8786") as client:
        results = ravik.dask.convert_dir(client, "/shared/photos", "/shared/thumbs", resize=800)

The run is planned once on the client, with the ravik tool's rules
(candidates, output names, clashes), then every file becomes a task that
calls ravik.convert in a worker process. The paths must name the same
files on the client and on every worker: a shared file system.

The library's context is process-wide, so a worker process converts one
file at a time: start workers with one thread each,

    dask-worker tcp://scheduler:8786 --nworkers N --nthreads 1

convert_dir refuses a cluster with a worker of more threads. A worker that
dies during a file has its tasks run again elsewhere; each file's result is
counted once.

From the shell, with the ravik tool's conversion options:

    python3 -m ravik.dask --scheduler tcp://scheduler:8786 -r 800 INPUT_DIR OUTPUT_DIR
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import re
import sys
import uuid
from typing import Any, List, Optional, Sequence, Tuple

import ravik
from ravik import FileResult, Path, Resize, Watermark, _plan

__all__ = ["convert_dir", "main"]

# How many files one task converts when the caller does not say: enough
# that each worker process gets about TASKS_PER_PROCESS tasks, so Dask's
# few milliseconds per task stay small next to the conversions (a 4 MP
# photo takes about 35 ms) while a large file still cannot hold up the end
# of the run for long; at most MAX_AUTO_BATCH.
DEFAULT_BATCH: Optional[int] = None
TASKS_PER_PROCESS = 4
MAX_AUTO_BATCH = 16
# Times a task that raised is tried again; tasks of a worker that died are
# rescheduled by Dask on its own.
DEFAULT_RETRIES = 2

_Outcome = Tuple[FileResult, int]  # and the input's size in bytes


# glibc's mallopt parameters, and the values that keep picture-sized blocks
# in the heap between files.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_KEPT_TRIM_THRESHOLD = 128 << 20
_KEPT_MMAP_THRESHOLD = 32 << 20
_buffers_kept = False


def _keep_buffers() -> None:
    """Once per worker process: lets glibc keep freed picture buffers for
    the next file. Dask's nanny starts workers with MALLOC_TRIM_THRESHOLD_
    set, which also fixes the mmap threshold, so every picture buffer would
    be mapped and faulted in anew for each file (about a sixth of a 4 MP
    photo's conversion). The same as starting the worker with
    MALLOC_TRIM_THRESHOLD_=134217728 MALLOC_MMAP_THRESHOLD_=33554432."""
    global _buffers_kept
    if _buffers_kept:
        return
    _buffers_kept = True
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name) if name else None
        mallopt = getattr(libc, "mallopt", None)
    except OSError:
        mallopt = None
    if mallopt is None:
        return  # not glibc: nothing to tune
    mallopt(_M_TRIM_THRESHOLD, _KEPT_TRIM_THRESHOLD)
    mallopt(_M_MMAP_THRESHOLD, _KEPT_MMAP_THRESHOLD)


def auto_batch(files: int, processes: int) -> int:
    """Files per task for a run of `files` files on `processes` worker
    processes."""
    per_task = -(-files // max(1, processes * TASKS_PER_PROCESS))
    return max(1, min(MAX_AUTO_BATCH, per_task))


def _convert_batch(entries: Sequence[_plan.Entry], settings: Any, keep_buffers: bool = True) -> List[_Outcome]:
    """Runs in a worker: converts the entries one after the other."""
    if keep_buffers:
        _keep_buffers()
    return [ravik._convert_entry(e, settings) for e in entries]


def check_workers(client: Any, timeout: float = 60.0) -> int:
    """Waits for at least one worker (up to timeout seconds) and returns
    their number; raises ravik.Error when none comes or a worker runs more
    than one thread."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        raise ravik.Error(f"dask: no worker joined the scheduler within {timeout:g} s") from None
    workers = client.scheduler_info()["workers"]
    for address, info in sorted(workers.items()):
        if info.get("nthreads", 1) > 1:
            raise ravik.Error(
                f"dask: worker runs {info['nthreads']} threads, start it with --nthreads 1: {address}"
            )
    return len(workers)


def _run(
    client: Any,
    input_dir: Path,
    output_dir: Path,
    settings: Any,
    batch: Optional[int],
    retries: int,
    timeout: float,
    keep_buffers: bool = True,
) -> List[_Outcome]:
    if batch is not None and (not isinstance(batch, int) or batch < 1):
        raise ValueError(f"batch must be a positive int or None, not {batch!r}")
    check_workers(client, timeout)
    entries = ravik._plan_dir(input_dir, output_dir, settings)
    outcomes: List[Optional[_Outcome]] = [None] * len(entries)
    todo = []
    for i, e in enumerate(entries):
        if e.problem is None:
            todo.append(i)
        else:
            outcomes[i] = ravik._convert_entry(e, settings)
    if batch is None:
        processes = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values())
        batch = auto_batch(len(todo), processes)
    run = uuid.uuid4().hex
    futures = []
    for start in range(0, len(todo), batch):
        indices = todo[start : start + batch]
        # One key per file (its first index): a rerun after a lost worker
        # replaces the result, never adds a second one.
        key = f"ravik-convert-{run}-{indices[0]}"
        futures.append(
            (indices, client.submit(_convert_batch, [entries[i] for i in indices], settings, keep_buffers,
                                    key=key, pure=False, retries=retries))
        )
    try:
        done = client.gather([f for _, f in futures])
    finally:
        for _, f in futures:
            f.release()
    for (indices, _), results in zip(futures, done):
        for i, outcome in zip(indices, results):
            outcomes[i] = outcome
    return [o for o in outcomes if o is not None]


def convert_dir(
    client: Any,
    input_dir: Path,
    output_dir: Path,
    *,
    resize: Optional[Resize] = None,
    format: Optional[str] = None,
    quality: Optional[int] = None,
    watermark: Optional[Watermark] = None,
    batch: Optional[int] = DEFAULT_BATCH,
    retries: int = DEFAULT_RETRIES,
    timeout: float = 60.0,
    keep_buffers: bool = True,
) -> List[FileResult]:
    """ravik.convert_dir on the workers of a distributed.Client.

    Same settings, candidates, names, messages and results as
    ravik.convert_dir; the output folder is created by the client. batch
    files go into one task (None: about four tasks per worker process, at
    most 16 files each); a task that raises is tried retries more
    times. Waits up to timeout seconds for a first worker. Raises
    ravik.Error when the run cannot start or a worker runs more than one
    thread. With keep_buffers (the default) each worker process that
    converts lets glibc keep up to 128 MiB of freed memory for the next
    file instead of returning it at once, as Dask's nanny otherwise makes
    it do; pass False to leave the workers' malloc settings alone.
    """
    s = ravik._settings(resize, format, quality, watermark)
    return [r for r, _ in _run(client, input_dir, output_dir, s, batch, retries, timeout, keep_buffers)]


# The command line: the ravik tool's conversion options and messages.

_SHORT_ESCAPES = {0x0A: b"\\n", 0x09: b"\\t", 0x5C: b"\\\\"}


def escaped(text: str) -> bytes:
    """text's bytes with control characters escaped as ls -b shows them
    ("\\n", "\\t", "\\\\" for a backslash, "\\ooo" for the other bytes below
    0x20 and 0x7f), so that no file name can start a line; other bytes,
    UTF-8 included, stay as they are."""
    out = bytearray()
    for c in os.fsencode(text):
        if c in _SHORT_ESCAPES:
            out += _SHORT_ESCAPES[c]
        elif c < 0x20 or c == 0x7F:
            out += b"\\%03o" % c
        else:
            out.append(c)
    return bytes(out)


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise _Usage(message)


def _checked(pattern: str, what: str, convert: Any) -> Any:
    def parse(text: str) -> Any:
        m = re.fullmatch(pattern, text)
        value = convert(m) if m else None
        if value is None:
            raise argparse.ArgumentTypeError(f"'{text}' ({what})")
        return value

    return parse


def _box(m: "re.Match[str]") -> Optional[Tuple[int, int]]:
    w = int(m.group(1))
    h = w if m.group(2) is None else int(m.group(2))
    return (w, h) if w <= 1 << 30 and h <= 1 << 30 else None


def _opacity(m: "re.Match[str]") -> Optional[float]:
    v = float(m.group())
    return v if 0 <= v <= 1 else None


_FORMAT_NAMES = {"auto": None, "png": "png", "jpeg": "jpeg", "jpg": "jpeg", "webp": "webp", "avif": "avif"}


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="python3 -m ravik.dask",
        description="Converts every picture directly inside INPUT_DIR into OUTPUT_DIR on the workers of "
        "a Dask cluster, with the names, rules and messages of the ravik tool. Every worker must see the "
        "paths (a shared file system) and run one thread: dask-worker ADDRESS --nworkers N --nthreads 1.",
        epilog="Exit status: 0 every picture converted, 1 a conversion failed or nothing was converted, "
        "2 bad usage.",
    )
    p.add_argument("--scheduler", required=True, metavar="ADDRESS", help="the scheduler, e.g. tcp://host:8786")
    p.add_argument("-r", "--resize", metavar="WxH", type=_checked(r"(\d+)(?:[xX](\d+))?", "expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300", _box),
                   help="shrink to fit inside W x H (N: N x N), never enlarge; 0 leaves an axis unbounded")
    p.add_argument("-f", "--format", default="auto", metavar="FMT",
                   type=_checked(r"auto|png|jpeg|jpg|webp|avif", "expected auto, png, jpeg, webp or avif",
                                 lambda m: m.group()),
                   help="auto (from each input's extension), png, jpeg, webp or avif")
    p.add_argument("-q", "--quality", default=90, metavar="N",
                   type=_checked(r"\d+", "expected an integer from 0 to 100",
                                 lambda m: int(m.group()) if int(m.group()) <= 100 else None),
                   help="JPEG and WebP quality, 0..100 (default 90)")
    p.add_argument("--watermark", metavar="TEXT",
                   type=_checked(r"(?s).+", "the text must not be empty", lambda m: m.group()),
                   help="draw TEXT in white in the bottom-right corner")
    p.add_argument("--watermark-size", metavar="N", default=ravik.WATERMARK_SIZE,
                   type=_checked(r"\d+", "expected an integer from 3 to 512",
                                 lambda m: int(m.group()) if 3 <= int(m.group()) <= 512 else None),
                   help=f"text height in pixels, 3..512 (default {ravik.WATERMARK_SIZE})")
    p.add_argument("--watermark-opacity", metavar="F", default=ravik.WATERMARK_OPACITY,
                   type=_checked(r"\d+(?:\.\d*)?|\.\d+", "expected a number from 0 to 1", _opacity),
                   help=f"0..1 (default {ravik.WATERMARK_OPACITY})")
    p.add_argument("--stats", action="store_true", help="print the statistics as JSON on stdout")
    p.add_argument("input_dir", metavar="INPUT_DIR")
    p.add_argument("output_dir", metavar="OUTPUT_DIR")
    return p


def _say(message: str) -> None:
    sys.stderr.flush()
    sys.stderr.buffer.write(b"ravik: " + escaped(message) + b"\n")
    sys.stderr.buffer.flush()


def _stats(outcomes: List[_Outcome]) -> str:
    done = [(r, size) for r, size in outcomes if r.ok]
    return json.dumps(
        {
            "processed": len(done),
            "failed": len(outcomes) - len(done),
            "total_input_bytes": sum(size for _, size in done),
            "total_output_bytes": sum(r.bytes for r, _ in done),
        },
        separators=(",", ":"),
    )


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except _Usage as e:
        # An option's bad value reads as the ravik tool says it.
        _say(re.sub(r"^argument (?:-\w/)?(--[\w-]+): '", r"invalid \1 '", str(e)))
        sys.stderr.write("Try 'python3 -m ravik.dask --help' for more information.\n")
        return 2
    watermark = None
    if args.watermark is not None:
        watermark = (args.watermark, args.watermark_size, args.watermark_opacity)
    try:
        settings = ravik._settings(args.resize, _FORMAT_NAMES[args.format], args.quality, watermark)
    except ValueError as e:
        _say(str(e))
        return 2

    from distributed import Client

    try:
        client = Client(args.scheduler, timeout=30)
    except (OSError, ValueError, TimeoutError):
        _say(f"dask: cannot reach the scheduler {args.scheduler}")
        return 1
    with client:
        try:
            outcomes = _run(client, args.input_dir, args.output_dir, settings, DEFAULT_BATCH, DEFAULT_RETRIES, 60.0)
        except ravik.Error as e:
            _say(e.message)
            return 1
    failed = 0
    for r, _ in outcomes:
        if not r.ok:
            failed += 1
            _say(r.message)
    if 0 < failed < len(outcomes):
        _say(f"run: {failed} of {len(outcomes)} files failed")
    if args.stats:
        try:
            print(_stats(outcomes), flush=True)
        except OSError as e:
            _say("write error on standard output" + (f": {e.strerror}" if e.strerror else ""))
            # What could not be written is dropped, so that the exit does
            # not try it again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    from ravik.dask import main as _main

    sys.exit(_main())
