// Helpers shared by the console programs (see tool_common.h).
#include "tool_common.h"

namespace kavo_tools {

// Turns elapsed time into seconds and codec results into phrases for error lines.
double Stopwatch::seconds() const {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    // The cast drops any part of a tick: 1,234,567 ns gives 12,345 ticks, so 0.0012345 seconds.
    return double(std::chrono::duration_cast<Ticks>(elapsed).count()) * (1.0 / 10000000.0);
}

const char* statusText(int64_t status) {
    switch (status) {
        case kavo::StatusOverflow: return "the stream does not fit the output buffer";
        case kavo::StatusMalformed: return "malformed data";
        case kavo::StatusTypeMismatch: return "unsupported sample type";
        case kavo::StatusOutOfMemory: return "out of memory";
        // Also reached by zero and positive values, so callers test for failure first.
        default: return "unknown failure";
    }
}

}  // namespace kavo_tools
