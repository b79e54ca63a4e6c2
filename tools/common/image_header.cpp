// Image file headers (see image_header.h).
#include "image_header.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kavo/kavo.h>

namespace kavo_tools {
namespace {

// Reads of fixed-size fields at an offset; a read past the end fails.
class Fields {
public:
    Fields(const ByteSource& source, bool bigEndian) : source_(source), bigEndian_(bigEndian) {}
    bool bytes(uint64_t offset, uint8_t* out, size_t n) const {
        return source_.read(offset, out, n) == n;
    }
    // Puts the bytes together most significant first, so a little-endian field is walked from its
    // last byte: 2A 00 read with size 2 takes b[1] = 0, then b[0] = 0x2A, and gives 42. The size
    // may be at most 8, the length of b. When the read falls short, value keeps what it held
    // before.
    bool number(uint64_t offset, int size, uint64_t& value) const {
        uint8_t b[8];
        if (!bytes(offset, b, size_t(size))) return false;
        value = 0;
        for (int i = 0; i < size; ++i) value = value << 8 | b[bigEndian_ ? i : size - 1 - i];
        return true;
    }

private:
    // Held by reference: the source must outlive the Fields, as it does in readTiffTags, where the
    // object is a local.
    const ByteSource& source_;
    bool bigEndian_;
};

// Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a first
// byte of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t bigEndian16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
// Takes one to four bytes, last one first: 7F 07 00 with bytes = 3 gives 0x00077F, or 1919.
uint32_t littleEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// The fields of a TIFF structure's first directory that the probes use.
struct TiffTags {
    // Zero stands for a tag that is absent or could not be read. The callers supply the fallback:
    // probeTiff takes 1 for missing samples or bits, and exifOrientation turns anything outside 1
    // to 8 into 1.
    uint64_t width = 0, height = 0;
    uint64_t samplesPerPixel = 0, bitsPerSample = 0, orientation = 0;
};

// The first value of a directory entry: inline when it fits the entry's
// value field (of fieldSize bytes at fieldOffset), else at the offset the
// field holds, from base.
bool firstValue(const Fields& f, uint64_t base, uint64_t type, uint64_t count, uint64_t fieldOffset,
                int fieldSize, uint64_t& value) {
    // Any other type gets size 0 and is refused below, so its tag counts as absent.
    const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;  // SHORT, LONG, LONG8
    if (size == 0 || count == 0) return false;
    // In a classic file the field has 4 bytes: one or two SHORTs are inline, while the three bit
    // depths of an RGB image (4 / 2 = 2, less than 3) lie elsewhere and the field holds their
    // offset. BigTIFF's 8 bytes take four SHORTs. An inline value starts at the field's first byte
    // in either byte order, so it is read with its own size, not the field's.
    if (count <= uint64_t(fieldSize / size)) return f.number(fieldOffset, size, value);
    uint64_t offset = 0;
    return f.number(fieldOffset, fieldSize, offset) && f.number(base + offset, size, value);
}

// The TIFF structure at base (a TIFF file, or the Exif data of a JPEG or
// PNG): classic or BigTIFF, either byte order.
bool readTiffTags(const ByteSource& source, uint64_t base, TiffTags& tags) {
    uint8_t order[2];
    if (source.read(base, order, 2) != 2) return false;
    if (!((order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M')))
        return false;
    const Fields f(source, order[0] == 'M');
    uint64_t magic = 0, directory = 0;
    if (!f.number(base + 2, 2, magic)) return false;
    const bool big = magic == 43;
    // BigTIFF keeps an 8-byte directory offset at byte 8, classic TIFF a 4-byte one at byte 4. Any
    // magic other than 42 or 43 ends here.
    if (big ? !f.number(base + 8, 8, directory) : magic != 42 || !f.number(base + 4, 4, directory))
        return false;
    const int countSize = big ? 8 : 2, entrySize = big ? 20 : 12, fieldSize = big ? 8 : 4;
    uint64_t entries = 0;
    if (!f.number(base + directory, countSize, entries)) return false;
    // A BigTIFF count has 64 bits, so a damaged one could ask for an almost endless walk; the cap
    // bounds the work.
    entries = std::min<uint64_t>(entries, 4096);
    for (uint64_t i = 0; i < entries; ++i) {
        // Entries follow the count without gaps. With a classic directory at 8, the entry i = 2
        // starts at base + 8 + 2 + 2 * 12 = base + 34. Inside an entry come the tag, the type, the
        // count (4 or 8 bytes) and the value field, at 8 or 12.
        const uint64_t at = base + directory + uint64_t(countSize) + i * uint64_t(entrySize);
        uint64_t tag = 0, type = 0, count = 0, value = 0;
        if (!f.number(at, 2, tag) || !f.number(at + 2, 2, type) ||
            !f.number(at + 4, big ? 8 : 4, count))
            return false;
        uint64_t* field = tag == 256   ? &tags.width
                          : tag == 257 ? &tags.height
                          : tag == 258 ? &tags.bitsPerSample
                          : tag == 274 ? &tags.orientation
                          : tag == 277 ? &tags.samplesPerPixel
                                       : nullptr;
        // A value that cannot be read leaves its field alone and the walk goes on; only an entry
        // cut off by the end of the data fails the whole directory. Of two entries with the same
        // tag, the later readable one wins.
        if (field && firstValue(f, base, type, count, at + (big ? 12 : 8), fieldSize, value))
            *field = value;
    }
    return true;
}

// The orientation of Exif data at base, or 1.
int32_t exifOrientation(const ByteSource& source, uint64_t base) {
    TiffTags tags;
    if (!readTiffTags(source, base, tags)) return 1;
    return tags.orientation >= 1 && tags.orientation <= 8 ? int32_t(tags.orientation) : 1;
}

// Clamps instead of casting: a BigTIFF width of 2^32 + 1 would otherwise wrap to 1 and pass for a
// tiny image.
void setSize(ImageHeader& h, uint64_t width, uint64_t height) {
    h.storedWidth = uint32_t(std::min<uint64_t>(width, UINT32_MAX));
    h.storedHeight = uint32_t(std::min<uint64_t>(height, UINT32_MAX));
}

// PNG: the header chunk gives size, depth and colour type; a tRNS chunk
// before the image data adds transparency, an eXIf chunk the orientation.
bool probePng(const ByteSource& source, ImageHeader& h) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t head[8 + 8 + 13];
    const size_t n = source.read(0, head, sizeof head);
    if (n < 8 || !std::equal(signature, signature + 8, head)) return false;
    h.format = ImageFormat::Png;
    // The signature has settled the format, so a damaged header still returns true; false would
    // send the file on to the other probes. The size is then simply not set. The other probes
    // follow the same rule.
    if (n < sizeof head || bigEndian32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return true;
    setSize(h, bigEndian32(head + 16), bigEndian32(head + 20));
    h.bits = head[24];
    switch (head[25]) {
        case 0: h.colourChannels = 1; break;
        // A palette image (type 3) counts as three channels, since its palette holds RGB colours;
        // h.bits is then the depth of the index.
        case 2:
        case 3: h.colourChannels = 3; break;
        case 4: h.colourChannels = 1, h.alpha = true; break;
        case 6: h.colourChannels = 3, h.alpha = true; break;
        default: return true;
    }
    uint64_t offset = sizeof head + 4;  // after the header's CRC
    // The cap bounds the work on a file made of very many tiny chunks.
    for (int chunk = 0; chunk < 100000; ++chunk) {
        uint8_t start[8];
        if (source.read(offset, start, 8) != 8) break;
        const uint64_t length = bigEndian32(start);
        // Transparency must be declared before the image data, so only on reaching IDAT or IEND is
        // the channel count certain. A file that breaks off earlier keeps what was found, without
        // kindKnown.
        if (std::memcmp(start + 4, "IDAT", 4) == 0 || std::memcmp(start + 4, "IEND", 4) == 0) {
            h.kindKnown = true;
            break;
        }
        if (std::memcmp(start + 4, "tRNS", 4) == 0) h.alpha = true;
        if (std::memcmp(start + 4, "eXIf", 4) == 0)
            h.orientation = exifOrientation(source, offset + 8);
        // Length, type and CRC take 4 bytes each besides the data. The sum is made in 64 bits, so
        // a length near 2^32 cannot wrap back to an earlier chunk.
        offset += 12 + length;
    }
    h.channels = h.colourChannels + (h.alpha ? 1 : 0);
    return true;
}

// JPEG: the start-of-frame segment gives precision, size and component
// count; an Exif segment before it the orientation.
bool probeJpeg(const ByteSource& source, ImageHeader& h) {
    uint8_t soi[3];
    if (source.read(0, soi, 3) != 3 || soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF)
        return false;
    h.format = ImageFormat::Jpeg;
    // The third byte checked above is already the 0xFF of the first marker after the start of
    // image, so the walk begins on it.
    uint64_t offset = 2;
    for (int segment = 0; segment < 100000; ++segment) {
        uint8_t byte = 0;
        if (source.read(offset++, &byte, 1) != 1 || byte != 0xFF) return true;
        // A marker may be preceded by several 0xFF fill bytes. The loop ends on the first other
        // byte, which is the marker's code, with offset at the segment's length.
        while (byte == 0xFF)
            if (source.read(offset++, &byte, 1) != 1) return true;
        if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD8)) continue;  // no length
        if (byte == 0xD9 || byte == 0xDA) return true;                 // no frame before the scan
        uint8_t length[2];
        if (source.read(offset, length, 2) != 2) return true;
        // C4, C8 and CC lie within the range of the frame markers but are not frames: Huffman
        // tables, a reserved code and arithmetic coding conditions.
        const bool frame =
            byte >= 0xC0 && byte <= 0xCF && byte != 0xC4 && byte != 0xC8 && byte != 0xCC;
        if (frame) {
            // After the length come the precision, the height, the width and the component count;
            // height precedes width, hence sof[3] and sof[4] for the width.
            uint8_t sof[6];
            if (source.read(offset + 2, sof, 6) != 6) return true;
            h.bits = sof[0];
            setSize(h, uint32_t(sof[3]) << 8 | sof[4], uint32_t(sof[1]) << 8 | sof[2]);
            h.channels = sof[5];
            // Four components (CMYK and the like) give channels = 4 but three colour channels.
            h.colourChannels = sof[5] == 1 ? 1 : 3;
            h.kindKnown = true;
            return true;
        }
        uint8_t exif[6];
        // Once a segment has given an orientation other than 1, later Exif segments are not
        // consulted. The TIFF structure starts after the 2 length bytes and the 6-byte identifier,
        // and its offsets count from there.
        if (byte == 0xE1 && h.orientation == 1 && source.read(offset + 2, exif, 6) == 6 &&
            std::memcmp(exif, "Exif\0\0", 6) == 0)
            h.orientation = exifOrientation(source, offset + 8);
        // The length includes its own two bytes, so adding it to the position of the length field
        // lands on the next marker.
        offset += uint32_t(length[0]) << 8 | length[1];
    }
    return true;
}

// WebP: the first chunk is the extended header (canvas size and flags), or
// the lossless or lossy bitstream, whose first bytes give the size.
bool probeWebP(const ByteSource& source, ImageHeader& h) {
    uint8_t head[30];
    const size_t n = source.read(0, head, sizeof head);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
        return false;
    h.format = ImageFormat::WebP;
    if (n < sizeof head) return true;
    // 12 bytes of RIFF header, then the chunk's name and size, 4 bytes each.
    const uint8_t* data = head + 20;
    h.bits = 8;
    h.colourChannels = 3;
    if (std::memcmp(head + 12, "VP8X", 4) == 0) {
        h.alpha = (data[0] & 0x10) != 0;
        // The canvas is stored as 24-bit values less one: 7F 07 00 is 1919, for a width of 1920.
        setSize(h, uint64_t(littleEndian(data + 4, 3)) + 1,
                uint64_t(littleEndian(data + 7, 3)) + 1);
    } else if (std::memcmp(head + 12, "VP8L", 4) == 0 && data[0] == 0x2F) {
        // From the low end: 14 bits of width less one, 14 bits of height less one, then the alpha
        // bit. 7848575 holds 639 and 479, so the image is 640 x 480 without alpha.
        const uint32_t bits = littleEndian(data + 1, 4);
        h.alpha = (bits >> 28 & 1) != 0;
        setSize(h, (bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
    } else if (std::memcmp(head + 12, "VP8 ", 4) == 0 && data[3] == 0x9D && data[4] == 0x01 &&
               data[5] == 0x2A) {
        // The lossy frame stores its sizes as they are, without the subtracted one; the top two
        // bits of each are a scaling hint and are masked off.
        setSize(h, littleEndian(data + 6, 2) & 0x3FFF, littleEndian(data + 8, 2) & 0x3FFF);
    }
    h.channels = h.alpha ? 4 : 3;
    return true;
}

// Byte order and magic are tested here before readTiffTags tests them again, so that a TIFF with
// an unreadable directory is still reported as TIFF. The depth is that of the first sample. Both
// caps keep the values within int32_t.
bool probeTiff(const ByteSource& source, ImageHeader& h) {
    uint8_t head[4];
    if (source.read(0, head, 4) != 4) return false;
    const bool little =
        std::memcmp(head, "II", 2) == 0 && (head[2] == 42 || head[2] == 43) && !head[3];
    const bool big =
        std::memcmp(head, "MM", 2) == 0 && !head[2] && (head[3] == 42 || head[3] == 43);
    if (!little && !big) return false;
    h.format = ImageFormat::Tiff;
    TiffTags tags;
    if (!readTiffTags(source, 0, tags)) return true;
    setSize(h, tags.width, tags.height);
    h.channels =
        int32_t(std::min<uint64_t>(tags.samplesPerPixel ? tags.samplesPerPixel : 1, 65536));
    h.bits = int32_t(std::min<uint64_t>(tags.bitsPerSample ? tags.bitsPerSample : 1, 65536));
    if (tags.orientation >= 1 && tags.orientation <= 8) h.orientation = int32_t(tags.orientation);
    return true;
}

// BMP: the information header after the file header; a negative height
// stores the rows top down.
bool probeBmp(const ByteSource& source, ImageHeader& h) {
    uint8_t head[30];
    const size_t n = source.read(0, head, sizeof head);
    if (n < 2 || head[0] != 'B' || head[1] != 'M') return false;
    h.format = ImageFormat::Bmp;
    if (n < sizeof head) return true;
    const uint32_t infoSize = littleEndian(head + 14, 4);
    uint32_t bits = 0;
    // The 12-byte header has 16-bit sizes and its bit count at 24; from 16 bytes on the sizes have
    // 32 bits and the count moves to 28. Any other size leaves the dimensions unset.
    if (infoSize == 12) {
        setSize(h, littleEndian(head + 18, 2), littleEndian(head + 20, 2));
        bits = littleEndian(head + 24, 2);
    } else if (infoSize >= 16) {
        const int32_t width = int32_t(littleEndian(head + 18, 4));
        const int32_t height = int32_t(littleEndian(head + 22, 4));
        // Negated in 64 bits, because the lowest int32_t has no positive counterpart in 32.
        // FFFFFE20 is -480 and gives 480 rows. A negative width has no meaning and becomes 0.
        setSize(h, width < 0 ? 0 : uint64_t(width),
                height < 0 ? uint64_t(-int64_t(height)) : uint64_t(height));
        bits = littleEndian(head + 28, 2);
    }
    h.channels = bits == 32 ? 4 : bits >= 16 ? 3 : 0;  // palettes decide their own
    // The file counts bits per pixel, h.bits counts them per channel: a 24-bit file gives 8.
    h.bits = bits ? 8 : 0;
    return true;
}

// Netpbm: P1 to P6 (and the floating-point PF and Pf) give width, height
// (and maximum) as decimal words with comments; P7 gives WIDTH, HEIGHT,
// DEPTH and MAXVAL lines.
bool probePnm(const ByteSource& source, ImageHeader& h) {
    uint8_t text[1024];
    const size_t n = source.read(0, text, sizeof text);
    // strchr also finds the terminating zero of its string, so a zero byte after the P would
    // match; the test of text[1] itself excludes it.
    if (n < 3 || text[0] != 'P' || !std::strchr("1234567Ff", text[1]) || !text[1] ||
        !std::strchr(" \t\r\n", text[2]))
        return false;
    h.format = ImageFormat::Pnm;
    const char kind = char(text[1]);
    // Shared by all calls of word, which therefore must be made in the order the words stand in
    // the file.
    size_t at = 2;
    // The next decimal word, skipping white space and comments; false at the end.
    const auto word = [&](std::string& out) {
        out.clear();
        while (at < n) {
            if (text[at] == '#') {
                while (at < n && text[at] != '\n') ++at;
            } else if (std::strchr(" \t\r\n", text[at])) {
                ++at;
            } else {
                break;
            }
        }
        while (at < n && !std::strchr(" \t\r\n#", text[at])) out += char(text[at++]);
        return !out.empty();
    };
    // A word with anything but digits counts as 0. Clamping at every digit keeps v * 10 + 9 well
    // within 64 bits however long the word is.
    const auto value = [](const std::string& s) {
        uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return uint64_t(0);
            v = std::min<uint64_t>(v * 10 + uint64_t(c - '0'), UINT32_MAX);
        }
        return v;
    };
    std::string a, b;
    if (kind == '7') {
        uint64_t width = 0, height = 0, depth = 0, maximum = 0;
        // A value is consumed only after a key known here. In "TUPLTYPE RGB" both words pass
        // through a as keys that match nothing. The loop also ends when the text that was read
        // runs out before ENDHDR.
        while (word(a) && a != "ENDHDR") {
            if (a == "WIDTH" && word(b)) width = value(b);
            if (a == "HEIGHT" && word(b)) height = value(b);
            if (a == "DEPTH" && word(b)) depth = value(b);
            if (a == "MAXVAL" && word(b)) maximum = value(b);
        }
        setSize(h, width, height);
        h.channels = int32_t(std::min<uint64_t>(depth, 65536));
        h.bits = maximum > 255 ? 16 : 8;
        return true;
    }
    if (!word(a) || !word(b)) return true;
    setSize(h, value(a), value(b));
    h.channels = kind == '3' || kind == '6' || kind == 'F' ? 3 : 1;
    if (kind == 'F' || kind == 'f') {
        h.bits = 32;
        return true;
    }
    std::string maximum;
    // The order of the tests matters: P1 and P4 have no maximum, and the next word would already
    // be pixel data. A missing maximum counts as 8 bits; 65535 gives 16.
    h.bits = kind == '1' || kind == '4' || !word(maximum) || value(maximum) <= 255 ? 8 : 16;
    return true;
}

// Sun raster: width, height and depth after the magic number.
bool probeSunRaster(const ByteSource& source, ImageHeader& h) {
    uint8_t head[16];
    // All 16 bytes are required even to recognise the format, unlike in the probes that accept a
    // bare signature.
    if (source.read(0, head, sizeof head) != sizeof head || bigEndian32(head) != 0x59A66A95)
        return false;
    h.format = ImageFormat::SunRaster;
    setSize(h, bigEndian32(head + 4), bigEndian32(head + 8));
    const uint32_t depth = bigEndian32(head + 12);
    h.channels = depth >= 24 ? 3 : depth == 1 ? 1 : 0;  // palettes decide their own
    h.bits = 8;
    return true;
}

// JPEG 2000: the size marker segment at the start of a bare codestream, or
// the image header box inside the header box of a JP2 file.
bool probeJpeg2000(const ByteSource& source, ImageHeader& h) {
    static const uint8_t signature[12] = {0,   0,   0,    0x0C, 'j',  'P',
                                          ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    // 43 bytes reach just as far as the depth of the first component, the last field used of a
    // bare codestream.
    uint8_t head[43];
    const size_t n = source.read(0, head, sizeof head);
    if (n >= 4 && bigEndian32(head) == 0xFF4FFF51) {
        h.format = ImageFormat::Jpeg2000;
        if (n < sizeof head) return true;
        const uint32_t right = bigEndian32(head + 8), bottom = bigEndian32(head + 12);
        const uint32_t left = bigEndian32(head + 16), top = bigEndian32(head + 20);
        // The size is the extent of the reference grid less the image's offset on it: right 1100
        // and left 100 make 1000 columns. The comparison keeps the unsigned difference from
        // wrapping.
        if (right >= left && bottom >= top) setSize(h, right - left, bottom - top);
        h.channels = int32_t(bigEndian16(head + 40));
        // The low seven bits hold the depth less one and the top bit marks signed samples: 0x07
        // and 0x87 both give 8.
        h.bits = (head[42] & 0x7F) + 1;
        return true;
    }
    if (n < 12 || std::memcmp(head, signature, 12) != 0) return false;
    h.format = ImageFormat::Jpeg2000;
    uint64_t offset = 12;
    for (int box = 0; box < 10000; ++box) {
        uint8_t start[16];
        if (source.read(offset, start, 8) != 8) return true;
        uint64_t length = bigEndian32(start), header = 8;
        if (length == 1) {  // a 64-bit length follows
            if (source.read(offset + 8, start + 8, 8) != 8) return true;
            length = uint64_t(bigEndian32(start + 8)) << 32 | bigEndian32(start + 12);
            header = 16;
        }
        // Stepping over the header alone, not the whole length, makes the first inner box the next
        // one examined.
        if (std::memcmp(start + 4, "jp2h", 4) == 0) {  // its boxes follow
            offset += header;
            continue;
        }
        uint8_t ihdr[11];
        if (std::memcmp(start + 4, "ihdr", 4) == 0) {
            if (source.read(offset + header, ihdr, sizeof ihdr) != sizeof ihdr) return true;
            // This box stores the height before the width.
            setSize(h, bigEndian32(ihdr + 4), bigEndian32(ihdr));
            h.channels = int32_t(bigEndian16(ihdr + 8));
            h.bits = (ihdr[10] & 0x7F) + 1;
            return true;
        }
        // A length of 0 means that the box runs to the end of the file. Stopping at anything
        // shorter than the header also ensures that each step moves forward.
        if (length < header) return true;  // the last box, or a malformed one
        offset += length;
    }
    return true;
}

// Radiance HDR (floating-point colour): header lines up to an empty one,
// then the resolution, "-Y H +X W" or with the axes in the other order.
// OpenEXR is known by its magic number alone (half or full floats).
bool probeFloatingPoint(const ByteSource& source, ImageHeader& h) {
    char text[2048];
    // One byte is kept back for the terminating zero, on which the string functions and the scans
    // below rely to stop.
    const size_t n = source.read(0, reinterpret_cast<uint8_t*>(text), sizeof text - 1);
    text[n] = 0;
    if (n >= 4 && std::memcmp(text, "\x76\x2F\x31\x01", 4) == 0) {
        h.format = ImageFormat::Exr;
        h.bits = 16;
        return true;
    }
    if (std::strncmp(text, "#?RADIANCE", 10) != 0 && std::strncmp(text, "#?RGBE", 6) != 0)
        return false;
    h.format = ImageFormat::Radiance;
    h.bits = 32;
    h.channels = 3;
    // Each axis: a sign, X or Y, spaces, then its count of pixels.
    const char* at = std::strstr(text, "\n\n");
    uint64_t counts[2] = {0, 0};
    char axes[2] = {0, 0};
    // Without an empty line in the text that was read, at is null and the size stays unset.
    for (int i = 0; at && i < 2; ++i) {
        at += i == 0 ? 2 : 0;
        while (*at == ' ') ++at;
        if ((at[0] != '-' && at[0] != '+') || (at[1] != 'X' && at[1] != 'Y')) break;
        axes[i] = at[1];
        for (at += 2; *at == ' ';) ++at;
        for (; *at >= '0' && *at <= '9'; ++at)
            counts[i] = std::min<uint64_t>(counts[i] * 10 + uint64_t(*at - '0'), UINT32_MAX);
    }
    // "-Y 480 +X 640" gives axes Y, X and counts 480, 640, hence 640 x 480. The signs only tell
    // the direction of the scan and are ignored. A missing or repeated axis matches neither line.
    if (axes[0] == 'Y' && axes[1] == 'X') setSize(h, counts[1], counts[0]);
    if (axes[0] == 'X' && axes[1] == 'Y') setSize(h, counts[0], counts[1]);
    return true;
}

// Reads from a descriptor that it neither owns nor closes; pread leaves the descriptor's file
// position where it is.
class FileSource : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    size_t read(uint64_t offset, uint8_t* out, size_t n) const override {
        size_t done = 0;
        // pread may return less than asked, so it is repeated until n bytes, the end of the file
        // or an error; the last two both show up as a short count. The bound keeps the offset
        // representable as a signed off_t.
        while (done < n && offset + done < uint64_t(INT64_MAX)) {
            const ssize_t got = ::pread(fd_, out + done, n - done, off_t(offset + done));
            if (got <= 0) break;
            done += size_t(got);
        }
        return done;
    }

private:
    int fd_;
};

}  // namespace

size_t MemorySource::read(uint64_t offset, uint8_t* out, size_t n) const {
    // Tested first, so that size_ - offset below cannot wrap. With 10 bytes, a read of 4 at offset
    // 8 copies 2.
    if (offset >= size_) return 0;
    const size_t count = std::min<uint64_t>(n, size_ - offset);
    std::memcpy(out, data_ + offset, count);
    return count;
}

ImageHeader readImageHeader(const ByteSource& source) {
    ImageHeader h;
    for (const auto probe : {probePng, probeJpeg, probeWebP, probeTiff, probeBmp, probePnm,
                             probeSunRaster, probeJpeg2000, probeFloatingPoint}) {
        // Each probe starts from a blank header, and a blank one is the result when none matches.
        // The first to return true ends the search, even if it recognised no more than the format.
        h = ImageHeader();
        if (probe(source, h)) break;
    }
    // Orientations 5 to 8 include a quarter turn, so a photo stored as 4000 x 3000 with
    // orientation 6 is shown as 3000 x 4000. The stored sizes stay as they were.
    const bool turned = h.orientation >= 5;
    h.width = turned ? h.storedHeight : h.storedWidth;
    h.height = turned ? h.storedWidth : h.storedHeight;
    return h;
}

ImageHeader readImageHeader(const uint8_t* data, size_t size) {
    return readImageHeader(MemorySource(data, size));
}

ImageHeader readImageHeaderOfFile(const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Such files are then passed over by the
    // S_ISREG test. A file that cannot be opened gives the same blank header as an unknown format.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ImageHeader();
    struct stat info {};
    ImageHeader h;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) h = readImageHeader(FileSource(fd));
    ::close(fd);
    return h;
}

bool sampleCountAllowed(uint64_t width, uint64_t height, int32_t channels) {
    // Must come before the casts to int32_t: a width of 2^32 + 640 would be cut to 640 and judged
    // as a small image.
    if (width > uint64_t(INT32_MAX) || height > uint64_t(INT32_MAX)) return false;
    // Only the width, height and channels vary; the other arguments are fixed, so the library's
    // verdict depends on those three.
    const kavo::Header header(int32_t(width), int32_t(height), 1, channels, 8, 1024, 1, 7,
                              kavo::LiftLinear, 0, kavo::EncoderContext, 0);
    return kavo::validate(header, nullptr) == kavo::StatusOk;
}

}  // namespace kavo_tools
