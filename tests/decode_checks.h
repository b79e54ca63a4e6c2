// Checks shared by the hostile-stream tests and the fuzz targets: which
// results of a decode are defined, and the sample count a header claims.
// Only the public interface is used, so that the fuzzers can include it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kavo/kavo.h"

namespace kavo::fixture {

// A status value or a wanted stream size: nothing else may come back.
inline bool definedResult(int64_t r) {
    return r == StatusOk || r == StatusMalformed || r == StatusTypeMismatch ||
           r == StatusOutOfMemory || r > 0;
}

// Samples a header claims, an empty plane counting as one, saturated at
// 2^62 so that the product cannot overflow.
inline int64_t claimedSamples(const Header& h) {
    const int64_t planes = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(std::max(h.width, 1)) * std::max(h.height, 1);
    return planeSize > (int64_t(1) << 62) / planes ? int64_t(1) << 62 : planes * planeSize;
}

}  // namespace kavo::fixture
