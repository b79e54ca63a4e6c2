// Encode and decode timing: a warm-up run, then as many timed runs as fit
// the time budget (at most maxRuns, at least one), reporting the median.
// A configuration whose warm-up alone exceeds three budgets keeps the
// warm-up as its single measurement.
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ok stays false until all runs are done, so an early return reports a failure without further
// work.
struct Timing {
    double median = 0;
    int32_t runs = 0;
    bool ok = false;
};

// Runs step as the policy says; stops at the first failure.
Timing timeRuns(const std::function<bool()>& step, const RunPolicy& policy) {
    std::vector<double> times;
    Timing timing;
    // Quick mode keeps this single run, and as it has no warm-up, its time includes any first-use
    // costs.
    int32_t runs = 1;
    if (!policy.quick) {
        const Clock::time_point start = Clock::now();
        if (!step()) return timing;
        const double warm = seconds(Clock::now() - start);
        // With a budget of 0.5 s the limit is 1.5 s: a warm-up of 2 s becomes the result itself.
        if (warm > 3 * policy.budget) {
            timing = {warm, 1, true};
            return timing;
        }
        // A warm-up of 0.12 s in a budget of 0.5 s gives 4 runs, and one of 0.4 s gives 1. The
        // lower bound on warm avoids a division by zero when the clock shows no time passing.
        runs = std::clamp(int32_t(policy.budget / std::max(warm, 1e-6)), 1, policy.maxRuns);
    }
    for (int32_t r = 0; r < runs; ++r) {
        const Clock::time_point start = Clock::now();
        if (!step()) return timing;
        times.push_back(seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    // An even number of runs has no middle one, so the two nearest the middle are averaged: 1, 2,
    // 4 and 9 give 3.
    timing.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    timing.runs = int32_t(n);
    timing.ok = true;
    return timing;
}

// The result depends on the order of the bytes as well as their values. It serves only to compare
// streams across thread counts without keeping them.
uint64_t fnv1a(std::span<const uint8_t> bytes) {
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

// Compares the decoded samples with the input; describes the first mismatch.
void compare(const uint8_t* input, const uint8_t* decoded, const Pixels& view, Measurement& m) {
    const size_t n = view.bytes();
    m.squaredError = 0;
    m.mismatches = 0;
    // n is no valid index and stands for no mismatch found yet.
    size_t first = n;
    for (size_t i = 0; i < n; ++i) {
        // The samples are widened to signed values first, so that 3 against 5 gives -2 and does
        // not wrap.
        const int32_t d = int32_t(decoded[i]) - int32_t(input[i]);
        if (d) {
            if (first == n) first = i;
            ++m.mismatches;
            m.squaredError += double(d) * d;
        }
    }
    if (m.lossless && m.mismatches) {
        // Three samples make a pixel: at width 640, sample 1925 is in pixel 641, which is x 1, y
        // 1, channel 2. The channel follows the order the codec was given, blue first or red
        // first. Lossy codecs are expected to differ and get no error.
        const size_t pixel = first / 3;
        m.error = "decoded samples differ from the input: " + std::to_string(m.mismatches) +
                  " of " + std::to_string(n) + ", first at x " +
                  std::to_string(pixel % size_t(view.width)) + " y " +
                  std::to_string(pixel / size_t(view.width)) + " channel " +
                  std::to_string(first % 3) + " (" + std::to_string(input[first]) + " became " +
                  std::to_string(decoded[first]) + ")";
    }
}

}  // namespace

double psnrOf(double squaredError, double samples) {
    // Exact samples would lead to a division by zero below.
    if (squaredError <= 0) return std::numeric_limits<double>::infinity();
    // A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

double Measurement::psnr() const { return psnrOf(squaredError, double(pixels()) * 3); }

// Encodes, then decodes the stream of the last encoding run and checks the last decoded picture,
// outside the timed part. A failure returns early with error set and the later fields at their
// defaults.
Measurement measure(Codec& codec, const Image& image, int32_t threads, const RunPolicy& policy) {
    Measurement m;
    m.image = image.name;
    m.width = image.bgr.cols;
    m.height = image.bgr.rows;
    m.family = codec.family();
    m.config = codec.config();
    m.lossless = codec.lossless();
    m.threads = threads;
    const Pixels view = image.view(codec.wantsRgb());

    std::string error;
    const Timing encode = timeRuns([&] { return codec.encode(view, threads, error); }, policy);
    if (!encode.ok) {
        m.error = "encoding failed: " + error;
        return m;
    }
    m.encodeSeconds = encode.median;
    m.encodeRuns = encode.runs;
    // The span does not own the bytes, so the codec has to keep them unchanged through all the
    // decoding runs.
    const std::span<const uint8_t> stream = codec.encoded();
    m.bytes = stream.size();
    m.streamHash = fnv1a(stream);

    const uint8_t* decoded = nullptr;
    const Timing decode = timeRuns(
        [&] {
            decoded = codec.decode(stream, view.width, view.height, threads, error);
            return decoded != nullptr;
        },
        policy);
    if (!decode.ok) {
        m.error = "decoding failed: " + error;
        return m;
    }
    m.decodeSeconds = decode.median;
    m.decodeRuns = decode.runs;
    compare(view.data, decoded, view, m);
    return m;
}

}  // namespace bench
