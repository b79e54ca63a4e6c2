import subprocess
import threading
import time
import tracemalloc

import numpy as np
import pytest
from PIL import Image

import kavo
from conftest import header_patched, make_image, memory_cap


ROUND_TRIPS = [
    # shape, order, (layers, channels, colour layout in the stream)
    ((131, 150), "auto", (1, 1, kavo.LAYOUT_PLANES)),
    ((131, 150, 3), "auto", (1, 3, kavo.LAYOUT_RGB)),
    ((131, 150, 3), "bgr", (1, 3, kavo.LAYOUT_BGR)),
    ((131, 150, 3), "rgb", (1, 3, kavo.LAYOUT_RGB)),
    ((131, 150, 3), None, (1, 3, kavo.LAYOUT_PLANES)),
    ((131, 150, 2), "auto", (1, 2, kavo.LAYOUT_PLANES)),
    ((131, 150, 4), "auto", (1, 4, kavo.LAYOUT_RGB)),
    ((131, 150, 4), "bgr", (1, 4, kavo.LAYOUT_BGR)),
    ((131, 150, 4), "rgb", (1, 4, kavo.LAYOUT_RGB)),
    ((131, 150, 5), None, (1, 5, kavo.LAYOUT_PLANES)),
    ((2, 40, 30, 3), "auto", (2, 3, kavo.LAYOUT_PLANES)),
    ((3, 40, 30, 1), None, (3, 1, kavo.LAYOUT_PLANES)),
    ((1, 1), "auto", (1, 1, kavo.LAYOUT_PLANES)),
    ((0, 7, 3), "auto", (1, 3, kavo.LAYOUT_RGB)),
]


@pytest.mark.parametrize("shape,order,expected", ROUND_TRIPS)
@pytest.mark.parametrize("speed", [1, 2, 3])
def test_lossless_round_trip(shape, order, expected, speed):
    height, width = shape[-3:-1] if len(shape) > 2 else shape
    channels = shape[-1] if len(shape) > 2 else 1
    layers = shape[0] if len(shape) == 4 else 1
    image = make_image(layers * height, width, channels, seed=speed).reshape(shape)
    data = kavo.encode(image, speed=speed, order=order)
    info = kavo.probe(data)
    assert (info.layers, info.channels, info.color_layout) == expected
    assert (info.height, info.width) == (height, width)
    assert info.complete and info.wanted_size == 0 and info.stream_bytes == len(data)
    decoded = kavo.decode(data)
    assert decoded.dtype == np.uint8 and decoded.shape == shape
    np.testing.assert_array_equal(decoded, image)


def test_any_strides_and_buffers(photo):
    bgr = photo[..., ::-1]  # a reversed view, as from an RGB image
    assert not bgr.flags.c_contiguous
    data = kavo.encode(bgr, order="bgr")
    assert data == kavo.encode(np.ascontiguousarray(bgr), order="bgr")
    np.testing.assert_array_equal(kavo.decode(data), bgr)
    crop = photo[10:90:2, 5:120:3]
    np.testing.assert_array_equal(kavo.decode(kavo.encode(crop)), crop)
    # Any object with the buffer protocol decodes.
    for buffer in (bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
        np.testing.assert_array_equal(kavo.decode(buffer), bgr)


def test_rgb_order_is_the_mirrored_transform(photo):
    # The colour program for red-green-blue input is the blue-green-red one
    # with the planes exchanged: the same planes are coded, so lossy
    # decoding gives the same samples in the other order, and the lossless
    # streams have the same size.
    bgr = np.ascontiguousarray(photo[..., ::-1])
    for quality, chroma in ((400, 2), (800, 1)):
        from_rgb = kavo.decode(kavo.encode(photo, quality=quality, chroma_scale=chroma, order="rgb"))
        from_bgr = kavo.decode(kavo.encode(bgr, quality=quality, chroma_scale=chroma, order="bgr"))
        assert not np.array_equal(from_rgb, photo)
        np.testing.assert_array_equal(from_rgb, from_bgr[..., ::-1])
    assert len(kavo.encode(photo, order="rgb")) == len(kavo.encode(bgr, order="bgr"))
    assert len(kavo.encode(photo, order="rgb")) < len(kavo.encode(photo, order=None))


@pytest.mark.parametrize("quality,speed,chroma", [
    (1024, 1, 1), (1024, 2, 1), (1024, 3, 1), (600, 1, 1), (300, 2, 2), (100, 3, 4),
])
def test_same_bytes_as_the_compressor_tool(tmp_path, photo, compressor_tool, quality, speed, chroma):
    png, out = tmp_path / "in.png", tmp_path / "out.kavo"
    Image.fromarray(photo).save(png)
    subprocess.run([compressor_tool, str(png), str(out), f"-q:{quality}", f"-s:{speed}",
                    f"-c:{chroma}"], check=True, capture_output=True)
    # The tool loads blue-green-red samples.
    data = kavo.encode(photo[..., ::-1], quality=quality, speed=speed, chroma_scale=chroma,
                       order="bgr")
    assert data == out.read_bytes()
    if quality < 1024:
        decoded = kavo.decode(data).astype(int)
        error = np.abs(decoded - photo[..., ::-1]).mean()
        assert 0 < error < 20


def test_prefix_decodes_to_a_preview(photo):
    data = kavo.encode(photo)
    prefix = data[:len(data) // 3]
    with pytest.raises(kavo.TruncatedError) as raised:
        kavo.decode(prefix)
    wanted = raised.value.wanted_size
    assert len(prefix) < wanted == raised.value.status
    assert raised.value.preview is None  # not rebuilt: decode_prefix is for that
    preview, wanted_again = kavo.decode_prefix(prefix)
    assert wanted_again == wanted
    assert preview.shape == photo.shape
    # Blurrier, but nearer the image than its flat mean.
    image = photo.astype(int)
    assert np.abs(preview - image).mean() < 0.5 * np.abs(image - image.mean()).mean()
    info = kavo.probe(prefix)
    assert not info.complete and info.wanted_size == wanted
    assert 28 < info.stream_bytes <= len(prefix)
    # Fetching what is wanted, again and again, reaches the whole stream.
    size, steps = len(prefix), 0
    while True:
        _, wanted = kavo.decode_prefix(data[:size])
        if wanted == 0:
            break
        assert wanted > size
        size, steps = wanted, steps + 1
        assert steps < 100
    np.testing.assert_array_equal(kavo.decode_prefix(data)[0], photo)
    assert kavo.decode_prefix(data)[1] == 0


def test_stream_errors(photo):
    data = kavo.encode(photo)
    cases = [
        (b"KAVX" + data[4:], kavo.MalformedError),
        (bytes(64), kavo.MalformedError),
        (header_patched(data, width=2**31), kavo.MalformedError),     # a negative width
        (header_patched(data, width=65536, height=32768), kavo.MalformedError),  # 2^31 samples
        (header_patched(data, bit_depth=16), kavo.TypeMismatchError),
        (data[:27], kavo.TruncatedError),
        (b"", kavo.TruncatedError),
    ]
    for stream, error in cases:
        with pytest.raises(error) as raised:
            kavo.decode(stream)
        assert isinstance(raised.value, kavo.Error)
        assert str(raised.value).startswith(kavo._kavo.status_string(raised.value.status))
    with pytest.raises(kavo.TruncatedError) as raised:
        kavo.decode_prefix(data[:27])
    assert raised.value.wanted_size == 28 and raised.value.preview is None
    with pytest.raises(kavo.TruncatedError):
        kavo.probe(data[:27])
    with pytest.raises(kavo.MalformedError):
        kavo.probe(b"KAVX" + data[4:])


def test_sample_limit_refuses_before_allocating(photo):
    data = kavo.encode(photo)
    samples = photo.size
    np.testing.assert_array_equal(kavo.decode(data, max_samples=samples), photo)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, max_samples=samples - 1)
    with pytest.raises(kavo.LimitError):
        kavo.decode_prefix(data[:100], max_samples=samples - 1)
    # A header claiming 1.2 * 10^9 samples in a stream of a few bytes.
    bomb = header_patched(kavo.encode(np.zeros((4, 4, 3), np.uint8)), width=20000, height=20000)
    assert kavo.probe(bomb, max_samples=None).width == 20000
    tracemalloc.start()
    try:
        with pytest.raises(kavo.LimitError):
            kavo.decode(bomb, max_samples=10**6)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 10**6


def test_default_sample_limit():
    # 2^28 samples by default: a header of 16384 x 16384 x 1 passes, one
    # more column does not; None is the format's own limit.
    small = kavo.encode(np.zeros((4, 4), np.uint8))
    at = header_patched(small, width=16384, height=16384)
    over = header_patched(small, width=16385, height=16384)
    assert kavo.DEFAULT_MAX_SAMPLES == 2**28
    assert kavo.probe(at).width == 16384
    for call in (kavo.decode, kavo.decode_prefix, kavo.probe, kavo.prefix_size,
                 lambda data: kavo.StreamDecoder().feed(data)):
        with pytest.raises(kavo.LimitError):
            call(over)
    assert kavo.probe(over, max_samples=None).width == 16385
    assert kavo.probe(over, max_samples=16385 * 16384).width == 16385
    # At a scale the limit counts the scaled image, as the decode does: past
    # the limit, these streams are found to be cut short.
    for call in (kavo.decode, kavo.prefix_size):
        with pytest.raises(kavo.TruncatedError):
            call(over, scale=2)


def test_truncated_stream_is_refused_from_its_tables():
    # A real 100 KB stream under a header that claims 40000 x 17000 x 3: a
    # scan of the tables says at once that it is cut short, so decode
    # refuses it without building the 2 GB preview nobody asked for.
    data = kavo.encode(make_image(480, 512, 3, seed=9), quality=300)
    claimed = header_patched(data, width=40000, height=17000)
    with pytest.raises(kavo.LimitError):
        kavo.decode(claimed)
    with memory_cap(512 << 20):
        with pytest.raises(kavo.TruncatedError) as raised:
            kavo.decode(claimed, max_samples=None, threads=1)
        with pytest.raises(kavo.TruncatedError):
            kavo.decode(claimed, max_samples=None, scale=4, threads=1)
    assert raised.value.wanted_size > len(claimed) and raised.value.preview is None
    assert raised.value.wanted_size == kavo.probe(claimed, max_samples=None).wanted_size


@pytest.mark.parametrize("call", [
    lambda image: kavo.encode(image.astype(np.float32)),
    lambda image: kavo.encode(image.astype(np.uint16)),
    lambda image: kavo.encode(image[None, None]),
    lambda image: kavo.encode(image[0, 0]),
    lambda image: kavo.encode(image, order="xyz"),
    lambda image: kavo.encode(image[..., 0], order="rgb"),
    lambda image: kavo.encode(image[..., :2], order="bgr"),
    lambda image: kavo.encode(image, quality=0),
    lambda image: kavo.encode(image, quality=1025),
    lambda image: kavo.encode(image, speed=4),
    lambda image: kavo.encode(image, chroma_scale=0),
    lambda image: kavo.encode(image, threads=-1),
    lambda image: kavo.encode(image, quality=1.5),
    lambda image: kavo.encode(image[..., :0]),
    lambda image: kavo.encode(image[None, :, :, :0]),
    lambda image: kavo.encode(image[None][:0]),
    lambda image: kavo.encode(np.zeros((2, 2, 65537), np.uint8)),
    lambda image: kavo.encode(image, quality=True),
    lambda image: kavo.encode(image, speed=True),
    lambda image: kavo.encode(image, threads=False),
    lambda image: kavo.decode(kavo.encode(image), threads=-1),
    lambda image: kavo.decode(kavo.encode(image), max_samples=0),
    lambda image: kavo.decode(kavo.encode(image), max_samples=True),
    lambda image: kavo.decode(kavo.encode(image), scale=True),
    lambda image: kavo.decode(kavo.encode(image), region=(True, 0, 1, 1)),
    lambda image: kavo.decode(kavo.encode(image), region=(0, 0, True, 1)),
    lambda image: kavo.decode(kavo.encode(image), order="xyz"),
    lambda image: kavo.decode(kavo.encode(image), order="auto"),
])
def test_invalid_arguments(photo, call):
    with pytest.raises(kavo.InvalidArgumentError) as raised:
        call(photo)
    assert isinstance(raised.value, ValueError) and raised.value.status == -5


def test_error_classes_name_every_status():
    classes = {-1: kavo.OutputOverflowError, -2: kavo.MalformedError, -3: kavo.TypeMismatchError,
               -4: kavo.OutOfMemoryError, -5: kavo.InvalidArgumentError,
               -6: kavo.BufferTooSmallError, -7: kavo.LimitError}
    messages = set()
    for status, cls in classes.items():
        assert issubclass(cls, kavo.Error)
        error = cls(status)
        assert error.status == status
        messages.add(str(error))
    assert len(messages) == len(classes) and "unknown result" not in messages
    assert issubclass(kavo.OutOfMemoryError, MemoryError)


@pytest.mark.parametrize("quality,speed", [(1024, 1), (500, 1), (1024, 2)])
def test_threads_change_nothing(quality, speed):
    image = make_image(600, 700, 3, seed=7)
    streams = {t: kavo.encode(image, quality=quality, speed=speed, threads=t) for t in (1, 4, 0)}
    assert streams[1] == streams[4] == streams[0]
    decoded = [kavo.decode(streams[1], threads=t) for t in (1, 4, 0)]
    for other in decoded[1:]:
        np.testing.assert_array_equal(decoded[0], other)


def test_python_threads_encode_at_once():
    images = [make_image(700, 900, 3, seed=s) for s in range(4)]
    expected = [kavo.encode(image, threads=1) for image in images]
    results = [None] * len(images)

    def work(i):
        results[i] = kavo.encode(images[i], threads=1)
        assert np.array_equal(kavo.decode(results[i], threads=1), images[i])

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == expected


def test_interpreter_lock_is_released_while_coding():
    # While one thread is inside a long encode, this thread keeps running:
    # it records times during the middle half of the call, which it could
    # not do if the call held the lock throughout.
    image = make_image(1500, 2000, 3, seed=3)
    span = {}
    done = threading.Event()

    def work():
        span["start"] = time.perf_counter()
        kavo.encode(image, threads=1)
        span["end"] = time.perf_counter()
        done.set()

    worker = threading.Thread(target=work)
    stamps = []
    worker.start()
    while not done.is_set():
        stamps.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    start, end = span["start"], span["end"]
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in stamps)


def test_version_is_the_projects():
    major, minor, patch = (int(part) for part in kavo.__version__.split("."))
    assert kavo._kavo.version_number() == major * 10000 + minor * 100 + patch
    from importlib.metadata import version
    assert version("kavo") == kavo.__version__
