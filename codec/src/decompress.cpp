// Decompression pipeline: header, colour program, the levels as far as the
// input holds them, then dequantisation, inverse wavelet, the inverse colour
// program and, for lossy mosaic images, a diagonal smoothing pass.
//
// Blocks that the input does not hold completely stay zero, so any prefix of
// a stream rebuilds a full-size image; the result then tells how many bytes
// would make further progress. The caller's samples are written only once
// every block has been read without error.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "level_coder.h"
#include "level_reader.h"
#include "pipeline.h"
#include "region_decode.h"
#include "smoothing.h"
#include "wavelet.h"

namespace kavo {
namespace {

// Keeps the samples at multiples of 2^shift of each plane, packed into
// planes of the scaled size. In place: no sample is written before it is read.
void decimatePlanes(int16_t* planes, int64_t count, const Header& full, const Header& scaled,
                    int32_t shift) {
    const int64_t from = int64_t(full.width) * full.height;
    const int64_t to = int64_t(scaled.width) * scaled.height;
    for (int64_t p = 0; p < count; ++p)
        for (int64_t y = 0; y < scaled.height; ++y)
            for (int64_t x = 0; x < scaled.width; ++x)
                planes[p * to + y * scaled.width + x] =
                    planes[p * from + (y << shift) * full.width + (x << shift)];
}

int64_t decompressBody(uint8_t* image, const Header& h, BitStream& in, const uint8_t* data,
                       size_t size, const DecodeRequest& request, DecodeOutcome* outcome) {
    const bool scanOnly = request.scanOnly;
    const int32_t shift = request.scaleShift;
    // Plain planes decode decimated: their samples at multiples of 2^shift
    // come from the levels of step 2^shift and coarser alone (the inverse
    // lifting of a finer level with zero details leaves those samples as
    // they are), and those levels at those positions are the same
    // computation on planes 2^shift times smaller. A mosaic's finest level
    // mixes all four phases into every sample, so mosaics decode the same
    // levels at full size and are sampled afterwards.
    const bool decimated = shift > 0 && !isMosaicLayout(h.colorLayout);
    const Header scaled = scaledHeader(h, shift);
    const Header& coded = decimated ? scaled : h;
    const int64_t planes = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(coded.width) * coded.height;
    // A scan decodes no block, so it needs no planes and no flags: its
    // memory is bounded by the input, whatever planes the header claims.
    const ZeroedArray<int16_t> workPlanes(scanOnly ? 0 : size_t(planes * planeSize));
    std::vector<int32_t> chromaFlag(scanOnly ? 0 : size_t(planes), 0);
    std::vector<int32_t> program;
    std::vector<size_t> programSteps;

    LevelReading reading = firstReading(size);
    const int64_t programRead = readColorProgram(
        in, h, program, programSteps, scanOnly ? nullptr : chromaFlag.data(), reading.wantedSize);
    if (programRead != StatusOk) return programRead;
    const int32_t chromaPlaneQuality = chromaPlaneQualityOf(h);
    const int32_t sampleScale = sampleScaleOf(h);

    LevelJob job{workPlanes.data(), planeSize,         &coded, {}, true,
                 chromaFlag.data(), chromaPlaneQuality};
    job.stepShift = decimated ? shift : 0;
    const LevelRange range{int64_t(1) << shift, decimated ? shift : 0, &coded, nullptr};
    const int64_t status =
        readLevels(in, data, h, job, scanOnly, reading, outcome ? outcome->levels : nullptr, range);
    if (status < 0) return status;
    if (outcome) outcome->streamBytes = uint64_t(in.cursor - data);
    if (scanOnly) return reading.truncated ? reading.wantedSize : StatusOk;

    const PlaneSet set{workPlanes.data(), planes,       planeSize, coded.width,
                       coded.width,       coded.height, h.filter,  h.colorLayout};
    const PlaneQualities qualities = decimatedQualities(h, decimated ? shift : 0);
    if (shift == 0) {
        rebuildFullImage(workPlanes.data(), h, program, programSteps, chromaFlag.data(), image);
    } else {
        inversePlanesTransform(set, qualities, chromaFlag.data());
        if (!decimated) decimatePlanes(workPlanes.data(), planes, h, scaled, shift);
        undoColorProgram(program, programSteps, workPlanes.data(), sampleScale, scaled, image);
    }
    if (outcome) outcome->imageWritten = true;
    return reading.truncated ? reading.wantedSize : StatusOk;
}

}  // namespace

void rebuildFullImage(int16_t* planes, const Header& h, const std::vector<int32_t>& program,
                      const std::vector<size_t>& programSteps, const int32_t* chromaFlag,
                      uint8_t* image) {
    const int64_t count = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(h.width) * h.height;
    const int32_t chromaPlaneQuality = chromaPlaneQualityOf(h);
    const int32_t sampleScale = sampleScaleOf(h);
    const PlaneSet set{planes,  count,    planeSize, h.width,
                       h.width, h.height, h.filter,  h.colorLayout};
    {
        const StageScope wavelet(Stage::Wavelet);
        inversePlanesTransform(set, {h.quality, chromaPlaneQuality, sampleScale}, chromaFlag);
    }
    {
        const StageScope color(Stage::Color);
        undoColorProgram(program, programSteps, planes, sampleScale, h, image);
    }
    // The diagonal smoothing of lossy mosaics is a full-size filter.
    const StageScope smoothing(Stage::Smoothing);
    smoothMosaicImage(planes, h, image);
}

int32_t levelCountOf(const Header& header) {
    int32_t count = 1;
    for (int64_t step = topStepOf(header.width, header.height); step > 1; step /= 2) ++count;
    return count;
}

Header scaledHeader(const Header& header, int32_t shift) {
    Header scaled = header;
    const int64_t unit = int64_t(1) << shift;
    scaled.width = int32_t((int64_t(header.width) + unit - 1) >> shift);
    scaled.height = int32_t((int64_t(header.height) + unit - 1) >> shift);
    return scaled;
}

int64_t regionHeader(const Header& header, const DecodeRequest& request, Header& region,
                     int64_t& x0, int64_t& y0) {
    const int64_t x = request.regionX, y = request.regionY;
    const int64_t w = request.regionWidth, hh = request.regionHeight;
    if (x < 0 || y < 0 || w < 1 || hh < 1 || w > header.width - x || hh > header.height - y)
        return StatusMalformed;
    const int64_t unit = int64_t(1) << request.scaleShift;
    // The samples of the scaled image whose positions times 2^k lie inside.
    x0 = (x + unit - 1) / unit;
    y0 = (y + unit - 1) / unit;
    const int64_t x1 = (x + w + unit - 1) / unit, y1 = (y + hh + unit - 1) / unit;
    if (x1 <= x0 || y1 <= y0) return StatusMalformed;
    region = scaledHeader(header, request.scaleShift);
    region.width = int32_t(x1 - x0);
    region.height = int32_t(y1 - y0);
    return StatusOk;
}

namespace {

// A region of a mosaic layout: the scaled image decoded whole, then cut.
int64_t decodeMosaicRegion(uint8_t* image, const Header& header, BitStream& in, const uint8_t* data,
                           size_t size, const DecodeRequest& request, DecodeOutcome* outcome) {
    Header region;
    int64_t x0 = 0, y0 = 0;
    regionHeader(header, request, region, x0, y0);
    const Header scaled = scaledHeader(header, request.scaleShift);
    const int64_t row = int64_t(scaled.width) * scaled.channels;
    std::vector<uint8_t> whole(size_t(row * scaled.height * scaled.layers));
    DecodeRequest all = request;
    all.hasRegion = false;
    DecodeOutcome wholeOutcome;
    wholeOutcome.levels = outcome ? outcome->levels : nullptr;
    const int64_t result = decompressBody(whole.data(), header, in, data, size, all, &wholeOutcome);
    if (outcome) {
        outcome->streamBytes = wholeOutcome.streamBytes;
        outcome->imageWritten = wholeOutcome.imageWritten;
    }
    if (result < 0 || !wholeOutcome.imageWritten) return result;
    const int64_t out = int64_t(region.width) * region.channels;
    for (int64_t l = 0; l < region.layers; ++l)
        for (int64_t y = 0; y < region.height; ++y)
            std::copy_n(whole.data() + (l * scaled.height + y0 + y) * row + x0 * scaled.channels,
                        out, image + (l * region.height + y) * out);
    return result;
}

}  // namespace

int64_t decodeStream(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                     const DecodeRequest& request, DecodeOutcome* outcome) {
    BitStream in;
    if (request.headerOnly) return readFixedHeader(in, header, data, size);
    const int64_t status = readHeader(in, header, data, size);
    if (status != StatusOk) return status;
    if (!sampleCountAllowed(header)) return StatusMalformed;
    if (request.maxSamples && sampleCountOf(header) > request.maxSamples) return StatusLimit;
    if (outcome) {
        outcome->headerRead = true;
        outcome->streamBytes = size / 4 * 4;  // until the tables tell
    }
    Header region;
    int64_t x0 = 0, y0 = 0;
    if (request.hasRegion && (request.scaleShift >= levelCountOf(header) ||
                              regionHeader(header, request, region, x0, y0) != StatusOk))
        return StatusMalformed;
    try {
        if (request.hasRegion && !request.scanOnly)
            return isMosaicLayout(header.colorLayout)
                       ? decodeMosaicRegion(image, header, in, data, size, request, outcome)
                       : decodeRegionStream(image, header, in, data, size, request, outcome);
        return decompressBody(image, header, in, data, size, request, outcome);
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    } catch (const std::length_error&) {
        return StatusOutOfMemory;
    }
}

int32_t levelCount(const Header& header) { return levelCountOf(header); }

int64_t decompressScaled(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                         int32_t scaleShift) {
    Header probed;
    DecodeRequest probe;
    probe.headerOnly = true;
    const int64_t read = decodeStream(nullptr, probed, data, size, probe, nullptr);
    if (read != StatusOk || image == nullptr) {
        if (read == StatusOk) header = probed;
        return read;
    }
    if (scaleShift < 0 || scaleShift >= levelCountOf(probed)) return StatusMalformed;
    DecodeRequest request;
    request.scaleShift = scaleShift;
    return decodeStream(image, header, data, size, request, nullptr);
}

int64_t decompressRegion(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                         int32_t scaleShift, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (image == nullptr) return decompress(nullptr, header, data, size, false);
    DecodeRequest request;
    request.scaleShift = scaleShift;
    request.hasRegion = true;
    request.regionX = x;
    request.regionY = y;
    request.regionWidth = width;
    request.regionHeight = height;
    if (scaleShift < 0) return StatusMalformed;
    return decodeStream(image, header, data, size, request, nullptr);
}

int64_t decompress(uint8_t* image, Header& header, const uint8_t* data, size_t size,
                   bool scanOnly) {
    DecodeRequest request;
    request.headerOnly = image == nullptr;
    request.scanOnly = scanOnly;
    return decodeStream(image, header, data, size, request, nullptr);
}

}  // namespace kavo
