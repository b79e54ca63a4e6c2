"""Fixtures of the server tests: KAVO files made by the kavo command, real
kavo serve processes on free ports, a range-serving HTTP source that can be
told to stall, fail or cut its answers, and a small HTTP client."""
import http.client
import http.server
import io
import os
import re
import shutil
import signal
import socketserver
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ.get("KAVO_TOOL", "")
SAMPLE = os.environ.get("KAVO_SAMPLE", "")


def encode(source, target, *options):
    subprocess.run([TOOL, "encode", str(source), "-o", str(target), "-f", *options], check=True,
                   stdout=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def images(tmp_path_factory):
    """A folder of streams: the sample photograph lossless and at q200, a
    textured 1000 x 600 image, one in a subfolder, one with a non-ASCII name,
    a damaged one, a cut one and a file that is no stream."""
    folder = tmp_path_factory.mktemp("images")
    assert TOOL and os.access(TOOL, os.X_OK), "KAVO_TOOL must name the kavo command"
    encode(SAMPLE, folder / "fruits.kavo")
    encode(SAMPLE, folder / "fruits-q200.kavo", "-q", "200")
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:600, 0:1000]
    texture = np.stack([(x * 255 // 999), (y * 255 // 599), ((x // 25 + y // 25) % 2) * 200], -1)
    texture = np.clip(texture + rng.integers(0, 40, texture.shape), 0, 255).astype(np.uint8)
    Image.fromarray(texture).save(folder / "texture.png")
    encode(folder / "texture.png", folder / "texture.kavo")
    (folder / "sub").mkdir()
    shutil.copy(folder / "fruits-q200.kavo", folder / "sub" / "inner.kavo")
    shutil.copy(folder / "fruits-q200.kavo", folder / "café.kavo")
    data = bytearray((folder / "texture.kavo").read_bytes())
    for i in range(2000, len(data), 97):  # the payloads scrambled, the header kept
        data[i] ^= 0x5A
    (folder / "damaged.kavo").write_bytes(bytes(data))
    (folder / "cut.kavo").write_bytes((folder / "texture.kavo").read_bytes()[:5000])
    (folder / "junk.kavo").write_bytes(b"not a stream at all" * 10)
    return folder


class Served:
    """A running kavo serve process."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen([TOOL, "serve", "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        first = self.proc.stdout.readline()
        match = re.search(r"http://([\d.]+):(\d+)/", first)
        if not match:
            self.proc.kill()
            raise RuntimeError("kavo serve did not start: " + first + self.proc.stderr.read())
        self.host, self.port = match.group(1), int(match.group(2))
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def log_lines(self, pattern):
        return [line for line in list(self.lines) if pattern in line]

    def url(self, path=""):
        return f"http://{self.host}:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)


@pytest.fixture(scope="session")
def serve():
    """Starts servers with the given arguments; stops them at the end."""
    started = []

    def start(*args, env=None):
        s = Served([str(a) for a in args], env=env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def server(serve, images):
    return serve(images)


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def image(self):
        return Image.open(io.BytesIO(self.body))


def request(server, path, method="GET", headers=None, timeout=60):
    """One request with the path sent exactly as given."""
    conn = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
    try:
        headers = headers or {}
        conn.putrequest(method, path, skip_host="Host" in headers, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders()
        response = conn.getresponse()
        body = response.read()
        headers = {}
        for name, value in response.getheaders():  # a repeated header shows as a list
            headers[name.lower()] = headers[name.lower()] + ", " + value if name.lower() in headers else value
        return Reply(response.status, headers, body)
    finally:
        conn.close()


def reference(image, scale, region, tmp_path):
    """kavo decode's samples of a region at a scale, as an RGB array."""
    out = tmp_path / f"ref-{time.monotonic_ns()}.png"
    subprocess.run([TOOL, "decode", str(image), "-o", str(out), "-f", "--scale", f"1/{scale}",
                    "--region", ",".join(map(str, region))], check=True, stdout=subprocess.DEVNULL)
    return np.asarray(Image.open(out).convert("RGB")).astype(int)


class RangeSource(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves the files of a folder with range requests, as an object store
    does. The first path part chooses a behaviour for the ranges after the
    first chunk: ok, stall (sleeps past any timeout), slow (one second),
    fail (500), short (half of what was asked), norange (the whole file,
    200)."""

    daemon_threads = True

    def __init__(self, folder):
        self.folder = folder
        self.requests = []
        super().__init__(("127.0.0.1", 0), RangeHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, mode):
        return f"http://127.0.0.1:{self.server_address[1]}/{mode}"


class RangeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        _, mode, name = self.path.split("/", 2)
        path = os.path.join(self.server.folder, name)
        self.server.requests.append((mode, self.path, self.headers.get("Range")))
        if not os.path.isfile(path):
            return self._answer(404, b"no such object")
        data = open(path, "rb").read()
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
        first, last = (int(match.group(1)), int(match.group(2))) if match else (0, len(data) - 1)
        last = min(last, len(data) - 1)
        later = first > 0
        if later and mode == "stall":
            time.sleep(30)
        if later and mode == "slow":
            time.sleep(1)
        if later and mode == "fail":
            return self._answer(500, b"storage failed")
        if later and mode == "norange":
            return self._answer(200, data)
        if later and mode == "short":
            last = first + (last - first) // 2
        body = data[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{first + len(body) - 1}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", '"v1"')
        self.end_headers()
        self.wfile.write(body)

    def _answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="session")
def range_source(images):
    source = RangeSource(str(images))
    yield source
    source.shutdown()
