// The checksum trailer that kavo encode --checksum writes after a stream
// and kavo verify checks. Decoders ignore bytes after a complete stream, so
// a file with a trailer decodes exactly as the stream alone.
//
// Five little-endian 32-bit words: the tag "KVCS", the trailer's version
// (1), the stream's length in bytes (64 bits, low word first) and the
// CRC-32 (zlib's) of those bytes. The trailer ends the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_cli {

constexpr size_t TrailerBytes = 20;
constexpr uint32_t TrailerVersion = 1;

// Writes the trailer of the first length bytes of data at data + length;
// TrailerBytes must be free there.
void writeTrailer(uint8_t* data, size_t length);

// A trailer as found in a file, before its CRC is checked.
struct Trailer {
    enum Kind {
        Absent,   // nothing that looks like a trailer
        Present,  // a version-1 trailer that ends the file, for the bytes before it
        Damaged,  // something that claims to be a trailer but is not a sound one
    };
    Kind kind = Absent;
    size_t offset = 0;  // where it begins: the stream's end
    uint32_t version = 0;
    uint64_t length = 0;  // the stream's length it gives
    uint32_t crc = 0;     // the CRC it gives
    // Damaged: why, to follow "trailer " ("has a damaged tag").
    std::string problem;
};

// Looks for the trailer in a file of size bytes. streamEnd is where a
// complete stream ends, as a scan tells, or 0 when that is not known (an
// incomplete or unreadable stream). A trailer is claimed by the last
// TrailerBytes of the file when they hold the tag or the length of the
// bytes before them, so that a single damaged bit cannot hide it; and by
// bytes after a complete stream that begin with the tag. Reads no byte
// outside data .. data + size; the CRC is not checked here.
Trailer findTrailer(const uint8_t* data, size_t size, uint64_t streamEnd);

// The CRC-32 of the bytes before the trailer.
uint32_t streamCrc(const uint8_t* data, const Trailer& trailer);

// "1a2b3c4d".
std::string crcName(uint32_t crc);

}  // namespace kavo_cli
