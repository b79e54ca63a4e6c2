"""The viewer page in a real browser: Debian's Chromium, headless, driven by
Selenium. It is zoomed in and out; the tiles must come from the server (its
log) and the picture on screen must match the image's view."""
import io
import os
import subprocess
import time

import numpy as np
import pytest
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from conftest import TOOL

W, H = 1000, 600  # the texture image


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={tmp_path_factory.mktemp('chromium')}", "--window-size=520,400",
                 "--force-device-scale-factor=1", "--hide-scrollbars"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def whole(images, tmp_path_factory):
    out = tmp_path_factory.mktemp("whole") / "texture.png"
    subprocess.run([TOOL, "decode", str(images / "texture.kavo"), "-o", str(out), "-f"], check=True,
                   stdout=subprocess.DEVNULL)
    return Image.open(out).convert("RGB")


def settle(driver):
    """Waits until the viewer has every tile of the view drawn."""
    time.sleep(0.5)  # a few frames, for a change of view to ask for its tiles
    for _ in range(300):
        if driver.execute_script(
                "const v = window.viewer; const i = v && v.world.getItemAt(0);"
                "return !!i && i.getFullyLoaded() &&"
                " Math.abs(v.viewport.getZoom(true) - v.viewport.getZoom(false)) < 1e-9;"):
            time.sleep(0.5)  # the last draw
            return
        time.sleep(0.1)
    raise AssertionError("the viewer never finished loading its tiles")


def compare_view(driver, whole):
    """The viewer's picture against the same part of the image, resized."""
    box = driver.execute_script("""
        const v = window.viewer, el = v.element.getBoundingClientRect();
        const tl = v.viewport.viewerElementToImageCoordinates(new OpenSeadragon.Point(0, 0));
        const br = v.viewport.viewerElementToImageCoordinates(new OpenSeadragon.Point(el.width, el.height));
        return [el.left, el.top, el.width, el.height, tl.x, tl.y, br.x, br.y];""")
    left, top, ew, eh, x0, y0, x1, y1 = box
    shot = Image.open(io.BytesIO(driver.get_screenshot_as_png())).convert("RGB")
    # The screen pixels that show image pixels, and those image pixels.
    sx0, sy0 = max(0.0, -x0 * ew / (x1 - x0)), max(0.0, -y0 * eh / (y1 - y0))
    sx1, sy1 = min(ew, (W - x0) * ew / (x1 - x0)), min(eh, (H - y0) * eh / (y1 - y0))
    cut = (int(left + sx0) + 2, int(top + sy0) + 2, int(left + sx1) - 2, int(top + sy1) - 2)
    seen = np.asarray(shot.crop(cut)).astype(int)
    scale = (x1 - x0) / ew
    region = ((cut[0] - left) * scale + x0, (cut[1] - top) * scale + y0,
              (cut[2] - left) * scale + x0, (cut[3] - top) * scale + y0)
    want = np.asarray(whole.resize(seen.shape[1::-1], Image.BILINEAR, box=region)).astype(int)
    difference = np.abs(seen - want).mean()
    assert seen.shape[0] > 100 and seen.shape[1] > 100
    assert difference < 12, f"the picture differs by {difference:.1f} on average"
    return difference


def tiles_logged(server, since):
    return [line for line in server.lines[since:] if "/iiif/texture/" in line and ".jpg" in line]


def test_viewer_zooms_in_and_out(server, browser, whole):
    start = len(server.lines)
    browser.get(server.url("/view/texture"))
    settle(browser)
    compare_view(browser, whole)
    home = tiles_logged(server, start)
    assert home and all('" 200 ' in line for line in home)

    # Zoom in on a corner: full-size tiles are fetched and drawn.
    before = len(server.lines)
    browser.execute_script("""const v = window.viewer.viewport;
        v.zoomTo(v.getMaxZoom(), null, true);
        v.panTo(v.imageToViewportCoordinates(new OpenSeadragon.Point(700, 380)), true);""")
    settle(browser)
    compare_view(browser, whole)
    zoomed = tiles_logged(server, before)
    # Full-size tiles (a region of 256 returned at 256) only after zooming in.
    full = [line for line in zoomed if ",256,256/256," in line]
    assert full and not [line for line in home if ",256,256/256," in line], (home, zoomed)

    # And back out.
    browser.execute_script("window.viewer.viewport.goHome(true);")
    settle(browser)
    compare_view(browser, whole)
