"""Tests ravik.dask on a real local cluster (python_installed.sh runs it).

usage: python3 python_dask_test.py PREFIX
A scheduler and two single-threaded workers are started on 127.0.0.1 for
the module's tests and stopped by their process ids at the end. The
installed ravik tool (-j 1) is the reference for files and messages.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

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


class Cluster:
    """dask-scheduler and two dask-worker processes, each with one thread."""

    def __init__(self, workdir):
        self.procs = []
        self.file = os.path.join(workdir, "scheduler.json")
        self.log = open(os.path.join(workdir, "cluster.log"), "wb")
        common = ["--no-dashboard", "--host", "127.0.0.1"]
        self.start("distributed.cli.dask_scheduler", "--port", "0", "--scheduler-file", self.file, *common)
        wait_for(self.scheduler_written, "the scheduler's address")
        with open(self.file) as f:
            self.address = json.load(f)["address"]
        for i in range(2):
            self.start("distributed.cli.dask_worker", "--scheduler-file", self.file, "--nworkers", "1",
                       "--nthreads", "1", "--death-timeout", "60", "--local-directory", os.path.join(workdir, f"w{i}"),
                       *common)
        from distributed import Client

        self.client = Client(self.address, timeout=START_SECONDS)
        self.client.wait_for_workers(2, timeout=START_SECONDS)

    def start(self, module, *args):
        # Each in its own process group, so that a worker's nanny and the
        # worker process it started are stopped together.
        self.procs.append(subprocess.Popen([sys.executable, "-m", module, *args], stdout=self.log,
                                           stderr=subprocess.STDOUT, start_new_session=True))

    def scheduler_written(self):
        try:
            with open(self.file) as f:
                return "address" in json.load(f)
        except (OSError, ValueError):
            return False

    def stop(self):
        if getattr(self, "client", None) is not None:
            self.client.close()
        for sig, seconds in [(signal.SIGTERM, 30), (signal.SIGKILL, 30)]:
            for p in self.procs:
                if p.poll() is None:
                    try:
                        os.killpg(p.pid, sig)
                    except ProcessLookupError:  # already gone
                        pass
            try:
                wait_for(lambda: all(p.poll() is not None for p in self.procs), "the cluster to stop", seconds)
                break
            except TimeoutError:
                continue
        self.log.close()


def setUpModule():
    global CLUSTER, WORKDIR
    WORKDIR = tempfile.mkdtemp()
    try:
        CLUSTER = Cluster(WORKDIR)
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
    p = subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "-j", "1", "--quiet", *args], capture_output=True,
                       timeout=300)
    return p.returncode, p.stdout, os.fsdecode(p.stderr).splitlines()


def dask_command(*args):
    p = subprocess.run([sys.executable, "-m", "ravik.dask", *args], capture_output=True, timeout=300)
    return p.returncode, p.stdout, os.fsdecode(p.stderr).splitlines()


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
                self.assertEqual(sorted(lines[:-1]), sorted("ravik: " + r.message for r in failed))
                self.assertEqual(lines[-1], f"ravik: run: 3 of {len(self.names)} files failed")
                for r in results:
                    self.assertEqual(r.bytes, os.path.getsize(r.output) if r.ok else 0)

    def test_batches_of_files_give_the_same_results(self):
        one = ravik.dask.convert_dir(CLUSTER.client, self.src, self.path("one"), resize=200)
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
            (["-f", "png"], "afile", 1),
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
                if out == "out":
                    self.assertSameFiles(mine, theirs)
        # A name with a control character cannot forge a line.
        odd = self.path("odd")
        os.mkdir(odd)
        write(os.path.join(odd, "new\nline\\\x1b.png"), DAMAGED_PNG)
        shutil.copy(GRADIENT, odd)
        status, _, lines = dask_command("--scheduler", CLUSTER.address, odd, self.path("odd-out"))
        message = ravik.convert_dir(odd, self.path("odd-local"))[1].message
        self.assertEqual((status, len(lines)), (1, 2))
        escaped = message.replace("\\", "\\\\").replace("\n", "\\n").replace("\x1b", "\\033")
        self.assertEqual(lines[0], "ravik: " + escaped)
        self.assertTrue(lines[0].endswith("/new\\nline\\\\\\033.png"), lines[0])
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
        cases = [["-q", "101"], ["-f", "gif"], ["-r", "axb"], ["-r", "12x"], ["--watermark", ""],
                 ["--watermark-size", "2"], ["--watermark-opacity", "1.5"]]
        for options in cases:
            with self.subTest(options=options):
                status, out, lines = dask_command("--scheduler", CLUSTER.address, *options, self.src, self.path("x"))
                tool = ravik_tool(*options, self.src, self.path("y"))
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(lines[1], "Try 'python3 -m ravik.dask --help' for more information.")
                if options[0] == "-r":  # the text names the box shorthand N too
                    self.assertEqual(lines[0], f"ravik: invalid --resize '{options[1]}' (expected N or WxH, "
                                     "e.g. 800, 800x600, 800x0 or 0x300)")
                else:
                    self.assertEqual(lines[0], tool[2][0])
                self.assertFalse(os.path.exists(self.path("x")))
        status, _, lines = dask_command(self.src, self.path("x"))
        self.assertEqual(status, 2)
        self.assertIn("--scheduler", lines[0])


def hold_the_lock():
    """Run on a worker: takes the package's lock for good, so that the
    worker's next conversion stops inside the task."""
    from ravik import _library

    _library.lock.acquire()
    return os.getpid()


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
            pid = client.run(hold_the_lock, workers=[victim])[victim]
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


class FakeClient:
    def __init__(self, threads):
        self.threads = threads

    def wait_for_workers(self, n, timeout):
        if not self.threads:
            raise TimeoutError()

    def scheduler_info(self):
        return {"workers": {f"tcp://127.0.0.1:{4000 + i}": {"nthreads": n} for i, n in enumerate(self.threads)}}


class WorkerCheckTest(unittest.TestCase):
    def test_workers_with_more_than_one_thread_are_refused(self):
        self.assertEqual(ravik.dask.check_workers(FakeClient([1, 1, 1])), 3)
        self.assertEqual(ravik.dask.check_workers(CLUSTER.client), 2)
        with self.assertRaises(ravik.Error) as cm:
            ravik.dask.check_workers(FakeClient([1, 4]))
        self.assertEqual(cm.exception.message,
                         "dask: worker runs 4 threads, start it with --nthreads 1: tcp://127.0.0.1:4001")
        with self.assertRaises(ravik.Error):
            ravik.dask.convert_dir(FakeClient([2]), GRADIENT, "/nonexistent/never-made")
        with self.assertRaises(ravik.Error):
            ravik.dask.convert_dir(FakeClient([]), GRADIENT, "/nonexistent/never-made")
        self.assertFalse(os.path.exists("/nonexistent/never-made"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
