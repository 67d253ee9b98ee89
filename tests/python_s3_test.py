"""Tests ravik.convert on object storage: a local S3-compatible server
(s3rver from npm, installed into the build tree at test time) reached with
boto3, a partition read from one bucket and written to another, byte for
byte the ravik tool's files (python_installed.sh runs it).

usage: python3 python_s3_test.py PREFIX
RAVIK_NPM_DIR names the folder npm installs into; the test is skipped,
saying why, when npm cannot reach its registry.
"""

import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GRADIENT = os.path.join(HERE, "fixtures", "gradient_1000x500.png")
PICTURES = os.path.join(SOURCE, "examples", "pictures")
PREFIX = ""  # set from the command line

import ravik  # noqa: E402  (found through PYTHONPATH in the prefix)


class S3Reader(io.RawIOBase):
    """An object read where ravik reads it, with ranged GETs (the README's recipe)."""

    def __init__(self, s3, bucket, key):
        self.s3, self.bucket, self.key, self.pos = s3, bucket, key, 0
        self.size = s3.head_object(Bucket=bucket, Key=key)["ContentLength"]
        self.name = key

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        return self.pos

    def seek(self, offset, whence=0):
        self.pos = (offset, self.pos + offset, self.size + offset)[whence]
        return self.pos

    def readinto(self, b):
        if self.pos >= self.size:
            return 0
        last = min(self.size, self.pos + len(b)) - 1
        data = self.s3.get_object(Bucket=self.bucket, Key=self.key, Range=f"bytes={self.pos}-{last}")["Body"].read()
        b[: len(data)] = data
        self.pos += len(data)
        return len(data)


class S3Writer:
    """An object written as a multipart upload: close() commits it,
    discard() drops it (the README's recipe)."""

    PART = 8 << 20

    def __init__(self, s3, bucket, key):
        self.s3, self.bucket, self.key, self.name = s3, bucket, key, key
        self.upload = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        self.parts, self.buffer = [], bytearray()

    def write(self, b):
        self.buffer += b
        if len(self.buffer) >= self.PART:
            self._part()
        return len(b)

    def _part(self):
        n = len(self.parts) + 1
        r = self.s3.upload_part(Bucket=self.bucket, Key=self.key, PartNumber=n, UploadId=self.upload,
                                Body=bytes(self.buffer))
        self.parts.append({"ETag": r["ETag"], "PartNumber": n})
        self.buffer.clear()

    def close(self):
        if self.buffer or not self.parts:
            self._part()
        self.s3.complete_multipart_upload(Bucket=self.bucket, Key=self.key, UploadId=self.upload,
                                          MultipartUpload={"Parts": self.parts})

    def discard(self):
        self.s3.abort_multipart_upload(Bucket=self.bucket, Key=self.key, UploadId=self.upload)


def npm_reason(p):
    """The line of npm's error output that says what went wrong (npm 9
    writes "npm ERR! ", later ones "npm error ")."""
    lines = [re.sub(r"^npm (ERR!|error) ?", "", l).strip() for l in os.fsdecode(p.stderr).splitlines()]
    lines = [l for l in lines if l]
    for pick in (lambda l: "request to" in l, lambda l: l.startswith("code "), lambda l: True):
        for l in lines:
            if pick(l):
                return l
    return f"exit status {p.returncode}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class S3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        npm_dir = os.environ.get("RAVIK_NPM_DIR")
        if not npm_dir:
            raise unittest.SkipTest("RAVIK_NPM_DIR is not set")
        server = os.path.join(npm_dir, "node_modules", "s3rver", "bin", "s3rver.js")
        if not os.path.exists(server):
            os.makedirs(npm_dir, exist_ok=True)
            # Without a network npm fails in about a minute rather than
            # retrying for many: one retry, a short wait for each request.
            try:
                p = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--fetch-retries", "1",
                                    "--fetch-timeout", "30000", "--prefix", npm_dir, "s3rver@3"],
                                   capture_output=True, timeout=300)
            except subprocess.TimeoutExpired:
                raise unittest.SkipTest("npm could not install s3rver from its registry: no answer in 300 s")
            if p.returncode != 0 or not os.path.exists(server):
                raise unittest.SkipTest(f"npm could not install s3rver from its registry: {npm_reason(p)}")
        import boto3

        cls.data = tempfile.mkdtemp()
        port = free_port()
        cls.server = subprocess.Popen(["node", server, "-d", cls.data, "-a", "127.0.0.1", "-p", str(port), "--silent"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        cls.s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                              aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER")
        deadline = time.monotonic() + 60
        while True:
            try:
                cls.s3.list_buckets()
                break
            except Exception:
                if time.monotonic() > deadline or cls.server.poll() is not None:
                    cls.tearDownClass()
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            os.killpg(cls.server.pid, 15)
            cls.server.wait(30)
        shutil.rmtree(cls.data, ignore_errors=True)

    def test_a_partition_from_a_bucket_into_a_bucket_gives_the_tools_files(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            os.makedirs(os.path.join(src, "sub"))
            for name in os.listdir(PICTURES):
                shutil.copy(os.path.join(PICTURES, name), os.path.join(src, "sub", name))
            shutil.copy(GRADIENT, src)
            subprocess.run([os.path.join(PREFIX, "bin", "ravik"), "-R", "-r", "300", src, os.path.join(d, "tool")],
                           check=True, timeout=300)
            # The bucket holds the pictures under the names the plan gives them.
            self.s3.create_bucket(Bucket="pictures")
            self.s3.create_bucket(Bucket="thumbs")
            for top, _, names in os.walk(src):
                for n in names:
                    path = os.path.join(top, n)
                    with open(path, "rb") as f:
                        self.s3.put_object(Bucket="pictures", Key=os.path.relpath(path, src), Body=f.read())
            m = ravik.plan(src, os.path.join(d, "out"), os.path.join(d, "m"), recursive=True)
            records = ravik.read_partition(m.partitions[0])
            self.assertEqual(len(records), len(os.listdir(PICTURES)) + 1)
            for k, r in enumerate(records):
                key_in = os.path.relpath(r["input"], src)
                key_out = os.path.relpath(r["output"], os.path.join(d, "out"))
                # Ranged reads where the object can seek; the body as it streams otherwise.
                source = (S3Reader(self.s3, "pictures", key_in) if k % 2 == 0
                          else self.s3.get_object(Bucket="pictures", Key=key_in)["Body"])
                sink = S3Writer(self.s3, "thumbs", key_out)
                ravik.convert(source, sink, resize=300)
                sink.close()
                got = self.s3.get_object(Bucket="thumbs", Key=key_out)["Body"].read()
                with open(os.path.join(d, "tool", key_out), "rb") as f:
                    self.assertEqual(got, f.read(), key_out)
            # A failed conversion leaves nothing in the bucket: its upload is discarded.
            self.s3.put_object(Bucket="pictures", Key="bad.png", Body=b"\x89PNG\r\n\x1a\n broken")
            sink = S3Writer(self.s3, "thumbs", "bad.png")
            with self.assertRaises(ravik.Error):
                ravik.convert(S3Reader(self.s3, "pictures", "bad.png"), sink)
            from botocore.exceptions import ClientError

            try:
                sink.discard()
            except ClientError:
                pass  # s3rver cannot abort an upload; never completed, it is no object either
            listed = self.s3.list_objects_v2(Bucket="thumbs").get("Contents", [])
            self.assertNotIn("bad.png", [o["Key"] for o in listed])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PREFIX = sys.argv.pop(1)
    unittest.main(verbosity=2)
