"""Registers KAVO with Pillow: `import kavo.pillow`, then

    image = PIL.Image.open("photo.kavo")
    image.save("copy.kavo")                     # lossy, Pillow's quality 80
    image.save("copy.kavo", quality=90)         # Pillow's 0..100
    image.save("copy.kavo", lossless=True)      # every sample kept
    image.save("copy.kavo", kavo_quality=600)   # KAVO's own 1..1024

Opening reads modes L, LA, RGB and RGBA (1 to 4 channels of one 8-bit
layer; blue-green-red streams are turned to Pillow's red-green-blue), under
Pillow's decompression-bomb check (Image.MAX_IMAGE_PIXELS). draft() and
thumbnail() decode at the largest 1/2^k scale that still gives the size
asked for, and reduce() at the factor's power of two, from the stream's
coarse levels alone. ImageFile.Parser takes a stream in pieces. A stream
cut short raises OSError on load, learnt from its level tables before
anything is decoded, unless PIL.ImageFile.LOAD_TRUNCATED_IMAGES is set,
which loads the preview the prefix holds.

Saving takes L, LA, RGB and RGBA images (1 as L, P as RGB or RGBA) and the
keywords of Pillow's lossy formats: quality (0..100, default 80, mapped to
KAVO's quality by kavo_quality_of) and lossless (default False; True keeps
every sample, whatever quality says); kavo_quality (1..1024, KAVO's own
scale, 1024 lossless) in place of quality; speed (1..3, default 1),
chroma_scale (1..256, default 1) and threads (default 0: all processors).
RGB and RGBA images are stored in red-green-blue order with the colour
transform.
"""
import warnings

import numpy as np
from PIL import Image, ImageFile

import kavo

__all__ = ["kavo_quality_of", "DEFAULT_QUALITY"]

FORMAT = "KAVO"
_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}

# Pillow's quality when none is given, as for WebP.
DEFAULT_QUALITY = 80
# Pillow's quality and the KAVO quality it stands for: the one whose decoded
# photographs have, on average, the PSNR that Pillow's JPEG encoder gives
# at that quality (measured on the test corpus). Between two points the
# KAVO quality grows geometrically.
_QUALITY_POINTS = ((0, 2), (10, 11), (20, 18), (30, 24), (40, 28), (50, 32), (60, 36), (70, 43),
                   (80, 52), (90, 83), (100, 160))


def kavo_quality_of(quality):
    """The KAVO quality (1..1024) that Pillow's quality (0..100) stands for
    when saving; 100 is still lossy (use lossless=True)."""
    quality = _integer("quality", quality, 0, 100)
    for (q0, k0), (q1, k1) in zip(_QUALITY_POINTS, _QUALITY_POINTS[1:]):
        if quality <= q1:
            return round(k0 * (k1 / k0) ** ((quality - q0) / (q1 - q0)))
    raise AssertionError("unreachable")


def _integer(name, value, low, high):
    if (isinstance(value, bool) or not isinstance(value, (int, np.integer))
            or not low <= value <= high):
        raise ValueError(f"KAVO: {name} must be an integer in {low}..{high}, not {value!r}")
    return int(value)


def _accept(prefix):
    return prefix[:4] == b"KAVO"


def _set_mode(image, mode):
    # Pillow 10.1 turned mode into a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _reader(fp):
    def read(offset, length):
        fp.seek(offset)
        return fp.read(length)
    return read


def _needed(fp, shift):
    """The leading bytes of the stream in file fp that scale 1/2^shift
    needs, learnt from its tables; OSError when the file does not hold them
    all (the stream is cut short), unless LOAD_TRUNCATED_IMAGES is set:
    then None."""
    try:
        end = kavo.prefix_size(_reader(fp), 1 << shift, max_samples=None)
        if fp.seek(0, 2) >= end:
            return end
        wanted = end
    except kavo.TruncatedError as e:
        wanted = e.wanted_size
    except kavo.Error as e:
        raise OSError(f"cannot decode KAVO stream: {e}") from e
    if ImageFile.LOAD_TRUNCATED_IMAGES:
        return None
    raise OSError(f"image file is truncated (at least {wanted} bytes wanted to decode further)")


def _decoded(fp, shift):
    """The image of scale 1/2^shift of the stream in file fp, in Pillow's
    channel order, read as far as that scale needs. A stream cut short
    raises OSError, unless LOAD_TRUNCATED_IMAGES is set: then its preview."""
    end = _needed(fp, shift)
    fp.seek(0)
    data = fp.read() if end is None else fp.read(end)
    try:
        return _decoded_bytes(data, shift)
    except kavo.Error as e:
        raise OSError(f"cannot decode KAVO stream: {e}") from e


def _decoded_bytes(data, shift):
    # Pillow's own check judged the image's size when it was opened.
    options = dict(scale=1 << shift, max_samples=None, order="rgb")
    if ImageFile.LOAD_TRUNCATED_IMAGES:
        return kavo.decode_prefix(data, **options)[0]
    return kavo.decode(data, **options)


class KavoImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "KAVO wavelet image"

    def _open(self):
        status, fields = kavo._kavo.header(self.fp.read(28))
        if fields is None:
            raise SyntaxError(f"not a KAVO stream: {kavo._kavo.status_string(status)}")
        width, height, layers, channels, bit_depth, signed, quality, _, _, levels = fields
        if layers != 1 or channels not in _MODES or bit_depth != 8 or signed:
            raise SyntaxError(f"KAVO stream of {layers} layers of {channels} channels of "
                              f"{bit_depth} bits: no Pillow mode")
        if width < 0 or height < 0:
            raise SyntaxError(f"KAVO stream of {width} x {height}: not an image")
        _set_mode(self, _MODES[channels])
        self._size = (width, height)
        self._levels = levels
        self._shift = 0
        self.info["kavo_quality"] = quality
        self.info["quality"] = quality  # the same, under its earlier name
        self.tile = [("kavo", (0, 0, width, height), 0, (0,))]

    def load(self):
        # Pillow makes the whole image before any decoder runs: a file cut
        # short is refused first, from its tables.
        if self.tile and self.fp is not None:
            _needed(self.fp, self._shift)
        return super().load()

    def draft(self, mode, size):
        """Decodes at the largest 1/2^k scale whose image is still at least
        `size` (width, height) on both sides; the mode is kept. Returns
        (mode, box of the full image in the scaled one), or None when
        nothing changes (no size, the image already loaded or drafted, or
        no scale that small)."""
        if size is None or len(self.tile) != 1 or self._shift:
            return None
        width, height = self.size
        ratio = min(width // max(1, int(size[0])), height // max(1, int(size[1])))
        shift = min(max(ratio, 1).bit_length() - 1, self._levels - 1)
        if shift == 0:
            return None
        scale = 1 << shift
        self._shift = shift
        self._size = (-(-width // scale), -(-height // scale))
        self.tile = [("kavo", (0, 0) + self._size, 0, (shift,))]
        return self.mode, (0, 0, width / scale, height / scale)

    def reduce(self, factor, box=None):
        """As Image.reduce, but before loading, the factor's power of two is
        taken from the stream's coarse levels (its own 1/2^k image, not
        averages of the full one), and only what is left of the factor by
        Pillow's reduce."""
        fx, fy = factor if isinstance(factor, (list, tuple)) else (factor, factor)
        if len(self.tile) != 1 or box not in (None, (0, 0) + self.size) or not all(
                isinstance(f, int) and f > 0 for f in (fx, fy)):
            return super().reduce(factor, box)
        shift = min(_twos(fx), _twos(fy), self._levels - 1 - self._shift)
        if shift == 0:
            return super().reduce(factor, box)
        array = _decoded(self.fp, self._shift + shift)
        image = Image.fromarray(np.ascontiguousarray(array), self.mode)
        rest = (fx >> shift, fy >> shift)
        return image if rest == (1, 1) else image.reduce(rest)


def _twos(n):
    """The exponent of the largest power of two dividing n > 0."""
    return (n & -n).bit_length() - 1


class KavoDecoder(ImageFile.PyDecoder):
    """Decodes the tile at its scale. Loading a file, it reads what that
    scale needs itself; fed by ImageFile.Parser, it gathers the pieces and
    decodes once they hold the scale's levels (or, with
    LOAD_TRUNCATED_IMAGES, at the end of the data)."""

    _pulls_fd = True

    def init(self, args):
        (self._shift,) = args
        self._data = bytearray()
        self._wanted = 28

    def decode(self, buffer):
        if self.fd is not None:
            self._show(_decoded(self.fd, self._shift))
            return -1, 0
        if not buffer:  # the end of the data
            self._show(self._fed(final=True))
            return -1, 0
        self._data += buffer
        if len(self._data) >= self._wanted:
            image = self._fed(final=False)
            if image is not None:
                self._show(image)
                return -1, 0
        return len(buffer), 0

    def _fed(self, final):
        """The image of the data fed so far, or None while they do not yet
        hold what the scale needs (then _wanted says how many bytes might)."""
        data = self._data
        if not final:
            try:
                info = kavo.probe(data, max_samples=None)
            except kavo.TruncatedError as e:
                self._wanted = e.wanted_size
                return None
            except kavo.Error as e:
                raise OSError(f"cannot decode KAVO stream: {e}") from e
            end = info.prefix_for(1 << self._shift)
            if end is None or end > len(data):
                self._wanted = end or info.wanted_size
                return None
            data = data[:end]
        try:
            return _decoded_bytes(data, self._shift)
        except kavo.TruncatedError as e:
            raise OSError(f"image file is truncated ({len(data)} bytes, at least "
                          f"{e.wanted_size} wanted to decode further)") from e
        except kavo.Error as e:
            raise OSError(f"cannot decode KAVO stream: {e}") from e

    def _show(self, array):
        self.set_as_raw(np.ascontiguousarray(array).tobytes())


def _options(options):
    """(KAVO quality, chroma scale) from the save keywords."""
    lossless = options.get("lossless", False)
    chroma_scale = _integer("chroma_scale", options.get("chroma_scale", 1), 1, 256)
    given, pillows = options.get("kavo_quality"), options.get("quality")
    if given is not None and pillows is not None:
        raise ValueError("KAVO: give quality (Pillow's 0..100) or kavo_quality (1..1024), not both")
    if given is not None:
        quality = _integer("kavo_quality", given, 1, 1024)
    elif isinstance(pillows, int) and 100 < pillows <= 1024:
        # quality once took KAVO's own scale: such a value still means it.
        warnings.warn("KAVO: quality above 100 is read as kavo_quality; quality now takes "
                      "Pillow's 0..100 (use kavo_quality= for KAVO's 1..1024)", DeprecationWarning,
                      stacklevel=4)
        quality = pillows
    else:
        quality = kavo_quality_of(DEFAULT_QUALITY if pillows is None else pillows)
    if lossless:
        if (given is not None and given != 1024) or chroma_scale != 1:
            raise ValueError("KAVO: lossless=True keeps every sample: kavo_quality must be 1024 "
                             "and chroma_scale 1")
        quality = 1024
    return quality, chroma_scale


def _save(im, fp, filename):
    options = im.encoderinfo  # on the image given, not on a converted copy
    quality, chroma_scale = _options(options)
    if im.mode == "1":
        im = im.convert("L")
    elif im.mode == "P":
        im = im.convert("RGBA" if "transparency" in im.info else "RGB")
    if im.mode not in ("L", "LA", "RGB", "RGBA"):
        raise OSError(f"cannot write mode {im.mode} as KAVO")
    data = kavo.encode(np.asarray(im), quality=quality, speed=options.get("speed", 1),
                       chroma_scale=chroma_scale, threads=options.get("threads", 0),
                       order="rgb" if im.mode in ("RGB", "RGBA") else None)
    fp.write(data)


Image.register_open(FORMAT, KavoImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".kavo")
Image.register_mime(FORMAT, "image/x-kavo")
Image.register_decoder("kavo", KavoDecoder)
