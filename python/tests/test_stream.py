import numpy as np
import pytest

import kavo
from conftest import header_patched, make_image, memory_cap


@pytest.mark.parametrize("shape,quality,speed", [
    ((131, 150, 3), 1024, 1),
    ((97, 64), 400, 2),
    ((40, 77, 3), 700, 3),
])
def test_every_feed_equals_the_decode_of_the_bytes_so_far(shape, quality, speed):
    channels = shape[2] if len(shape) == 3 else 1
    data = kavo.encode(make_image(shape[0], shape[1], channels, seed=quality), quality=quality,
                       speed=speed)
    stream = kavo.StreamDecoder(threads=2)
    pieces = [5, 60, 200, 1000, 7, 3000]
    given, image, compared = 0, None, 0
    for i in range(len(data)):
        if given >= len(data):
            break
        n = min(pieces[i % len(pieces)], len(data) - given)
        image = stream.feed(memoryview(data)[given:given + n])
        given += n
        if given < 28:
            assert image is None
            continue
        expected, wanted = kavo.decode_prefix(data[:given])
        assert stream.wanted_size == wanted
        if image is not None:  # None while the colour program has not arrived
            np.testing.assert_array_equal(image, expected)
            compared += 1
    assert compared > 3
    assert stream.complete and stream.wanted_size == 0
    np.testing.assert_array_equal(image, kavo.decode(data))
    assert stream.info.width == shape[1] and stream.info.height == shape[0]
    # More bytes after the end change nothing.
    np.testing.assert_array_equal(stream.feed(b"\0" * 8), image)


def test_refusals_raise_and_stay():
    data = kavo.encode(make_image(30, 20, 3, seed=1))
    assert kavo.StreamDecoder().feed(data[:20]) is None
    with pytest.raises(kavo.LimitError):
        kavo.StreamDecoder(max_samples=100).feed(data)
    bad = kavo.StreamDecoder()
    with pytest.raises(kavo.MalformedError):
        bad.feed(b"not a stream at all, but long enough")
    with pytest.raises(kavo.MalformedError):
        bad.feed(data)
    with pytest.raises(kavo.InvalidArgumentError):
        kavo.StreamDecoder(threads=-1)


def test_order_and_default_limit():
    rgb = make_image(30, 20, 3, seed=2)
    data = kavo.encode(rgb[..., ::-1], order="bgr")
    np.testing.assert_array_equal(kavo.StreamDecoder(order="rgb").feed(data), rgb)
    np.testing.assert_array_equal(kavo.StreamDecoder().feed(data), rgb[..., ::-1])
    with pytest.raises(kavo.InvalidArgumentError):
        kavo.StreamDecoder(order="grb")
    # The default refuses a header of more than 2^28 samples at once.
    claimed = header_patched(data, width=16385, height=16384)
    with pytest.raises(kavo.LimitError):
        kavo.StreamDecoder().feed(claimed)
    assert kavo.StreamDecoder(max_samples=None).feed(claimed[:20]) is None


def test_many_planes_give_decode_prefixs_answer():
    # The header of 16 x 16 x 65536 channels and nothing more: 16.8 million
    # samples, under the default limit. The decoder says what decode_prefix
    # says of the same bytes, with memory for the image and not beyond.
    data = header_patched(kavo.encode(np.zeros((16, 16, 3), np.uint8), order=None),
                          channels=65536)
    expected, wanted = kavo.decode_prefix(data)
    assert wanted > len(data) and expected.shape == (16, 16, 65536)
    stream = kavo.StreamDecoder(threads=1)
    with memory_cap(1 << 30):
        image = stream.feed(data)
    assert stream.wanted_size == wanted and not stream.complete
    np.testing.assert_array_equal(image, expected)
