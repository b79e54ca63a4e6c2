// Compression pipeline: header, colour program, wavelet transform of every
// plane, then the levels from the coarsest to the finest, each as a table of
// block lengths followed by the packed block payloads.
//
// The free output space of a level is split evenly among its blocks before
// coding, so that every block codes in parallel straight into the output;
// the payloads are then moved down to close the gaps.
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "wavelet.h"

namespace kavo {
namespace {

// floor(total * j / count) without 64-bit overflow.
uint64_t shareStart(uint64_t total, uint64_t j, uint64_t count) {
    return total / count * j + total % count * j / count;
}

// Writes one level's table and payloads behind the main writer; false when
// the space runs out.
bool writeLevel(BitStream& out, const LevelJob& job, std::vector<BitStream>& streams) {
    const uint64_t blockCount = uint64_t(job.geometry.blockCount);
    uint8_t* table = out.cursor;
    const uint64_t freeWords = uint64_t(out.end - table) / 4;
    if (blockCount >= freeWords) return false;  // the table reaches the end
    uint8_t* payloads = table + blockCount * 4;
    const uint64_t spare = freeWords - blockCount;

    streams.resize(blockCount);
    for (uint64_t j = 0; j < blockCount; ++j) {
        streams[j].cursor = payloads + shareStart(spare, j, blockCount) * 4;
        streams[j].buffer = 0;
        streams[j].bitIndex = 0;
        if (j) streams[j - 1].end = streams[j].cursor;
    }
    if (blockCount) streams[blockCount - 1].end = out.end;

    encodeLevel(job, streams.data());

    for (const BitStream& s : streams)
        if (s.overrun()) return false;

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

int64_t compressBody(const uint8_t* image, Header& h, BitStream& out,
                     const ColorTransformProgram* program) {
    const int64_t planes = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(h.width) * h.height;
    const int32_t sampleScale = sampleScaleOf(h);
    const int32_t chromaPlaneQuality = chromaPlaneQualityOf(h);

    // Writing the program does not depend on the planes; a stream that has
    // no room left for the first table fails before anything is allocated.
    writeColorProgram(out, program);
    if (out.cursor == out.end) return StatusOverflow;

    const ZeroedArray<int16_t> workPlanes(size_t(planes * planeSize));
    std::vector<int32_t> chromaFlag(size_t(planes), -1);
    std::vector<BitStream> streams;
    // The stream keeps the caller's integers; the planes come from the
    // program with repeated sources merged, which gives the same values.
    if (program) {
        const ColorProgramParser parsed = parseColorProgram(program->data(), program->size(), planes);
        applyColorProgram(&parsed.program, image, h, sampleScale, workPlanes.data(),
                          chromaFlag.data());
    } else {
        applyColorProgram(nullptr, image, h, sampleScale, workPlanes.data(), chromaFlag.data());
    }

    forwardPlanesTransform({workPlanes.data(), planes, planeSize, h.width, h.width, h.height,
                            h.filter, h.colorLayout},
                           {h.quality, chromaPlaneQuality, sampleScale}, chromaFlag.data());

    LevelJob job{workPlanes.data(), planeSize, &h, {}, true, chromaFlag.data(),
                 chromaPlaneQuality};
    for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2) {
        job.geometry = levelGeometry(h, step);
        if (!writeLevel(out, job, streams)) return StatusOverflow;
        job.firstLevel = false;
    }
    return StatusOk;
}

}  // namespace

int64_t compress(const uint8_t* image, Header& header, uint8_t* buffer, size_t size,
                 const ColorTransformProgram* program) {
    const int64_t valid = validate(header, program);
    if (valid != StatusOk) return valid;
    BitStream out(buffer, size);
    writeHeader(out, header);
    try {
        const int64_t result = compressBody(image, header, out, program);
        if (result < 0) return result;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (const std::length_error&) {
        return StatusOutOfMemory;
    }
    return int64_t(out.cursor - buffer);
}

}  // namespace kavo
