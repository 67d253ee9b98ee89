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
import json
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

__all__ = ["SchedulerLost", "check_workers", "convert_dir", "convert_manifest", "main", "remove_temporaries"]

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


def _convert_batch(entries: Sequence[Any], settings: Dict[str, Any],
                   keep_buffers: bool = True) -> Tuple[Optional[str], List[bytes]]:
    """Runs in a worker, on one of its threads: converts a partition's
    entries (ravik.convert_entries, in this thread; the outputs of a picture
    together, from one decode); returns the worker's address with the
    result record of each, a JSON line."""
    if keep_buffers:
        _keep_buffers()
    return _worker_address(), _convert_entries(entries, settings)


def _convert_entries(entries: Sequence[Any], settings: Dict[str, Any]) -> List[bytes]:
    return [line for _, _, line in _core.convert_entries(entries, _core.options(**settings), 1)]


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


class _Tally:
    """What a run has gathered: the count of entries planned and settled,
    the failures, the byte totals and, when asked for, every record by its
    place in the plan. Its memory grows with the failures (and the records
    kept), not with the files."""

    def __init__(self, keep: bool) -> None:
        self.keep = keep
        self.records: Dict[int, FileResult] = {}
        self.failures: List[Tuple[int, FileResult]] = []
        self.planned = 0
        self.settled = 0
        self.converted = 0
        self.input_bytes = 0
        self.output_bytes = 0

    def add(self, index: int, outcome: "_Outcome") -> None:
        record, size = outcome
        self.settled += 1
        if record.ok:
            self.converted += 1
            self.input_bytes += size
            self.output_bytes += record.bytes
        else:
            self.failures.append((index, record))
        if self.keep:
            self.records[index] = record

    def in_order(self) -> List[FileResult]:
        return [self.records[i] for i in sorted(self.records)]


class _Ended(Exception):
    """The run ended early: the tally of what was gathered until then."""

    def __init__(self, tally: _Tally) -> None:
        super().__init__()
        self.tally = tally


class _Lost(_Ended):
    """The scheduler went away."""


class _Interrupted(_Ended):
    """Ctrl-C (or, in the command, a stop signal): stop."""

    def __init__(self, tally: _Tally, stop: KeyboardInterrupt) -> None:
        super().__init__(tally)
        self.stop = stop


def _absolute(path: bytes, cwd: bytes) -> bytes:
    # Joined, not normalised: "a/../b" must mean on the worker what it
    # means here, links included.
    return path if path.startswith(b"/") else cwd + b"/" + path


def _respelled(message: bytes, sent: bytes, spelled: bytes) -> bytes:
    """A worker's message about the absolute path `sent`, as it reads for
    the path as the caller spelled it."""
    return message if sent == spelled else message.replace(sent, spelled, 1)


def _paths_sent(sent: Any) -> Tuple[bytes, bytes]:
    """The input and output of an entry as it was sent: a plan's tuple or
    a manifest's record."""
    if isinstance(sent, dict):
        return os.fsencode(sent["input"]), os.fsencode(sent["output"])
    return sent[1], sent[2]


def _as_spelled(line: bytes, entry: _Entry, sent: Any) -> _Outcome:
    """A worker's record of the entry sent with absolute paths, as the
    record of the entry as the caller spelled it, with its input's size."""
    r = json.loads(line)
    text = os.fsencode(r["message"] + (": " + r["reason"] if r["reason"] else ""))
    sent_in, sent_out = _paths_sent(sent)
    message = os.fsdecode(_respelled(_respelled(text, sent_in, entry[1]), sent_out, entry[2]))
    return FileResult(os.fsdecode(entry[1]), os.fsdecode(entry[2]), r["ok"], message, r["reason"], r["bytes"],
                      r["width"], r["height"], r["format"]), r["input_bytes"]


_CANNOT_READ = re.compile(r"(?:process_file: )?cannot read ")


# The reason of a run refused for converting onto its own pictures.
_IN_PLACE_HINT = "in_place=True converts into the input folder"


def _failure(entry: _Entry, text: bytes, reason: bytes = b"") -> _Outcome:
    return ravik._record(entry, (False, text, reason, 0, 0, 0, 0, None)), 0


def _not_converted(entry: _Entry) -> _Outcome:
    """An entry the plan does not convert, failed as the core words it: the
    message, then its reason."""
    return _failure(entry, entry[4] + (b": " + entry[5] if entry[5] else b""), entry[5])


def remove_temporaries(output_dir: Path, names: Sequence[bytes]) -> int:
    """Removes the temporaries that writers of the output names `names`
    left in output_dir when they were killed mid-file; returns how many.
    Only for names no one is writing any more."""
    folder = ravik._path("output_dir", output_dir)
    return _remove_temporaries_of([folder + b"/" + n for n in names])


def _remove_temporaries_of(outputs: Sequence[bytes]) -> int:
    """remove_temporaries for output paths in any folders (those of a tree
    run): each folder is read once, for the names of its outputs."""
    return _core.remove_temporaries(list(outputs))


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


# Partitions made from a streamed plan: the first ones small, so that
# results come back and every worker thread has work at once, then
# doubling every PARTITIONS_PER_SIZE partitions per thread, up to
# MAX_PARTITION files or MAX_PARTITION_BYTES of input, whichever comes first.
PARTITIONS_PER_SIZE = TASKS_PER_PROCESS
MAX_PARTITION = 1024
MAX_PARTITION_BYTES = 64 << 20
# Partitions handed to the scheduler ahead of the results, per worker thread.
AHEAD_PER_THREAD = 3
# Entries read from the plan at a time.
_PLAN_CHUNK = 4096


class _Run:
    """One run on the cluster: partitions of a streamed plan (or of a
    manifest) submitted a few ahead of the results, each settled as it
    comes back."""

    def __init__(self, client: Any, settings: Dict[str, Any], batch: Optional[int], retries: int, keep_buffers: bool,
                 tally: _Tally) -> None:
        from distributed import as_completed

        self.client = client
        self.settings = settings
        self.batch = batch
        self.retries = retries
        self.keep_buffers = keep_buffers
        self.tally = tally
        self.run = uuid.uuid4().hex
        self.pending = as_completed()
        self.tasks: Dict[str, Any] = {}
        self.threads = max(1, sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values()))
        self.workers_seen = self._workers()
        self.made = 0  # partitions made from the plan
        self.reread: set = set()

    def _workers(self) -> frozenset:
        return frozenset(self.client.scheduler_info()["workers"])

    def size_now(self) -> int:
        """The files of the next partition (batch, else the ramp)."""
        if self.batch is not None:
            return self.batch
        step = self.made // (self.threads * PARTITIONS_PER_SIZE)
        return min(MAX_PARTITION, 1 << min(step, 20))

    def in_flight(self) -> int:
        return len(self.tasks)

    def room(self) -> bool:
        return self.in_flight() < self.threads * AHEAD_PER_THREAD

    def submit(self, items: List[Tuple[int, _Entry, _Entry]], kind: str, workers: Optional[List[str]] = None,
               log: Optional[bytes] = None) -> None:
        """items: (place in the plan, entry as spelled, entry as sent)."""
        # One key per task and attempt: Dask's own rerun after a lost worker
        # replaces a result, never adds a second one.
        key = f"ravik-convert-{self.run}-{kind}-{items[0][0]}"
        # A preference, not a restriction: the other workers may be gone
        # (or replaced under new addresses) when the task is scheduled.
        f = self.client.submit(_convert_batch, [sent for _, _, sent in items], self.settings, self.keep_buffers,
                               key=key, pure=False, retries=self.retries, workers=workers,
                               allow_other_workers=workers is not None)
        self.tasks[f.key] = (items, self._workers(), log)
        self.pending.add(f)

    def record(self, index: int, outcome: _Outcome, log_line: Optional[bytes], log: Optional[bytes]) -> None:
        self.tally.add(index, outcome)
        if log is not None and log_line is not None:
            _core.append_log(log, [log_line])

    def settle(self, f: Any) -> None:
        """Records the outcomes of finished task f, or sends its files again."""
        from concurrent.futures import CancelledError

        from distributed.comm import CommClosedError
        from distributed.scheduler import KilledWorker

        items, workers_then, log = self.tasks.pop(f.key)
        try:
            try:
                address, lines = f.result()
            except KilledWorker:
                if len(items) > 1:
                    # Alone, the file that takes its workers down is found and
                    # the others convert.
                    for item in items:
                        self.submit([item], "alone", log=log)
                else:
                    i, entry, _ = items[0]
                    self.record(i, _failure(entry, b"run: worker died converting " + entry[1]), None, None)
                return
            except (CancelledError, CommClosedError):
                raise
            except Exception as e:  # the task itself raised, retries times over
                for i, entry, _ in items:
                    self.record(i, _failure(entry, b"run: worker failed converting " + entry[1]
                                            + os.fsencode(": " + _describe(e))), None, None)
                return
            for (i, entry, sent), line in zip(items, lines):
                outcome = _as_spelled(line, entry, sent)
                if i not in self.reread and _read_elsewhere(outcome[0]):
                    # A worker that cannot see the shared folder fails fast and
                    # would take many files: once more, elsewhere. With no other
                    # worker now the failure stands: waiting for one would hold
                    # up every result behind it.
                    others = _other_workers(self.client, address)
                    if others:
                        self.reread.add(i)
                        self.submit([(i, entry, sent)], "reread", others, log)
                        continue
                self.record(i, outcome, line, log)
        finally:
            # A worker killed mid-file leaves its temporary, whether its task
            # then ran again elsewhere or failed: when a worker went away
            # while the task was out, the task's output folders are cleaned
            # of the temporaries of its outputs, which no one writes any more.
            if self._workers() != workers_then:
                _remove_temporaries_of([_paths_sent(sent)[1] for _, _, sent in items])

    def drain(self, fill: Any) -> None:
        """Settles tasks as they finish, refilling the window after each."""
        fill()
        for f in self.pending:
            try:
                self.settle(f)
            finally:
                # Once its outcomes are recorded: the scheduler forgets a
                # task only when they are.
                f.release()
            fill()


def _sent(entry: _Entry, cwd: bytes) -> _Entry:
    return (entry[0], _absolute(entry[1], cwd), _absolute(entry[2], cwd)) + tuple(entry[3:])


def _run(
    client: Any,
    input_dir: Optional[Path],
    output_dir: Optional[Path],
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
    keep: bool = True,
    manifest: Optional[Path] = None,
    part: Optional[Tuple[int, int]] = None,
) -> _Tally:
    """The run's tally (every record with keep); raises _Lost with what was
    gathered so far when the scheduler goes away, _Interrupted on Ctrl-C.
    said receives the lines on what the run skipped. The plan is streamed
    (or, with manifest, read a partition at a time) and submitted a few
    partitions ahead of the results, so the client holds only what is in
    flight."""
    from concurrent.futures import CancelledError

    from distributed.comm import CommClosedError

    if batch is not None and (not isinstance(batch, int) or batch < 1):
        raise ValueError(f"batch must be a positive int or None, not {batch!r}")
    options = ravik._options(settings)
    check_workers(client, timeout)
    # Workers may have started in other folders: they get absolute paths,
    # the records keep the caller's.
    cwd = os.getcwdb()
    settings = dict(settings)
    if settings.get("watermark_image") is not None:
        settings["watermark_image"] = _absolute(os.fsencode(settings["watermark_image"]), cwd)
    font = settings.get("watermark_font")
    if font is not None and os.path.exists(font):  # a file, not a family
        settings["watermark_font"] = _absolute(os.fsencode(font), cwd)
    tally = _Tally(keep)
    run = _Run(client, settings, batch, retries, keep_buffers, tally)
    try:
        if manifest is not None:
            _run_manifest(run, ravik._path("manifest", manifest), part, cwd, said)
        else:
            _run_plan(run, options, input_dir, output_dir, recursive, update, shard, in_place, verbose, cwd, said)
    except (CancelledError, CommClosedError, OSError):
        raise _Lost(tally) from None
    except KeyboardInterrupt as e:
        # The tasks not started are dropped when the client closes; those
        # running finish their files whole.
        raise _Interrupted(tally, e) from None
    return tally


def _plan_stream(kind: str, folder: bytes, output_dir: bytes, options: Any, in_place: bool, update: bool, k: int,
                 n: int) -> Any:
    """The run's plan, read a few entries at a time (the core's planner):
    take(n) gives (entries, their inputs' sizes), error() why it stopped."""
    return _core.Planner(kind, folder, output_dir, options, in_place, update, k, n)


def _run_plan(run: _Run, options: Any, input_dir: Path, output_dir: Path, recursive: bool, update: bool,
              shard: Optional[Tuple[int, int]], in_place: bool, verbose: bool, cwd: bytes,
              said: Optional[List[str]]) -> None:
    folder = ravik._path("input_dir", input_dir)
    flags = _core.run_options(recursive=recursive, update=update, shard=shard, in_place=in_place)
    k, n = flags["shard"]
    # Once per run, at the caller of the function that plans it.
    ravik._warn_of_missing_characters(options, 4)
    planner = _plan_stream("tree" if flags["recursive"] else "folder", folder, ravik._path("output_dir", output_dir),
                           options, flags["in_place"], flags["update"], k, n)
    start = planner.start_error()
    if start is not None:
        raise ravik.Error(os.fsdecode(start))
    tally = run.tally
    waiting: List[Tuple[int, _Entry, _Entry]] = []
    held = [0]
    ended = [False]

    def cut() -> None:
        """Submits the partitions the entries read so far make, while the
        window has room; reads more of the plan when it needs them."""
        while run.room():
            size = run.size_now()
            while not ended[0] and len(waiting) < size and held[0] < MAX_PARTITION_BYTES:
                entries, sizes = planner.take(_PLAN_CHUNK)
                if not entries:
                    ended[0] = True
                    stopped = planner.error()
                    if stopped is not None:
                        message, replaces = stopped
                        if replaces:
                            raise ravik.Error(os.fsdecode(message) + ": " + _IN_PLACE_HINT, _IN_PLACE_HINT)
                        raise ravik.Error(os.fsdecode(message))
                for e, bytes_in in zip(entries, sizes):
                    i = tally.planned
                    tally.planned += 1
                    if e[3] != 0:
                        tally.add(i, _not_converted(e))
                    else:
                        waiting.append((i, e, _sent(e, cwd), bytes_in))
                        held[0] += bytes_in
            if not waiting:
                return
            # Up to size files, and no more input bytes than a partition holds.
            take, total = 0, 0
            for w in waiting[:size]:
                take += 1
                total += w[3]
                if total >= MAX_PARTITION_BYTES:
                    break
            # A picture's outputs stay in one task, converted from one decode.
            while take < len(waiting) and waiting[take][1][:2] == waiting[take - 1][1][:2]:
                total += waiting[take][3]
                take += 1
            part = [(i, e, sent) for i, e, sent, _ in waiting[:take]]
            del waiting[:take]
            held[0] = max(0, held[0] - total)
            run.made += 1
            run.submit(part, "b")

    run.drain(cut)
    if said is not None:
        said.extend(os.fsdecode(line) for line in planner.skipped(verbose))
    if tally.planned == 0:
        raise ravik.Error("run: no images found in " + os.fsdecode(folder))


def _run_manifest(run: _Run, manifest: bytes, part: Optional[Tuple[int, int]], cwd: bytes,
                  said: Optional[List[str]]) -> None:
    """A manifest's partitions (those of part k of n), one task each; each
    result is appended to the partition's log as it settles, and what a log
    records as converted from an unchanged input is not sent again."""
    paths, entries, _, _, _, sizes, formats = _core.partition_paths(manifest)
    # Each entry is an output of its input as the plan numbers them.
    if sizes:
        run.settings = dict(run.settings, sizes=sizes)
    if formats:
        run.settings = dict(run.settings, formats=formats)
    k, n = part or (1, 1)
    first, last = _core.part_range(len(paths), k, n)
    todo = list(range(first - 1, last))
    tally = run.tally
    done_before = [0]

    def cut() -> None:
        while todo and run.room():
            partition, log = paths[todo.pop(0)]
            lines, logged, _ = _core.entries_to_do(partition, log)
            done_before[0] += len(logged)
            items = []
            for line in lines:
                r = json.loads(line)
                i = tally.planned
                tally.planned += 1
                e = (os.fsencode(r["name"]), os.fsencode(r["input"]), os.fsencode(r["output"]),
                     _STATES.get(r.get("state", "convert"), 0), os.fsencode(r.get("message", "")),
                     os.fsencode(r.get("reason", "")), r.get("variant", 0), r.get("variants", 1))
                if e[3] != 0:
                    tally.add(i, _not_converted(e))
                    continue
                sent = dict(r, input=os.fsdecode(_absolute(e[1], cwd)), output=os.fsdecode(_absolute(e[2], cwd)))
                items.append((i, e, sent))
            if items:
                run.submit_manifest(items, log)

    run.submit_manifest = lambda items, log: _submit_records(run, items, log)  # type: ignore[attr-defined]
    run.drain(cut)
    if said is not None and done_before[0]:
        said.append(f"skipped {done_before[0]}: {done_before[0]} done already (logged)")


_STATES = {"convert": 0, "taken": 1, "too-long": 2, "unreadable": 3, "unsized": 4}


def _submit_records(run: _Run, items: List[Tuple[int, _Entry, Dict[str, Any]]], log: bytes) -> None:
    """A manifest partition's task: the records go as they are (with their
    ids, for the log), made absolute."""
    run.submit([(i, e, sent) for i, e, sent in items], "p", log=log)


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
        return _run(client, input_dir, output_dir, options, batch, retries, timeout, keep_buffers, recursive, update,
                    in_place=in_place, shard=shard).in_order()
    except _Lost as lost:
        raise SchedulerLost(_lost_message(client, lost), lost.tally.in_order()) from None
    except _Interrupted as interrupted:
        raise interrupted.stop


def convert_manifest(client: Any, manifest: Path, *, part: Optional[Tuple[int, int]] = None,
                     batch: Optional[int] = DEFAULT_BATCH, retries: int = DEFAULT_RETRIES, timeout: float = 60.0,
                     keep_buffers: bool = True, **options: Any) -> List[FileResult]:
    """The partitions of a manifest (ravik.plan, the tool's ravik plan) on
    the workers of a distributed.Client: one task per partition (part=(k,
    n): those of part k of n, as the tool's ravik run --part K/N takes
    them), with the options of convert_dir. Each result is appended to its
    partition's log as it settles; an entry a log records as converted from
    an input whose modification time is still the same is not sent again
    (and has no record here). Returns the records of the entries converted
    now, in the manifest's order. batch is not used: a partition is a task."""
    try:
        return _run(client, None, None, options, None, retries, timeout, keep_buffers, manifest=manifest,
                    part=part).in_order()
    except _Lost as lost:
        raise SchedulerLost(_lost_message(client, lost), lost.tally.in_order()) from None
    except _Interrupted as interrupted:
        raise interrupted.stop


def _lost_message(client: Any, lost: _Lost) -> str:
    address = getattr(getattr(client, "scheduler", None), "address", "")
    return f"dask: lost the scheduler {address} after {lost.tally.settled} of {lost.tally.planned} files"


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
    p.add_argument("input_dir", metavar="INPUT_DIR", nargs="?")
    p.add_argument("output_dir", metavar="OUTPUT_DIR", nargs="?")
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
    if args.manifest is None and args.output_dir is None:
        raise _Usage("missing INPUT_DIR or OUTPUT_DIR (or --manifest DIR)")
    if args.manifest is not None and args.input_dir is not None:
        raise _Usage(f"extra operand '{args.input_dir}' (--manifest names the run's inputs and outputs)")
    if args.part is not None and args.manifest is None:
        raise _Usage("--part needs --manifest")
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


def _stats(tally: _Tally) -> str:
    return _core.format_stats(tally.converted, tally.settled - tally.converted, tally.input_bytes,
                              tally.output_bytes)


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
        tally = _run(client, args.input_dir, args.output_dir, settings, DEFAULT_BATCH, DEFAULT_RETRIES, 60.0,
                     True, bool(args.recursive), bool(args.update), said, bool(args.in_place), args.shard,
                     bool(args.verbose), keep=False, manifest=args.manifest, part=args.part)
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
        ended, tally = _lost_message(client, e), e.tally
    except _Interrupted as e:
        # As the tool: the failures so far, how far the run got, the
        # statistics of the files done.
        stopped, tally = e.stop, e.tally
        ended = _core.interrupted_summary(tally.settled, tally.planned)
    except KeyboardInterrupt as e:  # before the run started: nothing to say
        return _stopped_status(e)
    finally:
        _close(client)
    for line in said:
        _say(line)
    failed = len(tally.failures)
    last = None
    for _, r in sorted(tally.failures, key=lambda f: f[0]):
        # The outputs of a picture that fail alike are said once.
        if (r.input, r.message) != last:
            _say(r.message)
        last = (r.input, r.message)
    if ended is not None:
        _say(ended)
    elif 0 < failed < tally.settled:
        _say(_core.failed_summary(failed, tally.settled))
    if args.stats:
        try:
            print(_stats(tally), flush=True)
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
