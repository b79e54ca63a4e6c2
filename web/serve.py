#!/usr/bin/python3
"""A static file server for the web demo and tests, with range requests.

Serves a folder (and further folders under URL prefixes) over HTTP/1.1,
answering `Range: bytes=...` with 206 and the part asked for, so that a
viewer can fetch parts of one file. A `rate=N` query parameter on a file's
URL (or --rate for every file) throttles its body to N bytes a second, as a
slow network would; --log writes one JSON line per request (method, path,
range, status, body bytes sent) for tests that count what was fetched.

    web/serve.py [--root DIR] [--mount /PREFIX/=DIR]... [--host H] [--port N]
                 [--rate BYTES_PER_S] [--log FILE]

The first line printed is `serving http://HOST:PORT/` (with --port 0 the
system picks the port).
"""
import argparse
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".ts": "text/plain; charset=utf-8",
    ".tsv": "text/tab-separated-values; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
    ".md": "text/plain; charset=utf-8",
    ".wasm": "application/wasm",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".kavo": "application/octet-stream",
    ".raw": "application/octet-stream",
}
PIECE = 4096  # bytes written at a time to a throttled response


def parse_range(header, size):
    """(start, end) inclusive for one `bytes=` range, None for no usable
    range (the whole file), or "unsatisfiable"."""
    match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header or "")
    if not match or (not match.group(1) and not match.group(2)):
        return None  # absent, malformed or several ranges: the whole file
    first, last = match.group(1), match.group(2)
    if not first:  # the last N bytes
        count = int(last)
        if count == 0:
            return "unsatisfiable"
        return max(size - count, 0), size - 1
    start = int(first)
    end = min(int(last), size - 1) if last else size - 1
    if start >= size or end < start:
        return "unsatisfiable"
    return start, end


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kavo-serve"

    def log_message(self, format, *args):  # the request log is --log's
        pass

    def record(self, status, sent, byte_range=None):
        log = self.server.log
        if log is None:
            return
        entry = {"method": self.command, "path": self.path, "status": status, "bytes": sent,
                 "range": byte_range}
        with self.server.log_lock:
            log.write(json.dumps(entry) + "\n")
            log.flush()

    def resolve(self, url_path):
        """The file a URL path names, or None; never one outside its folder."""
        path = urllib.parse.unquote(url_path)
        for prefix, folder in self.server.mounts:
            if path.startswith(prefix):
                relative = path[len(prefix):]
                break
        else:
            return None
        base = os.path.realpath(folder)
        target = os.path.realpath(os.path.join(base, relative.lstrip("/")))
        if target != base and not target.startswith(base + os.sep):
            return None
        if os.path.isdir(target):
            target = os.path.join(target, "index.html")
        return target if os.path.isfile(target) else None

    def plain(self, status, text):
        body = (text + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.record(int(status), len(body))

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        target = self.resolve(url.path)
        if target is None:
            return self.plain(HTTPStatus.NOT_FOUND, "not found")
        # A folder without its slash: relative links inside it need one.
        if os.path.basename(target) == "index.html" and not url.path.endswith(("/", "index.html")):
            self.send_response(HTTPStatus.MOVED_PERMANENTLY)
            self.send_header("Location", url.path + "/" + ("?" + url.query if url.query else ""))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return self.record(301, 0)
        try:
            rate = float(query.get("rate", [self.server.rate])[0] or 0)
        except ValueError:
            return self.plain(HTTPStatus.BAD_REQUEST, "rate must be a number of bytes a second")
        try:
            handle = open(target, "rb")
        except OSError:
            return self.plain(HTTPStatus.FORBIDDEN, "cannot be read")
        with handle:
            size = os.fstat(handle.fileno()).st_size
            wanted = parse_range(self.headers.get("Range"), size)
            if wanted == "unsatisfiable":
                self.send_response(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return self.record(416, 0, self.headers.get("Range"))
            start, end = wanted if wanted else (0, size - 1)
            length = end - start + 1 if size else 0
            self.send_response(HTTPStatus.PARTIAL_CONTENT if wanted else HTTPStatus.OK)
            extension = os.path.splitext(target)[1].lower()
            self.send_header("Content-Type", TYPES.get(extension, "application/octet-stream"))
            self.send_header("Content-Length", str(length))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Cache-Control", "no-store")
            if wanted:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            sent = 0
            if self.command != "HEAD":
                sent = self.send_body(handle, start, length, rate)
            self.record(206 if wanted else 200, sent, self.headers.get("Range"))

    def send_body(self, handle, start, length, rate):
        """Writes the body, at `rate` bytes a second when above 0; returns
        the bytes written before the client went away."""
        handle.seek(start)
        sent = 0
        began = time.monotonic()
        try:
            while sent < length:
                piece = handle.read(min(PIECE if rate > 0 else 1 << 20, length - sent))
                if not piece:
                    break
                if rate > 0:
                    delay = began + (sent + len(piece)) / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        return sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=here, help="the folder served at / (default: web/)")
    parser.add_argument("--mount", action="append", default=[], metavar="/PREFIX/=DIR",
                        help="also serve DIR under /PREFIX/")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--rate", type=float, default=0, help="throttle every body to this many bytes a second")
    parser.add_argument("--log", help="append a JSON line per request to this file")
    args = parser.parse_args()

    mounts = []
    for mount in args.mount:
        prefix, sep, folder = mount.partition("=")
        if not sep or not prefix.startswith("/") or not os.path.isdir(folder):
            parser.error(f"--mount {mount}: wanted /PREFIX/=FOLDER with an existing folder")
        mounts.append(("/" + prefix.strip("/") + "/", folder))
    if not os.path.isdir(args.root):
        parser.error(f"--root {args.root}: no such folder")
    # Longest prefix first, the root last.
    mounts.sort(key=lambda m: -len(m[0]))
    mounts.append(("/", args.root))

    try:
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except OSError as error:
        print(f"serve.py: cannot listen on {args.host}:{args.port}: {error.strerror}", file=sys.stderr)
        return 1
    server.daemon_threads = True
    server.mounts = mounts
    server.rate = args.rate
    server.log = open(args.log, "a", encoding="utf-8") if args.log else None
    server.log_lock = threading.Lock()
    host, port = server.server_address[:2]
    print(f"serving http://{host}:{port}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
