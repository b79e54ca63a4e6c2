"""Two servers behind nginx, both reading the files from a third HTTP server
by range requests: what a deployment behind a load balancer or a CDN does.
The viewer's requests go through nginx, which also caches like a CDN."""
import json
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import request

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, folder, http_block):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        user = "user root;" if os.geteuid() == 0 else ""
        conf = f"""{user} worker_processes 2; daemon off; pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 512; }}
http {{ access_log {folder}/access.log;
  client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fcgi; uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
  {http_block} }}
"""
        with open(f"{folder}/nginx.conf", "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([NGINX, "-p", folder, "-c", f"{folder}/nginx.conf"],
                                     stderr=subprocess.PIPE)

    def wait(self, port):
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(open(f"{self.folder}/error.log").read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Endpoint:
    def __init__(self, port):
        self.host, self.port = "127.0.0.1", port


@pytest.fixture(scope="module")
def deployment(serve, images, tmp_path_factory):
    work = tmp_path_factory.mktemp("deploy")
    store_port, front_port = free_port(), free_port()
    store = Nginx(str(work / "store"), f"server {{ listen 127.0.0.1:{store_port}; root {images}; }}")
    store.wait(store_port)
    base = f"http://127.0.0.1:{front_port}"
    backends = [serve("--source", f"http://127.0.0.1:{store_port}/", "--public-base", base)
                for _ in range(2)]
    upstream = " ".join(f"server 127.0.0.1:{b.port};" for b in backends)
    front = Nginx(str(work / "front"), f"""
  proxy_cache_path {work}/front/cache keys_zone=tiles:10m max_size=100m;
  upstream kavo {{ {upstream} keepalive 16; }}
  server {{ listen 127.0.0.1:{front_port};
    location / {{ proxy_pass http://kavo; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host $http_host; proxy_cache tiles;
      add_header X-Cache-Status $upstream_cache_status always; }} }}""")
    front.wait(front_port)
    yield Endpoint(front_port), backends, store
    front.stop()
    store.stop()


def test_viewer_requests_through_the_balancer(deployment):
    front, backends, store = deployment
    page = request(front, "/view/texture")
    assert page.status == 200 and b"openseadragon" in page.body
    assert request(front, "/static/openseadragon.min.js").status == 200
    info = request(front, "/iiif/texture/info.json")
    assert info.status == 200
    assert json.loads(info.body)["id"] == f"http://127.0.0.1:{front.port}/iiif/texture"
    width, height = 1000, 600
    tiles = []
    for scale in (1, 2, 4):
        step = 256 * scale
        for y in range(0, height, step):
            for x in range(0, width, step):
                w, h = min(step, width - x), min(step, height - y)
                tiles.append(f"/iiif/texture/{x},{y},{w},{h}/{-(-w // scale)},/0/default.jpg")
    for path in tiles:
        r = request(front, path)
        assert r.status == 200, (path, r.body)
        assert r.header("content-type") == "image/jpeg"
        assert "max-age=" in r.header("cache-control")
        assert r.header("etag") and r.header("last-modified")
        assert r.header("access-control-allow-origin") == "*"
        assert "canonical" in r.header("link")
    # Both copies served tiles, from the third server's bytes.
    for b in backends:
        assert b.log_lines("/iiif/texture/"), "a backend served nothing"
    assert "206" in open(f"{store.folder}/access.log").read()


def test_responses_cache_and_revalidate_through_the_front(deployment):
    front, backends, _ = deployment
    path = "/iiif/fruits/0,0,256,256/256,/0/default.jpg"
    first = request(front, path)
    # nginx keeps a response once it has it whole, which may be just after
    # the client has it.
    for _ in range(50):
        second = request(front, path)
        if second.header("x-cache-status") == "HIT":
            break
        time.sleep(0.1)
    assert second.header("x-cache-status") == "HIT" and second.body == first.body
    # Every copy gives the same validators for the same view.
    etags = {request(b, path).header("etag") for b in backends}
    assert etags == {first.header("etag")}
    assert request(front, path, headers={"If-None-Match": first.header("etag")}).status == 304
