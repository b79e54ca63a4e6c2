// Timing one codec configuration on one image at one thread count, and
// checking what comes back.
#pragma once

#include <cstdint>
#include <string>

#include "codec.h"
#include "images.h"

namespace bench {

struct RunPolicy {
    bool quick = false;   // one timed run, no warm-up
    int32_t maxRuns = 5;  // timed runs at most
    double budget = 0.5;  // seconds of timed runs aimed at per measurement
};

struct Measurement {
    std::string mode;  // "corpus", "threads" or "size"
    std::string image;
    int32_t width = 0;
    int32_t height = 0;
    std::string family;
    std::string config;
    bool lossless = false;
    int32_t threads = 1;
    uint64_t bytes = 0;
    double encodeSeconds = 0;  // median of the timed runs
    double decodeSeconds = 0;
    int32_t encodeRuns = 0;
    int32_t decodeRuns = 0;
    double squaredError = 0;  // summed over all samples
    uint64_t mismatches = 0;  // samples that differ from the input
    uint64_t streamHash = 0;  // of the encoded bytes
    std::string error;        // empty when everything worked

    int64_t pixels() const { return int64_t(width) * height; }
    double bitsPerPixel() const { return double(bytes) * 8 / double(pixels()); }
    // Peak signal-to-noise ratio over the 8-bit samples; infinite if exact.
    double psnr() const;
};

// PSNR of a summed squared error over a number of 8-bit samples.
double psnrOf(double squaredError, double samples);

Measurement measure(Codec& codec, const Image& image, int32_t threads, const RunPolicy& policy);

}  // namespace bench
