"""Channel order across every writer and reader: each stream states its
order in its colour layout (red-green-blue 7, blue-green-red 10, or planes
0, which state none and are read as stored), and every reader gives the
colours the writer was given."""
import ctypes
import io

import numpy as np
import pytest
from PIL import Image

import kavo
import kavo.pillow  # noqa: F401  (registers the format)
from conftest import c_structures, make_image

MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def swapped(image):
    """Red and blue exchanged: red-green-blue(-alpha) to blue-green-red and back."""
    if image.ndim < 3 or image.shape[2] < 3:
        return image
    return image[..., [2, 1, 0] + list(range(3, image.shape[2]))]


def c_preset(image):
    """The stream of kavo_params_preset and kavo_compress (through the C
    interface the extension exports) for samples as a C caller holds them."""
    Params = c_structures().Params
    lib = ctypes.CDLL(kavo._kavo.__file__)
    lib.kavo_params_preset.argtypes = [ctypes.POINTER(Params)] + [ctypes.c_int32] * 5
    lib.kavo_params_preset.restype = ctypes.c_int64
    lib.kavo_compress_bound.argtypes = [ctypes.POINTER(Params)]
    lib.kavo_compress_bound.restype = ctypes.c_size_t
    lib.kavo_compress.argtypes = [ctypes.POINTER(Params), ctypes.c_void_p, ctypes.c_size_t,
                                  ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    lib.kavo_compress.restype = ctypes.c_int64
    image = np.ascontiguousarray(image)
    height, width = image.shape[:2]
    channels = image.shape[2] if image.ndim == 3 else 1
    params = Params()
    assert lib.kavo_params_preset(ctypes.byref(params), width, height, channels, 1024, 1) == 0
    bound = lib.kavo_compress_bound(ctypes.byref(params))
    out = (ctypes.c_uint8 * bound)()
    size = lib.kavo_compress(ctypes.byref(params), image.ctypes.data, image.nbytes, out, bound,
                             None)
    assert size > 0, kavo._kavo.status_string(size)
    return bytes(out[:size])


def pillow_saved(rgb):
    buffer = io.BytesIO()
    Image.fromarray(rgb, MODES[rgb.shape[2] if rgb.ndim == 3 else 1]).save(
        buffer, format="KAVO", lossless=True)
    return buffer.getvalue()


# Writer: (how it makes a stream of a red-green-blue image, what it is given
# stored as, by channel count the layout it writes).
WRITERS = {
    "encode default": (lambda rgb: kavo.encode(rgb), lambda rgb: rgb, {1: 0, 2: 0, 3: 7, 4: 7}),
    "encode rgb": (lambda rgb: kavo.encode(rgb, order="rgb"), lambda rgb: rgb, {3: 7, 4: 7}),
    "encode bgr": (lambda rgb: kavo.encode(swapped(rgb), order="bgr"), swapped, {3: 10, 4: 10}),
    "encode planes": (lambda rgb: kavo.encode(rgb, order=None), lambda rgb: rgb,
                      {1: 0, 2: 0, 3: 0, 4: 0}),
    "pillow save": (pillow_saved, lambda rgb: rgb, {1: 0, 2: 0, 3: 7, 4: 7}),
    # The preset takes blue-green-red samples, as the compressor tool does;
    # of other channel counts it codes planes, which state no order.
    "C preset": (lambda rgb: c_preset(swapped(rgb)), swapped, {1: 0, 2: 0, 3: 10, 4: 0}),
}
CASES = [(writer, channels) for writer, (_, _, layouts) in WRITERS.items() for channels in layouts]


@pytest.mark.parametrize("writer,channels", CASES)
def test_every_reader_gives_the_writers_colours(writer, channels):
    write, stored_as, layouts = WRITERS[writer]
    rgb = make_image(37, 45, channels, seed=channels)
    data = write(rgb)
    layout = kavo.probe(data).color_layout
    assert layout == layouts[channels]
    stored = stored_as(rgb)
    # A stated order gives either order on request; planes are as stored.
    states = layout in (kavo.LAYOUT_RGB, kavo.LAYOUT_BGR)
    as_rgb = rgb if states else stored
    as_bgr = swapped(rgb) if states else stored

    np.testing.assert_array_equal(kavo.decode(data), stored)
    np.testing.assert_array_equal(kavo.decode(data, order="rgb"), as_rgb)
    np.testing.assert_array_equal(kavo.decode(data, order="bgr"), as_bgr)
    np.testing.assert_array_equal(kavo.decode_prefix(data, order="bgr")[0], as_bgr)
    half = kavo.decode(data, scale=2, order="rgb")
    np.testing.assert_array_equal(kavo.decode(data, scale=2, order="bgr"),
                                  swapped(half) if states else half)
    np.testing.assert_array_equal(kavo.StreamDecoder(order="rgb").feed(data), as_rgb)
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.mode == MODES[channels]
        np.testing.assert_array_equal(np.asarray(opened), as_rgb)


def test_lossy_alpha_keeps_its_place():
    # Lossy, the colour transform works on the first three channels only:
    # a flat alpha stays flat and every channel stays near its own.
    rgba = make_image(64, 80, 4, seed=3)
    rgba[..., 3] = 200
    for order, given in (("rgb", rgba), ("bgr", swapped(rgba))):
        decoded = kavo.decode(kavo.encode(given, quality=300, order=order), order="rgb")
        assert np.abs(decoded[..., 3].astype(int) - 200).max() <= 2
        error = np.abs(decoded.astype(int) - rgba).mean(axis=(0, 1))
        assert (error < 8).all(), error


def test_c_structures_mirror_the_library():
    # Each init call writes the structure's whole size into its first
    # field: a ctypes mirror shorter than that is overrun by the call.
    structures = c_structures()
    lib = ctypes.CDLL(kavo._kavo.__file__)
    for structure, init in ((structures.Params, lib.kavo_params_init),
                            (structures.Options, lib.kavo_options_init)):
        room = (ctypes.c_uint8 * 512)()
        init(room)
        assert ctypes.sizeof(structure) == ctypes.c_size_t.from_buffer(room).value, structure
