"""KAVO image codec for NumPy arrays.

    data = kavo.encode(image)            # uint8 (H, W, 3), red-green-blue
    data = kavo.encode(image, order="bgr")   # as OpenCV holds them
    image = kavo.decode(data)            # the same array back (lossless)
    info = kavo.probe(data)              # header fields, completeness
    preview, wanted = kavo.decode_prefix(data[:n])
    size = kavo.prefix_size(read, scale=8)   # the bytes a 1/8 view needs
    small = kavo.decode(read(0, size), scale=8)
    crop = kavo.decode(data, region=(x, y, w, h))   # one rectangle, its blocks only
    stream = kavo.StreamDecoder()        # a stream as it arrives:
    preview = stream.feed(piece)         # the image of the bytes so far

Every failure raises a kavo.Error subclass; the codec runs without the
interpreter lock, so Python threads encode and decode in parallel. Decoding
refuses, by default, streams of more than DEFAULT_MAX_SAMPLES samples.
"""
from collections import namedtuple
import mmap
import operator

import numpy as np

from . import _kavo

__all__ = [
    "encode", "decode", "decode_prefix", "probe", "prefix_size", "StreamDecoder", "Info", "Level",
    "version", "__version__",
    "Error", "OutputOverflowError", "MalformedError", "TypeMismatchError", "OutOfMemoryError",
    "InvalidArgumentError", "BufferTooSmallError", "LimitError", "TruncatedError",
    "LAYOUT_PLANES", "LAYOUT_RGB", "LAYOUT_BGR", "FORMAT_SAMPLE_LIMIT", "DEFAULT_MAX_SAMPLES",
]

__version__ = _kavo.version()

LAYOUT_PLANES = 0
LAYOUT_RGB = 7
LAYOUT_BGR = 10
# The most samples (layers x channels x width x height) a stream may hold.
FORMAT_SAMPLE_LIMIT = _kavo.FORMAT_SAMPLE_LIMIT
# The samples a decode takes unless told otherwise: 2^28, an image of 89.5
# million pixels of three channels (Pillow's MAX_IMAGE_PIXELS) or 16384 x
# 16384 of one; decoding that many costs about 0.8 GB.
DEFAULT_MAX_SAMPLES = 2**28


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
    """The data hold only a prefix of a stream. `wanted_size` is the wanted size:
    the end of the level being read plus an estimate of the next table, a
    read-ahead hint beyond the data rather than a minimum; `preview` is None (decode_prefix
    returns the image a prefix holds)."""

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
    complete, else the wanted size (see TruncatedError); stream_bytes:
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
        of that step, or None when the data probed end before that level's
        table (prefix_size reads on until it knows)."""
        shift = _scale_shift(scale)
        if shift >= self.levels:
            raise InvalidArgumentError(-5, _scale_offer(scale, self.levels))
        for level in self.level_ranges:
            if level.step == 1 << shift:
                return level.end or None
        return None  # the data end before the colour program


_INT32_MAX = 2**31 - 1
_ORDERS = {"bgr": _kavo.ORDER_BGR, "rgb": _kavo.ORDER_RGB, None: _kavo.ORDER_PLANES}
_STATED_ORDERS = {LAYOUT_RGB: "rgb", LAYOUT_BGR: "bgr"}


def _integer(name, value):
    """value as an int; InvalidArgumentError for anything else, booleans too
    (an int to Python, but never meant as a number here)."""
    try:
        if isinstance(value, bool):
            raise TypeError
        return operator.index(value)
    except TypeError:
        raise InvalidArgumentError(-5, f"{name} must be an integer, not {type(value).__name__}")


def _int(name, value, low, high):
    value = _integer(name, value)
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
    order: the channel order of a colour image: "rgb" (as Pillow, imageio
        and scikit-image give them), "bgr" (as OpenCV gives them), or None
        for planes coded without the colour transform. The stream records
        the order (LAYOUT_RGB or LAYOUT_BGR), and the transform applies to
        the first three channels; further ones (alpha) are coded as planes.
        "auto", the default, is "rgb" for 3 or 4 channels of one layer,
        else None.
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
        order = "rgb" if layers == 1 and channels in (3, 4) else None
    if order not in _ORDERS:
        raise InvalidArgumentError(-5, f'order must be "bgr", "rgb", None or "auto", not {order!r}')
    if order is not None and (channels < 3 or layers != 1):
        raise InvalidArgumentError(
            -5, f"order {order!r} needs one layer of at least 3 channels, not shape {array.shape}")
    for name, value, low, high in (("width", width, 0, _INT32_MAX),
                                   ("height", height, 0, _INT32_MAX),
                                   ("layers", layers, 1, 65536), ("channels", channels, 1, 65536)):
        _int(name, value, low, high)
    status, data = _kavo.compress(
        np.ascontiguousarray(array), width, height, layers, channels,
        _int("quality", quality, 1, 1024), _int("speed", speed, 1, 3),
        _int("chroma_scale", chroma_scale, 1, 256), _ORDERS[order],
        _int("threads", threads, 0, _INT32_MAX))
    if status < 0:
        _raise(status)
    return data


def _limit(max_samples):
    """The C limit: 0 for None (the format's own)."""
    if max_samples is None:
        return 0
    return _int("max_samples", max_samples, 1, 2**64 - 1)


def _order(order):
    if order not in (None, "rgb", "bgr"):
        raise InvalidArgumentError(-5, f'order must be "rgb", "bgr" or None, not {order!r}')
    return order


def _reordered(image, layout, order):
    """The image with its first three channels in `order` when the stream
    states its order (LAYOUT_RGB or LAYOUT_BGR, one layer of 3 channels or
    more); else, and for order None, as stored. In place."""
    stored = _STATED_ORDERS.get(layout)
    if order is None or stored is None or stored == order or image.ndim != 3 or image.shape[2] < 3:
        return image
    image[..., [0, 2]] = image[..., [2, 0]]
    return image


def _scale_shift(scale):
    """k for a scale divisor 2^k; InvalidArgumentError for anything else."""
    value = _integer("scale", scale)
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


def _decode(data, threads, max_samples, scale, region, order, complete_only):
    shift = _scale_shift(scale)
    rectangle = _region(region)
    order = _order(order)
    status, image, header = _kavo.decompress(
        data, _int("threads", threads, 0, _INT32_MAX), _limit(max_samples), shift, *rectangle,
        complete_only)
    if status == -5 and header is not None:
        levels, width, height, _ = header
        if shift >= levels:
            raise InvalidArgumentError(status, _scale_offer(scale, levels))
        raise InvalidArgumentError(status, _region_problem(rectangle, scale, width, height))
    if status < 0:
        _raise(status)
    if image is not None:
        image = _reordered(image, header[3], order)
    return status, image


def decode(data, threads=0, max_samples=DEFAULT_MAX_SAMPLES, scale=1, region=None, order=None):
    """Decodes a whole stream (bytes or any buffer) into a uint8 array:
    (H, W) for one channel, (H, W, C) for more, (L, H, W, C) for several
    layers. A prefix of a stream raises TruncatedError (with wanted_size),
    learnt from the level tables before anything is decoded; decode_prefix
    returns the image a prefix holds instead.

    scale: a power of two N: decode at 1/N of the size, into
        ceil(H / N) x ceil(W / N), from the levels of step N and coarser
        alone. A prefix that holds them (prefix_size(data, N) bytes) is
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
    max_samples: refuse (LimitError, before anything is read past the
        header or allocated) a stream whose decode would work on more
        samples than this (the returned image, so the scaled region or the
        scaled image, for plain and colour layouts; the full image for
        mosaic layouts). DEFAULT_MAX_SAMPLES (2^28) unless given; None for
        the format's limit.
    order: None for the channels as stored (the order they were encoded
        in; probe's color_layout tells which), or "rgb" or "bgr" for that
        order whatever the stream stores, for streams that state theirs
        (LAYOUT_RGB, LAYOUT_BGR); others are returned as stored.
    """
    status, image = _decode(data, threads, max_samples, scale, region, order, True)
    if status > 0:
        raise TruncatedError(status)
    return image


def decode_prefix(data, threads=0, max_samples=DEFAULT_MAX_SAMPLES, scale=1, region=None,
                  order=None):
    """Decodes a stream or any prefix of one: (image, wanted_size), the image
    rebuilt from what the data hold, and wanted_size 0 when the data hold
    every level the scale needs, else the leading bytes needed to go
    further. scale, region, max_samples and order as for decode. Under the
    header's 28 bytes there is no image: TruncatedError."""
    status, image = _decode(data, threads, max_samples, scale, region, order, False)
    if image is None:
        raise TruncatedError(status)
    return image, status


def _probe(data, limit, shift):
    status, info, ranges = _kavo.probe(data, limit, shift)
    if status < 0:
        _raise(status)
    if info is None:
        raise TruncatedError(status)
    return Info(*info, [Level(*level) for level in ranges])


def probe(data, max_samples=DEFAULT_MAX_SAMPLES):
    """The header fields and level ranges of a stream or of a prefix of one
    (an Info record), without decoding; TruncatedError under the header's 28
    bytes. A header that claims more samples than max_samples (as for
    decode; None for the format's limit) raises LimitError before its
    tables are walked."""
    return _probe(data, _limit(max_samples), 0)


# How prefix_size reads: a first piece, then at least this much at a time.
_PLAN_READ = 4096
# Reads enough for the header, the colour program and two per level of the
# deepest stream; more means a reader that does not give what it is asked.
_PLAN_READS = 160


def prefix_size(source, scale=1, max_samples=DEFAULT_MAX_SAMPLES):
    """The number of leading bytes of a stream that a decode at `scale`
    reads (the end of its level of step `scale`), from the header, the
    colour program and the level tables alone.

    source: a function read(offset, length) that returns up to `length`
        bytes of the stream from `offset` (fewer only at the stream's end),
        such as a file's seek and read or an HTTP range request; it reads
        the header, then each coarser level's table where the level before
        it ends, skipping the payloads in between, until it knows. Or the
        stream's first bytes (any buffer): then the tables up to that level
        must lie in them, else TruncatedError tells how many leading bytes
        to have.
    max_samples: as for decode at that scale (LimitError).

    TruncatedError when the stream ends before that level's table.
    """
    shift = _scale_shift(scale)
    limit = _limit(max_samples)
    if not callable(source):
        info = _probe(source, limit, shift)
        end = info.prefix_for(scale)
        if end is None:
            raise TruncatedError(info.wanted_size)
        return end
    pieces = []  # (offset, bytes): the header, program and tables read so far
    offset, length = 0, _PLAN_READ
    for _ in range(_PLAN_READS):
        piece = bytes(source(offset, length))[:length]
        if not piece:
            raise TruncatedError(offset + length)
        pieces.append((offset, piece))
        covered = offset + len(piece)
        try:
            with _sparse(pieces, covered) as held:
                info = _probe(held, limit, shift)
        except TruncatedError as short:  # under the fixed header
            offset, length = covered, short.wanted_size - covered
            continue
        end = info.prefix_for(scale)
        if end is not None:
            return end
        # The next table starts where the last level whose table was read
        # ends; its payloads need not be read. Inside that table, read on.
        known = max((level.end for level in info.level_ranges), default=0)
        if known > covered:
            offset, length = known, _PLAN_READ
        else:
            offset, length = covered, max(info.wanted_size - covered, _PLAN_READ)
    raise MalformedError(-2, f"the level tables were not found in {_PLAN_READS} reads")


def _sparse(pieces, size):
    """size bytes holding the pieces at their offsets and zeros between
    them: anonymous memory, whose untouched pages cost nothing."""
    held = mmap.mmap(-1, size)
    for offset, piece in pieces:
        held[offset:offset + len(piece)] = piece
    return held


class StreamDecoder:
    """Decodes a stream as it arrives: feed each piece of bytes in order and
    get the image of all the bytes given so far, exactly what decode_prefix
    of them returns. Each feed decodes only the blocks that became complete
    and rebuilds only the part of the image they change.

    threads, max_samples (of the full image) and order as for decode.
    Attributes after a feed: info (an Info record without level ranges, or
    None before the header has arrived), complete (the whole stream has
    arrived) and wanted_size (0 when complete, else the wanted size,
    see TruncatedError)."""

    def __init__(self, threads=0, max_samples=DEFAULT_MAX_SAMPLES, order=None):
        self._stream = _kavo.Stream(_int("threads", threads, 0, _INT32_MAX), _limit(max_samples))
        if self._stream.created() != 0:
            _raise(self._stream.created())
        self._order = _order(order)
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
        image = self._stream.image(info)
        return None if image is None else _reordered(image, self.info.color_layout, self._order)

