import numpy as np
import pytest

import kavo
from conftest import make_image

STREAMS = [
    # shape, quality, speed (speed 1 lossy lifts cubically, the others linearly)
    ((131, 150), 1024, 1),
    ((131, 150, 3), 1024, 1),
    ((131, 150, 3), 500, 1),
    ((131, 150), 300, 2),
    ((77, 201, 3), 700, 3),
]


def encoded(shape, quality, speed):
    channels = shape[2] if len(shape) == 3 else 1
    image = make_image(shape[0], shape[1], channels, seed=quality + speed)
    return kavo.encode(image, quality=quality, speed=speed)


def crop(image, region, scale):
    """The samples of the scaled image whose full-size positions lie inside
    the rectangle."""
    x, y, w, h = region
    first = lambda p: -(-p // scale)  # ceil(p / scale)
    return image[first(y):first(y + h), first(x):first(x + w)]


def rectangles(width, height, scale, rng):
    # Squares and strips s samples wide hold a sample at the scale; at scales
    # beyond the image's sides they shrink to the side, holding position 0.
    s, sx, sy = scale, min(scale, width), min(scale, height)
    yield 0, 0, width, height                      # the whole image
    yield 0, 0, 1, 1                               # 1 x 1 at the origin
    yield s * ((width - 1) // s), s * ((height - 1) // s), 1, 1   # the last sample
    # A square at each corner and a strip along each border.
    for x in (0, width - sx):
        for y in (0, height - sy):
            yield x, y, sx, sy
    yield 0, 0, width, sy
    yield 0, height - sy, width, sy
    yield 0, 0, sx, height
    yield width - sx, 0, sx, height
    for _ in range(12):
        x, y = int(rng.integers(0, width)), int(rng.integers(0, height))
        yield x, y, int(rng.integers(1, width - x + 1)), int(rng.integers(1, height - y + 1))


@pytest.mark.parametrize("shape,quality,speed", STREAMS)
def test_region_is_the_crop_of_the_scaled_decode(shape, quality, speed):
    data = encoded(shape, quality, speed)
    height, width = shape[:2]
    levels = kavo.probe(data).levels
    rng = np.random.default_rng(quality)
    for scale in sorted({1, 2, 4, 1 << (levels - 1)}):
        whole = kavo.decode(data, scale=scale)
        for region in rectangles(width, height, scale, rng):
            expected = crop(whole, region, scale)
            if expected.size == 0:  # a random rectangle between the samples
                with pytest.raises(kavo.InvalidArgumentError, match="no sample"):
                    kavo.decode(data, scale=scale, region=region)
                continue
            got = kavo.decode(data, scale=scale, region=region)
            assert got.shape == expected.shape, (scale, region)
            np.testing.assert_array_equal(got, expected, err_msg=f"scale {scale}, {region}")


def test_region_of_a_prefix_is_the_crop_of_its_preview():
    data = encoded((131, 150, 3), 1024, 1)
    info = kavo.probe(data)
    region = (37, 11, 80, 93)
    for scale in (1, 2):
        # Inside the finest level the scale reads: a preview and its wanted size.
        end = info.prefix_for(scale)
        cut = data[:(end - 400) // 4 * 4]
        preview, wanted = kavo.decode_prefix(cut, scale=scale)
        part, part_wanted = kavo.decode_prefix(cut, scale=scale, region=region)
        assert part_wanted == wanted > 0
        np.testing.assert_array_equal(part, crop(preview, region, scale))
        with pytest.raises(kavo.TruncatedError) as raised:
            kavo.decode(cut, scale=scale, region=region)
        assert raised.value.wanted_size == wanted and raised.value.preview is None
        # The prefix that holds the scale's levels decodes the region whole.
        np.testing.assert_array_equal(kavo.decode(data[:end], scale=scale, region=region),
                                      crop(kavo.decode(data, scale=scale), region, scale))


@pytest.mark.parametrize("region,scale,message", [
    ((-1, 0, 5, 5), 1, "region x must lie in"),
    ((0, -3, 5, 5), 1, "region y must lie in"),
    ((0, 0, 0, 5), 1, "region width must lie in"),
    ((0, 0, 5, 0), 1, "region height must lie in"),
    ((0, 0, 2**31, 5), 1, "region width must lie in"),
    ((30, 0, 1, 1), 1, "leaves the 30 x 40 image"),
    ((0, 39, 1, 2), 1, "leaves the 30 x 40 image"),
    ((0, 0, 31, 40), 2, "leaves the 30 x 40 image"),
    ((1, 0, 1, 5), 2, "holds no sample at scale 2"),
    ((0, 5, 8, 3), 8, "holds no sample at scale 8"),
    ((1, 2, 3), 1, "must be \\(x, y, width, height\\)"),
    (5, 1, "must be \\(x, y, width, height\\)"),
    ((0.0, 0, 1, 1), 1, "region x must be an integer"),
])
def test_bad_regions_raise(region, scale, message):
    data = encoded((40, 30, 3), 1024, 1)
    for call in (kavo.decode, kavo.decode_prefix):
        with pytest.raises(kavo.InvalidArgumentError, match=message) as raised:
            call(data, scale=scale, region=region)
        assert isinstance(raised.value, ValueError) and raised.value.status == -5


def test_sample_limit_counts_the_region():
    data = encoded((131, 150, 3), 1024, 1)
    region = (10, 20, 41, 30)
    assert kavo.decode(data, region=region, max_samples=3 * 41 * 30).shape == (30, 41, 3)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, region=region, max_samples=3 * 41 * 30 - 1)
    # At scale 2 the rectangle holds 21 x 15 samples (columns 10..50, rows 20..48).
    assert kavo.decode(data, scale=2, region=region, max_samples=3 * 21 * 15).shape == (15, 21, 3)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, scale=2, region=region, max_samples=3 * 21 * 15 - 1)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, max_samples=3 * 41 * 30)
