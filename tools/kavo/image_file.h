// Image files for kavo encode and decode: PNG, JPEG, WebP and TIFF through
// their own libraries, every other format OpenCV knows through a plug-in
// loaded only for those formats (opencv_formats.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace kavo_cli {

// Decodes the bytes of an image file into grey, grey and alpha,
// red-green-blue or red-green-blue and alpha samples, with the EXIF
// orientation of a JPEG, PNG or TIFF file applied. A size the codec
// refuses is refused from the file's header, before any pixel is decoded.
// false with the reason in error ("cannot be read as an image: ...", "is
// too large: ...", "has 16-bit samples; ...", "out of memory"); note
// receives what the load changed, or stays empty.
bool readImageFile(const std::vector<uint8_t>& file, Image& image, std::string& error,
                   std::string& note);

// Whether decode can write files of extension (".png", case ignored);
// false with the reason in error.
bool canWriteImageFormat(const std::string& extension, std::string& error);

// Encodes the image in the format of extension into out; note receives
// what the format could not hold ("alpha dropped: ..."), or stays empty.
bool encodeImageFile(const ImageView& image, const std::string& extension,
                     std::vector<uint8_t>& out, std::string& error, std::string& note);

}  // namespace kavo_cli
