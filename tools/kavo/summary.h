// Totals of a batch, for the closing line: files, bytes in and out, the
// ratio and the speed in megapixels per second.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kavo_cli {

struct BatchTotals {
    std::atomic<uint64_t> files{0}, failed{0}, inputBytes{0}, outputBytes{0}, pixels{0};

    // "encoded 3 files (1 failed): 120000 -> 40000 bytes, ratio 3.00, 1.2 MP in 0.10 s, 12.0 MP/s"
    std::string line(const char* verb, double seconds) const;
};

}  // namespace kavo_cli
