import io

import numpy as np
import pytest
from PIL import Image, ImageFile

import kavo
import kavo.pillow  # noqa: F401  (registers the format)
from conftest import make_image


def saved(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, format="KAVO", **options)
    return buffer.getvalue()


@pytest.mark.parametrize("mode,channels", [("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4)])
def test_save_and_open_round_trip(tmp_path, mode, channels):
    array = make_image(70, 90, channels, seed=channels)
    image = Image.fromarray(array, mode)
    path = tmp_path / "image.kavo"
    image.save(path)  # the format from the extension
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
    lossy = saved(image, quality=300, speed=2, chroma_scale=2)
    assert lossy == kavo.encode(array, quality=300, speed=2, chroma_scale=2, order="rgb")
    info = kavo.probe(lossy)
    assert (info.quality, info.chroma_scale, info.encoder) == (300, 2, 1)
    with Image.open(io.BytesIO(lossy)) as opened:
        assert opened.info["quality"] == 300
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
    with Image.open(io.BytesIO(saved(palette))) as opened:
        assert opened.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(opened), np.asarray(palette.convert("RGB")))
    bits = Image.fromarray(make_image(30, 40, 1, seed=4) > 128)
    with Image.open(io.BytesIO(saved(bits))) as opened:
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
    data = saved(Image.fromarray(array))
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
