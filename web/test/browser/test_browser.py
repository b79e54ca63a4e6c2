"""The web package in headless Chromium, driven by Selenium, on pages that
web/serve.py serves: the conformance vectors, scaled and region decodes
against the native decoder, <kavo-img> on a throttled response, hostile
bytes and repeated decodes.

Needs web/dist (web/build), the native reference program (KAVO_REFERENCE)
and the kavo command (KAVO_TOOL); scripts/test.d/web provides them.
KAVO_CONFORMANCE_DIR overrides the vectors' folder.
"""
import json
import os
import subprocess
import tempfile

import pytest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.dirname(os.path.dirname(HERE))
ROOT = os.path.dirname(WEB)
VECTORS = os.environ.get("KAVO_CONFORMANCE_DIR", os.path.join(ROOT, "tests/data/conformance"))
REFERENCE = os.environ.get("KAVO_REFERENCE", "")
TOOL = os.environ.get("KAVO_TOOL", os.path.join(ROOT, "build/tools/kavo"))


def native(stream, *args):
    """(result, width, height, samples or None) from the reference program."""
    run = subprocess.run([REFERENCE, stream, *args], capture_output=True, check=True)
    result, width, height = map(int, run.stderr.split())
    return result, width, height, run.stdout or None


@pytest.fixture(scope="module")
def work():
    with tempfile.TemporaryDirectory(prefix="kavo-web-test.") as folder:
        os.makedirs(os.path.join(folder, "ref"))
        os.makedirs(os.path.join(folder, "images"))
        yield folder


@pytest.fixture(scope="module")
def server(work):
    assert REFERENCE and os.access(REFERENCE, os.X_OK), "KAVO_REFERENCE names the reference program"
    log = os.path.join(work, "requests.log")
    mounts = {"/vectors/": VECTORS, "/ref/": f"{work}/ref", "/images/": f"{work}/images"}
    with harness.server(mounts, log) as url:
        yield {"url": url, "log": log}


@pytest.fixture(scope="module")
def browser(work):
    with harness.chromium(f"{work}/profile") as driver:
        yield driver


def run_check(browser, server, name, *args):
    return harness.run_check(browser, server["url"], name, *args)


def test_conformance_vectors_decode_as_the_native_decoder(browser, server):
    result = run_check(browser, server, "conformance")
    assert result["failures"] == []
    assert result["vectors"] >= 18 and result["checks"] >= 3 * result["vectors"] - 2
    assert result["canvasChecks"] > 0 and result["elementChecks"] == result["vectors"]


def test_scaled_and_region_decodes_equal_the_native_decoder(browser, server, work):
    entries = []
    for line in open(os.path.join(VECTORS, "vectors.tsv"), encoding="utf-8"):
        if line.startswith("#") or not line.strip():
            continue
        columns = line.split("\t")
        name, width, height = columns[0], int(columns[1]), int(columns[2])
        cut = int(columns[13].split()[1].split(":")[0])
        stream = os.path.join(VECTORS, name + ".kavo")
        size = os.path.getsize(stream)
        levels = 1
        while (1 << levels) < max(width, height):
            levels += 1
        for shift in range(levels):
            for region in (None, (width // 3, height // 4, (width + 1) // 2, (height + 1) // 2),
                           (width - 1, 0, 1, height)):
                for used in (cut, size):
                    args = ["--bytes", str(used), "--scale", str(shift)]
                    options = {"scaleShift": shift}
                    if region:
                        args += ["--region", ",".join(map(str, region))]
                        options["region"] = dict(zip(("x", "y", "width", "height"), region))
                    result, w, h, samples = native(stream, *args)
                    entry = {"stream": f"/vectors/{name}.kavo", "bytes": used, "options": options,
                             "result": result, "width": w, "height": h, "samples": None}
                    if samples is not None:
                        file = f"{len(entries)}.raw"
                        with open(os.path.join(work, "ref", file), "wb") as out:
                            out.write(samples)
                        entry["samples"] = f"/ref/{file}"
                    entries.append(entry)
    with open(os.path.join(work, "ref", "list.json"), "w", encoding="utf-8") as out:
        json.dump(entries, out)
    result = run_check(browser, server, "references")
    assert result["failures"] == []
    assert result["checks"] == len(entries)


@pytest.fixture(scope="module")
def photograph(work):
    """The sample photograph, lossless, with the native decode's samples."""
    stream = os.path.join(work, "images", "fruits.kavo")
    subprocess.run([TOOL, "encode", os.path.join(ROOT, "samples", "fruits.png"), "-o", stream, "-f"],
                   check=True)
    result, width, height, samples = native(stream)
    assert result == 0
    with open(os.path.join(work, "ref", "fruits.raw"), "wb") as out:
        out.write(samples)
    return {"url": "/images/fruits.kavo", "size": os.path.getsize(stream), "width": width,
            "height": height}


def stream_on_demo_page(browser, server, photograph, rate, extra=""):
    """Opens the demo page on the photograph, throttled, and waits for its
    <kavo-img> to finish; returns what the element shows."""
    browser.get(f"{server['url']}/demo/?src={photograph['url']}&rate={rate}{extra}")
    script = """
        const done = arguments[arguments.length - 1];
        const [width, height] = [arguments[0], arguments[1]];
        const started = performance.now();
        const wait = async () => {
          const element = document.querySelector('kavo-img');
          if (!element || !element.complete) return setTimeout(wait, 20);
          const { expectedRgba, firstDifference } = await import('/test/vectors.mjs');
          const samples = new Uint8Array(await (await fetch('/ref/fruits.raw')).arrayBuffer());
          const canvas = element.shadowRoot.querySelector('canvas');
          const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          const box = element.getBoundingClientRect();
          done({ error: element.error && String(element.error), firstPaintBytes: element.firstPaintBytes,
                 bytesLoaded: element.bytesLoaded, natural: [element.naturalWidth, element.naturalHeight],
                 shown: [box.width, box.height], seconds: (performance.now() - started) / 1000,
                 difference: firstDifference(pixels, expectedRgba(samples, width, height, 3, 10)) });
        };
        wait();
    """
    return browser.execute_async_script(script, photograph["width"], photograph["height"])


def test_kavo_img_draws_before_the_stream_has_arrived(browser, server, photograph):
    rate = photograph["size"] // 2  # about two seconds
    shown = stream_on_demo_page(browser, server, photograph, rate)
    assert shown["error"] is None
    assert shown["bytesLoaded"] == photograph["size"]
    # First drawn after a small part of the file: the coarse levels.
    assert 0 < shown["firstPaintBytes"] < photograph["size"] // 4, shown
    assert shown["seconds"] > 1.0, "the response was throttled"
    assert shown["difference"] == -1, "the final canvas is the native decode"
    assert shown["natural"] == [photograph["width"], photograph["height"]]
    assert shown["shown"] == [photograph["width"], photograph["height"]]
    with open(server["log"], encoding="utf-8") as log:
        requests = [json.loads(line) for line in log]
    fetched = [r for r in requests if r["path"].startswith(photograph["url"])]
    assert fetched and fetched[-1]["bytes"] == photograph["size"]


def test_kavo_img_sizes_itself_like_img(browser, server, photograph):
    shown = stream_on_demo_page(browser, server, photograph, 0, "&width=256")
    assert shown["error"] is None and shown["difference"] == -1
    assert shown["shown"] == [256, pytest.approx(256 * photograph["height"] / photograph["width"])]
    shown = stream_on_demo_page(browser, server, photograph, 0, "&width=100&height=50")
    assert shown["shown"] == [100, 50]


@pytest.fixture(scope="module")
def big_image(work):
    """The 4K corpus image, lossless, with the native decode's samples."""
    corpus = os.environ.get("KAVO_CORPUS_DIR") or subprocess.run(
        [os.path.join(ROOT, "scripts", "fetch-corpus"), "--where"], capture_output=True, text=True,
        check=True).stdout.strip()
    stream = os.path.join(work, "images", "cluster.kavo")
    subprocess.run([TOOL, "encode", os.path.join(corpus, "cluster_3840x2160.png"), "-o", stream, "-f"],
                   check=True)
    with open(os.path.join(work, "ref", "cluster.raw"), "wb") as out:
        out.write(native(stream)[3])
    return {"url": "/images/cluster.kavo", "size": os.path.getsize(stream)}


def test_a_big_image_is_previewed_before_the_worker_draws(browser, server, big_image):
    rate = big_image["size"] // 2
    shown = run_check(browser, server, "streaming", f"{big_image['url']}?rate={rate}", "/ref/cluster.raw", 3, 10)
    assert shown["event"] == "load" and shown["error"] is None
    assert shown["firstIsPreview"] and shown["previews"] >= 1, shown
    assert 0 < shown["firstPaintBytes"] < big_image["size"] // 8, shown
    assert shown["firstWholeBytes"] is not None and shown["firstPaintSeconds"] < shown["firstWholeSeconds"]
    assert shown["bytesLoaded"] == big_image["size"]
    assert shown["difference"] == -1, "the final canvas is the native decode"


def test_hostile_bytes_give_errors_and_the_page_survives(browser, server):
    result = run_check(browser, server, "hostile")
    assert result["failures"] == []
    answers = result["answers"]
    assert answers["wrong magic"] == answers["noise"] == "KAVO_ERROR_MALFORMED"
    assert answers["header claims 2^31 samples"] == "KAVO_ERROR_MALFORMED"
    assert answers["header claims a big image"] == "KAVO_ERROR_LIMIT"
    assert answers["signed samples"] == "KAVO_ERROR_TYPE_MISMATCH"
    assert answers["empty"] == "incomplete"
    # The browser still answers after all of them.
    assert browser.execute_script("return 6 * 7") == 42


def test_repeated_decodes_do_not_grow_the_heap(browser, server):
    result = run_check(browser, server, "repeated", 50)
    assert result["after"] == result["before"]
    assert result["live"] == 0
