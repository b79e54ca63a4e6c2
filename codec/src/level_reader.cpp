// The level tables and the blocks they locate.
#include "level_reader.h"

#include <algorithm>

#include "level_coder.h"

namespace kavo {
namespace {

// Positions past the input are held up to this many words, far beyond any
// real stream, so that sums of hostile block lengths cannot overflow.
constexpr uint64_t PositionCap = uint64_t(1) << 58;

// Whether block f of a level of the coded planes meets the window.
bool blockMeets(const LevelGeometry& g, const Header& coded, int64_t f, const Window& w) {
    const int64_t bx = f % g.blocksX, by = (f / g.blocksX) % g.blocksY;
    const int64_t x0 = bx * g.side, y0 = by * g.side;
    const int64_t x1 = std::min<int64_t>(coded.width, x0 + g.side);
    const int64_t y1 = std::min<int64_t>(coded.height, y0 + g.side);
    return x0 < w.x1 && w.x0 < x1 && y0 < w.y1 && w.y0 < y1;
}

}  // namespace

int64_t readLevels(BitStream& in, const uint8_t* data, const Header& h, const LevelJob& base,
                   bool scanOnly, LevelReading& reading, std::vector<LevelSpan>* spans,
                   const LevelRange& range) {
    const StageScope tables(Stage::Tables);
    const uint64_t inputWords = uint64_t(in.end - data) / 4;
    std::vector<BitStream> streams;
    ImageLevels levels;
    if (spans) {
        spans->clear();
        for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2)
            spans->push_back({step, 0, 0, false});
    }
    LevelSpan* span = spans ? spans->data() : nullptr;
    size_t levelIndex = 0;
    for (int64_t step = topStepOf(h.width, h.height); step >= range.lastStep;
         step /= 2, span += spans ? 1 : 0, ++levelIndex) {
        const LevelGeometry g = levelGeometry(h, step);
        const uint64_t blockCount = uint64_t(g.blockCount);
        reading.truncated = true;
        const uint64_t tablePosition = uint64_t(in.cursor - data) / 4;
        if (span) span->begin = tablePosition * 4;
        // A table must be followed by at least one more word of input. A level
        // without blocks (an empty image) has nothing to read and is complete.
        if (blockCount == 0) {
            reading.truncated = false;
            if (span) *span = {step, tablePosition * 4, tablePosition * 4, true};
            continue;
        }
        if (tablePosition + blockCount + 1 > inputWords) {
            // The estimate of the previous level can fall short of a table
            // four times its size: reading a table that starts inside the
            // input needs at least its end and one word more.
            if (tablePosition < inputWords)
                reading.wantedSize =
                    std::max(reading.wantedSize, int64_t(tablePosition + blockCount + 1) * 4);
            break;
        }

        // The decimated planes have the same block grid (ceil(ceil(w / 2^k) /
        // (side / 2^k)) = ceil(w / side)), so the table's blocks are theirs.
        const LevelGeometry codedLevel =
            range.shift ? levelGeometry(*range.coded, step >> range.shift) : g;
        // A scan keeps no stream per block, only each level's end: its memory
        // stays the same whatever the tables hold.
        BitStream* level = nullptr;
        if (!scanOnly) {
            levels.add(codedLevel);
            streams.resize(size_t(levels.blocks()));
            level = streams.data() + levels.first[levels.geometry.size() - 1];
        }
        const Window* window = nullptr;
        if (range.windows) {
            int64_t index = 0;
            while ((int64_t(1) << index) < codedLevel.step) ++index;
            window = &(*range.windows)[size_t(index)];
        }
        uint64_t skipped = 0, held = 0;
        if (range.decoded) {
            if (range.decoded->size() <= levelIndex) range.decoded->resize(levelIndex + 1, 0);
            skipped = uint64_t((*range.decoded)[levelIndex]);
        }
        uint64_t position = tablePosition + blockCount;  // end of the previous block, in words
        for (uint64_t k = 0; k < blockCount; ++k) {
            const uint64_t length = loadWord(data + (tablePosition + k) * 4);
            const uint64_t start = position;
            position = std::min(position + length, PositionCap);
            held += position <= inputWords ? 1 : 0;
            if (!level) continue;
            BitStream& stream = level[k];
            stream.buffer = 0;
            stream.bitIndex = 0;
            if (position <= inputWords && k >= skipped &&
                (!window || blockMeets(codedLevel, *range.coded, int64_t(k), *window))) {
                stream.cursor = const_cast<uint8_t*>(data) + start * 4;
                stream.end = const_cast<uint8_t*>(data) + position * 4;
            } else {  // beyond the input or outside the region: left undecoded
                stream.cursor = stream.end = nullptr;
            }
        }
        if (range.decoded) (*range.decoded)[levelIndex] = int64_t(held);
        // The end of this level, plus room for the next level's table: its
        // blocks have half the side, so it has about four times as many
        // entries of 4 bytes, 16 bytes per block of this level. The finest
        // level has no next table.
        reading.wantedSize = int64_t(position * 4) + (step > 1 ? 16 * int64_t(blockCount) : 0);
        reading.truncated = position > inputWords;
        if (span) {
            span->end = position * 4;
            span->complete = !reading.truncated;
        }
        in.cursor = const_cast<uint8_t*>(data) + std::min(position, inputWords) * 4;
        if (reading.truncated) break;  // the next table lies beyond the input
    }

    if (scanOnly) return StatusOk;
    {
        const StageScope coder(Stage::Coder);
        decodeLevels(base, levels, streams.data());
    }
    for (const BitStream& stream : streams)
        if (stream.overrun()) return StatusMalformed;
    return StatusOk;
}

}  // namespace kavo
