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

}  // namespace

bool splitLevelSpace(const BitStream& out, uint64_t blockCount, std::vector<BitStream>& streams) {
    if (blockCount >= uint64_t(out.end - out.cursor) / 4) return false;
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
    return true;
}

bool packLevel(BitStream& out, const std::vector<BitStream>& streams) {
    for (const BitStream& s : streams)
        if (s.overrun()) return false;
    const uint64_t blockCount = streams.size();
    uint8_t* table = out.cursor;
    uint8_t* payloads = table + blockCount * 4;
    const uint64_t spare = spareWords(out, blockCount);
    uint8_t* packed = payloads;
    for (uint64_t j = 0; j < blockCount; ++j) {
        const uint8_t* start = payloads + shareStart(spare, j, blockCount) * 4;
        const size_t bytes = size_t(streams[j].cursor - start);
        storeWord(table + j * 4, uint32_t(bytes / 4));
        if (packed != start) std::memmove(packed, start, bytes);
        packed += bytes;
    }
    out.cursor = packed;
    return true;
}

}  // namespace kavo
