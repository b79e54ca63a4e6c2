// The output space of one level: its table of block lengths, then the
// block payloads. The free space is split evenly among the blocks before
// they are coded, so that every block codes in parallel straight into the
// output; the payloads are then moved down to close the gaps.
//
// When the output holds the worst case of every block of every level, the
// space of all levels is split at once instead, so that all blocks code in
// one loop; packing then gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "common.h"

namespace kavo {

// Gives each of blockCount writers its share of the space behind the table
// at out.cursor. StatusOk, or StatusOverflow when the table reaches the end
// of the output.
int64_t splitLevelSpace(const BitStream& out, uint64_t blockCount, std::vector<BitStream>& streams);

// After the blocks are coded into the shares of splitLevelSpace: stores the
// table, packs the payloads behind it and moves out.cursor past them.
// StatusOk, or StatusOverflow when a block overran its share.
int64_t packLevel(BitStream& out, const std::vector<BitStream>& streams);

// Words a block of the level may take at most: those of the level's largest
// block with every coefficient on its longest code (see compressBound).
uint64_t blockWords(const Header& h, const LevelGeometry& g, bool firstLevel);

// Behind room for the tables of all levels at out.cursor, gives block j of
// level l (streams[first[l] + j]) blockWords of its level. StatusOk, or
// StatusOverflow when the output does not hold all tables and shares.
int64_t splitImageSpace(const BitStream& out, const Header& h,
                        const std::vector<LevelGeometry>& levels, std::vector<BitStream>& streams);

// After the blocks are coded into the shares of splitImageSpace: stores each
// level's table followed by its packed payloads, coarsest level first, and
// moves out.cursor past them. StatusOk, or StatusOverflow when a block
// overran its share.
int64_t packImage(BitStream& out, const Header& h, const std::vector<LevelGeometry>& levels,
                  const std::vector<BitStream>& streams);

}  // namespace kavo
