"""Folder runs on a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import ravik.dask

    with Client("tcp://scheduler:8786") as client:
        results = ravik.dask.convert_dir(client, "/shared/photos", "/shared/thumbs", resize=800)

The run is planned once on the client, with the ravik tool's rules
(candidates, output names, clashes), then every file becomes a task that
calls ravik.convert in a worker process. The client makes every path
absolute before sending it; those paths must name the same files on the
client and on every worker: a shared file system mounted at the same place.

The library's context is process-wide, so a worker process converts one
file at a time: start workers with one thread each,

    dask-worker tcp://scheduler:8786 --nworkers N --nthreads 1

convert_dir refuses a cluster with a worker of more threads, or with a
worker that cannot import ravik. A worker that dies during a file has its
tasks run again elsewhere; each file's result is counted once, and a file
that keeps killing its workers fails alone with "run: worker died
converting PATH".

From the shell, with the ravik tool's conversion options:

    python3 -m ravik.dask --scheduler tcp://scheduler:8786 -r 800 INPUT_DIR OUTPUT_DIR
"""

import argparse
import ctypes
import ctypes.util
import json
import logging
import os
import re
import sys
import time
import uuid
from typing import Any, List, Optional, Sequence, Tuple

import ravik
from ravik import FileResult, Path, Resize, Watermark, _plan

__all__ = ["SchedulerLost", "check_workers", "convert_dir", "main", "remove_temporaries"]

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


def _worker_address() -> Optional[str]:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return None


def _convert_batch(entries: Sequence[_plan.Entry], settings: Any, keep_buffers: bool = True) -> Tuple[Optional[str], List[_Outcome]]:
    """Runs in a worker: converts the entries one after the other; returns
    the worker's address with the outcomes."""
    if keep_buffers:
        _keep_buffers()
    return _worker_address(), [_convert_one(e, settings) for e in entries]


def _convert_one(entry: _plan.Entry, settings: Any) -> _Outcome:
    return ravik._convert_entry(entry, settings)


# Evaluated on every worker before a run: a worker that cannot import the
# package would otherwise fail each of its tasks with its own traceback.
_WORKER_VERSION = "__import__('ravik.dask').__version__"


def _describe(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def check_workers(client: Any, timeout: float = 60.0) -> int:
    """Waits for at least one worker (up to timeout seconds) and returns
    their number; raises ravik.Error when none comes, a worker runs more
    than one thread, or a worker cannot import this version of ravik."""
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
    versions = client.run(eval, _WORKER_VERSION, workers=sorted(workers), on_error="return")
    for address, version in sorted(versions.items()):
        if isinstance(version, BaseException):
            raise ravik.Error(f"dask: worker cannot import ravik ({_describe(version)}): {address}")
        if version != ravik.__version__:
            raise ravik.Error(f"dask: worker has ravik {version}, this client {ravik.__version__}: {address}")
    return len(workers)


class SchedulerLost(ravik.Error):
    """The connection to the scheduler broke during a run. results holds the
    records of the files reported until then, in name order; the other
    files' outcomes are unknown (workers may still be converting them)."""

    def __init__(self, message: str, results: List[FileResult]) -> None:
        super().__init__(message)
        self.results = results


class _Lost(Exception):
    def __init__(self, outcomes: List[_Outcome], total: int) -> None:
        super().__init__()
        self.outcomes = outcomes
        self.total = total


def _absolute(path: bytes, cwd: bytes) -> bytes:
    # Joined, not normalised: "a/../b" must mean on the worker what it
    # means here, links included.
    return path if path.startswith(b"/") else cwd + b"/" + path


def _respelled(message: str, sent: bytes, spelled: bytes) -> str:
    """A worker's message about the absolute path `sent`, as it reads for
    the path as the caller spelled it (the message may end inside the path,
    cut at the library's length)."""
    if sent == spelled:
        return message
    text = os.fsencode(message)
    at = text.find(sent)
    if at >= 0:
        text = text[:at] + spelled + text[at + len(sent):]
    elif len(text) >= _plan.MAX_MESSAGE_BYTES:
        for k in range(min(len(sent), len(text)), 0, -1):
            if text.endswith(sent[:k]):
                text = text[:-k] + spelled
                break
    return _plan.message(text)


def _as_spelled(outcome: _Outcome, entry: _plan.Entry, sent: _plan.Entry) -> _Outcome:
    r, size = outcome
    message = _respelled(_respelled(r.message, sent.input_path, entry.input_path), sent.output_path, entry.output_path)
    return r._replace(input=os.fsdecode(entry.input_path), output=os.fsdecode(entry.output_path), message=message), size


_CANNOT_READ = re.compile(r"(?:process_file: )?cannot read ")


def _failure(entry: _plan.Entry, text: bytes) -> _Outcome:
    return FileResult(os.fsdecode(entry.input_path), os.fsdecode(entry.output_path), False,
                      _plan.message(text), 0), 0


# Temporaries of an output: ".NAME.ravik-PID-XXXXXX", NAME cut at 200 bytes.
_TEMPORARY = re.compile(rb"\.(.*)\.ravik-[0-9]+-[0-9A-Za-z]{6}", re.DOTALL)
_TEMPORARY_NAME_BYTES = 200


def remove_temporaries(output_dir: Path, names: Sequence[bytes]) -> int:
    """Removes the temporaries that writers of the output names `names`
    left in output_dir when they were killed mid-file; returns how many.
    Only for names no one is writing any more."""
    wanted = {n[:_TEMPORARY_NAME_BYTES] for n in names}
    folder = ravik._path("output_dir", output_dir)
    try:
        listed = os.listdir(folder)
    except OSError:
        return 0
    removed = 0
    for name in listed:
        m = _TEMPORARY.fullmatch(name)
        if m and m.group(1) in wanted:
            try:
                os.unlink(folder + b"/" + name)
                removed += 1
            except OSError:
                pass
    return removed


def _other_workers(client: Any, address: Optional[str], timeout: float) -> List[str]:
    """The workers but `address`, waiting up to timeout seconds for one
    (the others may be restarting)."""
    deadline = time.monotonic() + timeout
    while True:
        others = [w for w in client.scheduler_info()["workers"] if w != address]
        if others or address is None or time.monotonic() > deadline:
            return others
        time.sleep(0.1)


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
    """The outcomes of a run in name order; raises _Lost with those gathered
    so far when the scheduler goes away."""
    from concurrent.futures import CancelledError

    from distributed import as_completed
    from distributed.comm import CommClosedError
    from distributed.scheduler import KilledWorker

    if batch is not None and (not isinstance(batch, int) or batch < 1):
        raise ValueError(f"batch must be a positive int or None, not {batch!r}")
    check_workers(client, timeout)
    entries = ravik._plan_dir(input_dir, output_dir, settings)
    # Workers may have started in other folders: they get absolute paths,
    # the records keep the caller's.
    cwd = os.getcwdb()
    sent = [e._replace(input_path=_absolute(e.input_path, cwd), output_path=_absolute(e.output_path, cwd))
            for e in entries]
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
    tasks = {}
    pending = as_completed()

    def submit(indices: List[int], kind: str, workers: Optional[List[str]] = None) -> None:
        # One key per task and attempt: Dask's own rerun after a lost worker
        # replaces a result, never adds a second one.
        key = f"ravik-convert-{run}-{kind}-{indices[0]}"
        # A preference, not a restriction: the other workers may be gone
        # (or replaced under new addresses) when the task is scheduled.
        f = client.submit(_convert_batch, [sent[i] for i in indices], settings, keep_buffers, key=key, pure=False,
                          retries=retries, workers=workers, allow_other_workers=workers is not None)
        tasks[f.key] = indices
        pending.add(f)

    for start in range(0, len(todo), batch):
        submit(todo[start : start + batch], "b")
    reread = set()
    try:
        for f in pending:
            indices = tasks.pop(f.key)
            try:
                address, results = f.result()
            except KilledWorker:
                if len(indices) > 1:
                    # Alone, the file that takes its workers down is found
                    # and the others convert.
                    for i in indices:
                        submit([i], "alone")
                else:
                    i = indices[0]
                    outcomes[i] = _failure(entries[i], b"run: worker died converting " + entries[i].input_path)
                continue
            except (CancelledError, CommClosedError):
                raise
            except Exception as e:  # the task itself raised, retries times over
                for i in indices:
                    outcomes[i] = _failure(entries[i], b"run: worker failed converting " + entries[i].input_path
                                           + os.fsencode(": " + _describe(e)))
                continue
            finally:
                f.release()
            for i, outcome in zip(indices, results):
                outcome = _as_spelled(outcome, entries[i], sent[i])
                if not outcome[0].ok and i not in reread and _CANNOT_READ.match(outcome[0].message):
                    # A worker that cannot see the shared folder fails fast
                    # and would take many files: once more, elsewhere.
                    others = _other_workers(client, address, timeout)
                    if others:
                        reread.add(i)
                        submit([i], "reread", others)
                        continue
                outcomes[i] = outcome
    except (CancelledError, CommClosedError, OSError):
        raise _Lost([o for o in outcomes if o is not None], len(entries)) from None
    remove_temporaries(output_dir, [os.path.basename(sent[i].output_path) for i in todo])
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
    ravik.Error when the run cannot start (see check_workers), and
    SchedulerLost, with the records gathered so far, when the scheduler
    goes away during the run.

    A file whose worker dies (memory limit, OOM killer, crash) as often as
    the scheduler allows fails with "run: worker died converting PATH";
    the other files of its task are converted on. A file that fails with
    "cannot read" is tried once more on another worker, since the first
    may not see the shared folder. Paths are made absolute before they are
    sent, so workers may run in any folder; the records keep the paths as
    given. At the end the client removes the temporaries that killed
    workers left for the run's outputs. With keep_buffers (the default) each worker process that
    converts lets glibc keep up to 128 MiB of freed memory for the next
    file instead of returning it at once, as Dask's nanny otherwise makes
    it do; pass False to leave the workers' malloc settings alone.
    """
    s = ravik._settings(resize, format, quality, watermark)
    try:
        return [r for r, _ in _run(client, input_dir, output_dir, s, batch, retries, timeout, keep_buffers)]
    except _Lost as lost:
        raise SchedulerLost(_lost_message(client, lost), [r for r, _ in lost.outcomes]) from None


def _lost_message(client: Any, lost: _Lost) -> str:
    address = getattr(getattr(client, "scheduler", None), "address", "")
    return f"dask: lost the scheduler {address} after {len(lost.outcomes)} of {lost.total} files"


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


_FORMAT_NAMES = {"auto": None, "png": "png", "jpeg": "jpeg", "jpg": "jpeg", "webp": "webp"}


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
                   type=_checked(r"auto|png|jpeg|jpg|webp", "expected auto, png, jpeg or webp", lambda m: m.group()),
                   help="auto (from each input's extension), png, jpeg or webp")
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

    # The client's own log would print a traceback for a lost scheduler or
    # worker; the outcome is reported here in one line instead.
    logging.disable(logging.ERROR)
    try:
        client = Client(args.scheduler, timeout=30)
    except (OSError, ValueError, TimeoutError):
        _say(f"dask: cannot reach the scheduler {args.scheduler}")
        return 1
    lost = None
    try:
        outcomes = _run(client, args.input_dir, args.output_dir, settings, DEFAULT_BATCH, DEFAULT_RETRIES, 60.0)
    except ravik.Error as e:
        _say(e.message)
        return 1
    except _Lost as e:
        lost, outcomes = _lost_message(client, e), e.outcomes
    finally:
        client.close(timeout=5)
    failed = 0
    for r, _ in outcomes:
        if not r.ok:
            failed += 1
            _say(r.message)
    if lost is not None:
        _say(lost)
    elif 0 < failed < len(outcomes):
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
    return 0 if failed == 0 and lost is None else 1


if __name__ == "__main__":
    from ravik.dask import main as _main

    sys.exit(_main())
