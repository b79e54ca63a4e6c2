// The kernels of the colour program against their scalar references,
// bit for bit, on every vector path this processor has: every length
// around the vector width, unaligned starts, and plane values across the
// whole int16 range so that the clamp and the truncating division show.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/color_kernels.h"
#include "kernel_paths.h"

using namespace kavo::dsp;

namespace {

// Lengths around the 32-pixel step, and a start 0 to 3 samples in.
constexpr int64_t kMaxLength = 100;
constexpr int64_t kOffsets = 4;

TEST(ColorKernels, SplitMatchesScalar) {
    const ColorKernels& ref = scalarColorKernels();
    std::mt19937 rng(3);
    std::vector<uint8_t> pixels(3 * (kMaxLength + kOffsets));
    for (auto& p : pixels) p = uint8_t(rng());
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::color))
        for (int64_t off = 0; off < kOffsets; ++off)
            for (int64_t n = 0; n <= kMaxLength; ++n) {
                // One guard byte past each plane must stay untouched.
                std::vector<uint8_t> a(n + 1, 7), b(n + 1, 7), c(n + 1, 7);
                std::vector<uint8_t> ra = a, rb = b, rc = c;
                k->split3(pixels.data() + 3 * off, n, a.data(), b.data(), c.data());
                ref.split3(pixels.data() + 3 * off, n, ra.data(), rb.data(), rc.data());
                ASSERT_EQ(a, ra) << path << " n " << n << " offset " << off;
                ASSERT_EQ(b, rb) << path << " n " << n << " offset " << off;
                ASSERT_EQ(c, rc) << path << " n " << n << " offset " << off;
                ASSERT_EQ(a[n], 7);
            }
}

TEST(ColorKernels, MergeMatchesScalar) {
    const ColorKernels& ref = scalarColorKernels();
    std::mt19937 rng(4);
    // Mostly values near the output range, some anywhere in int16, and the
    // values where the division and the clamp turn.
    std::uniform_int_distribution<int32_t> near(-40, 2100), any(-32768, 32767), pick(0, 9);
    const int16_t edges[] = {-32768, 32767, -9, -8, -7, -1, 0, 7, 8, 255, 256, 2047, 2048};
    const auto sample = [&] {
        const int32_t k = pick(rng);
        if (k == 0) return int16_t(any(rng));
        if (k == 1) return edges[rng() % (sizeof edges / sizeof edges[0])];
        return int16_t(near(rng));
    };
    std::vector<int16_t> planes[3];
    for (auto& p : planes) {
        p.resize(kMaxLength + kOffsets);
        for (auto& v : p) v = sample();
    }
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::color))
        for (const int32_t scale : {1, 8, 0, 3})
            for (int64_t off = 0; off < kOffsets; ++off)
                for (int64_t n = 0; n <= kMaxLength; ++n) {
                    std::vector<uint8_t> out(3 * n + 1, 7), expected = out;
                    k->merge3(planes[0].data() + off, planes[1].data() + off,
                              planes[2].data() + off, out.data(), n, scale);
                    ref.merge3(planes[0].data() + off, planes[1].data() + off,
                               planes[2].data() + off, expected.data(), n, scale);
                    ASSERT_EQ(out, expected)
                        << path << " scale " << scale << " n " << n << " offset " << off;
                }
}

TEST(ColorKernels, TermLoopsMatchScalar) {
    const ColorKernels& ref = scalarColorKernels();
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> any(-32768, 32767);
    // Factors and scaled factors as the programs give them: small, negative
    // (as 16 bits), 8 times those, and the extremes.
    const uint16_t factors[] = {0, 1, 2, 3, 8, 24, 0xFFFF, 0xFFFE, 0xFFF8, 0x8000, 0x7FFF};
    std::vector<int16_t> source(kMaxLength + kOffsets), start(kMaxLength + kOffsets);
    std::vector<uint8_t> bytes(kMaxLength + kOffsets);
    for (auto& v : source) v = int16_t(any(rng));
    for (auto& v : start) v = int16_t(any(rng));
    for (auto& v : bytes) v = uint8_t(rng());
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::color))
        for (int64_t off = 0; off < kOffsets; ++off)
            for (int64_t n = 0; n <= kMaxLength; ++n) {
                // Copies of the bindings, which clang 14 cannot capture.
                const auto check = [&, path = path, k = k](const char* what, auto run) {
                    std::vector<int16_t> x(start.begin() + off, start.begin() + off + n + 1), y = x;
                    run(*k, x.data());
                    run(ref, y.data());
                    ASSERT_EQ(x, y) << path << " " << what << " n " << n << " offset " << off;
                };
                for (const uint16_t m : factors) {
                    check("addBytes", [&](const ColorKernels& t, int16_t* x) {
                        t.addBytes(x, bytes.data() + off, n, m);
                    });
                    check("fillBytes", [&](const ColorKernels& t, int16_t* x) {
                        t.fillBytes(x, bytes.data() + off, n, m);
                    });
                    check("addPlane", [&](const ColorKernels& t, int16_t* x) {
                        t.addPlane(x, source.data() + off, n, m);
                    });
                    check("fillPlane", [&](const ColorKernels& t, int16_t* x) {
                        t.fillPlane(x, source.data() + off, n, m);
                    });
                }
                for (const int bits : {1, 2, 3})
                    check("shift", [&](const ColorKernels& t, int16_t* x) { t.shift(x, n, bits); });
                check("subtract", [&](const ColorKernels& t, int16_t* x) {
                    t.subtract(x, source.data() + off, n);
                });
            }
}

TEST(ColorKernels, MergeConvertsTheEdgeValues) {
    // The scalar reference itself: truncation toward zero, then the clamp.
    const int16_t a[] = {2047, 15, 7, -9, 300, -1};
    const int16_t zero[6] = {};
    uint8_t out[18];
    scalarColorKernels().merge3(a, zero, zero, out, 4, 8);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[9], 0);
    scalarColorKernels().merge3(a + 4, zero, zero, out, 2, 1);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[3], 0);
}

}  // namespace
