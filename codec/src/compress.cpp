// Compression pipeline: header, colour program, wavelet transform of every
// plane, then the levels from the coarsest to the finest, each as a table of
// block lengths followed by the packed block payloads.
//
// The free output space of a level is split evenly among its blocks before
// coding, so that every block codes in parallel straight into the output;
// the payloads are then moved down to close the gaps.
#include <new>
#include <stdexcept>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "level_space.h"
#include "wavelet.h"

namespace kavo {
namespace {

// Writes one level's table and payloads behind the main writer; false when
// the space runs out.
bool writeLevel(BitStream& out, const LevelJob& job, std::vector<BitStream>& streams) {
    if (!splitLevelSpace(out, uint64_t(job.geometry.blockCount), streams)) return false;
    encodeLevel(job, streams.data());
    return packLevel(out, streams);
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
