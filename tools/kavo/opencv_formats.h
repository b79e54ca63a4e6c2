// The image formats kavo reads and writes through OpenCV: those it has no
// library of its own for. The plug-in kavo-opencv.so (opencv_plugin.h) is
// looked for beside the program (a build tree) and in the library folder
// of its installation, and loaded once, the first time it is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace kavo_cli {

// false with the reason in error ("cannot be read as an image: ...", or
// what allocateImage says). format names the format the file's header
// shows ("BMP"), or is null when it shows none that kavo knows.
bool readWithOpenCv(const uint8_t* data, size_t size, const char* format, Image& image,
                    std::string& error);
// Whether OpenCV writes files of extension (".bmp"); false with the reason
// in error when it does not or when the plug-in is not there.
bool openCvWrites(const std::string& extension, std::string& error);
// Encodes an image of 1, 3 or 4 channels.
bool writeWithOpenCv(const ImageView& image, const std::string& extension,
                     std::vector<uint8_t>& out, std::string& error);

}  // namespace kavo_cli
