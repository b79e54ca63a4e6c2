// Allocation failures and scratch memory of compress and decompress, seen
// through the allocator shim: failing each allocation in turn always gives
// StatusOutOfMemory (or, for an allocation the call can do without, the
// normal result) with nothing leaked and nothing allocated inside a parallel
// loop; and a very wide, very short image needs little more than its work
// planes.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "bitstream.h"
#include "codes.h"
#include "color_program.h"
#include "common.h"
#include "header.h"
#include "kavo/kavo.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::ScopedThreads;

// A smooth image with noise, so that every coder mode sees runs and larger
// values.
std::vector<uint8_t> testImage(const Header& h) {
    std::mt19937 rng(5);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    for (size_t i = 0; i < image.size(); ++i) {
        const double v = 128 + 90 * std::sin(double(i % 97) * 0.11) * std::cos(double(i) * 0.003);
        image[i] = uint8_t(std::clamp(v + int(rng() % 21) - 10, 0.0, 255.0));
    }
    return image;
}

// Checks that the report shows a clean call: nothing allocated inside a
// parallel loop and everything freed again.
void expectClean(const alloc_shim::Report& r, const std::string& what) {
    EXPECT_EQ(r.inParallel, 0) << what << ": allocations inside a parallel loop";
    EXPECT_EQ(r.liveBlocks, 0) << what << ": blocks leaked";
    EXPECT_EQ(r.liveBytes, 0) << what << ": bytes leaked";
}

struct Case {
    int32_t encoder, filter, colorLayout;
};

std::string describe(const Case& c) {
    return "encoder " + std::to_string(c.encoder) + " filter " + std::to_string(c.filter) +
           " layout " + std::to_string(c.colorLayout);
}

// Every coder mode (and one encoder value above 2) with both filters, on a
// plain layout with a colour program over two layers of three channels and
// on the mosaic layouts. 72x40 with 32-sample blocks has several blocks per
// level, and blocks wide enough for the cached context rows also in the
// mosaic sub-lattices.
std::vector<Case> sweepCases() {
    std::vector<Case> cases;
    int32_t mosaic = LayoutMosaicOddA;
    for (int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext, 5})
        for (int32_t filter : {LiftLinear, LiftCubic}) {
            cases.push_back({encoder, filter, LayoutBGR});
            cases.push_back({encoder, filter, mosaic});
            mosaic = mosaic == LayoutMosaicOther ? LayoutMosaicOddA : mosaic + 1;
        }
    return cases;
}

Header headerOf(const Case& c) {
    const bool plain = !isMosaicLayout(c.colorLayout);
    // Lossy with the cubic filter; the plain case then has chroma planes.
    const int32_t quality = c.filter == LiftCubic ? 600 : 1024;
    return Header(72, 40, plain ? 2 : 1, plain ? 3 : 2, 8, quality, plain && quality < 1024 ? 2 : 1,
                  5, c.filter, 0, c.encoder, c.colorLayout);
}

TEST(AllocationFailure, EveryPointOfCompressAndDecompressFailsCleanly) {
    // Parallel loops even for these small planes, with a small team.
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const ScopedThreads threads(3);
    for (const Case& c : sweepCases()) {
        const Header header = headerOf(c);
        const ColorTransformProgram* program =
            isMosaicLayout(c.colorLayout) ? nullptr : &defaultColorProgram();
        const std::vector<uint8_t> image = testImage(header);
        std::vector<uint8_t> buffer(image.size() * 4 + 4096);

        // The clean run gives the reference stream and the allocation count.
        Header h = header;
        alloc_shim::start();
        const int64_t size = compress(image.data(), h, buffer.data(), buffer.size(), program);
        const alloc_shim::Report clean = alloc_shim::stop();
        ASSERT_GT(size, 0) << describe(c);
        expectClean(clean, describe(c) + " compress");
        ASSERT_GT(clean.allocations, 0);
        const std::vector<uint8_t> stream(buffer.begin(), buffer.begin() + size);

        for (int64_t n = 1; n <= clean.allocations; ++n) {
            h = header;
            alloc_shim::start(n);
            const int64_t result = compress(image.data(), h, buffer.data(), buffer.size(), program);
            const alloc_shim::Report r = alloc_shim::stop();
            const std::string what = describe(c) + " compress, allocation " + std::to_string(n);
            EXPECT_TRUE(r.injected) << what;
            expectClean(r, what);
            if (result != StatusOutOfMemory) {
                ASSERT_EQ(result, size) << what;
                EXPECT_TRUE(std::equal(stream.begin(), stream.end(), buffer.begin())) << what;
            }
        }

        std::vector<uint8_t> decoded(image.size(), 0xA5);
        for (const bool scanOnly : {false, true}) {
            std::fill(decoded.begin(), decoded.end(), uint8_t(0xA5));
            Header d;
            alloc_shim::start();
            const int64_t status =
                decompress(decoded.data(), d, stream.data(), stream.size(), scanOnly);
            const alloc_shim::Report cleanDecode = alloc_shim::stop();
            ASSERT_EQ(status, StatusOk) << describe(c);
            expectClean(cleanDecode, describe(c) + " decompress");
            const std::vector<uint8_t> reference = decoded;
            if (c.filter == LiftLinear && !scanOnly) {
                EXPECT_EQ(reference, image) << describe(c);
            }

            for (int64_t n = 1; n <= cleanDecode.allocations; ++n) {
                std::fill(decoded.begin(), decoded.end(), uint8_t(0xA5));
                alloc_shim::start(n);
                const int64_t result =
                    decompress(decoded.data(), d, stream.data(), stream.size(), scanOnly);
                const alloc_shim::Report r = alloc_shim::stop();
                const std::string what = describe(c) + (scanOnly ? " scan" : " decompress") +
                                         ", allocation " + std::to_string(n);
                EXPECT_TRUE(r.injected) << what;
                expectClean(r, what);
                if (result == StatusOutOfMemory) {
                    // A failed call leaves the samples untouched.
                    EXPECT_TRUE(std::all_of(decoded.begin(), decoded.end(), [](uint8_t v) {
                        return v == 0xA5;
                    })) << what;
                } else {
                    ASSERT_EQ(result, StatusOk) << what;
                    EXPECT_EQ(decoded, reference) << what;
                }
            }
        }
    }
}

// ---- Wide, short images ---------------------------------------------------------

// The stream compress writes for an all-zero image of two planes without a
// colour program, lossless, context mode, with blocks as wide as the image
// (blockSize 31): per level and plane one block, whose first visited
// coefficient is a zero coded in one bit, after which runs are on and the
// rest of the block is one run.
std::vector<uint8_t> zeroImageStream(int32_t width, int32_t height) {
    Header h(width, height, 1, 2, 8, 1024, 1, 31, LiftLinear, 0, EncoderContext, 0);
    std::vector<uint8_t> bytes(4096);
    BitStream out(bytes.data(), bytes.size());
    writeHeader(out, h);
    writeColorProgram(out, nullptr);
    bool first = true;
    for (int64_t step = topStepOf(width, height); step >= 1; step /= 2) {
        const int64_t columns = (width - 1) / step + 1;
        int64_t positions = 0;  // of the level in the block
        for (int64_t y = 0; y < height; y += step) positions += (y & step) ? columns : columns / 2;
        uint8_t* table = out.cursor;
        out.cursor += 2 * 4;
        for (int plane = 0; plane < 2; ++plane) {
            uint8_t* start = out.cursor;
            if (first) writeSigned(out, 0, 4);
            if (positions > 0) writeUnsigned(out, 0, 0);
            if (positions > 1) writeUnsigned(out, uint32_t(positions - 1), 1);
            flushWord(out);
            storeWord(table + plane * 4, uint32_t(out.wordsFrom(start)));
        }
        first = false;
    }
    EXPECT_FALSE(out.overrun());
    bytes.resize(out.wordsFrom(bytes.data()) * 4);
    return bytes;
}

// Scratch besides the work planes (two bytes per sample) that any geometry
// may need with a team of four threads.
constexpr int64_t ScratchAllowance = int64_t(4) << 20;

TEST(WideImage, CompressNeedsLittleBeyondItsPlanes) {
    const ScopedThreads threads(4);
    const int32_t width = 2000000, height = 5;
    const std::vector<uint8_t> image(size_t(width) * height * 2, 0);
    std::vector<uint8_t> buffer(1 << 20);
    Header h(width, height, 1, 2, 8, 1024, 1, 31, LiftLinear, 0, EncoderContext, 0);
    alloc_shim::start();
    const int64_t size = compress(image.data(), h, buffer.data(), buffer.size(), nullptr);
    const alloc_shim::Report r = alloc_shim::stop();
    expectClean(r, "compress");
    EXPECT_LE(r.peakBytes, 2 * int64_t(image.size()) + ScratchAllowance);
    // The hand-built stream of the next test is the one compress writes.
    ASSERT_GT(size, 0);
    buffer.resize(size_t(size));
    EXPECT_EQ(buffer, zeroImageStream(width, height));
}

TEST(WideImage, HostileGeometryDecodesWithinItsPlanes) {
    // 20,000,000 x 5 samples in two planes, one block per plane: a stream
    // of a few hundred bytes whose rows are far wider than any block the
    // context rows are cached for.
    const ScopedThreads threads(4);
    const int32_t width = 20000000, height = 5;
    const std::vector<uint8_t> stream = zeroImageStream(width, height);
    EXPECT_LT(stream.size(), 1024u);
    std::vector<uint8_t> image(size_t(width) * height * 2, 0xA5);
    Header h;
    alloc_shim::start();
    const int64_t status = decompress(image.data(), h, stream.data(), stream.size(), false);
    const alloc_shim::Report r = alloc_shim::stop();
    EXPECT_EQ(status, StatusOk);
    expectClean(r, "decompress");
    EXPECT_LE(r.peakBytes, 2 * int64_t(image.size()) + ScratchAllowance);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t v) { return v == 0; }));
}

}  // namespace
