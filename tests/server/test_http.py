"""The IIIF Image API of kavo serve, against a real running server: URL
forms, headers, pixels, errors, limits and odd identifiers."""
import json
import socket
import time

import numpy as np
import pytest
from PIL import Image

from conftest import reference, request

BASE = "/iiif/texture"  # 1000 x 600

# path, status, content type, size of the returned image (None: not an image)
TABLE = [
    ("/full/max/0/default.jpg", 200, "image/jpeg", (1000, 600)),
    ("/full/max/0/default.png", 200, "image/png", (1000, 600)),
    ("/full/max/0/default.webp", 200, "image/webp", (1000, 600)),
    ("/full/max/0/default.tif", 200, "image/tiff", (1000, 600)),
    ("/square/max/0/default.jpg", 200, "image/jpeg", (600, 600)),
    ("/0,0,256,256/256,/0/default.jpg", 200, "image/jpeg", (256, 256)),
    ("/512,512,512,512/244,/0/default.jpg", 200, "image/jpeg", (244, 44)),  # cut at both edges
    ("/768,0,256,256/232,/0/default.jpg", 200, "image/jpeg", (232, 256)),
    ("/999,599,5,5/max/0/default.png", 200, "image/png", (1, 1)),
    ("/pct:50,50,50,50/max/0/default.png", 200, "image/png", (500, 300)),
    ("/full/500,/0/default.jpg", 200, "image/jpeg", (500, 300)),
    ("/full/,150/0/default.jpg", 200, "image/jpeg", (250, 150)),
    ("/full/pct:10/0/default.jpg", 200, "image/jpeg", (100, 60)),
    ("/full/123,45/0/default.jpg", 200, "image/jpeg", (123, 45)),
    ("/full/!200,200/0/default.jpg", 200, "image/jpeg", (200, 120)),
    ("/0,0,100,100/^200,/0/default.jpg", 200, "image/jpeg", (200, 200)),
    ("/0,0,100,100/^,150/0/default.jpg", 200, "image/jpeg", (150, 150)),
    ("/0,0,100,100/^pct:150/0/default.jpg", 200, "image/jpeg", (150, 150)),
    ("/0,0,100,100/^150,120/0/default.jpg", 200, "image/jpeg", (150, 120)),
    ("/0,0,100,100/^!300,200/0/default.jpg", 200, "image/jpeg", (200, 200)),
    ("/0,0,100,100/^max/0/default.jpg", 200, "image/jpeg", (4096, 4096)),  # up to maxArea
    ("/full/100,/90/default.jpg", 200, "image/jpeg", (60, 100)),
    ("/full/100,/!270/default.png", 200, "image/png", (60, 100)),
    ("/full/100,/180/default.jpg", 200, "image/jpeg", (100, 60)),
    ("/full/100,/45/default.png", 200, "image/png", (114, 114)),
    ("/full/100,/0/gray.png", 200, "image/png", (100, 60)),
    ("/full/100,/0/bitonal.png", 200, "image/png", (100, 60)),
    ("/full/100,/0/color.webp", 200, "image/webp", (100, 60)),
    # Errors.
    ("/full/1001,/0/default.jpg", 400, "text/plain", None),
    ("/full/pct:101/0/default.jpg", 400, "text/plain", None),
    ("/1000,0,10,10/max/0/default.jpg", 400, "text/plain", None),
    ("/0,0,0,10/max/0/default.jpg", 400, "text/plain", None),
    ("/full/max/361/default.jpg", 400, "text/plain", None),
    ("/full/max/0/sepia.jpg", 400, "text/plain", None),
    ("/full/max/0/default.gif", 501, "text/plain", None),
    ("/full/full/0/default.jpg", 400, "text/plain", None),
    ("/full/max/0", 400, "text/plain", None),
    ("/../../etc/passwd", 400, "text/plain", None),
]


@pytest.mark.parametrize("path,status,kind,size", TABLE)
def test_request_table(server, path, status, kind, size):
    r = request(server, BASE + path)
    assert r.status == status, r.body[:200]
    assert r.header("content-type").startswith(kind)
    assert r.header("access-control-allow-origin") == "*"
    if size:
        assert r.image().size == size
    else:
        assert r.body.strip() and b"\n" not in r.body.strip()  # one short line


def test_info_json(server):
    r = request(server, BASE + "/info.json", headers={"Host": "images.example:8000"})
    assert r.status == 200
    assert r.header("content-type") == "application/json"
    assert r.header("vary") == "Accept"
    assert 'rel="profile"' in r.header("link")
    info = json.loads(r.body)
    assert info["@context"] == "http://iiif.io/api/image/3/context.json"
    assert info["id"] == "http://images.example:8000/iiif/texture"
    assert (info["type"], info["protocol"], info["profile"]) == (
        "ImageService3", "http://iiif.io/api/image", "level2")
    assert (info["width"], info["height"]) == (1000, 600)
    levels = len(info["tiles"][0]["scaleFactors"])
    assert info["tiles"][0]["scaleFactors"] == [2 ** k for k in range(levels)]
    assert 2 ** (levels - 1) < 1000 <= 2 ** levels  # one level per halving
    assert info["sizes"][-1] == {"width": 1000, "height": 600}
    assert info["sizes"][-2] == {"width": 500, "height": 300}
    assert {"gray", "bitonal"} <= set(info["extraQualities"])
    assert "webp" in info["extraFormats"] and "mirroring" in info["extraFeatures"]
    ld = request(server, BASE + "/info.json", headers={"Accept": "application/ld+json"})
    assert ld.header("content-type").startswith("application/ld+json")
    assert 'profile="http://iiif.io/api/image/3/context.json"' in ld.header("content-type")
    assert ld.header("etag") != r.header("etag")  # another representation


def test_base_uri_redirects_to_info(server):
    for path in ("/iiif/texture", "/iiif/texture/"):
        r = request(server, path, headers={"Host": "h.example"})
        assert r.status == 303
        assert r.header("location") == "http://h.example/iiif/texture/info.json"


def test_caching_headers_and_conditional_requests(server):
    path = BASE + "/0,0,256,256/256,/0/default.jpg"
    r = request(server, path)
    etag, modified = r.header("etag"), r.header("last-modified")
    assert etag.startswith('"') and modified.endswith("GMT")
    assert "max-age=" in r.header("cache-control") and "public" in r.header("cache-control")
    link = r.header("link")
    assert f'<http://{server.host}:{server.port}/iiif/texture/0,0,256,256/max/0/default.jpg>;rel="canonical"' in link
    assert 'rel="profile"' in link
    for headers in ({"If-None-Match": etag}, {"If-None-Match": f'"x", W/{etag}'},
                    {"If-None-Match": "*"}, {"If-Modified-Since": modified}):
        c = request(server, path, headers=headers)
        assert c.status == 304, headers
        assert c.body == b"" and c.header("etag") == etag
    assert request(server, path, headers={"If-None-Match": '"other"'}).status == 200
    assert request(server, path, headers={"If-Modified-Since": "Mon, 01 Jan 1990 00:00:00 GMT"}).status == 200
    # Another request of the same view, another ETag.
    assert request(server, BASE + "/0,0,256,256/128,/0/default.jpg").header("etag") != etag


def test_head_and_methods(server):
    path = BASE + "/full/200,/0/default.png"
    get, head = request(server, path), request(server, path, method="HEAD")
    assert head.status == 200 and head.body == b""
    assert head.header("content-length") == str(len(get.body))
    assert head.header("etag") == get.header("etag")
    assert request(server, path, method="POST").status == 405
    options = request(server, path, method="OPTIONS")
    assert options.status == 204 and "GET" in options.header("access-control-allow-methods")


def test_tiles_match_the_decoder(server, images, tmp_path):
    """PNG tiles of the grid are kavo decode's samples of that scale and region, exactly."""
    for region, scale, size in [((0, 0, 256, 256), 1, 256), ((512, 256, 488, 344), 2, 244),
                                ((0, 0, 1000, 600), 8, 125), ((768, 512, 232, 88), 1, 232)]:
        r = request(server, f"{BASE}/{','.join(map(str, region))}/{size},/0/default.png")
        assert r.status == 200
        got = np.asarray(r.image().convert("RGB")).astype(int)
        want = reference(images / "texture.kavo", scale, region, tmp_path)
        assert got.shape == want.shape
        assert np.array_equal(got, want), region


def test_resampled_views_are_close_to_a_lanczos_resize(server, images, tmp_path):
    """Sizes between the levels: the coarsest level at or above, then a
    Lanczos filter (compared with Pillow's, which treats edges its own way)."""
    for region, size, scale in [((0, 0, 1000, 600), (300, 180), 2), ((100, 50, 400, 300), (333, 250), 1)]:
        r = request(server, f"{BASE}/{','.join(map(str, region))}/{size[0]},{size[1]}/0/default.png")
        got = np.asarray(r.image().convert("RGB")).astype(int)
        ref = reference(images / "texture.kavo", scale, region, tmp_path).astype(np.uint8)
        want = np.asarray(Image.fromarray(ref).resize(size, Image.LANCZOS)).astype(int)
        inner = np.abs(got - want)[4:-4, 4:-4]
        assert inner.mean() < 1.5 and np.percentile(inner, 99) <= 8, (region, inner.mean())


def test_rotation_mirroring_and_qualities(server):
    plain = np.asarray(request(server, BASE + "/0,0,200,120/max/0/default.png").image().convert("RGB"))
    def view(tail):
        return np.asarray(request(server, BASE + "/0,0,200,120/max/" + tail).image())
    assert np.array_equal(view("!0/default.png"), plain[:, ::-1])
    assert np.array_equal(view("90/default.png"), np.rot90(plain, -1))
    assert np.array_equal(view("180/default.png"), plain[::-1, ::-1])
    assert np.array_equal(view("!90/default.png"), np.rot90(plain[:, ::-1], -1))
    gray = view("0/gray.png")
    p = plain.astype(int)
    luma = (77 * p[..., 0] + 150 * p[..., 1] + 29 * p[..., 2] + 128) >> 8
    assert gray.ndim == 2 and np.array_equal(gray, luma)
    assert set(np.unique(view("0/bitonal.png"))) <= {0, 255}
    # An arbitrary angle: transparent corners in PNG, the middle kept.
    turned = request(server, BASE + "/0,0,200,120/max/30/default.png").image()
    assert turned.mode == "RGBA" and turned.getpixel((0, 0))[3] == 0
    w, h = turned.size
    assert abs(w - (200 * 0.866 + 120 * 0.5)) <= 1.5 and abs(h - (200 * 0.5 + 120 * 0.866)) <= 1.5
    assert np.abs(np.asarray(turned.convert("RGB"))[h // 2, w // 2].astype(int) - plain[60, 100]).max() <= 40


def test_identifiers(server):
    assert request(server, "/iiif/sub%2Finner/info.json").status == 200
    assert json.loads(request(server, "/iiif/caf%C3%A9/info.json").body)["id"].endswith("/iiif/caf%C3%A9")
    for path in ("/iiif/nothing/info.json", "/iiif/..%2Ffruits/info.json", "/iiif/sub%2F..%2Ffruits/info.json",
                 "/iiif/%2E%2E%2Fetc%2Fpasswd/info.json", "/iiif/.hidden/info.json", "/iiif/sub/info.json",
                 "/iiif/" + "a" * 5000 + "/info.json", "/iiif/%C3%28/info.json", "/iiif/a%00/info.json",
                 "/iiif/sub/inner/info.json"):
        r = request(server, path)
        assert r.status in (400, 404), path
    assert request(server, "/iiif/%zz/info.json").status == 400


def test_a_replaced_file_is_opened_again(server, images):
    """Renaming another stream into place changes what the identifier serves."""
    (images / "swap.kavo").write_bytes((images / "fruits-q200.kavo").read_bytes())
    before = request(server, "/iiif/swap/info.json")
    assert json.loads(before.body)["width"] == 512
    (images / "swap.new").write_bytes((images / "texture.kavo").read_bytes())
    (images / "swap.new").rename(images / "swap.kavo")
    after = request(server, "/iiif/swap/info.json")
    assert json.loads(after.body)["width"] == 1000
    assert after.header("etag") != before.header("etag")
    assert request(server, "/iiif/swap/full/max/0/default.png").image().size == (1000, 600)
    (images / "swap.kavo").unlink()
    assert request(server, "/iiif/swap/info.json").status == 404


def test_damaged_files_fail_alone(server):
    for name in ("damaged", "cut", "junk"):
        r = request(server, f"/iiif/{name}/full/max/0/default.png")
        assert r.status == 500, name
        assert r.header("cache-control") == "no-store"
    assert request(server, BASE + "/full/64,/0/default.jpg").status == 200


def test_pages_health_and_log(server):
    health = request(server, "/health")
    assert health.status == 200 and health.body == b"ok\n"
    index = request(server, "/").body.decode()
    for name in ("texture", "fruits-q200", "sub/inner", "café"):
        assert f">{name}<" in index
    page = request(server, "/view/texture").body.decode()
    assert "../static/openseadragon.min.js" in page and "../iiif/texture/info.json" in page
    script = request(server, "/static/openseadragon.min.js")
    assert script.status == 200 and b"OpenSeadragon" in script.body
    assert request(server, "/static/..%2F..%2Fetc%2Fpasswd").status == 404
    marker = f"/health?probe={time.monotonic_ns()}"
    request(server, marker)
    time.sleep(0.2)
    lines = server.log_lines(marker)
    assert len(lines) == 1 and '" 200 3 ' in lines[0]


def test_limits(serve, images):
    limited = serve(images, "--max-width", 300, "--max-area", 30000)
    info = json.loads(request(limited, BASE + "/info.json").body)
    # A width limit alone bounds the height too, as clients infer it.
    assert (info["maxWidth"], info["maxHeight"], info["maxArea"]) == (300, 300, 30000)
    assert all(s["width"] <= 300 and s["width"] * s["height"] <= 30000 for s in info["sizes"])
    w, h = request(limited, BASE + "/full/max/0/default.jpg").image().size
    assert w <= 300 and w * h <= 30000 and abs(w / h - 1000 / 600) < 0.05
    assert request(limited, BASE + "/full/301,/0/default.jpg").status == 400
    assert request(limited, BASE + "/full/250,150/0/default.jpg").status == 400  # area
    assert request(limited, BASE + "/full/200,/0/default.jpg").status == 200


def test_views_beyond_the_decode_memory(serve, images):
    """A view that would need more memory than allowed: 413, and nothing cacheable."""
    tight = serve(images, "--decode-memory", 1000000)
    r = request(tight, BASE + "/full/max/0/default.png")
    assert r.status == 413
    assert r.header("cache-control") == "no-store" and r.header("etag") is None
    assert request(tight, BASE + "/full/64,/0/default.png").status == 200  # a coarse level fits


def test_a_full_queue_answers_503(serve, images):
    """One connection thread and a queue of one: a third connection is refused at once."""
    small = serve(images, "--connections", 1, "--queue", 1)
    held = []
    def connect_and_ask():
        s = socket.create_connection((small.host, small.port))
        s.sendall(f"GET /health HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        held.append(s)
        return s
    first = connect_and_ask()
    assert b" 200 " in first.recv(4096)  # kept alive: the thread stays with it
    queued = connect_and_ask()
    refused = connect_and_ask()
    refused.settimeout(5)
    answer = refused.recv(4096)
    assert b" 503 " in answer and b"Retry-After" in answer
    first.close()  # the thread is free: the queued connection is served
    queued.settimeout(10)
    assert b" 200 " in queued.recv(4096)
    for s in held:
        s.close()


@pytest.mark.parametrize("mode,status", [("stall", 504), ("fail", 502), ("short", 502), ("norange", 502)])
def test_source_faults(serve, range_source, mode, status):
    """A failing source fails the request that needs it; the server goes on."""
    remote = serve("--source", range_source.url(mode), "--source-timeout", 1)
    assert request(remote, "/iiif/fruits/info.json").status == 200  # the first chunk is fine
    r = request(remote, "/iiif/fruits/full/max/0/default.png")
    assert r.status == status, r.body
    assert request(remote, "/iiif/fruits/full/32,/0/default.png").status in (200, status)
    assert request(remote, "/health").status == 200
    assert request(remote, "/iiif/missing/info.json").status == 404


def test_source_reads_by_ranges_through_the_cache(serve, range_source, images, tmp_path):
    remote = serve("--source", range_source.url("ok"))
    local = request(remote, "/iiif/fruits/full/max/0/default.png")
    assert local.status == 200
    got = np.asarray(local.image().convert("RGB")).astype(int)
    assert np.array_equal(got, reference(images / "fruits.kavo", 1, (0, 0, 512, 480), tmp_path))
    before = len(range_source.requests)
    assert request(remote, "/iiif/fruits/0,0,256,256/max/0/default.png").status == 200
    assert len(range_source.requests) == before  # all from the byte cache
    assert all(rng and rng.startswith("bytes=") for _, _, rng in range_source.requests)


def test_sigterm_finishes_requests_in_flight(serve, range_source):
    import threading
    remote = serve("--source", range_source.url("slow"))
    assert request(remote, "/iiif/fruits/info.json").status == 200
    result = {}
    worker = threading.Thread(target=lambda: result.update(r=request(remote, "/iiif/fruits/full/max/0/default.jpg")))
    worker.start()
    time.sleep(0.4)  # the view waits for its slow range
    remote.proc.terminate()
    worker.join(30)
    assert result["r"].status == 200
    assert remote.proc.wait(20) == 0
    remote.reader.join(5)
    assert remote.lines[-1] == "kavo serve: stopped"
