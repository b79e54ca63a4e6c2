// Image files (see image_file.h) and what the format readers and writers
// share (image_formats.h).
#include "image_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "image_formats.h"
#include "image_header.h"
#include "opencv_formats.h"

namespace kavo_cli {
namespace {

using kavo_tools::ImageFormat;
using kavo_tools::ImageHeader;

// The sizes are printed from the 64-bit values, before anything is narrowed to int32_t, so a size
// that Image could not hold still appears in full. Both the check on the header and allocateImage
// use this text.
std::string tooLarge(uint64_t width, uint64_t height) {
    return "is too large: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels reach the limit of 2147483648 samples";
}

// The fewest channels the file's image can decode to, for the check before
// decoding: a JPEG's CMYK becomes colour, a palette may become grey.
int32_t fewestChannels(const ImageHeader& h) {
    // Guessing low matters here: a count above what the decoder gives would refuse an image that
    // fits. allocateImage checks again with the real count. Without a known count, 0 becomes 1,
    // and a file with 5 channels counts as 4.
    if (h.format == ImageFormat::Jpeg) return std::max(h.colourChannels, 1);
    return std::clamp(h.channels, 1, 4);
}

// The image as shown for an EXIF orientation of 2 to 8: the source pixel of
// output pixel (x, y) is first + x * stepX + y * stepY.
bool orient(Image& image, int32_t orientation, std::string& error) {
    // Orientation 1 and values outside 2 to 8 keep the stored order and count as success.
    if (orientation < 2 || orientation > 8) return true;
    const int64_t w = image.width, h = image.height;
    const bool turned = orientation >= 5;
    // Positions count pixels, not bytes, and the steps are signed. For w = 3, h = 2 and
    // orientation 6, first is 3, stepX is -3 and stepY is 1, so the output is 2 wide and 3 high
    // and its rows take source pixels 3 0, 4 1 and 5 2.
    int64_t first = 0, stepX = 1, stepY = w;
    switch (orientation) {
        case 2: first = w - 1, stepX = -1, stepY = w; break;
        case 3: first = h * w - 1, stepX = -1, stepY = -w; break;
        case 4: first = (h - 1) * w, stepX = 1, stepY = -w; break;
        case 5: first = 0, stepX = w, stepY = 1; break;
        case 6: first = (h - 1) * w, stepX = -w, stepY = 1; break;
        case 7: first = h * w - 1, stepX = -w, stepY = -1; break;
        default: first = w - 1, stepX = w, stepY = -1; break;
    }
    Image shown;
    // Orientations 5 to 8 exchange width and height. The copy needs a second buffer beside the
    // first; if that fails, image is still as it was decoded.
    if (!allocateImage(shown, uint64_t(turned ? h : w), uint64_t(turned ? w : h), image.channels,
                       error))
        return false;
    const size_t c = size_t(image.channels);
    const uint8_t* in = image.samples.get();
    uint8_t* out = shown.samples.get();
    // The output is written strictly in order, so out just advances by one pixel, while the source
    // position is computed afresh each time. It stays within 0 to w * h - 1, which makes the cast
    // to size_t sound.
    for (int64_t y = 0; y < shown.height; ++y)
        for (int64_t x = 0; x < shown.width; ++x, out += c)
            std::memcpy(out, in + size_t(first + x * stepX + y * stepY) * c, c);
    image = std::move(shown);
    return true;
}

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the cast for bytes above 127.
    for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The name of a format read through OpenCV, for its messages; null for
// one the header does not show.
const char* openCvFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bmp: return "BMP";
        case ImageFormat::Pnm: return "Netpbm";
        case ImageFormat::SunRaster: return "Sun raster";
        case ImageFormat::Jpeg2000: return "JPEG 2000";
        case ImageFormat::Radiance: return "Radiance HDR";
        case ImageFormat::Exr: return "OpenEXR";
        default: return nullptr;
    }
}

// OpenCv stands for every extension without a writer of its own, including unknown ones; whether
// OpenCV can write it is a separate question, put to openCvWrites.
enum class Writer { Png, Jpeg, WebP, Tiff, OpenCv };

// The extension must include its dot: ".PNG" gives Png, but "png" or an empty text falls through
// to OpenCv.
Writer writerOf(const std::string& extension) {
    const std::string e = lowerCase(extension);
    if (e == ".png") return Writer::Png;
    if (e == ".jpg" || e == ".jpeg" || e == ".jpe") return Writer::Jpeg;
    if (e == ".webp") return Writer::WebP;
    if (e == ".tif" || e == ".tiff") return Writer::Tiff;
    return Writer::OpenCv;
}

}  // namespace

void swapRedAndBlue(uint8_t* samples, size_t pixels, int32_t channels) {
    // The loop swaps samples 0 and 2, which grey pixels do not have. A fourth sample, alpha, stays
    // in place.
    if (channels < 3) return;
    for (size_t i = 0; i < pixels; ++i, samples += channels) std::swap(samples[0], samples[2]);
}

// Like the two helpers below, it returns false so that a caller can set the error and leave in one
// statement.
bool outOfMemory(std::string& error) {
    error = "out of memory";
    return false;
}

bool unreadable(std::string& error, const std::string& why) {
    error = "cannot be read as an image: " + why;
    return false;
}

bool tooDeep(std::string& error, int32_t bits) {
    error = "has " + std::to_string(bits) + "-bit samples; kavo encodes 8-bit images only";
    return false;
}

bool allocateImage(Image& image, uint64_t width, uint64_t height, int32_t channels,
                   std::string& error) {
    // The check must come before the product and the casts below, which rely on the size being
    // within the limit.
    if (!kavo_tools::sampleCountAllowed(width, height, channels)) {
        error = tooLarge(width, height);
        return false;
    }
    // The samples are left uninitialised, so the caller has to fill every one. The nothrow form
    // turns a failed allocation into a null pointer, and the size fields are set once the memory
    // is there.
    image.samples.reset(new (std::nothrow) uint8_t[size_t(width * height) * size_t(channels)]);
    if (!image.samples) return outOfMemory(error);
    image.width = int32_t(width);
    image.height = int32_t(height);
    image.channels = channels;
    return true;
}

// The view must not point into out, because allocateImage replaces out's buffer before the samples
// are read.
bool convertChannels(const ImageView& image, int32_t channels, Image& out) {
    std::string error;
    if (!allocateImage(out, uint64_t(image.width), uint64_t(image.height), channels, error))
        return false;
    const int32_t from = image.channels;
    const int32_t colour = from >= 3 ? 3 : 1, kept = std::min(colour, channels >= 3 ? 3 : 1);
    // An even channel count means that alpha is the last sample: 2 is grey and alpha, 4 is colour
    // and alpha.
    const bool alphaIn = from % 2 == 0, alphaOut = channels % 2 == 0;
    const uint8_t* in = image.samples;
    uint8_t* o = out.samples.get();
    for (size_t i = 0, n = size_t(image.width) * size_t(image.height); i < n; ++i, in += from) {
        // With kept at 1, sample 0 fills each colour channel. Going from 2 to 4 channels, grey 90
        // with alpha 40 becomes 90 90 90 40; going from 1 to 2, grey 90 becomes 90 255.
        for (int32_t c = 0; c < channels - (alphaOut ? 1 : 0); ++c) *o++ = in[kept == 3 ? c : 0];
        if (alphaOut) *o++ = alphaIn ? in[from - 1] : 255;
    }
    return true;
}

bool readImageFile(const std::vector<uint8_t>& file, Image& image, std::string& error,
                   std::string& note) {
    if (file.empty()) return unreadable(error, "the file is empty");
    const ImageHeader header = kavo_tools::readImageHeader(file.data(), file.size());
    // A header that yields no size (either side 0) skips this check and goes on to the reader.
    if (header.width && header.height &&
        !kavo_tools::sampleCountAllowed(header.width, header.height, fewestChannels(header))) {
        error = tooLarge(header.width, header.height);
        return false;
    }
    if (header.bits > 8) return tooDeep(error, header.bits);
    bool read = false;
    switch (header.format) {
        case ImageFormat::Png: read = readPng(file.data(), file.size(), image, error); break;
        case ImageFormat::Jpeg:
            read = readJpeg(file.data(), file.size(), image, error, note);
            break;
        case ImageFormat::WebP: read = readWebP(file.data(), file.size(), image, error); break;
        case ImageFormat::Tiff: read = readTiff(file.data(), file.size(), image, error); break;
        // A format the header reader did not recognise also comes here, with a null name, so
        // OpenCV gets the last try.
        default:
            read = readWithOpenCv(file.data(), file.size(), openCvFormatName(header.format), image,
                                  error);
    }
    // The readers give the image as stored, so turning it comes last, and only after a successful
    // read.
    return read && orient(image, header.orientation, error);
}

bool canWriteImageFormat(const std::string& extension, std::string& error) {
    // For the formats with their own writer the answer is true at once, with error untouched;
    // openCvWrites is asked about the rest.
    return writerOf(extension) != Writer::OpenCv || openCvWrites(extension, error);
}

bool encodeImageFile(const ImageView& image, const std::string& extension,
                     std::vector<uint8_t>& out, std::string& error, std::string& note) {
    switch (writerOf(extension)) {
        case Writer::Png: return writePng(image, out, error);
        case Writer::Jpeg: return writeJpeg(image, out, error, note);
        case Writer::WebP: return writeWebP(image, out, error);
        case Writer::Tiff: return writeTiff(image, out, error);
        case Writer::OpenCv: break;
    }
    if (image.channels != 2) return writeWithOpenCv(image, extension, out, error);
    Image withColour;  // OpenCV's formats have no grey with alpha
    // withColour owns the samples behind the view passed on, so it has to live until the writer
    // returns.
    if (!convertChannels(image, 4, withColour)) return outOfMemory(error);
    return writeWithOpenCv(withColour.view(), extension, out, error);
}

}  // namespace kavo_cli
