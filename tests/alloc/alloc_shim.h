// Allocation counting and failure injection for the codec's own memory: every
// form of global operator new and delete is replaced, and the C allocation
// functions the statically linked codec calls are wrapped at link time
// (--wrap=malloc and friends).
//
// Only allocations made between start() and stop() are counted; the
// failAt-th of them (counted from 1) fails. Allocations made inside a
// parallel loop of the codec are also counted apart; they take part in the
// numbering, and can fail, only when asked for (failInParallel), since the
// codec promises none there.
#pragma once

#include <cstdint>

namespace alloc_shim {

struct Report {
    int64_t allocations = 0;  // calls that asked for memory (with failInParallel:
                              // those inside parallel loops too)
    int64_t inParallel = 0;   // calls made inside a parallel loop
    bool injected = false;    // the failAt-th allocation was refused
    int64_t liveBlocks = 0;   // allocated and not freed again
    int64_t liveBytes = 0;
    int64_t peakBytes = 0;  // highest liveBytes seen
};

// Starts counting; failAt 0 fails nothing.
void start(int64_t failAt = 0, bool failInParallel = false);
Report stop();

}  // namespace alloc_shim
