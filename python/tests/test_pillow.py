import io
import warnings

import numpy as np
import pytest
from PIL import Image, ImageFile

import kavo
import kavo.pillow
from conftest import header_patched, make_image, memory_cap


def saved(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, format="KAVO", **options)
    return buffer.getvalue()


@pytest.mark.parametrize("mode,channels", [("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4)])
def test_save_and_open_round_trip(tmp_path, mode, channels):
    array = make_image(70, 90, channels, seed=channels)
    image = Image.fromarray(array, mode)
    path = tmp_path / "image.kavo"
    image.save(path, lossless=True)  # the format from the extension
    with Image.open(path) as opened:
        assert opened.format == "KAVO" and opened.mode == mode and opened.size == (90, 70)
        np.testing.assert_array_equal(np.asarray(opened), array)
    # Red-green-blue images are stored in that order, with the transform.
    data = path.read_bytes()
    order = "rgb" if channels >= 3 else None
    assert data == kavo.encode(array, order=order)


def test_save_options_reach_the_encoder():
    array = make_image(64, 80, 3, seed=5)
    image = Image.fromarray(array)
    lossy = saved(image, kavo_quality=300, speed=2, chroma_scale=2)
    assert lossy == kavo.encode(array, quality=300, speed=2, chroma_scale=2, order="rgb")
    info = kavo.probe(lossy)
    assert (info.quality, info.chroma_scale, info.encoder) == (300, 2, 1)
    with Image.open(io.BytesIO(lossy)) as opened:
        assert opened.info["kavo_quality"] == opened.info["quality"] == 300
        decoded = np.asarray(opened).astype(int)
    assert 0 < np.abs(decoded - array).mean() < 20


def test_opens_blue_green_red_streams_in_pillow_order():
    array = make_image(40, 50, 4, seed=2)  # red, green, blue, alpha
    data = kavo.encode(array[..., [2, 1, 0, 3]], order="bgr")  # as OpenCV holds them
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(opened), array)


def test_other_modes_are_converted_or_refused():
    palette = Image.fromarray(make_image(30, 40, 3, seed=4)).convert("P")
    with Image.open(io.BytesIO(saved(palette, lossless=True))) as opened:
        assert opened.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(opened), np.asarray(palette.convert("RGB")))
    bits = Image.fromarray(make_image(30, 40, 1, seed=4) > 128)
    with Image.open(io.BytesIO(saved(bits, lossless=True))) as opened:
        assert opened.mode == "L"
        np.testing.assert_array_equal(np.asarray(opened), np.asarray(bits.convert("L")))
    with pytest.raises(OSError):
        saved(Image.new("F", (8, 8)))


def test_streams_without_a_pillow_mode_are_not_identified():
    layers = kavo.encode(np.zeros((2, 8, 8, 3), np.uint8))
    planes = kavo.encode(np.zeros((8, 8, 5), np.uint8))
    for data in (layers, planes, b"KAVO" + bytes(60)):
        with pytest.raises(Image.UnidentifiedImageError):
            Image.open(io.BytesIO(data))


def test_truncated_file(monkeypatch):
    array = make_image(90, 120, 3, seed=6)
    data = saved(Image.fromarray(array), lossless=True)
    prefix = data[:len(data) // 3]
    with Image.open(io.BytesIO(prefix)) as opened:
        with pytest.raises(OSError, match="truncated"):
            opened.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(io.BytesIO(prefix)) as opened:
        preview = np.asarray(opened)
    expected, wanted = kavo.decode_prefix(prefix)
    assert wanted > len(prefix)
    np.testing.assert_array_equal(preview, expected)


def test_truncated_file_is_refused_from_its_tables(monkeypatch):
    # A header that claims 40000 x 17000 over a 100 KB stream, with
    # Pillow's size check off: the tables say at once that the file is cut
    # short, before any of the 2 GB image is made.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    data = kavo.encode(make_image(480, 512, 3, seed=9), quality=300)
    claimed = header_patched(data, width=40000, height=17000)
    with memory_cap(512 << 20):
        with Image.open(io.BytesIO(claimed)) as opened:
            assert opened.size == (40000, 17000)
            with pytest.raises(OSError, match="truncated"):
                opened.load()


def test_decompression_bomb_check(monkeypatch):
    # Pillow's own thresholds: a warning past MAX_IMAGE_PIXELS, an error
    # past twice it, before anything is decoded.
    data = kavo.encode(make_image(40, 50, 3))  # 2000 pixels
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    with pytest.warns(Image.DecompressionBombWarning):
        Image.open(io.BytesIO(data)).close()
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 999)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BytesIO(data))


def test_quality_follows_pillows_conventions():
    array = make_image(96, 128, 3, seed=8)
    image = Image.fromarray(array)
    quality_of = kavo.pillow.kavo_quality_of
    points = [quality_of(q) for q in range(101)]
    assert points == sorted(points) and points[0] == 2 and points[100] == 160
    assert (quality_of(80), quality_of(90)) == (52, 83)
    # The default is Pillow's lossy 80, and every quality is mapped.
    assert kavo.probe(saved(image)).quality == quality_of(kavo.pillow.DEFAULT_QUALITY) == 52
    errors = []
    for quality in (10, 50, 90, 100):
        data = saved(image, quality=quality)
        assert kavo.probe(data).quality == quality_of(quality)
        with Image.open(io.BytesIO(data)) as opened:
            errors.append(np.abs(np.asarray(opened).astype(int) - array).mean())
    assert errors == sorted(errors, reverse=True) and errors[-1] > 0
    # lossless=True keeps every sample, whatever quality says.
    for options in ({"lossless": True}, {"lossless": True, "quality": 30},
                    {"lossless": True, "kavo_quality": 1024}, {"kavo_quality": 1024}):
        with Image.open(io.BytesIO(saved(image, **options))) as opened:
            np.testing.assert_array_equal(np.asarray(opened), array)
    assert kavo.probe(saved(image, kavo_quality=600)).quality == 600
    # quality above 100 once meant KAVO's own scale, and still does.
    with pytest.warns(DeprecationWarning, match="kavo_quality"):
        assert kavo.probe(saved(image, quality=700)).quality == 700


@pytest.mark.parametrize("options", [
    {"quality": -1}, {"quality": 1025}, {"quality": 50.5}, {"quality": True},
    {"kavo_quality": 0}, {"kavo_quality": 1025}, {"quality": 50, "kavo_quality": 500},
    {"lossless": True, "kavo_quality": 500}, {"lossless": True, "chroma_scale": 2},
    {"chroma_scale": 0},
])
def test_bad_save_options_raise(options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError):
            saved(Image.fromarray(make_image(8, 8, 3)), **options)


def opened_lossless(array):
    return Image.open(io.BytesIO(saved(Image.fromarray(array), lossless=True)))


@pytest.mark.parametrize("asked,scale", [
    ((150, 131), 1), ((76, 66), 1), ((75, 65), 2), ((40, 30), 2), ((37, 32), 4),
    ((10, 10), 8), ((1, 1), 128),  # 128: the coarsest level the stream has
])
def test_draft_takes_the_largest_scale_still_as_large(asked, scale):
    array = make_image(131, 150, 3, seed=2)
    data = kavo.encode(array)
    with opened_lossless(array) as opened:
        result = opened.draft(None, asked)
        if scale == 1:
            assert result is None
        else:
            assert result == ("RGB", (0, 0, 150 / scale, 131 / scale))
            assert opened.draft(None, (1, 1)) is None  # once only
        expected = kavo.decode(data, scale=scale)
        assert opened.size == expected.shape[1::-1]
        np.testing.assert_array_equal(np.asarray(opened), expected)
        assert opened.draft(None, (8, 8)) is None  # loaded


def test_thumbnail_resizes_the_scaled_decode():
    array = make_image(600, 800, 3, seed=4)
    with opened_lossless(array) as opened:
        opened.thumbnail((100, 100))
        thumbnail = np.asarray(opened)
    # Pillow asks for at least twice the size: 200 x 150, scale 4.
    expected = Image.fromarray(kavo.decode(kavo.encode(array), scale=4)).resize(
        (100, 75), Image.BICUBIC, box=(0, 0, 200, 150), reducing_gap=2.0)
    np.testing.assert_array_equal(thumbnail, np.asarray(expected))


def test_reduce_takes_its_power_of_two_from_the_stream():
    array = make_image(131, 150, 4, seed=6)
    data = kavo.encode(array)
    with opened_lossless(array) as opened:
        for factor, scale, rest in ((2, 2, None), (4, 4, None), ((2, 8), 2, (1, 4)),
                                    (6, 2, 3), (3, 1, 3)):
            reduced = opened.reduce(factor)
            scaled = Image.fromarray(kavo.decode(data, scale=scale), "RGBA")
            expected = scaled.reduce(rest) if rest else scaled
            assert reduced.mode == "RGBA" and reduced.size == expected.size, factor
            np.testing.assert_array_equal(np.asarray(reduced), np.asarray(expected))
        # A box is Pillow's reduce of the loaded image.
        box = (10, 20, 70, 90)
        np.testing.assert_array_equal(np.asarray(opened.reduce(2, box)),
                                      np.asarray(Image.fromarray(array).reduce(2, box)))


@pytest.mark.parametrize("piece", [1, 1000, 65536, 10**7])
def test_parser_takes_the_stream_in_pieces(piece):
    array = make_image(131, 150, 3, seed=7)
    data = saved(Image.fromarray(array), lossless=True)
    parser = ImageFile.Parser()
    for start in range(0, len(data), piece):
        parser.feed(data[start:start + piece])
    image = parser.close()
    assert image.format == "KAVO" and image.mode == "RGB"
    np.testing.assert_array_equal(np.asarray(image), array)


def test_parser_refuses_a_cut_stream(monkeypatch):
    data = saved(Image.fromarray(make_image(131, 150, 3, seed=7)), lossless=True)
    prefix = data[:len(data) // 2]

    def parse():
        parser = ImageFile.Parser()
        for start in range(0, len(prefix), 1000):
            parser.feed(prefix[start:start + 1000])
        return parser.close()

    with pytest.raises(OSError, match="truncated"):
        parse()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    np.testing.assert_array_equal(np.asarray(parse()), kavo.decode_prefix(prefix)[0])
