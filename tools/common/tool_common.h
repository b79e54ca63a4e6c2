// Helpers shared by the console programs: elapsed-time readings, whole-line
// printing, the sample-count limit of the codec, status texts, and a
// compress call that grows its output buffer when the stream does not fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>

#include <kavo/kavo.h>

namespace kavo_tools {

// Wall-clock seconds since construction, read in 100-nanosecond ticks.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const;

private:
    std::chrono::steady_clock::time_point start_;
};

// Writes the parts as one line and flushes it at once.
template <class... Parts>
void printLine(std::ostream& out, const Parts&... parts) {
    (out << ... << parts) << std::endl;
}

// True when rows x cols x 3 samples stay below 2^31, the codec's limit, and
// neither count is negative. Exact for every pair of 32-bit counts.
bool sampleCountFits(int64_t rows, int64_t cols);

// A short description of a negative codec result.
const char* statusText(int64_t status);

// Calls compress with a buffer of initialSize bytes and, while the stream
// does not fit, again with twice the size, up to maxSize. Returns the stream
// size (the stream is at the start of buffer) or the last failure; an
// allocation failure gives StatusOutOfMemory. The header is rebuilt from
// its given value for every attempt and holds what compress set after it.
int64_t compressGrowing(const uint8_t* image, kavo::Header& header,
                        const kavo::ColorTransformProgram* program, uint64_t initialSize,
                        uint64_t maxSize, std::unique_ptr<uint8_t[]>& buffer);

}  // namespace kavo_tools
