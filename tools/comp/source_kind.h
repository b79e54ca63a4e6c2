// What an image file holds before the image library turns it into 8-bit
// blue-green-red, so that the compressor can say what the load changed.
#pragma once

#include <string>

namespace kavo_tools {

// What loading the file as 8-bit blue-green-red drops or changes, as a
// comma-separated list ("alpha dropped, 16-bit samples reduced to 8 bits"),
// or "" for an 8-bit colour image without alpha (or when it is unknown).
// PNG and JPEG files are judged by their headers alone; other formats are
// decoded a second time as they are, since the image library has no way to
// read only their header.
std::string conversionNote(const std::string& name);

}  // namespace kavo_tools
