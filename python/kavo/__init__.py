"""KAVO image codec for NumPy arrays.

    data = kavo.encode(image)            # uint8 (H, W, 3), blue-green-red
    image = kavo.decode(data)            # the same array back (lossless)
    info = kavo.probe(data)              # header fields, completeness
    preview, wanted = kavo.decode_prefix(data[:n])
    small = kavo.decode(data[:info.prefix_for(8)], scale=8)   # 1/8 size, from a prefix
    crop = kavo.decode(data, region=(x, y, w, h))   # one rectangle, its blocks only
    stream = kavo.StreamDecoder()        # a stream as it arrives:
    preview = stream.feed(piece)         # the image of the bytes so far

Every failure raises a kavo.Error subclass; the codec runs without the
interpreter lock, so Python threads encode and decode in parallel.
"""
from collections import namedtuple
import operator

import numpy as np

from . import _kavo

__all__ = [
    "encode", "decode", "decode_prefix", "probe", "StreamDecoder", "Info", "Level", "version", "__version__",
    "Error", "OutputOverflowError", "MalformedError", "TypeMismatchError", "OutOfMemoryError",
    "InvalidArgumentError", "BufferTooSmallError", "LimitError", "TruncatedError",
    "LAYOUT_PLANES", "LAYOUT_RGB", "LAYOUT_BGR", "FORMAT_SAMPLE_LIMIT",
]

__version__ = _kavo.version()

LAYOUT_PLANES = 0
LAYOUT_RGB = 7
LAYOUT_BGR = 10
# The most samples (layers x channels x width x height) a stream may hold.
FORMAT_SAMPLE_LIMIT = _kavo.FORMAT_SAMPLE_LIMIT


def version():
    """The linked codec's version, "MAJOR.MINOR.PATCH"."""
    return _kavo.version()


class Error(Exception):
    """A KAVO failure; `status` is the codec's result code (negative), or the
    wanted size (positive) for TruncatedError."""

    def __init__(self, status, detail=None):
        self.status = status
        message = _kavo.status_string(status)
        super().__init__(f"{message}: {detail}" if detail else message)


class OutputOverflowError(Error):
    """KAVO_ERROR_OVERFLOW: the output buffer was too small."""


class MalformedError(Error):
    """KAVO_ERROR_MALFORMED: not a stream, inconsistent data, or parameters
    the codec refuses (such as an image of 2^31 samples or more)."""


class TypeMismatchError(Error):
    """KAVO_ERROR_TYPE_MISMATCH: the stream's samples are signed or deeper
    than 8 bits."""


class OutOfMemoryError(Error, MemoryError):
    """KAVO_ERROR_OUT_OF_MEMORY: an allocation failed."""


class InvalidArgumentError(Error, ValueError):
    """KAVO_ERROR_INVALID_ARGUMENT: an argument out of range (a dtype, shape,
    order, speed or thread count this package does not take)."""


class BufferTooSmallError(Error):
    """KAVO_ERROR_BUFFER_TOO_SMALL: an image buffer smaller than the image."""


class LimitError(Error):
    """KAVO_ERROR_LIMIT: the stream claims more samples than max_samples."""


class TruncatedError(Error):
    """The data hold only a prefix of a stream. `wanted_size` is the number of
    leading bytes needed to decode further; `preview`, when not None, is the
    image rebuilt from the prefix (as decode_prefix returns it)."""

    def __init__(self, wanted_size, preview=None):
        super().__init__(wanted_size, f"{wanted_size} leading bytes wanted")
        self.wanted_size = wanted_size
        self.preview = preview


_ERRORS = {
    -1: OutputOverflowError,
    -2: MalformedError,
    -3: TypeMismatchError,
    -4: OutOfMemoryError,
    -5: InvalidArgumentError,
    -6: BufferTooSmallError,
    -7: LimitError,
}


def _raise(status, detail=None):
    raise _ERRORS.get(status, Error)(status, detail)


Level = namedtuple("Level", ["step", "begin", "end", "complete"])
Level.__doc__ = """Where one level of a stream lies.

step: the level's sample spacing, a power of two; the levels of step `scale`
and coarser are what a decode at that scale reads. begin: the byte offset of
its table (0 when the data end before it); end: the offset past its last
byte (0 when the data do not hold its table; it may lie beyond the data);
complete: whether the data hold all of it."""


class Info(namedtuple("Info", [
        "width", "height", "layers", "channels", "bit_depth", "quality", "chroma_scale",
        "block_size", "filter", "encoder", "color_layout", "complete", "wanted_size",
        "stream_bytes", "levels", "level_ranges"])):
    """A stream's header fields, as probe returns them.

    complete: whether the data hold the whole stream; wanted_size: 0 when
    complete, else the leading bytes needed to decode further; stream_bytes:
    the bytes of the stream the data hold (the stream's size when complete).
    levels: the number of levels, so the scales 1, 2, ... 2^(levels - 1)
    that decode offers; level_ranges: a Level per level, coarsest first."""

    __slots__ = ()

    @property
    def scales(self):
        """The scale divisors decode offers, largest image first."""
        return [1 << k for k in range(self.levels)]

    def prefix_for(self, scale):
        """The leading bytes a decode at `scale` reads: the end of the level
        of that step, or None when the data end before that level's table."""
        shift = _scale_shift(scale)
        for level in self.level_ranges:
            if level.step == 1 << shift:
                return level.end or None
        raise InvalidArgumentError(-5, _scale_offer(scale, self.levels))

_INT32_MAX = 2**31 - 1
_ORDERS = {"bgr": _kavo.ORDER_BGR, "rgb": _kavo.ORDER_RGB, None: _kavo.ORDER_PLANES}


def _int(name, value, low, high):
    try:
        value = operator.index(value)
    except TypeError:
        raise InvalidArgumentError(-5, f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise InvalidArgumentError(-5, f"{name} must lie in {low}..{high}, not {value}")
    return value


def encode(array, quality=1024, speed=1, chroma_scale=1, threads=0, order="auto"):
    """Compresses a uint8 image into a KAVO stream (bytes).

    array: (H, W) one channel, (H, W, C) C channels, or (L, H, W, C) L
        layers of C channels; any strides (a non-contiguous array is copied).
    quality: 1..1024, 1024 lossless (with chroma_scale 1); lower is lossy.
    speed: 1 (smallest) .. 3 (fastest), as the compressor tool's -s option.
    chroma_scale: 1..256, divides the quality of the chroma planes.
    threads: threads for this call, 0 for all processors; the stream does
        not depend on it.
    order: the channel order of a colour image: "bgr" (as OpenCV gives
        them), "rgb" (as Pillow gives them), or None for planes coded
        without the colour transform. The transform applies to the first
        three channels; further ones (alpha) are coded as planes. "auto",
        the default, is "bgr" for 3 or 4 channels of one layer, else None.
    """
    if not isinstance(array, np.ndarray):
        array = np.asarray(array)
    if array.dtype != np.uint8:
        raise InvalidArgumentError(-5, f"samples must be uint8, not {array.dtype}")
    if array.ndim == 2:
        layers, (height, width), channels = 1, array.shape, 1
    elif array.ndim == 3:
        layers, (height, width, channels) = 1, array.shape
    elif array.ndim == 4:
        layers, height, width, channels = array.shape
    else:
        raise InvalidArgumentError(-5, f"expected 2 to 4 dimensions, not shape {array.shape}")
    if order == "auto":
        order = "bgr" if layers == 1 and channels in (3, 4) else None
    if order not in _ORDERS:
        raise InvalidArgumentError(-5, f'order must be "bgr", "rgb", None or "auto", not {order!r}')
    if order is not None and (channels < 3 or layers != 1):
        raise InvalidArgumentError(
            -5, f"order {order!r} needs one layer of at least 3 channels, not shape {array.shape}")
    for name, value in (("width", width), ("height", height), ("layers", layers),
                        ("channels", channels)):
        _int(name, value, 0, _INT32_MAX)
    status, data = _kavo.compress(
        np.ascontiguousarray(array), width, height, layers, channels,
        _int("quality", quality, 1, 1024), _int("speed", speed, 1, 3),
        _int("chroma_scale", chroma_scale, 1, 256), _ORDERS[order],
        _int("threads", threads, 0, _INT32_MAX))
    if status < 0:
        _raise(status)
    return data


def _limit(max_samples):
    if max_samples is None:
        return 0
    return _int("max_samples", max_samples, 1, 2**64 - 1)


def _scale_shift(scale):
    """k for a scale divisor 2^k; InvalidArgumentError for anything else."""
    try:
        value = operator.index(scale)
    except TypeError:
        raise InvalidArgumentError(-5, f"scale must be an integer, not {type(scale).__name__}")
    if value < 1 or value & (value - 1) or value > 2**31:
        raise InvalidArgumentError(
            -5, f"scale must be a power of two (1, 2, 4, 8, ...), not {value}")
    return value.bit_length() - 1


def _scale_offer(scale, levels):
    return (f"scale {scale} needs more levels than the stream's {levels}; "
            f"it offers scales {', '.join(str(1 << k) for k in range(levels))}")


def _region(region):
    """(x, y, width, height) checked for type and sign; (0, 0, 0, 0) for
    None, the whole image."""
    if region is None:
        return 0, 0, 0, 0
    try:
        fields = tuple(region)
    except TypeError:
        raise InvalidArgumentError(
            -5, f"region must be (x, y, width, height), not {type(region).__name__}")
    if len(fields) != 4:
        raise InvalidArgumentError(-5, f"region must be (x, y, width, height), not {region!r}")
    x, y, width, height = fields
    return (_int("region x", x, 0, _INT32_MAX), _int("region y", y, 0, _INT32_MAX),
            _int("region width", width, 1, _INT32_MAX),
            _int("region height", height, 1, _INT32_MAX))


def _region_problem(region, scale, width, height):
    x, y, w, h = region
    if x + w > width or y + h > height:
        return f"region {region} leaves the {width} x {height} image"
    return f"region {region} holds no sample at scale {scale} (no multiple of {scale} in it)"


def _decode(data, threads, max_samples, scale, region):
    shift = _scale_shift(scale)
    rectangle = _region(region)
    status, image, info = _kavo.decompress(
        data, _int("threads", threads, 0, _INT32_MAX), _limit(max_samples), shift, *rectangle)
    if status == -5 and info is not None:
        if shift >= info[14]:
            raise InvalidArgumentError(status, _scale_offer(scale, info[14]))
        raise InvalidArgumentError(status, _region_problem(rectangle, scale, info[0], info[1]))
    if status < 0:
        _raise(status)
    return status, image


def decode(data, threads=0, max_samples=None, scale=1, region=None):
    """Decodes a whole stream (bytes or any buffer) into a uint8 array:
    (H, W) for one channel, (H, W, C) for more, (L, H, W, C) for several
    layers. A prefix of a stream raises TruncatedError (with wanted_size and
    the preview); decode_prefix returns the preview instead.

    scale: a power of two N: decode at 1/N of the size, into
        ceil(H / N) x ceil(W / N), from the levels of step N and coarser
        alone. A prefix that holds them (probe's prefix_for(N) bytes) is
        enough; the rest of the stream is not read. The image equals the
        full decode of that prefix sampled every N rows and columns.
    region: (x, y, width, height) in full-size positions, or None for the
        whole image: exactly the crop of the decode at the scale to the
        samples whose positions (row and column times N) lie inside, an
        array of ceil((y + height) / N) - ceil(y / N) rows by
        ceil((x + width) / N) - ceil(x / N) columns. Only the blocks the
        rectangle depends on are decoded (mosaic layouts decode the whole
        scaled image and cut it). An empty rectangle, one that leaves the
        image or holds no sample at the scale raises InvalidArgumentError.
    max_samples: refuse (LimitError, before allocating anything) a stream
        whose decode would work on more samples than this (the returned
        image, so the scaled region or the scaled image, for plain and
        colour layouts; the full image for mosaic layouts); None for the
        format's limit.
    """
    status, image = _decode(data, threads, max_samples, scale, region)
    if status > 0:
        raise TruncatedError(status, image)
    return image


def decode_prefix(data, threads=0, max_samples=None, scale=1, region=None):
    """Decodes a stream or any prefix of one: (image, wanted_size), the image
    rebuilt from what the data hold, and wanted_size 0 when the data hold
    every level the scale needs, else the leading bytes needed to go
    further. scale and region as for decode. Under the header's 28 bytes
    there is no image: TruncatedError."""
    status, image = _decode(data, threads, max_samples, scale, region)
    if image is None:
        raise TruncatedError(status)
    return image, status


def probe(data):
    """The header fields and level ranges of a stream or of a prefix of one
    (an Info record), without decoding; TruncatedError under the header's 28
    bytes."""
    status, info, ranges = _kavo.probe(data)
    if status < 0:
        _raise(status)
    if info is None:
        raise TruncatedError(status)
    return Info(*info, [Level(*level) for level in ranges])


class StreamDecoder:
    """Decodes a stream as it arrives: feed each piece of bytes in order and
    get the image of all the bytes given so far, exactly what decode_prefix
    of them returns. Each feed decodes only the blocks that became complete
    and rebuilds only the part of the image they change.

    threads and max_samples as for decode. Attributes after a feed: info (an
    Info record without level ranges, or None before the header has
    arrived), complete (the whole stream has arrived) and wanted_size (0
    when complete, else the leading bytes needed to go further)."""

    def __init__(self, threads=0, max_samples=None):
        self._stream = _kavo.Stream(_int("threads", threads, 0, _INT32_MAX), _limit(max_samples))
        if self._stream.created() != 0:
            _raise(self._stream.created())
        self.info = None
        self.complete = False
        self.wanted_size = 28

    def feed(self, data=b""):
        """Adds data (bytes or any buffer) and returns the image of everything
        given so far (a fresh uint8 array shaped as decode's), or None while
        the stream's header and colour program have not arrived. A damaged
        stream raises its Error; the decoder then keeps refusing."""
        status = self._stream.append(data)
        if status < 0:
            _raise(status)
        status, info = self._stream.update()
        if status < 0:
            _raise(status)
        self.complete = status == 0
        self.wanted_size = status
        if info is None:
            return None
        self.info = Info(*info, None)
        return self._stream.image(info)

