// Image files: a size the codec refuses is refused from the file's header,
// at once and in little memory.
#include <cstring>

#include <tiffio.h>
#include <zlib.h>
#include <opencv2/imgcodecs.hpp>

#include "cli_support.h"

namespace cli {
namespace {

// Samples in the order image files keep them: grey, grey and alpha,
// red-green-blue, red-green-blue and alpha.
struct Samples {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> data;
    bool operator==(const Samples& o) const {
        return width == o.width && height == o.height && channels == o.channels && data == o.data;
    }
};

Samples noise(int width, int height, int channels, uint32_t seed) {
    const cv::Mat m = noiseImage(height, width, seed, channels);
    return {width, height, channels,
            std::vector<uint8_t>(m.data, m.data + m.total() * m.elemSize())};
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

void put(std::vector<uint8_t>& out, uint32_t value, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * (bigEndian ? bytes - 1 - i : i))));
}

// An 8-bit TIFF written by libtiff: in tiles of 16 x 16 or in strips of 5
// rows, the channels interleaved or one plane each. height claimed (when
// above the samples' height) makes a header for a taller image of which
// only the first strip is written.
void writeTiff(const std::string& name, const Samples& s, bool tiled, bool planes,
               uint32_t claimedWidth = 0, uint32_t claimedHeight = 0) {
    TIFF* t = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t width = claimedWidth ? claimedWidth : uint32_t(s.width);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, claimedHeight ? claimedHeight : uint32_t(s.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.channels < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const int tile = 16, c = s.channels, planeCount = planes ? c : 1, perPixel = planes ? 1 : c;
    const auto sample = [&](int x, int y, int channel) {
        return x < s.width && y < s.height ? s.data[size_t((y * s.width + x) * c + channel)] : 0;
    };
    if (claimedHeight) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        std::vector<uint8_t> row(size_t(width) * size_t(c));
        TIFFWriteEncodedStrip(t, 0, row.data(), tmsize_t(row.size()));
    } else if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        std::vector<uint8_t> buffer(size_t(tile * tile * perPixel));
        for (int p = 0; p < planeCount; ++p)
            for (int y0 = 0; y0 < s.height; y0 += tile)
                for (int x0 = 0; x0 < s.width; x0 += tile) {
                    for (int i = 0; i < tile * tile * perPixel; ++i)
                        buffer[size_t(i)] = sample(x0 + i / perPixel % tile,
                                                   y0 + i / perPixel / tile, planes ? p : i % c);
                    TIFFWriteTile(t, buffer.data(), uint32_t(x0), uint32_t(y0), 0, uint16_t(p));
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<uint8_t> row(size_t(s.width * perPixel));
        for (int p = 0; p < planeCount; ++p)
            for (int y = 0; y < s.height; ++y) {
                for (int i = 0; i < s.width * perPixel; ++i)
                    row[size_t(i)] = sample(i / perPixel, y, planes ? p : i % c);
                TIFFWriteScanline(t, row.data(), uint32_t(y), uint16_t(p));
            }
    }
    TIFFClose(t);
}

using ImageHeaders = CliTest;

// Small files whose headers claim 30000 x 30000 pixels: KAVO_comp refuses
// them before decoding anything, within an address space far below the
// 2.7 GB the pixels would take.
TEST_F(ImageHeaders, SizesTheCodecRefusesAreRefusedFromTheHeader) {
    const cv::Mat small = noiseImage(8, 8, 2);
    std::vector<uint8_t> png, jpeg, webp;
    ASSERT_TRUE(cv::imencode(".png", small, png));
    ASSERT_TRUE(cv::imencode(".jpg", small, jpeg));
    ASSERT_TRUE(cv::imencode(".webp", small, webp));
    // PNG: the header chunk's size and its CRC.
    for (int i = 0; i < 2; ++i) std::memcpy(&png[size_t(16 + 4 * i)], "\x00\x00\x75\x30", 4);
    const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i) png[size_t(29 + i)] = uint8_t(crc >> (24 - 8 * i));
    // JPEG: the frame header's rows and columns.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            for (int k = 0; k < 2; ++k) std::memcpy(&jpeg[i + 5 + size_t(2 * k)], "\x75\x30", 2);
            break;
        }
    // WebP: an extended header with a 30000 x 30000 canvas before the image.
    std::vector<uint8_t> extended = bytesOf("RIFF");
    put(extended, uint32_t(webp.size() + 18 - 8), 4, false);
    for (const char* part : {"WEBP", "VP8X"}) extended.insert(extended.end(), part, part + 4);
    put(extended, 10, 4, false);
    put(extended, 0, 4, false);
    put(extended, 29999, 3, false);
    put(extended, 29999, 3, false);
    extended.insert(extended.end(), webp.begin() + 12, webp.end());
    // BMP: the file and information headers alone.
    std::vector<uint8_t> bmp = bytesOf("BM");
    for (const uint32_t field : {54u, 0u, 54u, 40u, 30000u, 30000u}) put(bmp, field, 4, false);
    put(bmp, 1, 2, false);
    put(bmp, 24, 2, false);
    bmp.resize(54);
    writeFile(path("huge.png"), png);
    writeFile(path("huge.jpg"), jpeg);
    writeFile(path("huge.webp"), extended);
    writeFile(path("huge.bmp"), bmp);
    writeFile(path("huge.ppm"), bytesOf("P6\n30000 30000\n255\n" + std::string(64, 'x')));
    writeTiff(path("huge.tif"), noise(8, 1, 3, 3), false, false, 30000, 30000);

    const std::string limit = "ulimit -v 1000000; ";
    for (const std::string name :
         {"huge.png", "huge.jpg", "huge.webp", "huge.tif", "huge.bmp", "huge.ppm"}) {
        SCOPED_TRACE(name);
        const std::string in = path(name);
        const ToolRun r = comp({in, path("c.kavo")}, limit);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Image " + in +
                             " is too large: 30000 x 30000 pixels of 3 samples reach the limit of "
                             "2147483648 samples\n");
        EXPECT_FALSE(exists(path("c.kavo")));
    }
}

}  // namespace
}  // namespace cli
