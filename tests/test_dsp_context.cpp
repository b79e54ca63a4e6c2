// The block coder's row-code kernels against their scalar references on
// random rows, bit for bit, on every kernel path this processor has; and the
// exact division the vector kernels use for the context means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/context_kernels.h"
#include "kernel_paths.h"

using namespace kavo::dsp;

namespace {

// Rows around an inner run of n positions at step s (a power of two), as the
// row ring holds them: measures of random coefficients, drawn from `spread`
// (small values reach every code and run order, the extremes make the packed
// sums and the 32-bit numerators as large as they get).
struct RunRows {
    std::vector<uint64_t> m0, m1, m2, m4;
    std::vector<int16_t> parent;
    int64_t j0, s;

    RunRows(bool oddRow, int64_t n, int64_t step, int spread, std::mt19937& rng)
        : j0(oddRow ? 4 : 5), s(step) {
        const int64_t columns = j0 + 2 * n + 16;  // with room for reads past the run
        std::uniform_int_distribution<int32_t> any(-32768, 32767), small(-spread, spread),
            pick(0, 9);
        auto value = [&]() -> int16_t {
            const int k = pick(rng);
            if (k == 0) return -32768;
            if (k == 1) return 32767;
            if (k == 2) return 0;
            return int16_t(spread ? small(rng) : any(rng));
        };
        for (auto* row : {&m0, &m1, &m2, &m4})
            for (int64_t j = 0; j < columns; ++j) row->push_back(contextMeasure(value()));
        for (int64_t x = 0; x < columns * s; ++x) parent.push_back(value());
    }
    AboveRows above() const {
        return {m1.data() + j0, m2.data() + j0, m4.data() + j0, parent.data(), j0 * s, s};
    }
};

const int64_t kRunLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 13, 16, 31, 64, 127, 2044};
const int kSpreads[] = {0, 1, 3, 12, 200, 4100};  // 0: any int16

TEST(ContextKernels, RowCodesMatchScalar) {
    std::mt19937 rng(12);
    const ContextKernels& ref = scalarContextKernels();
    for (const auto& [path, k] : kavo::test::vectorTables(&KernelSet::context))
        for (const bool odd : {false, true})
            for (const int64_t n : kRunLengths)
                for (const int spread : kSpreads)
                    for (const int32_t quality : {1024, 200, 1})
                        for (const bool chroma : {false, true}) {
                            const int64_t s = int64_t(1) << ((n + spread + int(chroma)) % 3);
                            const RunRows rows(odd, n, s, spread, rng);
                            const uint64_t* m0 = rows.m0.data() + rows.j0;
                            std::vector<uint8_t> got(n + 1, 0xEE), want(n + 1, 0xEE);
                            k->rowCodes[odd](got.data(), rows.above(), m0, n, chroma, quality);
                            ref.rowCodes[odd](want.data(), rows.above(), m0, n, chroma, quality);
                            ASSERT_EQ(got, want) << path << " odd " << odd << " n " << n
                                                 << " spread " << spread << " quality " << quality;
                        }
}

// The encoder asks for a run's codes a chunk at a time, each from a multiple
// of 8 positions with the pointers moved there: the same codes as in one go.
TEST(ContextKernels, PartsOfARunFromMultiplesOfEightGiveTheWholeRunsCodes) {
    std::mt19937 rng(14);
    auto tables = kavo::test::vectorTables(&KernelSet::context);
    tables.emplace_back("scalar", &scalarContextKernels());
    for (const auto& [path, k] : tables)
        for (const bool odd : {false, true})
            for (const int64_t s : {1, 4}) {
                const int64_t n = 203;
                const RunRows rows(odd, n, s, 12, rng);
                const AboveRows whole = rows.above();
                const uint64_t* m0 = rows.m0.data() + rows.j0;
                std::vector<uint8_t> once(n), parts(n);
                k->rowCodes[odd](once.data(), whole, m0, n, false, 1024);
                for (int64_t from = 0; from < n; from += 24) {
                    const int64_t j = odd ? from : 2 * from,
                                  count = std::min<int64_t>(24, n - from);
                    const AboveRows part{whole.m1 + j,    whole.m2 + j,        whole.m4 + j,
                                         whole.parentRow, whole.first + j * s, s};
                    k->rowCodes[odd](parts.data() + from, part, m0 + j, count, false, 1024);
                }
                ASSERT_EQ(parts, once) << path << " odd " << odd << " s " << s;
            }
}

// Small values reach every code choice and run order: a row-codes test that
// only ever saw one of them would prove little.
TEST(ContextKernels, RandomRowsReachEveryCodeAndRunOrder) {
    std::mt19937 rng(13);
    std::vector<bool> codes(16), runs(8);
    for (const int spread : kSpreads)
        for (const int32_t quality : {1024, 200}) {
            const RunRows rows(true, 2044, 1, spread, rng);
            std::vector<uint8_t> out(2044);
            scalarContextKernels().rowCodes[1](out.data(), rows.above(), rows.m0.data() + 4, 2044,
                                               false, quality);
            for (const uint8_t c : out) codes[c & 15] = true, runs[c >> 4] = true;
        }
    for (const int c : {0, 1, 2, 3, 4, 9, 10, 11, 12}) EXPECT_TRUE(codes[c]) << c;
    for (int r = 0; r <= 4; ++r) EXPECT_TRUE(runs[r]) << r;
}

// The condition that makes each reciprocal exact for every 32-bit numerator
// (see context_kernels.h), and the quotients themselves at the ends of the
// range, around multiples of the divisor and on random numerators.
TEST(ContextKernels, ReciprocalDivisionIsExact) {
    struct Case {
        Reciprocal r;
        uint32_t weight;
    };
    for (const Case c : {Case{DivideBy20, 20}, Case{DivideBy22, 22}, Case{DivideBy24, 24}}) {
        const uint32_t d = c.weight >> c.r.preShift;
        const int l = c.r.shift - 32;
        const unsigned __int128 power = (unsigned __int128)1 << (32 + l);
        const unsigned __int128 md = (unsigned __int128)c.r.multiplier * d;
        ASSERT_GE(md, power) << c.weight;
        EXPECT_LE(uint64_t(md - power), uint64_t(1) << l) << c.weight;
        std::mt19937 rng(c.weight);
        std::vector<uint32_t> xs = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u};
        for (uint64_t q = 1; q <= 0xFFFFFFFFull / c.weight; q = q * 3 + 1)
            for (const int64_t delta : {-1, 0, 1}) xs.push_back(uint32_t(q * c.weight + delta));
        for (uint64_t x = 0xFFFFFFFFull; x > 0xFFFFFFFFull - 100000; --x) xs.push_back(uint32_t(x));
        for (int i = 0; i < 1000000; ++i) xs.push_back(uint32_t(rng()));
        for (const uint32_t x : xs)
            ASSERT_EQ(divide(x, c.r), x / c.weight) << x << " / " << c.weight;
    }
}

}  // namespace
