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

Conversions release the GIL, so a worker converts on all its threads:

    dask-worker tcp://scheduler:8786 --nworkers 2 --nthreads 7

convert_dir refuses a cluster with a worker that cannot import ravik (or
has another version). A worker that dies during a file has its tasks run
again elsewhere; each file's result is counted once, and a file that keeps
killing its workers fails alone with "run: worker died converting PATH".

From the shell, with the ravik tool's options that make sense for a
cluster (its conversion options, -R, --update, --in-place, --shard,
--verbose and --stats, taken and refused in its words):

    python3 -m ravik.dask --scheduler tcp://scheduler:8786 -r 800 INPUT_DIR OUTPUT_DIR
"""

import argparse
import errno
import logging
import os
import re
import signal
import sys
import threading
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

import ravik
from ravik import FileResult, Path, _core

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
_Entry = ravik.Entry


_buffers_kept = False


def _keep_buffers() -> None:
    """Once per worker process: lets glibc keep freed picture buffers for
    the next file. Dask's nanny starts workers with MALLOC_TRIM_THRESHOLD_
    set, which also fixes the mmap threshold, so every picture buffer would
    be mapped and faulted in anew for each file (about a sixth of a 4 MP
    photo's conversion). The same as starting the worker with
    MALLOC_TRIM_THRESHOLD_=134217728 MALLOC_MMAP_THRESHOLD_=33554432."""
    global _buffers_kept
    if not _buffers_kept:
        _buffers_kept = True
        _core.keep_freed_buffers()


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


def _convert_batch(entries: Sequence[_Entry], settings: Dict[str, Any],
                   keep_buffers: bool = True) -> Tuple[Optional[str], List[Tuple[Any, ...]]]:
    """Runs in a worker, on one of its threads: converts the entries one
    picture after the other (the outputs of a picture together, from one
    decode); returns the worker's address with the core's outcomes."""
    if keep_buffers:
        _keep_buffers()
    options = _core.options(**settings)
    outcomes: List[Tuple[Any, ...]] = []
    for group in _pictures(entries):
        outcomes.extend([_convert_one(group[0], options)] if len(group) == 1 else _core.run_plan(group, options))
    return _worker_address(), outcomes


def _convert_one(entry: _Entry, options: Any) -> Tuple[Any, ...]:
    return _core.run_plan([entry], options)[0]


def _pictures(entries: Sequence[_Entry]) -> List[List[_Entry]]:
    """The entries in runs of one picture's outputs (its entries follow
    each other under its name)."""
    out: List[List[_Entry]] = []
    for e in entries:
        if out and out[-1][-1][:2] == e[:2]:
            out[-1].append(e)
        else:
            out.append([e])
    return out


def _batches(todo: List[int], entries: Sequence[_Entry], batch: int) -> List[List[int]]:
    """The entries to convert, batch at a time, a picture's outputs never
    cut apart."""
    out: List[List[int]] = []
    for i in todo:
        same = bool(out) and entries[out[-1][-1]][:2] == entries[i][:2]
        if out and (same or len(out[-1]) < batch):
            out[-1].append(i)
        else:
            out.append([i])
    return out


# Evaluated on every worker before a run: a worker that cannot import the
# package would otherwise fail each of its tasks with its own traceback.
_WORKER_VERSION = "__import__('ravik.dask').__version__"


def _describe(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def check_workers(client: Any, timeout: float = 60.0) -> int:
    """Waits for at least one worker (up to timeout seconds) and returns
    their number; raises ravik.Error when none comes or a worker cannot
    import this version of ravik."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        raise ravik.Error(f"dask: no worker joined the scheduler within {timeout:g} s") from None
    workers = client.scheduler_info()["workers"]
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


class _Ended(Exception):
    """The run ended early: outcomes are those gathered until then, of
    total entries."""

    def __init__(self, outcomes: List[_Outcome], total: int) -> None:
        super().__init__()
        self.outcomes = outcomes
        self.total = total


class _Lost(_Ended):
    """The scheduler went away."""


class _Interrupted(_Ended):
    """Ctrl-C (or, in the command, a stop signal): stop."""

    def __init__(self, outcomes: List[_Outcome], total: int, stop: KeyboardInterrupt) -> None:
        super().__init__(outcomes, total)
        self.stop = stop


def _absolute(path: bytes, cwd: bytes) -> bytes:
    # Joined, not normalised: "a/../b" must mean on the worker what it
    # means here, links included.
    return path if path.startswith(b"/") else cwd + b"/" + path


def _respelled(message: bytes, sent: bytes, spelled: bytes) -> bytes:
    """A worker's message about the absolute path `sent`, as it reads for
    the path as the caller spelled it."""
    return message if sent == spelled else message.replace(sent, spelled, 1)


def _as_spelled(outcome: Tuple[Any, ...], entry: _Entry, sent: _Entry) -> _Outcome:
    message = _respelled(_respelled(outcome[1], sent[1], entry[1]), sent[2], entry[2])
    return ravik._record(entry, (outcome[0], message) + tuple(outcome[2:])), outcome[3]


_CANNOT_READ = re.compile(r"(?:process_file: )?cannot read ")


# The reason of a run refused for converting onto its own pictures.
_IN_PLACE_HINT = "in_place=True converts into the input folder"


def _failure(entry: _Entry, text: bytes, reason: bytes = b"") -> _Outcome:
    return ravik._record(entry, (False, text, reason, 0, 0, 0, 0, None)), 0


# Temporaries of an output: ".NAME.ravik-PID-XXXXXX", NAME cut at 200 bytes.
_TEMPORARY = re.compile(rb"\.(.*)\.ravik-[0-9]+-[0-9A-Za-z]{6}", re.DOTALL)
_TEMPORARY_NAME_BYTES = 200


def remove_temporaries(output_dir: Path, names: Sequence[bytes]) -> int:
    """Removes the temporaries that writers of the output names `names`
    left in output_dir when they were killed mid-file; returns how many.
    Only for names no one is writing any more."""
    folder = ravik._path("output_dir", output_dir)
    return _remove_temporaries_of([folder + b"/" + n for n in names])


def _remove_temporaries_of(outputs: Sequence[bytes]) -> int:
    """remove_temporaries for output paths in any folders (those of a tree
    run): each folder is read once, for the names of its outputs."""
    wanted: Dict[bytes, set] = {}
    for path in outputs:
        folder, _, name = path.rpartition(b"/")
        wanted.setdefault(folder or b"/", set()).add(name[:_TEMPORARY_NAME_BYTES])
    removed = 0
    for folder, names in wanted.items():
        try:
            listed = os.listdir(folder)
        except OSError:
            continue
        for name in listed:
            m = _TEMPORARY.fullmatch(name)
            if m and m.group(1) in names:
                try:
                    os.unlink(folder + b"/" + name)
                    removed += 1
                except OSError:
                    pass
    return removed


# Why a worker may fail to read a file that another worker can read: the
# shared folder missing or not readable there, or its mount failing.
_WORKER_REASONS = frozenset(os.strerror(e) for e in (errno.ENOENT, errno.ENOTDIR, errno.EACCES, errno.EPERM,
                                                     errno.EIO, errno.ESTALE, errno.ENOTCONN))


def _read_elsewhere(result: FileResult) -> bool:
    """Whether another worker might read what this one could not."""
    return not result.ok and result.reason in _WORKER_REASONS and _CANNOT_READ.match(result.message) is not None


def _other_workers(client: Any, address: Optional[str]) -> List[str]:
    """The workers but `address`, as the scheduler has them now."""
    return [w for w in client.scheduler_info()["workers"] if w != address]


def _run(
    client: Any,
    input_dir: Path,
    output_dir: Path,
    settings: Any,
    batch: Optional[int],
    retries: int,
    timeout: float,
    keep_buffers: bool = True,
    recursive: bool = False,
    update: bool = False,
    said: Optional[List[str]] = None,
    in_place: bool = False,
    shard: Optional[Tuple[int, int]] = None,
    verbose: bool = False,
) -> List[_Outcome]:
    """The outcomes of a run in name order; raises _Lost with those gathered
    so far when the scheduler goes away, _Interrupted on Ctrl-C. said
    receives the lines on what the run skipped (ravik._plan)."""
    from concurrent.futures import CancelledError

    from distributed import as_completed
    from distributed.comm import CommClosedError
    from distributed.scheduler import KilledWorker

    if batch is not None and (not isinstance(batch, int) or batch < 1):
        raise ValueError(f"batch must be a positive int or None, not {batch!r}")
    options = ravik._options(settings)
    check_workers(client, timeout)
    entries = ravik._plan(input_dir, output_dir, options, recursive, update, shard, said=said, in_place=in_place,
                          verbose=verbose)
    # Workers may have started in other folders: they get absolute paths,
    # the records keep the caller's.
    cwd = os.getcwdb()
    sent = [(e[0], _absolute(e[1], cwd), _absolute(e[2], cwd)) + tuple(e[3:]) for e in entries]
    settings = dict(settings)
    if settings.get("watermark_image") is not None:
        settings["watermark_image"] = _absolute(os.fsencode(settings["watermark_image"]), cwd)
    font = settings.get("watermark_font")
    if font is not None and os.path.exists(font):  # a file, not a family
        settings["watermark_font"] = _absolute(os.fsencode(font), cwd)
    outcomes: List[Optional[_Outcome]] = [None] * len(entries)
    todo = []
    for i, e in enumerate(entries):
        if e[3] == 0:
            todo.append(i)
        else:
            # As the core words a failure: the message, then its reason.
            outcomes[i] = _failure(e, e[4] + (b": " + e[5] if e[5] else b""), e[5])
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

    reread = set()

    def settle(f: Any, indices: List[int]) -> None:
        """Records the outcomes of finished task f, or sends its files again."""
        try:
            address, results = f.result()
        except KilledWorker:
            if len(indices) > 1:
                # Alone, the file that takes its workers down is found and
                # the others convert.
                for i in indices:
                    submit([i], "alone")
            else:
                i = indices[0]
                outcomes[i] = _failure(entries[i], b"run: worker died converting " + entries[i][1])
            return
        except (CancelledError, CommClosedError):
            raise
        except Exception as e:  # the task itself raised, retries times over
            for i in indices:
                outcomes[i] = _failure(entries[i], b"run: worker failed converting " + entries[i][1]
                                       + os.fsencode(": " + _describe(e)))
            return
        for i, outcome in zip(indices, results):
            outcome = _as_spelled(outcome, entries[i], sent[i])
            if i not in reread and _read_elsewhere(outcome[0]):
                # A worker that cannot see the shared folder fails fast and
                # would take many files: once more, elsewhere. With no other
                # worker now the failure stands: waiting for one would hold
                # up every result behind it.
                others = _other_workers(client, address)
                if others:
                    reread.add(i)
                    submit([i], "reread", others)
                    continue
            outcomes[i] = outcome

    try:
        for indices in _batches(todo, entries, batch):
            submit(indices, "b")
        for f in pending:
            try:
                settle(f, tasks.pop(f.key))
            finally:
                # Once its outcomes are recorded: the scheduler forgets a
                # task only when they are.
                f.release()
    except (CancelledError, CommClosedError, OSError):
        raise _Lost([o for o in outcomes if o is not None], len(entries)) from None
    except KeyboardInterrupt as e:
        # The tasks not started are dropped when the client closes; those
        # running finish their files whole.
        raise _Interrupted([o for o in outcomes if o is not None], len(entries), e) from None
    # A worker killed mid-file leaves its temporary, whether its task then
    # ran again elsewhere or failed: the client is not told which entries
    # it held, so every output folder of the run is cleaned of the
    # temporaries of its outputs, which no one writes any more.
    _remove_temporaries_of([sent[i][2] for i in todo])
    return [o for o in outcomes if o is not None]


def convert_dir(
    client: Any,
    input_dir: Path,
    output_dir: Path,
    *,
    batch: Optional[int] = DEFAULT_BATCH,
    retries: int = DEFAULT_RETRIES,
    timeout: float = 60.0,
    keep_buffers: bool = True,
    recursive: bool = False,
    update: bool = False,
    in_place: bool = False,
    shard: Optional[Tuple[int, int]] = None,
    **options: Any,
) -> List[FileResult]:
    """ravik.convert_dir on the workers of a distributed.Client.

    Same options (recursive, update, in_place and shard included), candidates, names,
    messages and results as ravik.convert_dir (invalid options raise
    ValueError on the client);
    the output folder is created by the client. Workers convert on all
    their threads. batch files go into one task (None: about four tasks
    per worker thread, at most 16 files each); a task that raises is tried
    retries more
    times. Waits up to timeout seconds for a first worker. Raises
    ravik.Error when the run cannot start (see check_workers), and
    SchedulerLost, with the records gathered so far, when the scheduler
    goes away during the run.

    A file whose worker dies (memory limit, OOM killer, crash) as often as
    the scheduler allows fails with "run: worker died converting PATH";
    the other files of its task are converted on. A file that a worker
    cannot read for a reason another worker may not share (no such file,
    permission denied, an I/O error) is tried once more on another worker,
    if there is one at that moment, since the first may not see the shared
    folder; an empty file or a damaged picture is not. Paths are made
    absolute before they are sent, so workers may run in any folder; the
    records keep the paths as given. At the end the client removes the
    temporaries that killed workers left for the run's outputs, in every
    output folder of the run. With keep_buffers (the default) each worker
    process that converts lets glibc keep up to 128 MiB of freed memory
    for the next file instead of returning it at once, as Dask's nanny
    otherwise makes it do; pass False to leave the workers' malloc
    settings alone.
    """
    try:
        return [r for r, _ in _run(client, input_dir, output_dir, options, batch, retries, timeout, keep_buffers,
                                   recursive, update, in_place=in_place, shard=shard)]
    except _Lost as lost:
        raise SchedulerLost(_lost_message(client, lost), [r for r, _ in lost.outcomes]) from None
    except _Interrupted as interrupted:
        raise interrupted.stop


def _lost_message(client: Any, lost: _Lost) -> str:
    address = getattr(getattr(client, "scheduler", None), "address", "")
    return f"dask: lost the scheduler {address} after {len(lost.outcomes)} of {lost.total} files"


# The command line: the ravik tool's conversion options and messages.

def escaped(text: str) -> bytes:
    """text's bytes made safe to print, as the ravik tool prints names: no
    control character, C1 control or bidirectional override reaches the
    terminal ("\\n", "\\t", "\\\\", "\\ooo")."""
    return _core.escape(os.fsencode(text))


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        # An option's refused value reads as the ravik tool says it.
        raise _Usage(re.sub(r"^argument \S+: (invalid --)", r"\1", message))


def _taken(name: str) -> Any:
    """An argparse type: the option's text (None: given without a value)
    checked by the option table as the tool checks it, made the value of
    its keyword."""
    def parse(text: Optional[str]) -> Any:
        try:
            return _core.parse_option(name, None if text is None else os.fsencode(text))
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    parse.__name__ = name
    return parse


def _options_of(faces: str) -> List[Dict[str, Any]]:
    return [o for o in _core.option_table() if faces in o["faces"]]


def _parser() -> argparse.ArgumentParser:
    """The command line: --scheduler and the option table's options for
    this command, with the tool's names, help and messages."""
    p = _Parser(
        prog="python3 -m ravik.dask",
        description="Converts every picture directly inside INPUT_DIR into OUTPUT_DIR on the workers of "
        "a Dask cluster, with the names, rules and messages of the ravik tool. Every worker must see the "
        "paths as the client does (a shared file system); workers convert on all their threads.",
        epilog="Exit status: 0 every picture converted, 1 a conversion failed or nothing was converted, "
        "2 bad usage, 130 interrupted (Ctrl-C).",
        add_help=False,
    )
    p.add_argument("--scheduler", required=True, metavar="ADDRESS", help="the scheduler, e.g. tcp://host:8786")
    for o in _options_of("dask"):
        names = ([f"-{o['letter']}"] if o["letter"] else []) + [f"--{o['name']}"]
        text = o["help"].replace("%", "%%")
        if o["kind"] == "action":
            p.add_argument(*names, action="help", help=text)
        elif o["kind"] == "flag":
            p.add_argument(*names, dest=o["keyword"], action="store_const", const=True, help=text)
        else:
            taken = _taken(o["name"])
            optional = {"nargs": "?", "const": taken(None)} if o["implied"] else {}
            p.add_argument(*names, dest=o["keyword"], metavar=o["metavar"], type=taken, help=text, **optional)
    p.add_argument("input_dir", metavar="INPUT_DIR")
    p.add_argument("output_dir", metavar="OUTPUT_DIR")
    return p


def _read_command(argv: Optional[Sequence[str]]) -> Tuple[argparse.Namespace, Dict[str, Any]]:
    """The command line's arguments and the keywords of its conversion
    options, each checked as the tool checks it; _Usage in the tool's
    words for one it refuses."""
    # An option whose value may be left out takes one only after "=", as
    # getopt has it for the tool ("--trim=3"): given bare it is made
    # "--trim=VALUE" with its implied value, so that argparse does not take
    # the next word (INPUT_DIR) for its value.
    implied = {"--" + o["name"]: o["implied"] for o in _options_of("dask") if o["implied"]}
    argv = [f"{a}={implied[a]}" if a in implied else a for a in (sys.argv[1:] if argv is None else argv)]
    args = _parser().parse_args(argv)
    settings = {o["keyword"]: getattr(args, o["keyword"]) for o in _options_of("dask")
                if o["scope"] == "conversion" and getattr(args, o["keyword"]) is not None}
    try:
        ravik._options(settings)
    except _core.OptionError as e:
        # What only the options together say (a logo that cannot be read, a
        # font that cannot be used, a name template without a format), in
        # the tool's words too.
        if e.said is not None:
            raise _Usage(os.fsdecode(e.said)) from None
        given = settings[e.option.replace("-", "_")]
        text = os.fsencode(given) if isinstance(given, str) else str(given).encode()
        raise _Usage(os.fsdecode(_core.option_message(e.option, text, e.why))) from None
    return args, settings


def _say(message: str) -> None:
    sys.stderr.flush()
    sys.stderr.buffer.write(b"ravik: " + escaped(message) + b"\n")
    sys.stderr.buffer.flush()


def _stats(outcomes: List[_Outcome]) -> str:
    done = [(r, size) for r, size in outcomes if r.ok]
    return _core.format_stats(len(done), len(outcomes) - len(done), sum(size for _, size in done),
                              sum(r.bytes for r, _ in done))


def _close(client: Any) -> None:
    """Closes the client, waiting a few seconds at most: a scheduler that
    is gone, or slow to answer on a busy machine, changes nothing of what
    the run did."""
    try:
        client.close(timeout=5)
    except (TimeoutError, OSError):
        pass


class _StopSignal(KeyboardInterrupt):
    """SIGTERM or SIGHUP: the command stops as on Ctrl-C."""

    def __init__(self, signo: int) -> None:
        super().__init__(signo)
        self.signo = signo


def _stop_on_signals() -> Dict[int, Any]:
    """Makes SIGTERM and SIGHUP stop the command as Ctrl-C does, where
    Python handles signals (its main thread); returns the handlers they
    had."""
    def stop(signo: int, frame: Any) -> None:
        raise _StopSignal(signo)

    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signo in (signal.SIGTERM, signal.SIGHUP):
            handler = signal.getsignal(signo)
            if handler != signal.SIG_IGN:
                previous[signo] = signal.signal(signo, stop)
    return previous


def _stopped_status(stop: KeyboardInterrupt) -> int:
    """The exit status of a command a signal stopped, as a shell reports
    a program that signal ended: 130 for Ctrl-C."""
    return 128 + getattr(stop, "signo", signal.SIGINT)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status."""
    try:
        args, settings = _read_command(argv)
    except _Usage as e:
        _say(str(e))
        sys.stderr.write("Try 'python3 -m ravik.dask --help' for more information.\n")
        return 2
    previous = _stop_on_signals()
    try:
        return _command(args, settings)
    finally:
        for signo, handler in previous.items():
            signal.signal(signo, handler)


def _command(args: argparse.Namespace, settings: Dict[str, Any]) -> int:
    """The run of the command line's checked arguments; the exit status."""
    from distributed import Client

    # The client's own log would print a traceback for a lost scheduler or
    # worker; the outcome is reported here in one line instead.
    logging.disable(logging.ERROR)
    try:
        client = Client(args.scheduler, timeout=30)
    except (OSError, ValueError, TimeoutError):
        _say(f"dask: cannot reach the scheduler {args.scheduler}")
        return 1
    except KeyboardInterrupt as e:
        return _stopped_status(e)
    ended = None  # the last line of a run that ended early
    stopped: Optional[KeyboardInterrupt] = None
    said: List[str] = []  # what the run skipped, said as the tool says it
    try:
        outcomes = _run(client, args.input_dir, args.output_dir, settings, DEFAULT_BATCH, DEFAULT_RETRIES, 60.0,
                        True, bool(args.recursive), bool(args.update), said, bool(args.in_place), args.shard,
                        bool(args.verbose))
    except ravik.Error as e:
        if e.reason == _IN_PLACE_HINT:
            # Refused as the tool refuses it: a usage error, in its words.
            _say(e.message[:-len(e.reason)] + "use --in-place to convert into the input folder")
            return 2
        _say(e.message)
        for line in said:
            _say(line)
        return 1
    except _Lost as e:
        ended, outcomes = _lost_message(client, e), e.outcomes
    except _Interrupted as e:
        # As the tool: the failures so far, how far the run got, the
        # statistics of the files done.
        stopped, outcomes = e.stop, e.outcomes
        ended = _core.interrupted_summary(len(outcomes), e.total)
    except KeyboardInterrupt as e:  # before the run started: nothing to say
        return _stopped_status(e)
    finally:
        _close(client)
    for line in said:
        _say(line)
    failed = 0
    last = None
    for r, _ in outcomes:
        if not r.ok:
            failed += 1
            # The outputs of a picture that fail alike are said once.
            if (r.input, r.message) != last:
                _say(r.message)
            last = (r.input, r.message)
    if ended is not None:
        _say(ended)
    elif 0 < failed < len(outcomes):
        _say(_core.failed_summary(failed, len(outcomes)))
    if args.stats:
        try:
            print(_stats(outcomes), flush=True)
        except OSError as e:
            _say("write error on standard output" + (f": {e.strerror}" if e.strerror else ""))
            # What could not be written is dropped, so that the exit does
            # not try it again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
    if stopped is not None:
        return _stopped_status(stopped)
    return 0 if failed == 0 and ended is None else 1


if __name__ == "__main__":
    from ravik.dask import main as _main

    sys.exit(_main())
