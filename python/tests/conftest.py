import importlib.util
import os
import resource
import shutil
import subprocess
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

import kavo

REPO = Path(__file__).resolve().parents[2]


def make_image(height, width, channels=3, seed=0):
    """A photograph-like uint8 image: smooth gradients and shapes, with
    mild noise, so that every coder and the colour transform have work."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = []
    for c in range(channels):
        fy, fx = rng.uniform(0.01, 0.08, 2)
        base = 128 + 60 * np.sin(fx * x + c) * np.cos(fy * y - c)
        base += 40 * ((x - width / 3) ** 2 + (y - height / 2) ** 2 < (min(height, width) / 4) ** 2)
        planes.append(base + rng.normal(0, 4, (height, width)))
    image = np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)
    return image[..., 0] if channels == 1 else image


@pytest.fixture(scope="session")
def photo():
    """Red-green-blue, 131 x 150: more than one block at the finest level,
    odd sizes at the edges."""
    return make_image(131, 150, 3, seed=1)


@pytest.fixture(scope="session")
def compressor_tool():
    """The compressor tool of a CMake build: KAVO_COMP when set (then it
    must exist), else build/tools/KAVO_comp in the repository."""
    wanted = os.environ.get("KAVO_COMP")
    if wanted:
        assert os.access(wanted, os.X_OK), f"KAVO_COMP={wanted} is not an executable"
        return wanted
    found = REPO / "build" / "tools" / "KAVO_comp"
    if found.is_file():
        return str(found)
    found = shutil.which("KAVO_comp")
    if not found:
        pytest.skip("no KAVO_comp: set KAVO_COMP or build the tools into build/")
    return found


@pytest.fixture(scope="session")
def corpus():
    """The folder of corpus photographs: KAVO_CORPUS_DIR (scripts/test sets
    it; then it must hold them), else the one scripts/fetch-corpus --where
    names once they have been fetched."""
    wanted = os.environ.get("KAVO_CORPUS_DIR")
    if wanted:
        folder = Path(wanted)
        if not (folder / "flower.png").is_file():
            pytest.fail(f"KAVO_CORPUS_DIR={wanted} holds no flower.png")
        return folder
    fetch = REPO / "scripts" / "fetch-corpus"
    where = subprocess.run([str(fetch), "--where"], capture_output=True, text=True) \
        if fetch.is_file() else None
    if where is None or where.returncode != 0 or \
            not (Path(where.stdout.strip()) / "flower.png").is_file():
        pytest.skip("no corpus: run scripts/fetch-corpus, or set KAVO_CORPUS_DIR")
    return Path(where.stdout.strip())


@contextmanager
def memory_cap(extra):
    """Caps the process's address space at what it maps now plus `extra`
    bytes, so that a call which would allocate more fails instead. The
    library's threads are started first: a thread created under the cap
    could fail to get its stack."""
    kavo.decode(kavo.encode(make_image(64, 64, 3)), threads=0)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def header_patched(data, width=None, height=None, channels=None, bit_depth=None):
    """The stream with header fields overwritten: width and height are the
    little-endian words at bytes 8 and 12, channels minus one the low half
    of the word at byte 16, the bit depth minus one the top byte of the
    word at byte 20."""
    patched = bytearray(data)
    if width is not None:
        patched[8:12] = width.to_bytes(4, "little")
    if height is not None:
        patched[12:16] = height.to_bytes(4, "little")
    if channels is not None:
        patched[16:18] = (channels - 1).to_bytes(2, "little")
    if bit_depth is not None:
        patched[23] = bit_depth - 1
    return bytes(patched)


def c_structures():
    """The benchmark's ctypes mirror of kavo_c.h's structures (Params,
    Options), which the tests share."""
    spec = importlib.util.spec_from_file_location("python_overhead",
                                                  REPO / "bench" / "python_overhead.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
