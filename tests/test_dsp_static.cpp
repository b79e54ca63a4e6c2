// The static mode's row-code kernel against its scalar reference on random
// rows, bit for bit, on every kernel path this processor has; and the
// reference against the integer codes it stands for.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream.h"
#include "codes.h"
#include "dsp/static_kernels.h"
#include "kernel_paths.h"

using namespace kavo;
using namespace kavo::dsp;

namespace {

TEST(StaticKernels, CodeIsTheOrderOneCodeOfTheSentValue) {
    // Every 16-bit value: the pattern and length are exactly what
    // writeInterleaved of order 1 writes, for the value as sent.
    for (int32_t v = -32768; v <= 32767; ++v) {
        for (const bool afterRun : {false, true}) {
            const uint32_t code = staticCode(int16_t(v), afterRun);
            if (afterRun && v == 0) {
                EXPECT_EQ(code, 0u);
                continue;
            }
            const int32_t sent = afterRun && v < 0 ? v + 1 : v;
            const int length = unsignedCodeLength(interleave(sent), 1);
            if (length > 13) {  // escapes
                ASSERT_EQ(code, 1u) << v;
                continue;
            }
            ASSERT_EQ(int(code & 255), length) << v;
            uint8_t bytes[4] = {};
            BitStream s(bytes, 4);
            writeInterleaved(s, sent, 1);
            flushWord(s);
            EXPECT_EQ(loadWord(bytes) >> (32 - length), code >> 8) << v << " " << afterRun;
        }
    }
}

TEST(StaticKernels, VectorMatchesScalarOnRandomRows) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int32_t> any(-32768, 32767), small(-14, 14), pick(0, 3);
    const StaticKernels& scalar = scalarStaticKernels();
    for (const auto& [path, vector] : kavo::test::vectorTables(&KernelSet::staticCoder)) {
        for (int64_t n = 0; n < 70; ++n) {
            for (const int64_t dx : {1, 2, 3}) {
                for (const bool afterRun : {false, true}) {
                    // Exactly n dx - dx + 1 samples, so that a read past the
                    // last position shows under the address sanitizer.
                    std::vector<int16_t> row(size_t(n ? (n - 1) * dx + 1 : 0));
                    for (auto& v : row)
                        v = int16_t(pick(rng) == 0 ? 0 : pick(rng) == 1 ? any(rng) : small(rng));
                    std::vector<uint32_t> want(size_t(n) + 1, 7), got(size_t(n) + 1, 7);
                    scalar.rowCodes(want.data(), row.data(), n, dx, afterRun);
                    vector->rowCodes(got.data(), row.data(), n, dx, afterRun);
                    ASSERT_EQ(got, want) << path << " " << n << " " << dx << " " << afterRun;
                }
            }
        }
    }
}

}  // namespace
