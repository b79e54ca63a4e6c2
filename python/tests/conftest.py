import os
import shutil
from pathlib import Path

import numpy as np
import pytest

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
