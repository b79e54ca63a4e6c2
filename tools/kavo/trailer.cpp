// The checksum trailer (see trailer.h).
#include "trailer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace kavo_cli {
namespace {

constexpr uint8_t Tag[4] = {'K', 'V', 'C', 'S'};
// A stream holds at least its fixed header: a trailer claimed by its length
// alone must follow that much.
constexpr size_t SmallestStream = 32;

// Assembling the word byte by byte makes it little-endian on any host and lets p be unaligned. The
// casts come before the shifts so that a high p[3] is not shifted into the sign bit of an int.
uint32_t wordAt(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putWord(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

uint32_t crcOf(const uint8_t* data, size_t size) { return uint32_t(crc32_z(0, data, size)); }

std::string versionProblem(uint32_t version) {
    return "has version " + std::to_string(version) + ", which this kavo cannot check";
}

}  // namespace

// The CRC covers only the length bytes before t, so the trailer's own fields are not protected by
// it. A length of 1000 puts the tag at byte 1000 and ends the file at 1020.
void writeTrailer(uint8_t* data, size_t length) {
    uint8_t* t = data + length;
    std::memcpy(t, Tag, sizeof Tag);
    putWord(t + 4, TrailerVersion);
    putWord(t + 8, uint32_t(length));
    putWord(t + 12, uint32_t(uint64_t(length) >> 32));
    putWord(t + 16, crcOf(data, length));
}

Trailer findTrailer(const uint8_t* data, size_t size, uint64_t streamEnd) {
    Trailer t;
    // This bound, 52 bytes, also keeps the subtraction below from wrapping.
    if (size >= SmallestStream + TrailerBytes) {
        const size_t offset = size - TrailerBytes;
        const uint8_t* p = data + offset;
        const bool tagged = std::memcmp(p, Tag, sizeof Tag) == 0;
        const uint64_t length = wordAt(p + 8) | uint64_t(wordAt(p + 12)) << 32;
        // Either sign is enough. In a 1020-byte file, a flipped tag bit still leaves a length of
        // 1000 equal to the offset, so the trailer is reported as damaged, not absent.
        if (tagged || length == offset) {
            // Damaged is the starting verdict; only the last branch, with tag, version and length
            // all right, turns it into Present.
            t.kind = Trailer::Damaged;
            t.offset = offset;
            t.version = wordAt(p + 4);
            t.length = length;
            t.crc = wordAt(p + 16);
            if (!tagged)
                t.problem = "has a damaged tag";
            else if (t.version != TrailerVersion)
                t.problem = versionProblem(t.version);
            else if (length != offset)
                t.problem = "gives the stream's length as " + std::to_string(length) +
                            " bytes, but " + std::to_string(offset) + " bytes precede it";
            else
                t.kind = Trailer::Present;
            return t;
        }
    }
    // A trailer that does not end the file: cut short, followed by more
    // bytes, or of a later version and size.
    if (streamEnd == 0 || streamEnd >= size) return t;
    const size_t after = size_t(size - streamEnd);
    // At least one byte follows the stream here. With fewer than four, only those are compared, so
    // a lone 'K' counts as a trailer cut short.
    if (std::memcmp(data + streamEnd, Tag, std::min(after, sizeof Tag)) != 0) return t;
    t.kind = Trailer::Damaged;
    t.offset = size_t(streamEnd);
    // The version needs eight bytes to be readable. It is tested before the size because another
    // version may have another size.
    if (after >= 8 && wordAt(data + streamEnd + 4) != TrailerVersion)
        t.problem = versionProblem(wordAt(data + streamEnd + 4));
    else if (after < TrailerBytes)
        t.problem = "is cut short: the file holds " + std::to_string(after) + " of its " +
                    std::to_string(TrailerBytes) + " bytes";
    else
        t.problem = "is followed by " + std::to_string(after - TrailerBytes) + " more bytes";
    return t;
}

uint32_t streamCrc(const uint8_t* data, const Trailer& trailer) {
    return crcOf(data, trailer.offset);
}

std::string crcName(uint32_t crc) {
    // Eight digits and the terminator; 0x1a2b gives "00001a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(crc));
    return text;
}

}  // namespace kavo_cli
