// The closing line of a batch (see summary.h).
#include "summary.h"

#include <cstdio>

namespace kavo_cli {

std::string BatchTotals::line(const char* verb, double seconds) const {
    // The byte counters are read once, so the printed sizes and the ratio agree even while other
    // threads still add to them.
    const uint64_t in = inputBytes, out = outputBytes;
    const double megapixels = double(pixels) / 1e6;
    char text[256];
    std::snprintf(text, sizeof text, "%s %llu file%s", verb, (unsigned long long)files.load(),
                  files == 1 ? "" : "s");
    std::string s = text;
    if (failed) s += " (" + std::to_string(failed.load()) + " failed)";
    // A zero output size or duration prints 0 instead of dividing by it; 120000 bytes in and 40000
    // out give 3.00.
    std::snprintf(
        text, sizeof text, ": %llu -> %llu bytes, ratio %.2f, %.1f MP in %.2f s, %.1f MP/s",
        (unsigned long long)in, (unsigned long long)out, out ? double(in) / double(out) : 0.0,
        megapixels, seconds, seconds > 0 ? megapixels / seconds : 0.0);
    return s + text;
}

}  // namespace kavo_cli
