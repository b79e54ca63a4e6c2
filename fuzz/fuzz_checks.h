// Checks of the fuzz targets: the result and sample-count checks they share
// with the tests, and a check that aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "../tests/decode_checks.h"

namespace fuzz {

using kavo::fixture::claimedSamples;
using kavo::fixture::definedResult;

// Aborts, naming the failed check's line, so that a reproducer tells which.
inline void require(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed at line %d\n", line);
    std::abort();
}

}  // namespace fuzz
