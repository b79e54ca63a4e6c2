import numpy as np
import pytest
from PIL import Image

import kavo
from conftest import make_image

STREAMS = [
    # shape, quality, speed (speed 1 lossy lifts cubically, the others linearly)
    ((131, 150), 1024, 1),
    ((131, 150, 3), 1024, 1),
    ((131, 150, 3), 500, 1),
    ((131, 150), 300, 2),
    ((77, 201, 3), 700, 3),
    ((2, 37, 45, 3), 1024, 1),  # layers, coded as planes
]


def encoded(shape, quality, speed):
    height, width = shape[-3:-1] if len(shape) > 2 else shape
    channels = shape[-1] if len(shape) > 2 else 1
    layers = shape[0] if len(shape) == 4 else 1
    image = make_image(layers * height, width, channels, seed=quality).reshape(shape)
    return kavo.encode(image, quality=quality, speed=speed)


@pytest.mark.parametrize("shape,quality,speed", STREAMS)
def test_scaled_decode_is_the_sampled_decode_of_the_prefix(shape, quality, speed):
    data = encoded(shape, quality, speed)
    info = kavo.probe(data)
    assert info.scales == [1 << k for k in range(info.levels)] and info.levels > 3
    for k in range(info.levels):
        scale = 1 << k
        end = info.prefix_for(scale)
        assert end == info.level_ranges[info.levels - 1 - k].end
        full, wanted = kavo.decode_prefix(data[:end])
        assert (wanted == 0) == (k == 0)
        # Every scale-th row and column, ceil(H / scale) x ceil(W / scale).
        expected = full[..., ::scale, ::scale, :] if full.ndim > 2 else full[::scale, ::scale]
        np.testing.assert_array_equal(kavo.decode(data, scale=scale), expected)
        # The prefix up to the level's end is all the scale needs: complete.
        np.testing.assert_array_equal(kavo.decode(data[:end], scale=scale), expected)
        # One word less, and the level is not held.
        preview, wanted = kavo.decode_prefix(data[:end - 4], scale=scale)
        assert wanted > end - 4 and preview.shape == expected.shape
        with pytest.raises(kavo.TruncatedError):
            kavo.decode(data[:end - 4], scale=scale)


def test_probe_lists_contiguous_level_ranges():
    data = encoded((131, 150, 3), 1024, 1)
    info = kavo.probe(data)
    ranges = info.level_ranges
    assert len(ranges) == info.levels
    assert [level.step for level in ranges] == [1 << k for k in reversed(range(info.levels))]
    assert 28 < ranges[0].begin and ranges[-1].end == len(data)
    for coarse, fine in zip(ranges, ranges[1:]):
        assert coarse.begin < coarse.end == fine.begin
    assert all(level.complete for level in ranges)
    assert info.prefix_for(1) == len(data)

    # A prefix that ends inside a level: the coarser ones are complete, that
    # one is known but not held, the finer ones lie beyond the data.
    middle = ranges[-2]
    cut = kavo.probe(data[:(middle.begin + middle.end) // 2 // 4 * 4])
    assert not cut.complete and cut.levels == info.levels
    assert cut.level_ranges[:-2] == ranges[:-2]
    assert cut.level_ranges[-2] == middle._replace(complete=False)
    assert cut.level_ranges[-1] == kavo.Level(1, 0, 0, False)
    assert cut.prefix_for(2) == middle.end and cut.prefix_for(1) is None


@pytest.mark.parametrize("scale", [0, 3, 6, -2, 2**40, 1.0, "2", None])
def test_bad_scales_raise(scale):
    data = encoded((40, 30, 3), 1024, 1)
    for call in (lambda: kavo.decode(data, scale=scale),
                 lambda: kavo.decode_prefix(data, scale=scale),
                 lambda: kavo.probe(data).prefix_for(scale)):
        with pytest.raises(kavo.InvalidArgumentError) as raised:
            call()
        assert isinstance(raised.value, ValueError) and raised.value.status == -5


def test_scale_beyond_the_levels_names_the_scales_offered():
    data = encoded((40, 30, 3), 1024, 1)
    levels = kavo.probe(data).levels
    too_far = 1 << levels
    offered = ", ".join(str(1 << k) for k in range(levels))
    for call in (lambda: kavo.decode(data, scale=too_far),
                 lambda: kavo.probe(data).prefix_for(too_far)):
        with pytest.raises(kavo.InvalidArgumentError, match=f"offers scales {offered}$"):
            call()


def test_sample_limit_counts_the_scaled_image():
    image = make_image(131, 150, 3, seed=4)
    data = kavo.encode(image)
    scaled = 3 * 33 * 38  # ceil(131 / 4) x ceil(150 / 4), three channels
    assert kavo.decode(data, scale=4, max_samples=scaled).shape == (33, 38, 3)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, scale=4, max_samples=scaled - 1)
    with pytest.raises(kavo.LimitError):
        kavo.decode(data, max_samples=scaled)


def test_prefix_size_reads_the_tables_of_a_photograph(corpus, tmp_path):
    rgb = np.asarray(Image.open(corpus / "flower.png").convert("RGB"))  # 2268 x 1512
    data = kavo.encode(rgb, quality=400)
    info = kavo.probe(data)
    end = info.prefix_for(8)
    # The table of the level of step 8 lies beyond the first 4 KiB.
    assert kavo.probe(data[:4096]).prefix_for(8) is None
    with pytest.raises(kavo.TruncatedError) as raised:
        kavo.prefix_size(data[:4096], scale=8)
    assert raised.value.wanted_size > 4096
    # From a file, reading the tables where each level ends.
    path = tmp_path / "flower.kavo"
    path.write_bytes(data)
    reads = []
    with open(path, "rb") as f:
        def read(offset, length):
            f.seek(offset)
            piece = f.read(length)
            reads.append(len(piece))
            return piece

        for k in range(info.levels):
            reads.clear()
            assert kavo.prefix_size(read, scale=1 << k) == info.prefix_for(1 << k)
            if k == 3:  # the payloads in between are skipped
                assert sum(reads) < end / 4
        size = kavo.prefix_size(read, scale=8)
        thumbnail = kavo.decode(read(0, size), scale=8)
    assert size == end and thumbnail.shape == (189, 284, 3)
    np.testing.assert_array_equal(thumbnail, kavo.decode(data, scale=8))
    assert kavo.prefix_size(data, scale=8) == end


def test_prefix_size_refusals():
    data = encoded((131, 150, 3), 1024, 1)
    info = kavo.probe(data)

    def reader(stream):
        return lambda offset, length: stream[offset:offset + length]

    # The stream ends before the table: told how far to read.
    begin = info.level_ranges[-2].begin
    for source in (data[:begin], reader(data[:begin])):
        with pytest.raises(kavo.TruncatedError) as raised:
            kavo.prefix_size(source, scale=2)
        assert raised.value.wanted_size > begin
    with pytest.raises(kavo.TruncatedError):
        kavo.prefix_size(reader(b""), scale=2)
    # A table that is there is enough, even with its payloads cut.
    assert kavo.prefix_size(reader(data[:begin + 64]), scale=2) == info.prefix_for(2)
    with pytest.raises(kavo.InvalidArgumentError, match="offers scales"):
        kavo.prefix_size(reader(data), scale=1 << info.levels)
    with pytest.raises(kavo.MalformedError):
        kavo.prefix_size(reader(b"KAVX" + data[4:]))
    with pytest.raises(kavo.LimitError):
        kavo.prefix_size(reader(data), scale=2, max_samples=100)
