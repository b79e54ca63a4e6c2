// The wavelet's vector kernels against their scalar references on random
// input, bit for bit, on every kernel path this processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/wavelet_kernels.h"
#include "kernel_paths.h"

using namespace kavo::dsp;

namespace {

// Uniform int16 values mixed with the extremes, so that terms wrap and clamp.
std::vector<int16_t> randomSamples(size_t n, std::mt19937& rng) {
    // pick selects one of eight equally likely cases; four of them are the extremes below, so
    // about half of all samples are extreme values.
    std::uniform_int_distribution<int32_t> any(-32768, 32767), pick(0, 7);
    const int16_t extremes[] = {32767, -32768, -32767, 0};
    std::vector<int16_t> v(n);
    for (auto& x : v) {
        const int32_t k = pick(rng);
        // For k from 0 to 3 the sample is extremes[k]; from 4 to 7 a fresh value is drawn. The
        // generator is seeded by each test, so a failing row comes back on the next run.
        x = k < 4 ? extremes[k] : int16_t(any(rng));
    }
    return v;
}

// Lengths around the vector width and its multiples.
const int64_t kLengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 64, 100, 389};

// Runs all 2 x 2 x 2 = 8 lift kernels of a path at each length. The table is indexed by cubic,
// update and inverse in that order.
TEST(WaveletKernels, LiftRowsMatchScalar) {
    const WaveletKernels& ref = scalarWaveletKernels();
    std::mt19937 rng(7);
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::wavelet))
        for (const int64_t n : kLengths)
            for (int cubic = 0; cubic < 2; ++cubic)
                for (int update = 0; update < 2; ++update)
                    for (int inverse = 0; inverse < 2; ++inverse) {
                        const auto a = randomSamples(n, rng), b = randomSamples(n, rng),
                                   c = randomSamples(n, rng), d = randomSamples(n, rng);
                        // The lift changes its first row in place, so both kernels must start from
                        // equal copies; the four source rows are shared between them.
                        auto x = randomSamples(n, rng), y = x;
                        k->lift[cubic][update][inverse](x.data(), a.data(), b.data(), c.data(),
                                                        d.data(), n);
                        ref.lift[cubic][update][inverse](y.data(), a.data(), b.data(), c.data(),
                                                         d.data(), n);
                        // Stops at the first difference, whose message names the path, length and
                        // kernel.
                        ASSERT_EQ(x, y) << path << " n " << n << " cubic " << cubic << " update "
                                        << update << " inverse " << inverse;
                    }
}

// Split is compared with the scalar kernel, while merge is checked by round trip: it must rebuild
// the samples that were split.
TEST(WaveletKernels, SplitAndMergeMatchScalar) {
    const WaveletKernels& ref = scalarWaveletKernels();
    std::mt19937 rng(8);
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::wavelet))
        for (const int64_t m : kLengths) {
            const auto x = randomSamples(m, rng);
            // Rounded up because an odd length has one more even-position sample than odd ones: m
            // = 33 gives 17 and 16. Both halves get the larger size, and the spare odd slot starts
            // at zero in both copies, so the comparison covers it as well.
            const size_t half = size_t(m + 1) / 2;
            std::vector<int16_t> e1(half), o1(half), e2(half), o2(half);
            k->split(x.data(), m, e1.data(), o1.data());
            ref.split(x.data(), m, e2.data(), o2.data());
            // The halves are proved equal to the reference before merging, so a failure further
            // down points to merge and not to split.
            ASSERT_EQ(e1, e2) << path << " " << m;
            ASSERT_EQ(o1, o2) << path << " " << m;
            // Merging writes exactly m samples.
            std::vector<int16_t> back(m + 1, 99);
            k->merge(back.data(), m, e1.data(), o1.data());
            ASSERT_EQ(std::vector<int16_t>(back.begin(), back.begin() + m), x) << path << " " << m;
            // The extra sample past the end keeps its 99 unless merge writes too far, which a
            // vector store at a length such as 17 could do.
            ASSERT_EQ(back[m], 99) << path << " " << m;
        }
}

// Covers short and uneven lengths and both oddOnly settings; the test after this one covers each
// coefficient value, but at a single length.
TEST(WaveletKernels, ScalingMatchesScalar) {
    const WaveletKernels& ref = scalarWaveletKernels();
    std::mt19937 rng(9);
    // The pipelines' maxQuality values, and one the fast forms do not cover.
    const int32_t cases[][2] = {{1, 1024},   {512, 1024},  {1023, 1024}, {1, 8192},
                                {100, 8192}, {8191, 8192}, {700, 3000},  {5, 65536}};
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::wavelet))
        for (const auto& [levelQuality, maxQuality] : cases)
            for (const int64_t n : kLengths)
                for (const bool oddOnly : {false, true}) {
                    const auto x = randomSamples(n, rng);
                    // Each kernel works in place, so each needs a copy of its own. Dequantize
                    // starts from the raw samples and not from the quantized ones, so it also
                    // meets the extremes, where its results are most likely to clamp or wrap.
                    auto q1 = x, q2 = x, d1 = x, d2 = x;
                    k->quantize(q1.data(), n, oddOnly, levelQuality, maxQuality);
                    ref.quantize(q2.data(), n, oddOnly, levelQuality, maxQuality);
                    ASSERT_EQ(q1, q2)
                        << path << " " << levelQuality << "/" << maxQuality << " n " << n;
                    k->dequantize(d1.data(), n, oddOnly, levelQuality, maxQuality);
                    ref.dequantize(d2.data(), n, oddOnly, levelQuality, maxQuality);
                    ASSERT_EQ(d1, d2)
                        << path << " " << levelQuality << "/" << maxQuality << " n " << n;
                }
}

// The vector scaling replaces divisions by multiplies; this checks every
// int16 coefficient at every level quality the pipelines can use (1 up to
// maxQuality - 1 for both maxQuality values), both directions.
TEST(WaveletKernels, ScalingIsExactOverTheWholeRange) {
    const WaveletKernels& ref = scalarWaveletKernels();
    std::vector<int16_t> all(65536);
    // Going through uint16_t gives each 16-bit pattern once: index 32767 stays 32767, 32768
    // becomes -32768 and 65535 becomes -1.
    for (size_t i = 0; i < all.size(); ++i) all[i] = int16_t(uint16_t(i));
    for (const auto& [path, table] : kavo::test::vectorTables(&KernelSet::wavelet))
        for (const int32_t maxQuality : {1024, 8192}) {
            const WaveletKernels* k = table;  // a binding cannot be shared with the threads
            // Zero means no mismatch, which works because q starts at 1. The max reduction merges
            // the threads' values, so after the loop this holds the highest failing level quality.
            int32_t firstBad = 0;
#pragma omp parallel for schedule(dynamic, 64) reduction(max : firstBad)
            // The iterations are independent: each makes its own buffers and only reads the shared
            // input. For maxQuality 8192 that is 8191 qualities, two directions and 65536 values,
            // about a billion results per path, hence the threads.
            for (int32_t q = 1; q < maxQuality; ++q) {
                for (const bool forward : {true, false}) {
                    auto x = all, y = all;
                    (forward ? k->quantize : k->dequantize)(x.data(), 65536, false, q, maxQuality);
                    (forward ? ref.quantize : ref.dequantize)(y.data(), 65536, false, q,
                                                              maxQuality);
                    // Only recorded here, because a fatal assertion returns from the function and
                    // a return may not leave an OpenMP parallel loop.
                    if (x != y) firstBad = std::max(firstBad, q);
                }
            }
            // Not fatal, so the other maxQuality and the remaining paths are still checked after a
            // failure.
            EXPECT_EQ(firstBad, 0) << path << " maxQuality " << maxQuality;
        }
}

}  // namespace
