/*
 * Chooses which level and rectangle to decode for an output size, then filters the decoded block
 * to that size. planView comes first; unless its plan is direct, its two AxisMaps go to resample
 * with the decoded block. There tapsOf turns each map into integer weights, used in a horizontal
 * and then a vertical pass. planView and tapsOf must agree on the filter's reach, or tiles would
 * lack the neighbouring samples that the whole view uses.
 */
#include "resample.h"

#include <algorithm>
#include <cmath>

namespace kavo::serve {
namespace {

constexpr double Lobes = 3;
constexpr int WeightBits = 14;

// Zero at whole distances other than 0, so at ratio 1 with aligned centres each sample is returned
// unchanged. The small-t case avoids dividing by zero.
double lanczos(double t) {
    t = std::fabs(t);
    if (t < 1e-9) return 1;
    if (t >= Lobes) return 0;
    const double p = M_PI * t;
    return Lobes * std::sin(p) * std::sin(p / Lobes) / (p * p);
}

// The filter's reach in block samples for a given ratio.
double reach(double ratio) { return Lobes * std::max(ratio, 1.0); }

struct Taps {
    std::vector<int32_t> first;    // first source index of each output sample
    std::vector<int32_t> count;    // taps per output sample (all equal to `width`)
    std::vector<int16_t> weights;  // width per output sample, summing to 1 << WeightBits
    int32_t width = 0;
};

Taps tapsOf(const AxisMap& map, int64_t srcLength, int64_t outLength) {
    Taps t;
    const double scale = std::max(map.ratio, 1.0), r = reach(map.ratio);
    // Room for each sample within reach on both sides: 7 taps at ratio 1, 13 at ratio 2. Taps that
    // fall outside the reach get weight 0.
    t.width = int32_t(std::ceil(2 * r)) + 1;
    t.first.resize(size_t(outLength));
    t.weights.resize(size_t(outLength) * size_t(t.width));
    std::vector<double> w(size_t(t.width));
    for (int64_t j = 0; j < outLength; ++j) {
        const double centre = map.offset + (double(j) + 0.5) * map.ratio - 0.5;
        const int64_t first = int64_t(std::floor(centre - r)) + 1;
        double sum = 0;
        for (int32_t k = 0; k < t.width; ++k) {
            w[size_t(k)] = lanczos((double(first + k) - centre) / scale);
            sum += w[size_t(k)];
        }
        // May be negative or run past the block's end; resample clamps the index when it reads.
        t.first[size_t(j)] = int32_t(first);
        int32_t total = 0, largest = 0;
        int16_t* q = &t.weights[size_t(j) * size_t(t.width)];
        for (int32_t k = 0; k < t.width; ++k) {
            q[k] = int16_t(std::lround(w[size_t(k)] / sum * (1 << WeightBits)));
            total += q[k];
            if (q[k] > q[largest]) largest = k;
        }
        // Rounding can leave the sum slightly off 1 << WeightBits. The largest weight takes the
        // difference, where it matters least, so flat areas keep their exact value.
        q[largest] = int16_t(q[largest] + ((1 << WeightBits) - total));
    }
    (void)srcLength;
    return t;
}

int64_t clampIndex(int64_t i, int64_t length) { return std::clamp<int64_t>(i, 0, length - 1); }

}  // namespace

ViewPlan planView(int64_t width, int64_t height, int32_t levels, const Rect& region,
                  int64_t outWidth, int64_t outHeight) {
    ViewPlan plan;
    auto ceilDiv = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
    // The samples of a level as they are, when they are exactly the output.
    for (int32_t k = levels - 1; k >= 0; --k) {
        // An axis fits when it starts on a sample, yields n samples and covers them whole or ends
        // at the image's edge. At s = 4, a region from 512 to the edge of a 1001-pixel image gives
        // 251 - 128 = 123 samples, the last one partial.
        const int64_t s = int64_t(1) << k;
        auto fits = [&](int64_t start, int64_t length, int64_t n, int64_t full) {
            return start % s == 0 && ceilDiv(start + length, s) - start / s == n &&
                   (length == n * s || start + length == full);
        };
        if (fits(region.x, region.w, outWidth, width) &&
            fits(region.y, region.h, outHeight, height)) {
            plan.scaleShift = k;
            plan.decode = region;
            plan.direct = true;
            return plan;
        }
    }
    // Else the coarsest level at least as large as the output.
    int32_t k = levels - 1;
    while (k > 0 && (region.w < (outWidth << k) || region.h < (outHeight << k))) --k;
    // Both axes share the level, so the more demanding one decides. For 1000 pixels to 300, levels
    // 3 and 2 would need 2400 and 1200, so level 1 (600) is taken. Level 0 also serves
    // enlargements, with a ratio below 1.
    const int64_t s = int64_t(1) << k;
    plan.scaleShift = k;
    auto axis = [&](int64_t start, int64_t length, int64_t n, int64_t full, AxisMap& map,
                    int64_t& decodeStart, int64_t& decodeLength) {
        const double ratio = double(length) / double(n * s);
        const double first = double(start) / double(s) + 0.5 * ratio - 0.5;
        const double last = first + double(n - 1) * ratio;
        const double r = reach(ratio);
        const int64_t coarse = ceilDiv(full, s);
        // The same first tap as tapsOf finds, cut at the image's edges. With start 512, s = 2 and
        // ratio 5/3, first is 256.33 and the reach 5, so lo = 252, the offset is 4 and decoding
        // starts at pixel 504.
        const int64_t lo = std::clamp<int64_t>(int64_t(std::floor(first - r)) + 1, 0, coarse - 1);
        const int64_t hi = std::clamp<int64_t>(int64_t(std::floor(last + r)), lo, coarse - 1);
        map.offset = double(start) / double(s) - double(lo);
        map.ratio = ratio;
        decodeStart = lo * s;
        // The last sample of a level may cover fewer than s pixels, so the rectangle is cut at the
        // image's edge.
        decodeLength = std::min(full, (hi + 1) * s) - decodeStart;
    };
    axis(region.x, region.w, outWidth, width, plan.x, plan.decode.x, plan.decode.w);
    axis(region.y, region.h, outHeight, height, plan.y, plan.decode.y, plan.decode.h);
    return plan;
}

void resample(const uint8_t* src, int64_t srcWidth, int64_t srcHeight, int32_t channels,
              const AxisMap& x, const AxisMap& y, uint8_t* out, int64_t outWidth,
              int64_t outHeight) {
    const Taps tx = tapsOf(x, srcWidth, outWidth), ty = tapsOf(y, srcHeight, outHeight);
    // Rows of the block that some output row reads.
    const int64_t rowFirst = clampIndex(ty.first.front(), srcHeight);
    // First taps never decrease along the axis, so the first and last output rows bound the rows
    // needed.
    const int64_t rowLast = clampIndex(ty.first.back() + ty.width - 1, srcHeight);
    const int64_t rows = rowLast - rowFirst + 1;
    const int64_t rowSamples = outWidth * channels;
    // Horizontal pass into rows of 16-bit values carrying 6 more bits.
    std::vector<int16_t> middle(size_t(rows * rowSamples));
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* line = src + (rowFirst + r) * srcWidth * channels;
        int16_t* dst = &middle[size_t(r * rowSamples)];
        for (int64_t j = 0; j < outWidth; ++j) {
            const int16_t* w = &tx.weights[size_t(j) * size_t(tx.width)];
            for (int32_t c = 0; c < channels; ++c) {
                int32_t acc = 0;
                for (int32_t k = 0; k < tx.width; ++k)
                    acc +=
                        w[k] * line[clampIndex(tx.first[size_t(j)] + k, srcWidth) * channels + c];
                // Drops 8 of the 14 weight bits with rounding. A sample of 255 becomes 16320,
                // which leaves room in 16 bits for the filter's overshoot and negative values.
                dst[j * channels + c] =
                    int16_t((acc + (1 << (WeightBits - 7))) >> (WeightBits - 6));
            }
        }
    }
    // Vertical pass.
    std::vector<int32_t> acc(static_cast<size_t>(rowSamples));
    for (int64_t i = 0; i < outHeight; ++i) {
        std::fill(acc.begin(), acc.end(), 0);
        const int16_t* w = &ty.weights[size_t(i) * size_t(ty.width)];
        for (int32_t k = 0; k < ty.width; ++k) {
            // Clamped within the block first, then made relative to the first row kept in middle.
            const int64_t row = clampIndex(ty.first[size_t(i)] + k, srcHeight) - rowFirst;
            const int16_t* line = &middle[size_t(row * rowSamples)];
            const int32_t weight = w[k];
            for (int64_t n = 0; n < rowSamples; ++n) acc[size_t(n)] += weight * line[n];
        }
        uint8_t* dst = out + i * rowSamples;
        // Removes the 14 weight bits and the 6 carried ones; the clamp catches results that the
        // negative lobes push outside 0 to 255.
        for (int64_t n = 0; n < rowSamples; ++n)
            dst[n] = uint8_t(
                std::clamp((acc[size_t(n)] + (1 << (WeightBits + 5))) >> (WeightBits + 6), 0, 255));
    }
}

}  // namespace kavo::serve
