"""The checksum trailer that `kavo encode --checksum` writes after a stream:
its bytes as docs/format.md lays them out, and every decoder of the package
reading a file with one exactly as the stream alone."""
import io
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

import kavo
import kavo.pillow  # noqa: F401  (registers the format)
from conftest import make_image


def trailer(stream):
    """The trailer of docs/format.md: tag, version, length, CRC-32."""
    return b"KVCS" + struct.pack("<IQI", 1, len(stream), zlib.crc32(stream))


def test_trailer_bytes_follow_the_documented_layout(tmp_path, compressor_tool):
    tool = Path(compressor_tool).with_name("kavo")
    assert tool.is_file(), f"no kavo command beside {compressor_tool}"
    png = tmp_path / "in.png"
    Image.fromarray(make_image(45, 61, 3, seed=4)).save(png)
    subprocess.run([compressor_tool, str(png), str(tmp_path / "plain.kavo")], check=True,
                   capture_output=True)
    subprocess.run([str(tool), "encode", "--checksum", str(png), "-o",
                    str(tmp_path / "sum.kavo")], check=True, capture_output=True)
    stream = (tmp_path / "plain.kavo").read_bytes()
    assert (tmp_path / "sum.kavo").read_bytes() == stream + trailer(stream)


def test_every_decoder_reads_a_file_with_a_trailer_as_the_stream_alone():
    for array, quality in [(make_image(70, 53, 3, seed=2), 1024), (make_image(33, 40, 1), 300)]:
        stream = kavo.encode(array, quality=quality)
        data = stream + trailer(stream)
        image = kavo.decode(stream)
        np.testing.assert_array_equal(kavo.decode(data), image)
        info = kavo.probe(data)
        assert info.complete and info.wanted_size == 0 and info.stream_bytes == len(stream)
        # Cut anywhere inside the trailer, the stream is still whole.
        for cut in range(len(stream) + 1, len(data) + 1):
            prefix, wanted = kavo.decode_prefix(data[:cut])
            assert wanted == 0
            np.testing.assert_array_equal(prefix, image)
        decoder = kavo.StreamDecoder()
        for begin in range(0, len(data), 97):
            fed = decoder.feed(data[begin:begin + 97])
        assert decoder.complete and decoder.wanted_size == 0
        np.testing.assert_array_equal(fed, image)
        with Image.open(io.BytesIO(data)) as opened, Image.open(io.BytesIO(stream)) as plain:
            np.testing.assert_array_equal(np.asarray(opened), np.asarray(plain))
