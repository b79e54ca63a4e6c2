// The fixed 32-byte stream header and the metadata area that follows it.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "common.h"

namespace kavo {

constexpr uint32_t StreamMagic = 0x4F56414B;  // the bytes "KAVO"
constexpr int64_t FixedHeaderBytes = 32;

// Writes words 0..7 (no metadata); sets version 1, isSigned 0 and turns
// bitDepth 0 into 8 in the caller's record.
void writeHeader(BitStream& stream, Header& header);

// Reads words 0..6 of the header of data[0..size), all a probe needs:
// StatusOk with the reader at the metadata count, 28 (the wanted size) for
// a shorter input, or StatusMalformed for a wrong magic.
int64_t readFixedHeader(BitStream& stream, Header& header, const uint8_t* data, size_t size);

// Reads the whole header: as readFixedHeader, then StatusTypeMismatch for
// samples the library cannot produce, a wanted size when the input ends
// before or inside the metadata, else StatusOk with the reader at the body.
int64_t readHeader(BitStream& stream, Header& header, const uint8_t* data, size_t size);

}  // namespace kavo
