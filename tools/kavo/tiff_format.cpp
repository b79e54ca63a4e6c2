// TIFF through libtiff, over the file in memory. 8-bit grey and colour
// images (with alpha, in strips or tiles, samples interleaved or in
// planes) are read as stored; other kinds libtiff converts (palettes,
// YCbCr, bilevel, CMYK) through its RGBA interface. Written LZW-compressed
// with horizontal prediction, in strips.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>

#include "image_formats.h"

namespace kavo_cli {
namespace {

// No single allocation of libtiff's (tables, one strip or tile of a file
// that is not mapped) beyond this.
constexpr tmsize_t MaxAllocation = tmsize_t(256) << 20;

// The file: the bytes read (mapped, so strips are decoded from them
// without a copy), or the bytes written.
struct MemoryFile {
    // A non-null out selects writing, and data and size are then left unused. Neither buffer is
    // owned: both must outlive the TIFF handle.
    const uint8_t* data = nullptr;
    uint64_t size = 0, position = 0;
    std::vector<uint8_t>* out = nullptr;
};

MemoryFile& fileOf(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

// Serves the written bytes as well when out is set. The vector's pointer is fetched on each call
// because a write may have moved its storage. A position at or past the end reads 0 bytes, and a
// read across the end gives a short count.
tmsize_t readFile(thandle_t handle, void* buffer, tmsize_t n) {
    MemoryFile& f = fileOf(handle);
    const uint8_t* data = f.out ? f.out->data() : f.data;
    const uint64_t size = f.out ? f.out->size() : f.size;
    if (n < 0 || f.position >= size) return 0;
    const uint64_t count = std::min<uint64_t>(uint64_t(n), size - f.position);
    std::memcpy(buffer, data + f.position, size_t(count));
    f.position += count;
    return tmsize_t(count);
}

// Overwrites in place and grows the vector only when needed: with 100 bytes held, 20 written at
// position 90 make it 110. A gap left by a seek past the end is filled with zeros by resize.
tmsize_t writeFile(thandle_t handle, void* buffer, tmsize_t n) {
    MemoryFile& f = fileOf(handle);
    if (!f.out || n < 0) return -1;
    try {
        if (f.out->size() < f.position + uint64_t(n)) f.out->resize(size_t(f.position) + size_t(n));
    } catch (const std::bad_alloc&) {
        // The exception must not travel through libtiff's C code, so it becomes the callback's
        // error value.
        return -1;
    }
    std::memcpy(f.out->data() + f.position, buffer, size_t(n));
    f.position += uint64_t(n);
    return n;
}

// The offset is unsigned, so a step backwards arrives as a huge number and comes out right by
// wrapping modulo 2^64. Moving past the end is allowed and allocates nothing until a write.
toff_t seekFile(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& f = fileOf(handle);
    const uint64_t size = f.out ? f.out->size() : f.size;
    const uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? size : 0;
    f.position = base + offset;
    return f.position;
}

// There is nothing to release: the bytes belong to the caller.
int closeFile(thandle_t) { return 0; }
toff_t sizeOfFile(thandle_t handle) {
    const MemoryFile& f = fileOf(handle);
    return f.out ? f.out->size() : f.size;
}

// Mapping is refused while writing, as the vector may move when it grows; libtiff then goes
// through the read callback.
int mapFile(thandle_t handle, void** base, toff_t* size) {
    const MemoryFile& f = fileOf(handle);
    if (f.out) return 0;
    *base = const_cast<uint8_t*>(f.data);
    *size = f.size;
    return 1;
}

void unmapFile(thandle_t, void*, toff_t) {}

// The first error's text, for the message.
int recordError(TIFF*, void* user, const char*, const char* format, va_list args) {
    // The buffer must start as an empty string, which marks that no error has been kept yet. The
    // length 200 has to match the message arrays in readTiff and writeTiff. Returning 1 tells
    // libtiff that the message is dealt with, so it does not go on to the process-wide handler.
    char* message = static_cast<char*>(user);
    if (!*message) std::vsnprintf(message, 200, format, args);
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's process-wide handlers print to standard error: none, for the
// few messages that come before a file's own handlers are in place.
void silenceLibrary() {
    // The initialiser of a static local runs once even if several threads open files together. The
    // change affects every other use of libtiff in the process.
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

struct Closer {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffFile = std::unique_ptr<TIFF, Closer>;

// The handle keeps pointers to file and message, so both must be declared before the returned
// TiffFile and thus destroyed after it; closing may still call back into them. On failure the
// result is null and the message may say why.
TiffFile open(MemoryFile& file, const char* mode, char* message) {
    silenceLibrary();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, recordError, message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, MaxAllocation);
    TIFF* tif = TIFFClientOpenExt("image", mode, &file, readFile, writeFile, seekFile, closeFile,
                                  sizeOfFile, mapFile, unmapFile, options);
    // libtiff has copied the settings by now, so the options can go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    return TiffFile(tif);
}

// TIFFGetField writes through untyped variable arguments, so the widths of these fields must match
// the tags: 32 bits for the two sides, 16 for the rest.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = 1;
};

// Copies the rows of one decoded strip or tile (columns x0.., its own
// width tileWidth, rows y0..y0 + rows) into the image: all channels when
// interleaved, or channel plane alone.
void place(const uint8_t* piece, uint32_t tileWidth, uint32_t x0, uint32_t y0, uint32_t rows,
           int plane, const Layout& l, Image& image) {
    // Tiles at the right edge are padded beyond the image: with width 1000 and tiles of 256, the
    // one at x0 768 gives only 232 columns. The row loop trims the bottom edge in the same way.
    const uint32_t columns = std::min(tileWidth, l.width - x0);
    const size_t channels = size_t(image.channels);
    // A negative plane means that the piece holds all channels interleaved; otherwise it holds one
    // byte per pixel.
    const size_t pieceChannels = plane < 0 ? channels : 1;
    for (uint32_t r = 0; r < rows && y0 + r < l.height; ++r) {
        const uint8_t* in = piece + size_t(r) * tileWidth * pieceChannels;
        uint8_t* out = image.samples.get() + (size_t(y0 + r) * l.width + x0) * channels;
        if (plane < 0) {
            std::memcpy(out, in, columns * channels);
        } else {
            // Spreads the plane over the interleaved image: plane 1 of three channels goes to the
            // bytes 1, 4, 7 and so on.
            for (uint32_t x = 0; x < columns; ++x) out[x * channels + size_t(plane)] = in[x];
        }
    }
}

// Expects the image to be allocated with l.samples channels and both sides to be above zero. On
// failure it may be partly filled.
bool readStored(TIFF* tif, const Layout& l, Image& image, std::string& error, const char* message) {
    // With one sample per pixel separate planes and interleaving are the same bytes, so that case
    // takes the simpler path.
    const bool planes = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    const int planeCount = planes ? l.samples : 1;
    const auto damaged = [&] {
        return unreadable(error, std::string("damaged TIFF: ") +
                                     (*message ? message : "a strip or tile does not decode"));
    };
    if (TIFFIsTiled(tif)) {
        uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
        const tmsize_t tileBytes = TIFFTileSize(tif);
        // place() reads tileWidth x tileHeight pixels from the buffer whatever libtiff reports, so
        // a smaller tile size is refused: 256 x 256 tiles of three interleaved samples need 196608
        // bytes.
        if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0 || tileBytes > MaxAllocation ||
            uint64_t(tileBytes) < uint64_t(tileWidth) * tileHeight * (planes ? 1 : l.samples))
            return damaged();
        std::unique_ptr<uint8_t[]> tile(new (std::nothrow) uint8_t[size_t(tileBytes)]);
        if (!tile) return outOfMemory(error);
        for (int p = 0; p < planeCount; ++p)
            for (uint32_t y = 0; y < l.height; y += tileHeight)
                for (uint32_t x = 0; x < l.width; x += tileWidth) {
                    // libtiff finds the tile from any pixel inside it, here its top left corner;
                    // the last argument picks the plane and is 0 for interleaved data.
                    if (TIFFReadTile(tif, tile.get(), x, y, 0, uint16_t(p)) < 0) return damaged();
                    place(tile.get(), tileWidth, x, y, tileHeight, planes ? p : -1, l, image);
                }
        return true;
    }
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // Without the tag the default is the largest 32-bit number, meaning one strip for everything;
    // the clamp brings it down to the height and lifts a zero to 1. The height must be at least 1
    // here, which readTiff has checked.
    rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, l.height);
    // libtiff counts the strips of all planes together. With 100 rows, 30 to a strip and three
    // planes there are 12, so 4 for each plane, and plane 2 starts at strip 8.
    const uint32_t strips = TIFFNumberOfStrips(tif) / uint32_t(planeCount);
    const size_t row = size_t(l.width) * (planes ? 1 : l.samples);
    // Interleaved strips decode straight into the image; planes through one strip's buffer.
    std::unique_ptr<uint8_t[]> buffer;
    // The comma expression first sets the buffer and then tests it, so a failed allocation is
    // noticed in the same condition.
    if (planes && !(buffer.reset(new (std::nothrow) uint8_t[row * rowsPerStrip]), buffer))
        return outOfMemory(error);
    for (int p = 0; p < planeCount; ++p)
        for (uint32_t s = 0; s < strips && uint64_t(s) * rowsPerStrip < l.height; ++s) {
            const uint32_t y = s * rowsPerStrip, rows = std::min(rowsPerStrip, l.height - y);
            uint8_t* target = planes ? buffer.get() : image.samples.get() + size_t(y) * row;
            // The size asked for covers just the rows left, so the last strip cannot write past
            // the image; in the example above it has 10 rows. Fewer bytes than that count as
            // damage.
            const tmsize_t want = tmsize_t(row * rows);
            if (TIFFReadEncodedStrip(tif, uint32_t(p) * strips + s, target, want) != want)
                return damaged();
            if (planes) place(target, l.width, 0, y, rows, p, l, image);
        }
    // The loop also stops when the file runs out of strips, which would leave the lower rows
    // without data.
    if (uint64_t(strips) * rowsPerStrip < l.height) return damaged();
    return true;
}

// Through libtiff's RGBA interface, in the stored row order (the
// orientation is applied with the other formats').
bool readConverted(TIFF* tif, const Layout& l, Image& image, std::string& error) {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why))
        return unreadable(error, std::string("a TIFF kind kavo does not read: ") + why);
    uint16_t extra = 0, *kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    // Bilevel images count as grey and get one channel, palettes and other colour kinds three; any
    // extra samples add a single alpha channel.
    const bool grey =
        l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE;
    const int channels = (grey ? 1 : 3) + (extra > 0 ? 1 : 0);
    // The conversion needs a temporary image of four bytes per pixel next to the final one, which
    // is allocated only after the conversion has succeeded.
    Image rgba;
    if (!allocateImage(rgba, l.width, l.height, 4, error)) return false;
    TIFFRGBAImage converter;
    if (!TIFFRGBAImageBegin(&converter, tif, 0, why))
        return unreadable(error, std::string("damaged TIFF: ") + why);
    // libtiff asks for a bottom-left origin by default, which would turn the rows of a usual
    // top-left image over; asking for the file's own orientation leaves them in place.
    converter.req_orientation = converter.orientation;
    const int ok = TIFFRGBAImageGet(&converter, reinterpret_cast<uint32_t*>(rgba.samples.get()),
                                    l.width, l.height);
    // The converter is released before the result is looked at, so a failed conversion does not
    // leak it.
    TIFFRGBAImageEnd(&converter);
    if (!ok) return unreadable(error, "damaged TIFF: its image data do not decode");
    if (!allocateImage(image, l.width, l.height, channels, error)) return false;
    const uint32_t* in = reinterpret_cast<const uint32_t*>(rgba.samples.get());
    uint8_t* out = image.samples.get();
    for (size_t i = 0, n = size_t(l.width) * l.height; i < n; ++i) {
        // The macros take the channels from the packed word by shifts, so the result does not
        // depend on the byte order of the machine. For grey images red equals green and blue and
        // stands for all.
        const uint32_t p = in[i];
        *out++ = uint8_t(TIFFGetR(p));
        if (!grey) {
            *out++ = uint8_t(TIFFGetG(p));
            *out++ = uint8_t(TIFFGetB(p));
        }
        if (extra > 0) *out++ = uint8_t(TIFFGetA(p));
    }
    return true;
}

}  // namespace

// Reads the tags into a Layout, then either copies the stored samples or lets libtiff convert
// them. The data must stay valid for the whole call, since strips are decoded straight from it.
bool readTiff(const uint8_t* data, size_t size, Image& image, std::string& error) {
    MemoryFile file;
    file.data = data;
    file.size = size;
    char message[200] = "";
    const TiffFile tif = open(file, "r", message);
    if (!tif)
        return unreadable(error,
                          std::string("damaged TIFF: ") + (*message ? message : "no directory"));
    Layout l;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &l.format);
    // Without the tag libtiff takes 1 or 2 samples as grey, more as colour.
    if (TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &l.photometric) != 1)
        l.photometric = l.samples < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    // Deeper samples are refused before the choice below, as the RGBA interface would otherwise
    // reduce them to 8 bits unnoticed.
    if (l.bits > 8) return tooDeep(error, l.bits);
    if (l.width == 0 || l.height == 0) return unreadable(error, "damaged TIFF: an empty image");
    // Only layouts whose bytes already mean what the image needs are copied. 8-bit grey with white
    // as zero is converted because its values must be inverted, and four-sample CMYK because its
    // photometric is not RGB.
    const bool stored = l.bits == 8 && l.format == SAMPLEFORMAT_UINT &&
                        ((l.photometric == PHOTOMETRIC_MINISBLACK && l.samples <= 2) ||
                         (l.photometric == PHOTOMETRIC_RGB && (l.samples == 3 || l.samples == 4)));
    if (!stored) return readConverted(tif.get(), l, image, error);
    if (!allocateImage(image, l.width, l.height, l.samples, error)) return false;
    return readStored(tif.get(), l, image, error, message);
}

// Clears out at the start and writes into it directly, so after a failure it can hold part of a
// file.
bool writeTiff(const ImageView& image, std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    MemoryFile file;
    file.out = &out;
    char message[200] = "";
    const size_t rowBytes = size_t(image.width) * size_t(image.channels);
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[rowBytes]);
    bool ok = false;
    if (row) {
        const TiffFile tif = open(file, "w", message);
        TIFF* t = tif.get();
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        // The chain stops at the first failure, and its order counts: the predictor tag is known
        // only once LZW is chosen, and the default strip size is worked out from the width,
        // samples and bits set before. Two or four channels declare their last one as unassociated
        // alpha; one or three have none.
        ok = t && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width)) &&
             TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height)) &&
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels)) &&
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8)) &&
             TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                          image.channels < 3 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
             TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
             TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
             TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) &&
             (image.channels % 2 == 1 || TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha));
        // The predictor works on the row it is given: a copy, not the caller's.
        for (int32_t y = 0; ok && y < image.height; ++y) {
            std::memcpy(row.get(), image.samples + size_t(y) * rowBytes, rowBytes);
            ok = TIFFWriteScanline(t, row.get(), uint32_t(y), 0) >= 0;
        }
        // Flushing here brings out a failure to write the last strip or the directory; TIFFClose
        // returns nothing, so an error there would be lost.
        ok = ok && TIFFFlush(t) == 1;
    }
    if (ok) return true;
    // libtiff's own first message is preferred; without one, a missing row buffer tells a lack of
    // memory from a failure inside the library.
    error = std::string("the image could not be encoded as TIFF: ") + (*message ? message
                                                                       : row    ? "libtiff failed"
                                                                                : "out of memory");
    return false;
}

}  // namespace kavo_cli
