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

// Reads the header of data[0..size). Returns StatusOk with the reader at the
// body, or the result decompress returns: 28 for a short input, -2 for a
// wrong magic, 0 with `probed` set for a null image, -3 for samples it
// cannot produce, or a wantedSize when the input ends in the metadata.
int64_t readHeader(BitStream& stream, Header& header, const uint8_t* data, size_t size,
                   bool probing, bool& probed);

}  // namespace kavo
