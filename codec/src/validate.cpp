// The parameter check of compress, offered to callers as validate: every
// Header field within the range its stream field holds and the codec
// supports, the sample count within the limit, and a colour program that the
// decoder can invert exactly.
#include <new>

#include "color_program.h"
#include "common.h"

namespace kavo {
namespace {

bool inRange(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

bool fieldsInRange(const Header& h) {
    return h.width >= 0 && h.height >= 0 && inRange(h.layers, 1, 65536) &&
           inRange(h.channels, 1, 65536) && inRange(h.bitDepth, 0, 256) &&
           inRange(h.quality, 1, 1024) && inRange(h.chromaScale, 1, 256) &&
           inRange(h.blockSize, 2, 31) && inRange(h.filter, 0, 255) &&
           inRange(h.quantization, 0, 255) && inRange(h.encoder, 0, 255) &&
           inRange(h.colorLayout, 0, 255);
}

}  // namespace

bool sampleCountAllowed(const Header& h) {
    if (h.width < 0 || h.height < 0 || h.layers < 1 || h.channels < 1) return false;
    const int64_t planes = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(h.width ? h.width : 1) * (h.height ? h.height : 1);
    // Each factor is checked first so that the product cannot overflow.
    return planes < SampleLimit && planeSize < SampleLimit && planes * planeSize < SampleLimit;
}

uint64_t sampleCountOf(const Header& h) {
    const uint64_t planeSize = uint64_t(h.width ? h.width : 1) * uint64_t(h.height ? h.height : 1);
    return uint64_t(h.layers) * uint64_t(h.channels) * planeSize;
}

int64_t validate(const Header& header, const ColorTransformProgram* program) {
    if (!fieldsInRange(header) || !sampleCountAllowed(header)) return StatusMalformed;
    if (!program) return StatusOk;
    try {
        return isWellFormedColorProgram(program->data(), program->size(),
                                        int64_t(header.layers) * header.channels)
                   ? StatusOk
                   : StatusMalformed;
    } catch (const std::bad_alloc&) {
        return StatusOutOfMemory;
    }
}

}  // namespace kavo
