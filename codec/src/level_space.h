// The output space of one level: its table of block lengths, then the
// block payloads. The free space is split evenly among the blocks before
// they are coded, so that every block codes in parallel straight into the
// output; the payloads are then moved down to close the gaps.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream.h"

namespace kavo {

// Gives each of blockCount writers its share of the space behind the table
// at out.cursor. False when the table reaches the end of the output.
bool splitLevelSpace(const BitStream& out, uint64_t blockCount, std::vector<BitStream>& streams);

// After the blocks are coded into the shares of splitLevelSpace: stores the
// table, packs the payloads behind it and moves out.cursor past them. False
// when a block overran its share.
bool packLevel(BitStream& out, const std::vector<BitStream>& streams);

}  // namespace kavo
