// Compression pipeline: header, colour program, wavelet transform of every
// plane, then the levels from the coarsest to the finest, each as a table of
// block lengths followed by the packed block payloads.
//
// When the output holds compressBound, every block of every level gets room
// for its worst case and all blocks code in one parallel loop; otherwise the
// free space of each level is split evenly among its blocks and the levels
// code one after another, each stopping at the first that runs out of
// space. Either way the payloads are then moved down to close the gaps, so
// the bytes are the same.
#include <new>
#include <stdexcept>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "level_coder.h"
#include "level_space.h"
#include "pipeline.h"
#include "wavelet.h"

namespace kavo {
namespace {

// Writes one level's table and payloads behind the main writer: StatusOk,
// or StatusOverflow when the space runs out.
int64_t writeLevel(BitStream& out, const LevelJob& job, std::vector<BitStream>& streams) {
    {
        const StageScope tables(Stage::Tables);
        const int64_t split = splitLevelSpace(out, uint64_t(job.geometry.blockCount), streams);
        if (split != StatusOk) return split;
    }
    {
        const StageScope coder(Stage::Coder);
        encodeLevel(job, streams.data());
    }
    const StageScope tables(Stage::Tables);
    return packLevel(out, streams);
}

// All levels at once into worst-case shares: StatusOk, or StatusOverflow,
// with nothing written, when they do not fit.
int64_t writeAllLevels(BitStream& out, const LevelJob& job, std::vector<BitStream>& streams) {
    ImageLevels levels;
    const Header& h = *job.header;
    for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2)
        levels.add(levelGeometry(h, step));
    {
        const StageScope tables(Stage::Tables);
        const int64_t split = splitImageSpace(out, h, levels.geometry, streams);
        if (split != StatusOk) return split;
    }
    {
        const StageScope coder(Stage::Coder);
        encodeLevels(job, levels, streams.data());
    }
    const StageScope tables(Stage::Tables);
    return packImage(out, h, levels.geometry, streams);
}

int64_t compressBody(const uint8_t* image, Header& h, BitStream& out,
                     const ColorTransformProgram* program, bool roomy) {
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
    {
        const StageScope color(Stage::Color);
        if (program) {
            const ColorProgramParser parsed =
                parseColorProgram(program->data(), program->size(), planes);
            applyColorProgram(&parsed.program, image, h, sampleScale, workPlanes.data(),
                              chromaFlag.data());
        } else {
            applyColorProgram(nullptr, image, h, sampleScale, workPlanes.data(), chromaFlag.data());
        }
    }

    {
        const StageScope wavelet(Stage::Wavelet);
        forwardPlanesTransform({workPlanes.data(), planes, planeSize, h.width, h.width, h.height,
                                h.filter, h.colorLayout},
                               {h.quality, chromaPlaneQuality, sampleScale}, chromaFlag.data());
    }
    if (stageObserver) stageObserver->coefficients(workPlanes.data(), h, chromaFlag.data());

    LevelJob job{workPlanes.data(), planeSize, &h, {}, true, chromaFlag.data(), chromaPlaneQuality};
    // The worst-case shares always fit a roomy output; the per-level path
    // stays the answer should they not.
    if (roomy && writeAllLevels(out, job, streams) == StatusOk) return StatusOk;
    for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2) {
        job.geometry = levelGeometry(h, step);
        const int64_t written = writeLevel(out, job, streams);
        if (written != StatusOk) return written;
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
    const size_t bound = compressBound(header, program);
    const bool roomy = bound != 0 && size >= bound;
    try {
        const int64_t result = compressBody(image, header, out, program, roomy);
        if (result < 0) return result;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (const std::length_error&) {
        return StatusOutOfMemory;
    }
    return int64_t(out.cursor - buffer);
}

}  // namespace kavo
