"""Tests ravik.dask on a real local cluster (python_installed.sh runs it).

usage: python3 python_dask_test.py PREFIX
A scheduler and two workers of two threads are started on 127.0.0.1 for
the module's tests (and smaller clusters for the tests that break theirs),
and stopped by their process ids at the end. The
installed ravik tool (-j 1) is the reference for files and messages.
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
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GRADIENT = os.path.join(HERE, "fixtures", "gradient_1000x500.png")
PICTURES = os.path.join(SOURCE, "examples", "pictures")
DAMAGED_PNG = b"\x89PNG\r\n\x1a\n broken"
START_SECONDS = 120  # bound on the cluster's start

PREFIX = ""  # set from the command line
CLUSTER = None

import ravik  # noqa: E402  (found through PYTHONPATH in the prefix)
import ravik.dask  # noqa: E402
from python_test import picture_info, read, write  # noqa: E402  (the package tests' helpers)


def wait_for(condition, what, seconds=START_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(0.05)


def close(client):
    """Closes a client; on a busy machine its scheduler may take longer to
    answer than the close waits, which changes nothing for the tests."""
    try:
        client.close(timeout=10)
    except (TimeoutError, OSError):
        pass


def signal_group(p, sig):
    if p.poll() is None:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:  # already gone
            pass


class Worker:
    """How one dask-worker process is started: its threads, extra
    arguments, a command that runs it (e.g. in another mount namespace),
    its environment."""

    def __init__(self, *args, threads=1, wrap=(), env=None):
        self.args, self.threads, self.wrap, self.env = args, threads, wrap, env


class Cluster:
    """dask-scheduler and dask-worker processes."""

    def __init__(self, workdir, workers=(Worker(), Worker()), scheduler_env=None):
        self.procs = []
        self.workers = []
        self.file = os.path.join(workdir, "scheduler.json")
        self.log = open(os.path.join(workdir, "cluster.log"), "ab")
        common = ["--no-dashboard", "--host", "127.0.0.1"]
        # Should this process die without stopping the cluster (a crash),
        # the idle scheduler ends itself, and its workers follow.
        self.scheduler = self.start("distributed.cli.dask_scheduler", "--port", "0", "--scheduler-file", self.file,
                                    "--idle-timeout", "300s", *common, env=scheduler_env)
        wait_for(self.scheduler_written, "the scheduler's address")
        with open(self.file) as f:
            self.address = json.load(f)["address"]
        for w in workers:
            self.add_worker(w, workdir)
        from distributed import Client

        self.client = Client(self.address, timeout=START_SECONDS)
        self.client.wait_for_workers(len(workers), timeout=START_SECONDS)

    def add_worker(self, worker, workdir):
        local = tempfile.mkdtemp(dir=workdir, prefix="w")
        self.workers.append(self.start("distributed.cli.dask_worker", "--scheduler-file", self.file, "--nworkers", "1",
                                       "--nthreads", str(worker.threads), "--death-timeout", "60", "--local-directory", local,
                                       "--no-dashboard", "--host", "127.0.0.1", *worker.args, wrap=worker.wrap,
                                       env=worker.env))
        return self.workers[-1]

    def stop_process(self, p):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            signal_group(p, sig)
            try:
                p.wait(30)
                return
            except subprocess.TimeoutExpired:
                continue

    def start(self, module, *args, wrap=(), env=None):
        # Each in its own process group, so that a worker's nanny and the
        # worker process it started are stopped together.
        self.procs.append(subprocess.Popen([*wrap, sys.executable, "-m", module, *args], stdout=self.log,
                                           stderr=subprocess.STDOUT, start_new_session=True, env=env))
        return self.procs[-1]

    def scheduler_written(self):
        try:
            with open(self.file) as f:
                return "address" in json.load(f)
        except (OSError, ValueError):
            return False

    def stop(self):
        if getattr(self, "client", None) is not None:
            close(self.client)
        for p in self.procs:
            signal_group(p, signal.SIGTERM)
        for p in self.procs:
            self.stop_process(p)
        self.log.close()


def setUpModule():
    global CLUSTER, WORKDIR
    WORKDIR = tempfile.mkdtemp()
    try:
        # Workers of two threads: conversions run on both at once.
        CLUSTER = Cluster(WORKDIR, [Worker(threads=2), Worker(threads=2)])
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    try:
        if CLUSTER is not None:
            CLUSTER.stop()
        elif os.path.exists(os.path.join(WORKDIR, "cluster.log")):
            with open(os.path.join(WORKDIR, "cluster.log"), "rb") as f:
                sys.stderr.write(f.read().decode(errors="replace"))
    finally:
        shutil.rmtree(WORKDIR, ignore_errors=True)


def ravik_tool(*args):
    """The installed ravik tool, one process: (exit code, stdout, stderr lines)."""
    p = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "-j", "1", *args], capture_output=True,
                       timeout=300)
    return p.returncode, p.stdout, os.fsdecode(p.stderr).splitlines()


def dask_command(*args):
    p = subprocess.run([sys.executable, "-m", "ravik.dask", *args], capture_output=True, timeout=300)
    return p.returncode, p.stdout, os.fsdecode(p.stderr).splitlines()


def tree_of(folder):
    """{relative path: bytes} of every file under folder."""
    files = {}
    for top, _, names in os.walk(folder):
        for n in names:
            files[os.path.relpath(os.path.join(top, n), folder)] = read(os.path.join(top, n))
    return files


def good_dir(case):
    """A folder holding one good picture."""
    good = case.path("good")
    if not os.path.isdir(good):
        os.mkdir(good)
        shutil.copy(GRADIENT, good)
    return good


class DaskTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.src = self.path("in")
        os.mkdir(self.src)
        for i in range(4):
            shutil.copy(GRADIENT, os.path.join(self.src, f"g{i}.png"))
        for name in os.listdir(PICTURES):
            shutil.copy(os.path.join(PICTURES, name), os.path.join(self.src, name))
        write(os.path.join(self.src, "damaged.jpg"), b"\xff\xd8\xff\xe0 not a picture")
        write(os.path.join(self.src, "bad.png"), DAMAGED_PNG)
        write(os.path.join(self.src, "notes.txt"), b"text")
        os.mkdir(os.path.join(self.src, "folder.png"))
        self.names = sorted(n for n in os.listdir(self.src) if n != "notes.txt")
        self.failing = ["bad.png", "damaged.jpg", "folder.png"]

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def assertSameFiles(self, mine, theirs):
        self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
        self.assertEqual(len(os.listdir(mine)), len(self.names) - len(self.failing))
        for name in os.listdir(theirs):
            self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)

    def test_a_cluster_run_gives_the_bytes_and_messages_of_the_tool(self):
        # (settings, the same as the tool's options)
        cases = [
            (dict(resize=(300, 300)), ["-r", "300x300"]),
            (dict(format="webp", quality=60, watermark=("dask", 16, 0.8)),
             ["-f", "webp", "-q", "60", "--watermark", "dask", "--watermark-size", "16", "--watermark-opacity", "0.8"]),
        ]
        for k, (settings, options) in enumerate(cases):
            with self.subTest(settings=settings):
                mine, theirs = self.path(f"dask{k}"), self.path(f"tool{k}")
                results = ravik.dask.convert_dir(CLUSTER.client, self.src, mine, **settings)
                status, _, lines = ravik_tool(*options, self.src, theirs)
                self.assertEqual(status, 1)
                self.assertSameFiles(mine, theirs)
                self.assertEqual([os.path.basename(r.input) for r in results], self.names)
                # The same records as a run in this process.
                local = self.path(f"local{k}")
                expected = [r._replace(output=r.output.replace(local, mine))
                            for r in ravik.convert_dir(self.src, local, **settings)]
                self.assertEqual(results, expected)
                failed = [r for r in results if not r.ok]
                self.assertEqual([os.path.basename(r.input) for r in failed], self.failing)
                # The tool also says what it skipped (a text file).
                self.assertEqual(sorted(lines[:-1]), sorted(["ravik: " + r.message for r in failed]
                                                            + ["ravik: skipped 1: 1 not a picture"]))
                self.assertEqual(lines[-1], f"ravik: run: 3 of {len(self.names)} files failed")
                for r in results:
                    self.assertEqual(r.bytes, os.path.getsize(r.output) if r.ok else 0)

    def test_several_outputs_of_each_picture_as_the_tool(self):
        # Every size in every format, an entry per output, a picture's
        # outputs in one task even where a batch would cut them apart; the
        # command says a picture's failure once, as the tool does.
        settings = dict(sizes=[40, (0, 60)], formats=["webp", "png"])
        options = ["--sizes", "40,0x60", "--formats", "webp,png", "--stats"]
        mine, theirs, local, command = (self.path(n) for n in ("dask", "tool", "local", "command"))
        results = ravik.dask.convert_dir(CLUSTER.client, self.src, mine, batch=3, **settings)
        status, stats, lines = ravik_tool(*options, self.src, theirs)
        self.assertEqual(status, 1)
        self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
        self.assertEqual(len(os.listdir(mine)), 4 * (len(self.names) - len(self.failing)))
        for name in os.listdir(theirs):
            self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)
        expected = [r._replace(output=r.output.replace(local, mine))
                    for r in ravik.convert_dir(self.src, local, **settings)]
        self.assertEqual(results, expected)
        self.assertEqual(len(results), 4 * len(self.names))
        said, out, told = dask_command("--scheduler", CLUSTER.address, *options, self.src, command)
        self.assertEqual((said, out), (status, stats))
        self.assertEqual(told, [line.replace(theirs, command) for line in lines])

    def test_a_run_onto_its_pictures_and_an_unreadable_folder_as_in_this_process(self):
        # Refused as in this process and as the tool refuses it, unless in_place.
        with self.assertRaises(ravik.Error) as local:
            ravik.convert_dir(self.src, self.src, resize=10)
        with self.assertRaises(ravik.Error) as mine:
            ravik.dask.convert_dir(CLUSTER.client, self.src, self.src, resize=10)
        self.assertEqual((mine.exception.message, mine.exception.reason),
                         (local.exception.message, local.exception.reason))
        status, _, lines = dask_command("--scheduler", CLUSTER.address, "-r", "10", self.src, self.src)
        tool, _, told = ravik_tool("-r", "10", self.src, self.src)
        self.assertEqual((status, lines), (tool, told[:1]))
        tree = self.path("onto-itself")
        shutil.copytree(self.src, tree)
        results = ravik.dask.convert_dir(CLUSTER.client, tree, tree, resize=10, in_place=True)
        self.assertEqual([os.path.basename(r.input) for r in results if r.ok],
                         [n for n in self.names if n not in self.failing])
        self.assertEqual(max(picture_info(os.path.join(tree, "g0.png"))[1:]), 10)
        # A folder the planner could not list fails with its reason, as it
        # does in this process (root lists any folder, so the plan is made
        # to hold one).
        plan = ravik.dask._plan_stream
        locked = os.fsencode(self.path("locked"))
        unlisted = (b"locked", locked, b"", 3, b"run: cannot open directory " + locked, b"Permission denied", 0, 1)

        class WithUnlisted:
            def __init__(self, planner):
                self.planner, self.first = planner, True

            def take(self, n):
                entries, sizes = self.planner.take(n)
                if self.first:
                    self.first = False
                    return [unlisted] + entries, [0] + sizes
                return entries, sizes

            def __getattr__(self, name):
                return getattr(self.planner, name)

        ravik.dask._plan_stream = lambda *args: WithUnlisted(plan(*args))
        try:
            results = ravik.dask.convert_dir(CLUSTER.client, self.src, self.path("out"), resize=10)
        finally:
            ravik.dask._plan_stream = plan
        self.assertEqual((results[0].ok, results[0].message, results[0].reason),
                         (False, os.fsdecode(unlisted[4]) + ": Permission denied", "Permission denied"))
        self.assertEqual(len(results), len(self.names) + 1)

    def test_batches_of_files_give_the_same_results(self):
        one = ravik.dask.convert_dir(CLUSTER.client, self.src, self.path("one"), resize=200, batch=1)
        four = ravik.dask.convert_dir(CLUSTER.client, self.src, self.path("four"), resize=200, batch=4)
        self.assertEqual([r._replace(output=os.path.basename(r.output)) for r in one],
                         [r._replace(output=os.path.basename(r.output)) for r in four])
        self.assertSameFiles(self.path("four"), self.path("one"))

    def test_the_command_prints_failures_and_summary_like_the_tool(self):
        afile = self.path("afile")
        write(afile, b"x")
        empty = self.path("empty")
        os.mkdir(empty)
        # (options, output folder, expected exit status)
        cases = [
            (["--stats", "-r", "0x120", "--watermark", "x"], "out", 1),
            (["-r", "90", "--watermark", "x", "--watermark-colour", "red", "--watermark-position", "centre",
              "--watermark-size", "10%", "--png-level", "1", "--max-memory", "1G", "--max-pixels", "100000000"],
             "out2", 1),
            (["-R", "--fit", "cover", "-r", "80x40", "--gravity", "east", "--name", "x_%s.%e", "--background", "red",
              "--filter", "box", "--update"], "tree3", 1),
            (["-f", "png"], "afile", 1),
            # Options the command takes from the option table as the tool does.
            (["-R", "--shard", "1/3", "--verbose", "-q", "70"], "tree4", 1),
            (["--shard", "2/3", "--in-place"], "tree5", 0),
        ]
        for options, out, status in cases:
            with self.subTest(options=options, out=out):
                mine, theirs = self.path("cmd-" + out), self.path("tool-" + out)
                if out == "afile":
                    mine = theirs = afile
                got = dask_command("--scheduler", CLUSTER.address, *options, self.src, mine)
                want = ravik_tool(*options, self.src, theirs)
                self.assertEqual(got[0], status)
                self.assertEqual(got[0], want[0])
                self.assertEqual(sorted(got[2]), sorted(line.replace(theirs, mine) for line in want[2]))
                self.assertEqual(got[1], want[1])
                if out.startswith("out"):
                    self.assertSameFiles(mine, theirs)
                else:
                    self.assertEqual(tree_of(mine), tree_of(theirs))
        # A name with a control character cannot forge a line.
        odd = self.path("odd")
        os.mkdir(odd)
        write(os.path.join(odd, "new\nline\\\x1b\u202e.png"), DAMAGED_PNG)
        shutil.copy(GRADIENT, odd)
        status, _, lines = dask_command("--scheduler", CLUSTER.address, odd, self.path("odd-out"))
        message = ravik.convert_dir(odd, self.path("odd-local"))[1].message
        self.assertEqual((status, len(lines)), (1, 2))
        escaped = (message.replace("\\", "\\\\").replace("\n", "\\n").replace("\x1b", "\\033")
                   .replace("\u202e", "\\342\\200\\256"))
        self.assertEqual(lines[0], "ravik: " + escaped)
        self.assertTrue(lines[0].endswith("/new\\nline\\\\\\033\\342\\200\\256.png: truncated"), lines[0])
        # A failed write of the statistics fails the command.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([sys.executable, "-m", "ravik.dask", "--scheduler", CLUSTER.address, "--stats", good_dir(self),
                                self.path("full-out")], stdout=full, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((p.returncode, p.stderr), (1, b"ravik: write error on standard output: No space left on device\n"))
        got = dask_command("--scheduler", CLUSTER.address, empty, self.path("o"))
        self.assertEqual(got, (1, b"", [f"ravik: run: no images found in {empty}"]))
        good = good_dir(self)
        # -r N is an N x N box.
        self.assertEqual(dask_command("--scheduler", CLUSTER.address, "-r", "12", good, self.path("g"))[::2], (0, []))
        self.assertEqual(picture_info(self.path("g", os.path.basename(GRADIENT))), ("png", 12, 6))

    def test_bad_options_are_refused_like_the_tool(self):
        cases = [["-q", "101"], ["-f", "tiff"], ["-r", "axb"], ["-r", "12x"], ["--watermark", ""],
                 ["--watermark-size", "2"], ["--watermark-size", "0%"], ["--watermark-opacity", "1.5"],
                 ["--watermark-colour", "mauve"], ["--watermark-position", "up"],
                 ["--watermark-image", "/nonexistent.png"], ["--png-level", "10"], ["--max-pixels", "0"],
                 ["--max-memory", "lots"], ["--fit", "crop"], ["--gravity", "top"], ["--filter", "nearest"],
                 ["--background", "clear"], ["--name", "a/%s"], ["--name", "%q"], ["--rotate", "45"],
                 ["--extract", "1,2,3"], ["-r", "8x8^", "--fit", "inside"], ["--gravity", "attention"],
                 ["--trim=101"], ["--sharpen=0.1"], ["-r", "150%"]]
        for options in cases:
            with self.subTest(options=options):
                status, out, lines = dask_command("--scheduler", CLUSTER.address, *options, self.src, self.path("x"))
                tool = ravik_tool(*options, self.src, self.path("y"))
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(lines[1], "Try 'python3 -m ravik.dask --help' for more information.")
                if options[0] == "-r" and len(options) == 2 and options[1][-1].isdigit():  # the box shorthand N too
                    self.assertEqual(lines[0], f"ravik: invalid --resize '{options[1]}' (expected N or WxH, "
                                     "e.g. 800, 800x600, 800x0 or 0x300)")
                else:
                    self.assertEqual(lines[0], tool[2][0])
                self.assertFalse(os.path.exists(self.path("x")))
        status, _, lines = dask_command(self.src, self.path("x"))
        self.assertEqual(status, 2)
        self.assertIn("--scheduler", lines[0])


def executing(dask_worker):
    state = getattr(dask_worker, "state", dask_worker)
    return state.executing_count


class LostWorkerTest(unittest.TestCase):
    def test_a_worker_killed_during_a_file_is_replaced_and_each_file_counted_once(self):
        with tempfile.TemporaryDirectory() as d:
            src, mine, theirs = os.path.join(d, "in"), os.path.join(d, "dask"), os.path.join(d, "tool")
            os.mkdir(src)
            for i in range(8):
                shutil.copy(GRADIENT, os.path.join(src, f"g{i}.png"))
            write(os.path.join(src, "bad.png"), DAMAGED_PNG)
            client = CLUSTER.client
            victim = sorted(client.scheduler_info()["workers"])[0]
            # Every conversion of the victim waits inside its task until it is killed.
            pid = client.run(block_on, None, os.path.join(d, "never"), workers=[victim])[victim]
            outcome = {}

            def convert():
                try:
                    outcome["results"] = ravik.dask.convert_dir(client, src, mine, resize=100)
                except BaseException as e:  # reported by the test's thread
                    outcome["error"] = e

            runner = threading.Thread(target=convert)
            runner.start()
            try:
                wait_for(lambda: client.run(executing, workers=[victim])[victim] > 0, "a task on the held worker")
            finally:
                os.kill(pid, signal.SIGKILL)
            runner.join(START_SECONDS)
            self.assertFalse(runner.is_alive())
            self.assertNotIn("error", outcome)
            results = outcome["results"]
            self.assertEqual([os.path.basename(r.input) for r in results], sorted(os.listdir(src)))
            self.assertEqual([r.ok for r in results], [n != "bad.png" for n in sorted(os.listdir(src))])
            status, _, _ = ravik_tool("-r", "100x100", src, theirs)
            self.assertEqual(status, 1)
            self.assertEqual(sorted(os.listdir(mine)), sorted(os.listdir(theirs)))
            for name in os.listdir(theirs):
                self.assertEqual(read(os.path.join(mine, name)), read(os.path.join(theirs, name)), name)
        # The nanny starts a new worker process in place of the killed one.
        wait_for(lambda: len(client.scheduler_info()["workers"]) == 2 and victim not in
                 client.scheduler_info()["workers"], "the replacement worker")


class RereadTest(unittest.TestCase):
    def test_only_what_another_worker_may_read_is_tried_again(self):
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "in"), os.path.join(d, "out")
            os.mkdir(src)
            shutil.copy(GRADIENT, os.path.join(src, "good.png"))
            failing_inputs(src)
            log = os.path.join(d, "log")
            CLUSTER.client.run(count_conversions, log)
            try:
                results = ravik.dask.convert_dir(CLUSTER.client, src, out, resize=40, batch=1)
            finally:
                CLUSTER.client.run(stop_counting)
            self.assertEqual([(os.path.basename(r.input), r.reason) for r in results],
                             [("bad.png", "truncated"), ("empty.png", "empty file"), ("folder.png", "Is a directory"),
                              ("gone.png", "No such file or directory"), ("good.png", "")])
            # A file missing on one worker may be there on another.
            self.assertEqual(conversions(log), {"bad.png": 1, "empty.png": 1, "folder.png": 1, "gone.png": 2,
                                                "good.png": 1})


class AutoBatchTest(unittest.TestCase):
    def test_about_four_tasks_per_process_of_at_most_16_files(self):
        for files, processes, batch in [(0, 2, 1), (5, 2, 1), (8, 2, 1), (9, 2, 2), (200, 14, 4),
                                        (100000, 14, 16), (3, 1, 1)]:
            with self.subTest(files=files, processes=processes):
                self.assertEqual(ravik.dask.auto_batch(files, processes), batch)


class FakeClient:
    def __init__(self, threads, version=None):
        self.threads = threads
        self.version = version or ravik.__version__

    def wait_for_workers(self, n, timeout):
        if not self.threads:
            raise TimeoutError()

    def scheduler_info(self):
        return {"workers": {f"tcp://127.0.0.1:{4000 + i}": {"nthreads": n} for i, n in enumerate(self.threads)}}

    def run(self, function, *args, workers, on_error):
        return {w: self.version for w in workers}


class WorkerCheckTest(unittest.TestCase):
    def test_workers_that_cannot_convert_are_refused(self):
        self.assertEqual(ravik.dask.check_workers(FakeClient([1, 4, 1])), 3)
        self.assertEqual(ravik.dask.check_workers(CLUSTER.client), 2)
        cases = [
            (FakeClient([1], "0.0.1"), f"dask: worker has ravik 0.0.1, this client {ravik.__version__}: "
             "tcp://127.0.0.1:4000"),
        ]
        for client, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ravik.Error) as cm:
                    ravik.dask.check_workers(client)
                self.assertEqual(cm.exception.message, message)
        with self.assertRaises(ravik.Error):
            ravik.dask.convert_dir(FakeClient([2], "0.0.1"), GRADIENT, "/nonexistent/never-made")
        with self.assertRaises(ValueError):
            ravik.dask.convert_dir(FakeClient([2]), GRADIENT, "/nonexistent/never-made", quality=101)
        with self.assertRaises(ravik.Error):
            ravik.dask.convert_dir(FakeClient([]), GRADIENT, "/nonexistent/never-made")
        self.assertFalse(os.path.exists("/nonexistent/never-made"))

    def test_a_worker_without_the_package_stops_the_run_with_one_line(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        worker = CLUSTER.add_worker(Worker(env=env), WORKDIR)
        try:
            CLUSTER.client.wait_for_workers(3, timeout=START_SECONDS)
            with tempfile.TemporaryDirectory() as d:
                status, out, lines = dask_command("--scheduler", CLUSTER.address, good_dir_in(d), os.path.join(d, "o"))
                self.assertEqual((status, out, len(lines)), (1, b"", 1), lines)
                self.assertRegex(lines[0], r"^ravik: dask: worker cannot import ravik \(ModuleNotFoundError: "
                                 r"No module named 'ravik'\): tcp://127\.0\.0\.1:\d+$")
                self.assertFalse(os.path.exists(os.path.join(d, "o")))
        finally:
            CLUSTER.stop_process(worker)
            wait_for(lambda: len(CLUSTER.client.scheduler_info()["workers"]) == 2, "the extra worker to leave")


def good_dir_in(d):
    good = os.path.join(d, "good")
    os.mkdir(good)
    shutil.copy(GRADIENT, good)
    return good


class RelativeFoldersTest(unittest.TestCase):
    def test_relative_folders_work_with_workers_started_elsewhere(self):
        # The workers run in the test's starting folder, the command in
        # another one.
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "many"))
            for i in range(3):
                shutil.copy(GRADIENT, os.path.join(d, "many", f"g{i}.png"))
            write(os.path.join(d, "many", "bad.png"), DAMAGED_PNG)
            os.mkdir(os.path.join(d, "many", "sub.png"))
            args = ["--stats", "-r", "50", "many", "out"]
            got = subprocess.run([sys.executable, "-m", "ravik.dask", "--scheduler", CLUSTER.address, *args],
                                 capture_output=True, timeout=300, cwd=d)
            want = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "-j", "1", *args[:3], "many",
                                   "tool"], capture_output=True, timeout=300, cwd=d)
            self.assertEqual(got.returncode, 1)
            self.assertEqual(got.stdout, want.stdout)
            lines = os.fsdecode(got.stderr).splitlines()
            self.assertEqual(sorted(lines), sorted(os.fsdecode(want.stderr).replace("tool/", "out/").splitlines()))
            self.assertIn("ravik: process_file: cannot read many/sub.png: Is a directory", lines)
            self.assertEqual(sorted(os.listdir(os.path.join(d, "out"))), ["g0.png", "g1.png", "g2.png"])
            for name in os.listdir(os.path.join(d, "tool")):
                self.assertEqual(read(os.path.join(d, "out", name)), read(os.path.join(d, "tool", name)))


# The command with a client whose close gives up waiting, as it does when
# the scheduler of a busy machine is slow to answer (or gone).
SLOW_CLOSE = """
import runpy, sys, distributed
def close(self, timeout=None, _close=distributed.Client.close):
    _close(self)
    if timeout is not None:  # not the close of the client's __del__
        raise TimeoutError(f"timed out after {timeout} s.")
distributed.Client.close = close
sys.argv[0] = "ravik.dask"
runpy.run_module("ravik.dask", run_name="__main__")
"""


class SlowSchedulerTest(unittest.TestCase):
    def test_a_close_that_gives_up_changes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([sys.executable, "-c", SLOW_CLOSE, "--scheduler", CLUSTER.address, "-r", "12",
                                good_dir_in(d), os.path.join(d, "o")], capture_output=True, timeout=300)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
            self.assertEqual(picture_info(os.path.join(d, "o", os.path.basename(GRADIENT))), ("png", 12, 6))


class EntriesTest(unittest.TestCase):
    def test_partitions_convert_alike_under_dask_and_concurrent_futures(self):
        from concurrent.futures import ThreadPoolExecutor

        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            os.makedirs(os.path.join(src, "sub"))
            for i in range(5):
                shutil.copy(GRADIENT, os.path.join(src, f"g{i}.png"))
                shutil.copy(GRADIENT, os.path.join(src, "sub", f"s{i}.png"))
            write(os.path.join(src, "bad.png"), DAMAGED_PNG)
            records = {}
            for how in ("dask", "futures"):
                m = ravik.plan(src, os.path.join(d, how), os.path.join(d, f"m-{how}"), recursive=True,
                               partition_size=4)
                parts = [ravik.read_partition(p) for p in m.partitions]
                if how == "dask":
                    import dask.bag

                    got = dask.bag.from_sequence(parts, npartitions=len(parts)).map(
                        lambda part: ravik.convert_entries(part, resize=50)).compute(scheduler=CLUSTER.client.get)
                else:
                    with ThreadPoolExecutor(2) as pool:
                        got = list(pool.map(lambda part: ravik.convert_entries(part, jobs=2, resize=50), parts))
                records[how] = [dict(r, output=os.path.relpath(r["output"], os.path.join(d, how)))
                                for part in got for r in part]
            self.assertEqual(records["dask"], records["futures"])
            self.assertEqual(len(records["dask"]), 11)
            self.assertEqual(tree_of(os.path.join(d, "dask")), tree_of(os.path.join(d, "futures")))

    def test_a_manifest_runs_on_the_cluster_as_ravik_run_runs_it(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            os.makedirs(src)
            for i in range(9):
                shutil.copy(GRADIENT, os.path.join(src, f"g{i}.png"))
            write(os.path.join(src, "bad.png"), DAMAGED_PNG)
            m = ravik.plan(src, os.path.join(d, "out"), os.path.join(d, "m"), partition_size=3)
            # The first of two parts by the client, the second by the command, as a job array's tasks would.
            first = ravik.dask.convert_manifest(CLUSTER.client, m.path, part=(1, 2), resize=30)
            self.assertEqual(len(first), 6)
            status, _, lines = dask_command("--scheduler", CLUSTER.address, "--manifest", m.path, "--part", "2/2",
                                            "-r", "30")
            self.assertEqual((status, lines), (0, []))
            report = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "report", "--manifest", m.path],
                                    capture_output=True, timeout=300)
            tool, _, said = ravik_tool("-r", "30", src, os.path.join(d, "tool"))
            self.assertEqual(report.returncode, tool)
            self.assertEqual(os.fsdecode(report.stderr).splitlines(), said)
            self.assertEqual(tree_of(os.path.join(d, "out")), tree_of(os.path.join(d, "tool")))
            # Run again: what the logs have converted is not sent again; the failure is tried again.
            self.assertEqual([r.input for r in first if not r.ok], [os.path.join(src, "bad.png")])
            self.assertEqual(ravik.dask.convert_manifest(CLUSTER.client, m.path, resize=30),
                             [r for r in first if not r.ok])


class RespellTest(unittest.TestCase):
    def test_messages_name_the_paths_as_given(self):
        respelled = ravik.dask._respelled
        sent, spelled = b"/abs/dir/in/x.png", b"in/x.png"
        self.assertEqual(respelled(b"process_file: cannot read /abs/dir/in/x.png", sent, spelled),
                         b"process_file: cannot read in/x.png")
        self.assertEqual(respelled(b"other", sent, spelled), b"other")


def make_grey_png(path, width, height):
    """A one-colour, half-transparent grey PNG: a few kilobytes that decode
    into width x height x 4 bytes (a picture with transparency is decoded
    whole before it is resampled)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = (b"\0" + b"\x80" * 2 * width) * height
    write(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 4, 0, 0, 0))
          + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def left_temporary(picture, out):
    """Runs the installed tool on picture -> out and kills it while its
    temporary exists (its rename held back by strace); returns the
    temporary's name, or None when strace is missing."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    calls = "rename,renameat,renameat2"
    p = subprocess.Popen([strace, "-f", "-o", "/dev/null", "-e", f"trace={calls}", "-e",
                          f"inject={calls}:delay_enter=60000000", os.path.join(PREFIX, "bin", "ravik"), picture, out],
                         start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folder, name = os.path.split(out)
    try:
        found = []

        def appeared():
            found[:] = [n for n in os.listdir(folder) if n.startswith(f".{name}.ravik-")]
            return found or p.poll() is not None

        wait_for(appeared, "the tool's temporary")
    finally:
        signal_group(p, signal.SIGKILL)
        p.wait()
    return found[0] if found else None


def block_on(name, release):
    """Run on a worker: its conversions of inputs called name (None: of
    every input) wait until the file release exists."""
    import ravik.dask

    convert = ravik.dask._convert_entries

    def blocked(entries, settings):
        if name is None or any(os.path.basename(e[1]) == os.fsencode(name) for e in entries):
            while not os.path.exists(release):
                time.sleep(0.05)
        return convert(entries, settings)

    ravik.dask._convert_entries = blocked
    return os.getpid()


def ravik_tasks(dask_scheduler):
    """Run on the scheduler: {key: state} of the ravik tasks it holds."""
    return {k: ts.state for k, ts in dask_scheduler.tasks.items() if str(k).startswith("ravik-convert-")}


def count_conversions(log):
    """Run on a worker: the name of each input it converts is appended to
    the file log, a line each, until stop_counting."""
    import ravik.dask

    convert = ravik.dask.__dict__.setdefault("_uncounted", ravik.dask._convert_entries)

    def counted(entries, settings):
        with open(log, "ab") as f:
            for entry in entries:
                f.write(os.path.basename(entry[1]) + b"\n")
        return convert(entries, settings)

    ravik.dask._convert_entries = counted


def stop_counting():
    import ravik.dask

    ravik.dask._convert_entries = ravik.dask.__dict__.pop("_uncounted", ravik.dask._convert_entries)


def conversions(log):
    """{input name: times converted} from count_conversions' log."""
    counts = {}
    for name in read(log).decode().splitlines():
        counts[name] = counts.get(name, 0) + 1
    return counts


def failing_inputs(src):
    """Inputs of src that fail on every worker, by name: the reason decides
    whether another worker tries again."""
    write(os.path.join(src, "empty.png"), b"")
    write(os.path.join(src, "bad.png"), DAMAGED_PNG)
    os.mkdir(os.path.join(src, "folder.png"))
    os.symlink(os.path.join(src, "nowhere", "gone.png"), os.path.join(src, "gone.png"))


def hold_renames(pid):
    """Holds back every rename of process pid for 60 s (strace), so that
    the outputs it writes stay temporaries; the strace process, once it
    holds all the threads, or None when strace is missing."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    calls = "rename,renameat,renameat2"
    p = subprocess.Popen([strace, "-f", "-p", str(pid), "-o", "/dev/null", "-e", f"trace={calls}", "-e",
                          f"inject={calls}:delay_enter=60000000"], stderr=subprocess.PIPE, start_new_session=True)
    line = p.stderr.readline()  # "strace: Process N attached with T threads"
    if b"attached" not in line:
        raise RuntimeError(f"strace cannot hold the worker: {line!r}")
    return p


BLIND_MOUNT = shutil.which("unshare") is not None and os.geteuid() == 0


class ClusterCase(unittest.TestCase):
    """A cluster of its own for the class's tests: WORKERS."""

    WORKERS = ()
    SCHEDULER_ENV = None

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp()
        cls.data = os.path.join(cls.base, "shared")
        os.mkdir(cls.data)
        try:
            cls.cluster = Cluster(cls.base, cls.workers(), scheduler_env=cls.SCHEDULER_ENV)
        except BaseException:
            shutil.rmtree(cls.base, ignore_errors=True)
            raise

    @classmethod
    def workers(cls):
        return cls.WORKERS

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def folder(self, name, count):
        src = os.path.join(self.data, name)
        os.mkdir(src)
        for i in range(count):
            shutil.copy(GRADIENT, os.path.join(src, f"g{i}.png"))
        return src

    def assertSameAsTool(self, results, src, out, options):
        theirs = out + "-tool"
        ravik_tool(*options, src, theirs)
        for r in results:
            if r.ok:
                self.assertEqual(read(r.output), read(os.path.join(theirs, os.path.basename(r.output))), r.output)


class OneWorkerTest(ClusterCase):
    """One worker, of two threads, and its nanny."""

    WORKERS = (Worker(threads=2),)

    def test_ctrl_c_stops_the_command_as_it_stops_the_tool(self):
        src = self.folder("stop", 6)
        write(os.path.join(src, "bad.png"), DAMAGED_PNG)
        # The tool's run over the files that the command will have done.
        _, done_stats, _ = ravik_tool("--stats", "-r", "40", src, os.path.join(self.data, "stop-tool"))
        shutil.copy(GRADIENT, os.path.join(src, "zz.png"))
        client = self.cluster.client
        # (the signal, the command's exit status)
        for signo, status in [(signal.SIGINT, 130), (signal.SIGTERM, 143)]:
            with self.subTest(signal=signo):
                release = os.path.join(self.base, f"release-{signo}")
                client.run(block_on, "zz.png", release)
                out = os.path.join(self.data, f"stop-out-{signo}")
                command = subprocess.Popen([sys.executable, "-m", "ravik.dask", "--scheduler", self.cluster.address,
                                            "--stats", "-r", "40", src, out], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, start_new_session=True)
                try:
                    # One file a task: all but zz.png's (the 8th) done and
                    # their outcomes taken, which the command does before it
                    # lets go of a task.
                    wait_for(lambda: [(k.rsplit("-", 2)[1:], state) for k, state in
                                      client.run_on_scheduler(ravik_tasks).items()] == [(["b", "7"], "processing")],
                             "all but the held file")
                    command.send_signal(signo)
                    stdout, stderr = command.communicate(timeout=START_SECONDS)
                    self.assertEqual(sorted(os.listdir(out)), [f"g{i}.png" for i in range(6)])
                finally:
                    write(release, b"")
                    signal_group(command, signal.SIGKILL)
                self.assertEqual(os.fsdecode(stderr).splitlines(),
                                 [f"ravik: process_file: cannot decode {src}/bad.png: truncated",
                                  "ravik: interrupted after 7 of 8 files"])
                self.assertEqual(stdout, done_stats)
                self.assertEqual(command.returncode, status)
                # The stopped command's tasks leave with its client; one
                # left would pass for the next command's.
                wait_for(lambda: not client.run_on_scheduler(ravik_tasks), "the held task to end")

    def test_failures_with_no_other_worker_are_counted_at_once(self):
        src = self.folder("one", 20)
        failing_inputs(src)
        log = os.path.join(self.base, "one.log")
        client = self.cluster.client
        client.run(count_conversions, log)
        outcome = {}

        def convert():
            # A run that waited for a second worker would wait an hour.
            outcome["results"] = ravik.dask.convert_dir(client, src, os.path.join(self.data, "one-out"), resize=40,
                                                        timeout=3600)

        runner = threading.Thread(target=convert, daemon=True)
        runner.start()
        try:
            runner.join(START_SECONDS)
            self.assertFalse(runner.is_alive(), "the run waits for a worker that does not come")
        finally:
            client.run(stop_counting)
        local = os.path.join(self.data, "one-local")
        expected = [r._replace(output=r.output.replace(local, os.path.join(self.data, "one-out")))
                    for r in ravik.convert_dir(src, local, resize=40)]
        self.assertEqual(outcome["results"], expected)
        self.assertEqual(sorted(r.reason for r in expected if not r.ok),
                         ["Is a directory", "No such file or directory", "empty file", "truncated"])
        self.assertEqual(set(conversions(log).values()), {1})
        self.assertEqual(len(conversions(log)), 24)

    def test_a_worker_killed_writing_into_a_subfolder_leaves_no_temporary(self):
        src = os.path.join(self.data, "tree")
        os.mkdir(src)
        self.folder(os.path.join("tree", "sub"), 3)
        out = os.path.join(self.data, "tree-out")
        os.makedirs(os.path.join(out, "sub"))
        # Temporaries the run has no business with.
        others = [".unrelated.png.ravik-12-abcdef", ".g1.png.ravik-x-abcdef"]
        for name in others:
            write(os.path.join(out, "sub", name), b"partial")
        client = self.cluster.client
        (address, pid), = client.run(os.getpid).items()
        tracer = hold_renames(pid)
        if tracer is None:
            self.skipTest("no strace to hold a worker's writes")
        outcome = {}
        runner = threading.Thread(target=lambda: outcome.setdefault(
            "results", ravik.dask.convert_dir(client, src, out, recursive=True, resize=64, batch=1)), daemon=True)
        runner.start()
        try:
            wait_for(lambda: any(".ravik-" in n and n not in others for n in os.listdir(os.path.join(out, "sub"))),
                     "a temporary of the held worker")
        finally:
            # The worker dies in its held rename; strace, which would hold
            # its exit until the 60 s are over, goes too.
            os.kill(pid, signal.SIGKILL)
            signal_group(tracer, signal.SIGKILL)
            tracer.wait()
            tracer.stderr.close()
        runner.join(START_SECONDS)
        # The nanny starts a new worker process in place of the killed one,
        # for this class's other tests too.
        wait_for(lambda: list(client.scheduler_info()["workers"]) not in ([], [address]), "the replacement worker")
        self.assertFalse(runner.is_alive())
        results = outcome["results"]
        self.assertEqual([(os.path.relpath(r.input, src), r.ok) for r in results],
                         [(f"sub/g{i}.png", True) for i in range(3)])
        self.assertEqual(sorted(os.listdir(os.path.join(out, "sub"))), sorted(others + [f"g{i}.png" for i in range(3)]))
        self.assertEqual(os.listdir(out), ["sub"])
        self.assertSameAsTool(results, os.path.join(src, "sub"), os.path.join(out, "sub"), ["-r", "64x64"])


class MemoryLimitTest(ClusterCase):
    """A worker limited to 600 MB: its nanny kills it above 95 % of that.
    The scheduler gives up on a task after two such deaths."""

    WORKERS = (Worker("--memory-limit", "600MB"),)
    SCHEDULER_ENV = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")

    def test_a_file_that_kills_its_worker_fails_alone(self):
        src = self.folder("bomb", 5)
        # About 800 MB once decoded.
        make_grey_png(os.path.join(src, "g2-bomb.png"), 14000, 14000)
        out = os.path.join(self.data, "bomb-out")
        os.mkdir(out)
        # What a writer killed mid-file leaves, for one of this run's outputs,
        # and temporaries the run has no business with.
        leftover = left_temporary(os.path.join(src, "g2-bomb.png"), os.path.join(out, "g1.png"))
        others = [".g1.png.ravik-x-abcdef", ".unrelated.png.ravik-12-abcdef", "g3.png.ravik-12-abcdef"]
        for name in others + [".g4.png.ravik-4242-Zz09aQ"]:
            write(os.path.join(out, name), b"partial")
        results = ravik.dask.convert_dir(self.cluster.client, src, out, resize=64, batch=6)
        names = sorted(os.listdir(src))
        self.assertEqual([os.path.basename(r.input) for r in results], names)
        bomb = results[names.index("g2-bomb.png")]
        self.assertEqual(bomb, ravik.FileResult(bomb.input, bomb.output, False,
                                                f"run: worker died converting {src}/g2-bomb.png", "", 0, 0, 0, None))
        self.assertTrue(all(r.ok for r in results if r is not bomb))
        self.assertSameAsTool(results, src, out, ["-r", "64x64"])
        self.assertEqual(sorted(os.listdir(out)), sorted(others + [f"g{i}.png" for i in range(5)]))
        if leftover is None:
            self.skipTest("no strace to leave a real temporary")


@unittest.skipUnless(BLIND_MOUNT, "needs root and unshare for a worker blind to the shared folder")
class BlindWorkerTest(ClusterCase):
    """Two workers, one with a private empty tmpfs over the shared folder."""

    @classmethod
    def workers(cls):
        blind = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"', cls.data]
        return (Worker(), Worker(wrap=blind))

    @classmethod
    def setUpClass(cls):
        probe = tempfile.mkdtemp()
        try:
            if subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$0"', probe],
                              capture_output=True).returncode != 0:
                raise unittest.SkipTest("no private mount can be made here")
        finally:
            os.rmdir(probe)
        super().setUpClass()

    def test_files_a_worker_cannot_see_are_read_by_another(self):
        src = self.folder("blind", 12)
        out = os.path.join(self.data, "blind-out")
        # Unreadable everywhere: tried again only after the blind worker.
        os.mkdir(os.path.join(src, "sub.png"))
        results = ravik.dask.convert_dir(self.cluster.client, src, out, resize=30, batch=1)
        self.assertEqual([(os.path.basename(r.input), r.message) for r in results[:-1]],
                         [(f"g{i}.png", "") for i in (0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9)])
        # The second try is only steered to the other worker: the reason is
        # that of whichever worker tried last.
        last = results[-1]
        self.assertIn(last.reason, ("Is a directory", "No such file or directory"))
        self.assertEqual(last.message, f"process_file: cannot read {src}/sub.png: {last.reason}")
        self.assertSameAsTool(results, src, out, ["-r", "30x30"])


class SchedulerLostTest(unittest.TestCase):
    def test_a_lost_scheduler_ends_the_command_with_one_line_and_what_was_gathered(self):
        with tempfile.TemporaryDirectory() as d:
            cluster = Cluster(d, [Worker()])
            try:
                src, out = os.path.join(d, "in"), os.path.join(d, "out")
                os.mkdir(src)
                for i in range(5):
                    shutil.copy(GRADIENT, os.path.join(src, f"g{i}.png"))
                write(os.path.join(src, "bad.png"), DAMAGED_PNG)
                # The tool's run over the files that the command will have done.
                _, done_stats, _ = ravik_tool("--stats", "-r", "40", src, os.path.join(d, "tool"))
                shutil.copy(GRADIENT, os.path.join(src, "g5.png"))
                shutil.copy(GRADIENT, os.path.join(src, "zz.png"))
                release = os.path.join(d, "release")
                cluster.client.run(block_on, "zz.png", release)
                command = subprocess.Popen([sys.executable, "-m", "ravik.dask", "--scheduler", cluster.address,
                                            "--stats", "-r", "40", src, out], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, start_new_session=True)
                try:
                    # Two files a task on the one thread: all but the task of
                    # g5.png and zz.png (the 7th and 8th, held) done, and
                    # their outcomes taken, which the command does before it
                    # lets go of a task.
                    wait_for(lambda: [(k.rsplit("-", 2)[1:], state) for k, state in
                                      cluster.client.run_on_scheduler(ravik_tasks).items()]
                             == [(["b", "6"], "processing")], "all but the held task")
                    # The test's own client would log the loss at length.
                    close(cluster.client)
                    cluster.client = None
                    signal_group(cluster.scheduler, signal.SIGKILL)
                    stdout, stderr = command.communicate(timeout=START_SECONDS)
                finally:
                    write(release, b"")
                    signal_group(command, signal.SIGKILL)
            finally:
                cluster.stop()
            self.assertEqual(os.fsdecode(stderr).splitlines(),
                             [f"ravik: process_file: cannot decode {src}/bad.png: truncated",
                              f"ravik: dask: lost the scheduler {cluster.address} after 6 of 8 files"])
            self.assertEqual(stdout, done_stats)
            self.assertEqual(command.returncode, 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
