// Hostile streams: every truncation and thousands of fixed-seed mutations of
// small valid streams must give a defined result, and every early return
// must leave the caller's samples untouched.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bitstream.h"
#include "decode_checks.h"
#include "kavo/kavo.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::claimedSamples;
using fixture::definedResult;
using fixture::ScopedThreads;

// A valid stream to damage: its header, and whether it carries the tools'
// colour program.
struct Sample {
    Header header;
    bool toolProgram;
};

std::vector<uint8_t> makeStream(Header h, bool toolProgram) {
    std::mt19937 rng(h.width * 31 + h.encoder);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 7 / 5) % 200 + rng() % 40);
    std::vector<uint8_t> out(image.size() * 8 + 4096);
    const int64_t size = compress(image.data(), h, out.data(), out.size(),
                                  toolProgram ? &defaultColorProgram() : nullptr);
    EXPECT_GT(size, 0);
    out.resize(size_t(size));
    return out;
}

// Decodes `stream` into a patterned buffer and checks the result; returns
// false if the result is undefined or an early return touched the samples.
bool decodeChecks(const std::vector<uint8_t>& stream, size_t bytes,
                  int64_t sampleCap = int64_t(1) << 16) {
    Header h;
    int64_t result = decompress(nullptr, h, stream.data(), bytes, false);
    if (result != StatusOk) return definedResult(result);
    const int64_t samples = int64_t(h.width) * h.height * h.layers * h.channels;
    const int64_t claimed = claimedSamples(h);
    if (h.width < 0 || h.height < 0 || claimed >= (int64_t(1) << 31)) {
        // Refused before any allocation.
        Header d;
        uint8_t image[4] = {};
        return decompress(image, d, stream.data(), bytes, false) == StatusMalformed ||
               decompress(image, d, stream.data(), bytes, false) > 0;
    }
    if (claimed > sampleCap) return true;  // plausible, but left to the fuzzer
    for (bool scanOnly : {true, false}) {
        std::vector<uint8_t> out(size_t(samples) + 1, 0xC3);
        Header d;
        result = decompress(out.data(), d, stream.data(), bytes, scanOnly);
        if (!definedResult(result)) return false;
        const bool untouchedExpected = scanOnly || result < 0;
        if (untouchedExpected)
            for (uint8_t b : out)
                if (b != 0xC3) return false;
        if (out.back() != 0xC3) return false;  // nothing written past the samples
    }
    return true;
}

}  // namespace

TEST(Mutation, TruncationsAndCorruptionsGiveDefinedResults) {
    const Sample samples[] = {
        {Header(13, 9, 1, 3, 0, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR), true},
        {Header(17, 6, 1, 3, 0, 300, 2, 2, LiftCubic, 0, EncoderAdaptive, LayoutBGR), true},
        {Header(9, 11, 1, 1, 0, 1024, 1, 3, LiftLinear, 0, EncoderStatic, LayoutMosaicOddA), false},
        // Encoder 7 codes like EncoderContext with every context zero.
        {Header(8, 7, 2, 2, 0, 120, 3, 2, LiftCubic, 0, 7, LayoutMosaicEvenB), false},
        {Header(1, 5, 1, 3, 0, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutRGB), true},
    };
    std::mt19937 rng(20261221);
    size_t tried = 0;
    // Threads are not the point here; two keep thousands of tiny decodes fast.
    const ScopedThreads team(2);
    for (const Sample& s : samples) {
        const std::vector<uint8_t> stream = makeStream(s.header, s.toolProgram);
        for (size_t bytes = 0; bytes <= stream.size(); ++bytes, ++tried)
            ASSERT_TRUE(decodeChecks(stream, bytes)) << "truncated to " << bytes;
        for (int i = 0; i < 1500; ++i, ++tried) {
            std::vector<uint8_t> mutated = stream;
            const size_t at = rng() % mutated.size();
            switch (i % 3) {
                case 0: mutated[at] ^= uint8_t(1u << (rng() % 8)); break;
                case 1: mutated[at] = uint8_t(rng()); break;
                default: {  // a length word, or any word, changed by a small or wild amount
                    const size_t word = (at / 4) * 4;
                    const uint32_t delta = rng() % 2 ? rng() % 5 : rng();
                    storeWord(&mutated[word], loadWord(&mutated[word]) + delta);
                }
            }
            ASSERT_TRUE(decodeChecks(mutated, mutated.size())) << "mutation " << i;
        }
    }
    std::printf("mutation sweep: %zu inputs tried\n", tried);
    EXPECT_GT(tried, 7000u);
}

TEST(Mutation, FuzzerRegressionsStayFixed) {
    namespace fs = std::filesystem;
    const fs::path folder = KAVO_REGRESSIONS_DIR;
    size_t replayed = 0;
    if (fs::exists(folder))
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().rfind("decompress-", 0) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
            EXPECT_TRUE(decodeChecks(bytes, bytes.size(), int64_t(4) << 20)) << e.path();
            ++replayed;
        }
    if (replayed == 0) GTEST_SKIP() << "no decompress regressions in " << folder;
    std::printf("replayed %zu decompress regression(s)\n", replayed);
}
