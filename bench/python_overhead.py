#!/usr/bin/env python3
"""What a 3840 x 2160 lossless encode costs through the Python package
against the same call through the C interface.

Run with the Python of an environment where the package is installed, e.g.

    /usr/bin/python3 -m venv --system-site-packages /tmp/kavo-venv
    /tmp/kavo-venv/bin/pip install --no-build-isolation --no-index ./python
    /tmp/kavo-venv/bin/python bench/python_overhead.py [--runs 7] [--threads 0] [IMAGE]

IMAGE defaults to cluster_3840x2160.png of the corpus (in the folder that
scripts/fetch-corpus --where names) when it has been fetched, else a
synthetic image of that size. The C side calls kavo_compress through ctypes in the package's own
extension (the same compiled code), into a buffer allocated once; the
Python side is kavo.encode, which also allocates its bytes each call. Runs
alternate between the two, so that each pair of runs meets the same load;
the line printed gives the median time of each and the median of the pairs'
ratios, which is judged against the target of at most 1.10.
"""
import argparse
import ctypes
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import kavo
from kavo import _kavo

TARGET = 1.10


class Params(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t)] + [
        (name, ctypes.c_int32) for name in (
            "width", "height", "layers", "channels", "bit_depth", "quality", "chroma_scale",
            "block_size", "filter", "quantization", "encoder", "color_layout", "version",
            "is_signed")
    ] + [("color_program", ctypes.POINTER(ctypes.c_int32)),
         ("color_program_length", ctypes.c_size_t)]


class Options(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("threads", ctypes.c_int32),
                ("scan_only", ctypes.c_int32), ("max_samples", ctypes.c_uint64),
                ("scale_shift", ctypes.c_int32), ("region_x", ctypes.c_int32),
                ("region_y", ctypes.c_int32), ("region_width", ctypes.c_int32),
                ("region_height", ctypes.c_int32), ("parallel_min_samples", ctypes.c_int64)]


def load_image(path):
    if path is None:
        fetch = Path(__file__).resolve().parents[1] / "scripts" / "fetch-corpus"
        where = subprocess.run([str(fetch), "--where"], capture_output=True, text=True)
        candidate = Path(where.stdout.strip()) / "cluster_3840x2160.png"
        path = candidate if where.returncode == 0 and candidate.is_file() else None
    if path is not None:
        from PIL import Image
        with Image.open(path) as image:
            rgb = np.asarray(image.convert("RGB"))
        return np.ascontiguousarray(rgb[..., ::-1]), str(path)  # blue-green-red, as the tools
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:2160, 0:3840].astype(np.float32)
    planes = [128 + 80 * np.sin(x / (97 + 31 * c)) * np.cos(y / (71 + 17 * c)) for c in range(3)]
    image = np.stack(planes, axis=-1) + rng.normal(0, 6, (2160, 3840, 3)).astype(np.float32)
    return np.clip(image, 0, 255).astype(np.uint8), "synthetic 3840x2160"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", help="an image file (default: the corpus' 4K image)")
    parser.add_argument("--runs", type=int, default=15, help="timed runs of each (default 15)")
    parser.add_argument("--threads", type=int, default=0, help="threads per call, 0 = all")
    args = parser.parse_args()

    image, source = load_image(args.image)
    height, width, channels = image.shape
    lib = ctypes.CDLL(_kavo.__file__)
    lib.kavo_params_preset.argtypes = [ctypes.POINTER(Params)] + [ctypes.c_int32] * 5
    lib.kavo_params_preset.restype = ctypes.c_int64
    lib.kavo_compress_bound.argtypes = [ctypes.POINTER(Params)]
    lib.kavo_compress_bound.restype = ctypes.c_size_t
    lib.kavo_options_init.argtypes = [ctypes.POINTER(Options)]
    lib.kavo_compress.argtypes = [ctypes.POINTER(Params), ctypes.c_void_p, ctypes.c_size_t,
                                  ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(Options)]
    lib.kavo_compress.restype = ctypes.c_int64

    params = Params()
    if lib.kavo_params_preset(ctypes.byref(params), width, height, channels, 1024, 1) != 0:
        sys.exit("kavo_params_preset failed")
    options = Options()
    lib.kavo_options_init(ctypes.byref(options))
    options.threads = args.threads
    bound = lib.kavo_compress_bound(ctypes.byref(params))
    out = (ctypes.c_uint8 * bound)()
    pixels = image.ctypes.data

    def c_call():
        size = lib.kavo_compress(ctypes.byref(params), pixels, image.nbytes, out, bound,
                                 ctypes.byref(options))
        if size < 0:
            sys.exit(f"kavo_compress: {_kavo.status_string(size)}")
        return size

    def python_call():
        return kavo.encode(image, threads=args.threads, order="bgr")

    size = c_call()
    stream = python_call()  # both warmed up: threads started, pages touched
    if bytes(out[:size]) != stream:
        sys.exit("kavo.encode and kavo_compress gave different streams")
    c_times, python_times = [], []
    for _ in range(args.runs):
        for call, times in ((c_call, c_times), (python_call, python_times)):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    c_ms = statistics.median(c_times) * 1e3
    python_ms = statistics.median(python_times) * 1e3
    ratio = statistics.median(p / c for p, c in zip(python_times, c_times))
    verdict = "met" if ratio <= TARGET else "missed"
    print(f"python overhead: {width}x{height} lossless speed 1, threads {args.threads or 'all'}, "
          f"{source}: C interface {c_ms:.1f} ms, kavo.encode {python_ms:.1f} ms "
          f"(medians of {args.runs}), ratio {ratio:.3f} (median of the pairs; "
          f"target <= {TARGET:.2f}: {verdict})")


if __name__ == "__main__":
    main()
