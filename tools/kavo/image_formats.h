// The readers and writers of each image format, and what they share: the
// size check and allocation of a decoded image, and the wording of their
// failures. Each reader takes the whole file in memory and gives the image
// as stored (no orientation applied); each writer encodes into memory.
// Library messages never reach the terminal: each failure becomes the error
// text, a whole sentence part after the file's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace kavo_cli {

// The image, allocated for width x height pixels of channels samples, or
// false with "is too large: ..." or "out of memory" in error.
bool allocateImage(Image& image, uint64_t width, uint64_t height, int32_t channels,
                   std::string& error);
// "out of memory"; returns false.
bool outOfMemory(std::string& error);
// "cannot be read as an image: why"; returns false.
bool unreadable(std::string& error, const std::string& why);
// "has N-bit samples; ..." for samples deeper than a stream holds; returns false.
bool tooDeep(std::string& error, int32_t bits);

// note receives what the load changed ("CMYK converted to red-green-blue"),
// or stays empty.
bool readPng(const uint8_t* data, size_t size, Image& image, std::string& error);
bool readJpeg(const uint8_t* data, size_t size, Image& image, std::string& error,
              std::string& note);
bool readWebP(const uint8_t* data, size_t size, Image& image, std::string& error);
bool readTiff(const uint8_t* data, size_t size, Image& image, std::string& error);

// The writers take every channel count; a format that cannot hold one says
// in note what it kept ("alpha dropped: ..."). out is replaced.
bool writePng(const ImageView& image, std::vector<uint8_t>& out, std::string& error);
bool writeJpeg(const ImageView& image, std::vector<uint8_t>& out, std::string& error,
               std::string& note);
bool writeWebP(const ImageView& image, std::vector<uint8_t>& out, std::string& error);
bool writeTiff(const ImageView& image, std::vector<uint8_t>& out, std::string& error);

// The image with the channels given: grey replicated into colour, alpha
// added (opaque) or dropped, colour never turned grey (channels must not be
// below 3 for a colour image). false when memory runs out.
bool convertChannels(const ImageView& image, int32_t channels, Image& out);

}  // namespace kavo_cli
