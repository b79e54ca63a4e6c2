// What the first bytes of an image file tell without decoding it: the
// format, the size, the channels and depth, and the EXIF orientation, so
// that an image too large for a stream is refused before its pixels are
// decoded, and so that the loaders can say what a load changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_tools {

enum class ImageFormat {
    Unknown,
    Png,
    Jpeg,
    WebP,
    Tiff,
    Bmp,
    Pnm,  // Netpbm, and its floating-point PFM
    SunRaster,
    Jpeg2000,
    Radiance,
    Exr
};

struct ImageHeader {
    ImageFormat format = ImageFormat::Unknown;
    // The size as the image is shown: with orientations 5 to 8 (a quarter
    // turn) the stored width and height are exchanged. 0 when not known.
    uint32_t width = 0, height = 0;
    uint32_t storedWidth = 0, storedHeight = 0;
    // Channels as the file stores them, alpha and PNG transparency
    // included (a JPEG's components, a TIFF's samples per pixel); 0 when
    // not known.
    int32_t channels = 0;
    int32_t colourChannels = 0;  // 1 grey, 3 colour (4 for CMYK); 0 when not known
    bool alpha = false;          // an alpha channel or PNG transparency
    int32_t bits = 0;            // per sample; 0 when not known
    // EXIF orientation 1 to 8 (1: as stored), from a JPEG's Exif segment,
    // a PNG's eXIf chunk or a TIFF's first directory.
    int32_t orientation = 1;
    // For PNG and JPEG: the channels, alpha and depth are known (the
    // header and, for PNG, the chunks before the image data were read).
    bool kindKnown = false;
};

// Random access to the bytes of a file or of a buffer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to n bytes from offset into out; returns how many there were.
    virtual size_t read(uint64_t offset, uint8_t* out, size_t n) const = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(uint64_t offset, uint8_t* out, size_t n) const override;

private:
    const uint8_t* data_;
    size_t size_;
};

// The header of the bytes; format Unknown when they are none of the formats
// above.
ImageHeader readImageHeader(const ByteSource& source);
ImageHeader readImageHeader(const uint8_t* data, size_t size);
// The header of a regular file (read in small pieces); format Unknown for
// anything else, which a first read could consume.
ImageHeader readImageHeaderOfFile(const std::string& name);

// Whether the codec takes an image of width x height pixels of channels
// samples (the format's limit of 2^31 samples).
bool sampleCountAllowed(uint64_t width, uint64_t height, int32_t channels);

}  // namespace kavo_tools
