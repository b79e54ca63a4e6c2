// Helpers shared by the console programs (see tool_common.h).
#include "tool_common.h"

#include <algorithm>
#include <new>

namespace kavo_tools {

double Stopwatch::seconds() const {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return double(std::chrono::duration_cast<Ticks>(elapsed).count()) * (1.0 / 10000000.0);
}

bool sampleCountFits(int64_t rows, int64_t cols) {
    if (rows < 0 || cols < 0) return false;
    constexpr uint64_t limit = uint64_t(1) << 31;
    if (uint64_t(rows) >= limit || uint64_t(cols) >= limit) return rows == 0 || cols == 0;
    // Both below 2^31, so the product of the three stays below 2^64.
    return uint64_t(rows) * uint64_t(cols) * 3 < limit;
}

const char* statusText(int64_t status) {
    switch (status) {
    case kavo::StatusOverflow: return "the stream does not fit the output buffer";
    case kavo::StatusMalformed: return "malformed data";
    case kavo::StatusTypeMismatch: return "unsupported sample type";
    case kavo::StatusOutOfMemory: return "out of memory";
    default: return "unknown failure";
    }
}

int64_t compressGrowing(const uint8_t* image, kavo::Header& header,
                        const kavo::ColorTransformProgram* program, uint64_t initialSize,
                        uint64_t maxSize, std::unique_ptr<uint8_t[]>& buffer) {
    const kavo::Header given = header;
    uint64_t size = initialSize;
    for (;;) {
        buffer.reset();
        buffer.reset(new (std::nothrow) uint8_t[size]);
        if (!buffer) return kavo::StatusOutOfMemory;
        header = given;
        const int64_t result = kavo::compress(image, header, buffer.get(), size, program);
        if (result != kavo::StatusOverflow || size >= maxSize) return result;
        size = std::min(size * 2, maxSize);
    }
}

}  // namespace kavo_tools
