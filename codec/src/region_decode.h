// Region decoding of plain layouts at the cost of the region: per level,
// only the blocks that meet the neighbourhood the inverse lifting needs are
// decoded, into buffers that hold that level's lattice of those blocks and
// nothing else, and the levels are inverted on those windows alone.
//
// The decode is a function of the header, the colour program, the level
// tables and a source of block payloads, so that it serves a stream held
// in one buffer as well as one whose tables and blocks are fetched as the
// view needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream.h"
#include "common.h"
#include "pipeline.h"
#include "wavelet.h"

namespace kavo {

// The payload of a block, the stream's whole words [begin, end), or both
// null when the input does not hold the block whole: it then decodes as
// zeros, as in a prefix decode.
struct BlockPayload {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
};

// Where a region decode finds its blocks. levels() counts the levels whose
// tables are known, from the stream's coarsest level on; the finer ones
// decode as zeros. block(level, k) gives block k of such a level, numbered
// as in its table; a decode asks for the blocks of each level in
// increasing k.
class BlockSource {
public:
    virtual int64_t levels() const = 0;
    virtual BlockPayload block(int64_t level, int64_t k) = 0;

protected:
    ~BlockSource() = default;
};

// About the most bytes the buffers of one batch of planes take, unless the
// colour program couples more planes than fit; tests lower it to drive
// decodes of many batches with small images.
constinit inline thread_local int64_t regionBatchBytes = int64_t(16) << 20;

// What a region decode reads of one level of the planes decoded at the
// scale (decimated by 2^scaleShift): the window the inverse lifting
// inverts there (inverseWindows), and the blocks of the level's grid that
// meet it, columns bx0..bx1-1 and rows by0..by1-1 in every plane.
struct RegionLevel {
    int64_t step;  // on the decimated planes; in the stream step << scaleShift
    Window window;
    int64_t bx0, by0, bx1, by1;
};

// The levels a region (samples of the image at scale 1/2^scaleShift) needs,
// coarsest first: the header's levels of step 2^scaleShift and coarser.
std::vector<RegionLevel> planRegion(const Header& header, int32_t scaleShift, const Window& region);

// A region of the image at a scale, and the stream's parts besides its
// blocks that the decode needs.
struct RegionView {
    const Header* header;                 // the stream's; a plain layout
    const std::vector<int32_t>* program;  // the colour program as readColorProgram read it
    const std::vector<size_t>* programSteps;
    const int32_t* chromaFlag;  // one per plane
    int32_t scaleShift;
    Window region;  // samples of the image at the scale
};

// Decodes the region into image, decompressRegion's image of it (the
// crop of the scaled decode from the blocks the source holds). StatusOk,
// or StatusMalformed, with the image untouched, when a block reads past
// its payload. Memory: for a batch of planes at a time (those the colour
// program couples, the others up to regionBatchBytes), the lattice buffers
// of every level's blocks; with several batches and blocks to read, a copy
// of the image besides. Throws std::bad_alloc.
int64_t decodeRegion(const RegionView& view, BlockSource& blocks, uint8_t* image);

// The qualities of the plane sequences on planes decimated by 2^shift,
// whose finest level is the stream's level of step 2^shift.
PlaneQualities decimatedQualities(const Header& header, int32_t shift);

// decodeStream's decode of a region of a plain layout from a stream held in
// one buffer, entered after the header with `in` at the colour program.
int64_t decodeRegionStream(uint8_t* image, const Header& header, BitStream& in, const uint8_t* data,
                           size_t size, const DecodeRequest& request, DecodeOutcome* outcome);

}  // namespace kavo
