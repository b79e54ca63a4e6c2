// Checks shared by the fuzz targets: which results are defined, and the
// sample count a header claims.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kavo/kavo.h"

namespace fuzz {

inline bool definedResult(int64_t r) {
    return r == kavo::StatusOk || r == kavo::StatusMalformed || r == kavo::StatusTypeMismatch ||
           r == kavo::StatusOutOfMemory || r > 0;
}

// Samples a header claims, an empty plane counting as one, saturated at
// 2^62 so that the product cannot overflow.
inline int64_t claimedSamples(const kavo::Header& h) {
    const int64_t planes = int64_t(h.layers) * h.channels;
    const int64_t planeSize = int64_t(std::max(h.width, 1)) * std::max(h.height, 1);
    return planeSize > (int64_t(1) << 62) / planes ? int64_t(1) << 62 : planes * planeSize;
}

// Aborts, naming the failed check's line, so that a reproducer tells which.
inline void require(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed at line %d\n", line);
    std::abort();
}

}  // namespace fuzz
