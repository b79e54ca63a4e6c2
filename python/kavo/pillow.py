"""Registers KAVO with Pillow: `import kavo.pillow`, then

    image = PIL.Image.open("photo.kavo")
    image.save("copy.kavo", quality=1024, speed=1)

Opening reads modes L, LA, RGB and RGBA (1 to 4 channels of one 8-bit
layer; blue-green-red streams are turned to Pillow's red-green-blue). A
stream cut short raises OSError on load unless
PIL.ImageFile.LOAD_TRUNCATED_IMAGES is set, which loads the preview the
prefix holds. Saving takes L, LA, RGB and RGBA images (1 as L, P as RGB or
RGBA), and the keywords quality (1..1024, default 1024: lossless), speed
(1..3, default 1), chroma_scale (default 1) and threads (default 0: all
processors). RGB images are stored in red-green-blue order with the colour
transform.
"""
import numpy as np
from PIL import Image, ImageFile

import kavo

FORMAT = "KAVO"
_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def _accept(prefix):
    return prefix[:4] == b"KAVO"


def _set_mode(image, mode):
    # Pillow 10.1 turned mode into a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class KavoImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "KAVO wavelet image"

    def _open(self):
        try:
            info = kavo.probe(self.fp.read(28))
        except kavo.Error as e:
            raise SyntaxError(f"not a KAVO stream: {e}") from e
        if info.layers != 1 or info.channels not in _MODES or info.bit_depth != 8:
            raise SyntaxError(f"KAVO stream of {info.layers} layers of {info.channels} "
                              f"channels of {info.bit_depth} bits: no Pillow mode")
        mode = _MODES[info.channels]
        _set_mode(self, mode)
        self._size = (info.width, info.height)
        self.info["quality"] = info.quality
        self.tile = [("kavo", (0, 0, info.width, info.height), 0,
                      (info.color_layout == kavo.LAYOUT_BGR,))]


class KavoDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        (bgr,) = self.args
        data = self.fd.read()
        try:
            image, wanted = kavo.decode_prefix(data)
        except kavo.Error as e:
            raise OSError(f"cannot decode KAVO stream: {e}") from e
        if wanted and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise OSError(f"image file is truncated ({len(data)} bytes, "
                          f"at least {wanted} wanted to decode further)")
        if bgr and image.ndim == 3 and image.shape[2] >= 3:
            image = image[..., [2, 1, 0] + list(range(3, image.shape[2]))]
        self.set_as_raw(np.ascontiguousarray(image).tobytes())
        return -1, 0


def _save(im, fp, filename):
    options = im.encoderinfo  # on the image given, not on a converted copy
    if im.mode == "1":
        im = im.convert("L")
    elif im.mode == "P":
        im = im.convert("RGBA" if "transparency" in im.info else "RGB")
    if im.mode not in ("L", "LA", "RGB", "RGBA"):
        raise OSError(f"cannot write mode {im.mode} as KAVO")
    data = kavo.encode(np.asarray(im), quality=options.get("quality", 1024),
                       speed=options.get("speed", 1),
                       chroma_scale=options.get("chroma_scale", 1),
                       threads=options.get("threads", 0),
                       order="rgb" if im.mode in ("RGB", "RGBA") else None)
    fp.write(data)


Image.register_open(FORMAT, KavoImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".kavo")
Image.register_mime(FORMAT, "image/x-kavo")
Image.register_decoder("kavo", KavoDecoder)
