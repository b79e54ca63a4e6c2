// Loading a source image as 8-bit blue-green-red, and what the file held
// before that, so that the compressors can say what the load changed.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace kavo_tools {

// The file as 8-bit blue-green-red samples without row padding, or an
// empty image when it cannot be read as an image.
cv::Mat loadBgrImage(const std::string& name);

// What loading the file as 8-bit blue-green-red drops or changes, as a
// comma-separated list ("alpha dropped, 16-bit samples reduced to 8 bits"),
// or "" for an 8-bit colour image without alpha (or when it is unknown).
// PNG and JPEG files are judged by their headers alone; other formats are
// decoded a second time as they are, since the image library has no way to
// read only their header.
std::string conversionNote(const std::string& name);

}  // namespace kavo_tools
