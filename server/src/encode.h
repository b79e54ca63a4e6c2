// The output formats, each straight from its library: JPEG by TurboJPEG,
// PNG by libspng, WebP by libwebp, TIFF by libtiff.
#pragma once

#include <string>

#include "http_error.h"
#include "iiif.h"
#include "pixels.h"

namespace kavo::serve {

struct EncodeSettings {
    int jpegQuality = 90;
    int webpQuality = 90;  // lossy WebP
    int pngLevel = 3;      // zlib level: fast, and still smaller than raw
};

// Encodes into body; 500 when a library fails. Alpha is dropped for JPEG.
HttpError encodeImage(const Pixels& pixels, Format format, const EncodeSettings& settings,
                      std::string& body);

}  // namespace kavo::serve
