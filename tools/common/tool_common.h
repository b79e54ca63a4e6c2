// Helpers shared by the console programs: elapsed-time readings, whole-line
// printing and status texts.
#pragma once

#include <chrono>
#include <cstdint>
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

// A short description of a negative codec result.
const char* statusText(int64_t status);

}  // namespace kavo_tools
