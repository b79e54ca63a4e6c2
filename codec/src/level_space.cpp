// The output space of one level (see level_space.h).
#include "level_space.h"

#include <cstring>

namespace kavo {
namespace {

// floor(total * j / count) without 64-bit overflow.
uint64_t shareStart(uint64_t total, uint64_t j, uint64_t count) {
    return total / count * j + total % count * j / count;
}

// Words behind the table at out.cursor that the blocks share.
uint64_t spareWords(const BitStream& out, uint64_t blockCount) {
    return uint64_t(out.end - out.cursor) / 4 - blockCount;
}

// Stores a block's length in words in its table entry and moves its
// payload [start, end) down to `packed`; returns the end of the moved payload.
uint8_t* packBlock(uint8_t* entry, const uint8_t* start, const uint8_t* end, uint8_t* packed) {
    const size_t bytes = size_t(end - start);
    storeWord(entry, uint32_t(bytes / 4));
    if (packed != start) std::memmove(packed, start, bytes);
    return packed + bytes;
}

}  // namespace

int64_t splitLevelSpace(const BitStream& out, uint64_t blockCount,
                        std::vector<BitStream>& streams) {
    if (blockCount >= uint64_t(out.end - out.cursor) / 4) return StatusOverflow;
    uint8_t* payloads = out.cursor + blockCount * 4;
    const uint64_t spare = spareWords(out, blockCount);
    streams.resize(blockCount);
    for (uint64_t j = 0; j < blockCount; ++j) {
        streams[j].cursor = payloads + shareStart(spare, j, blockCount) * 4;
        streams[j].buffer = 0;
        streams[j].bitIndex = 0;
        if (j) streams[j - 1].end = streams[j].cursor;
    }
    if (blockCount) streams[blockCount - 1].end = out.end;
    return StatusOk;
}

int64_t packLevel(BitStream& out, const std::vector<BitStream>& streams) {
    for (const BitStream& stream : streams)
        if (stream.overrun()) return StatusOverflow;
    const uint64_t blockCount = streams.size();
    uint8_t* table = out.cursor;
    uint8_t* payloads = table + blockCount * 4;
    const uint64_t spare = spareWords(out, blockCount);
    uint8_t* packed = payloads;
    for (uint64_t j = 0; j < blockCount; ++j) {
        const uint8_t* start = payloads + shareStart(spare, j, blockCount) * 4;
        packed = packBlock(table + j * 4, start, streams[j].cursor, packed);
    }
    out.cursor = packed;
    return StatusOk;
}

int64_t splitImageSpace(const BitStream& out, const Header& h,
                        const std::vector<LevelGeometry>& levels, std::vector<BitStream>& streams) {
    const uint64_t available = uint64_t(out.end - out.cursor) / 4;
    uint64_t tables = 0, words = 0;
    for (const LevelGeometry& g : levels) tables += uint64_t(g.blockCount);
    // Shares and tables fit: every count is far below 2^64 for a valid header.
    for (size_t l = 0; l < levels.size(); ++l)
        words += uint64_t(levels[l].blockCount) * blockWords(h, levels[l], l == 0);
    if (tables > available || words > available - tables) return StatusOverflow;
    streams.resize(tables);
    uint8_t* share = out.cursor + tables * 4;
    size_t k = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
        const uint64_t w = blockWords(h, levels[l], l == 0);
        for (int64_t j = 0; j < levels[l].blockCount; ++j, ++k) {
            streams[k].cursor = share;
            streams[k].end = share += w * 4;
            streams[k].buffer = 0;
            streams[k].bitIndex = 0;
        }
    }
    return StatusOk;
}

int64_t packImage(BitStream& out, const Header& h, const std::vector<LevelGeometry>& levels,
                  const std::vector<BitStream>& streams) {
    for (const BitStream& stream : streams)
        if (stream.overrun()) return StatusOverflow;
    // Every payload moves down or stays: a level's table and payloads end
    // no later than its first share starts, since the shares of the levels
    // before it held their payloads, and their tables are behind the tables
    // of all levels.
    uint8_t* packed = out.cursor;
    size_t k = 0;
    for (size_t l = 0; l < levels.size(); ++l) {
        const uint64_t w = blockWords(h, levels[l], l == 0);
        uint8_t* table = packed;
        packed += uint64_t(levels[l].blockCount) * 4;
        for (int64_t j = 0; j < levels[l].blockCount; ++j, ++k) {
            packed = packBlock(table + j * 4, streams[k].end - w * 4, streams[k].cursor, packed);
        }
    }
    out.cursor = packed;
    return StatusOk;
}

}  // namespace kavo
