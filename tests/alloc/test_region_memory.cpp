// Memory of region and scaled decodes, seen through the allocator shim: a
// region costs the blocks and windows around it, not planes of the whole
// image, also for headers that claim huge images over a few bytes; a
// scaled decode of a plain layout allocates planes of the scaled size; and
// every allocation of a region decode can fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "bitstream.h"
#include "common.h"
#include "kavo/kavo.h"
#include "region_decode.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::ScopedThreads;

// Samples with structure and noise, so that blocks hold real payloads.
std::vector<uint8_t> noisyImage(const Header& h) {
    std::mt19937 random(3);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t((i / size_t(h.channels)) % size_t(h.width) / 3 + random() % 64);
    return image;
}

std::vector<uint8_t> streamOf(const Header& header, const ColorTransformProgram* program) {
    Header h = header;
    const std::vector<uint8_t> image = noisyImage(h);
    std::vector<uint8_t> stream(compressBound(h, program));
    const int64_t n = compress(image.data(), h, stream.data(), stream.size(), program);
    EXPECT_GT(n, 0);
    stream.resize(size_t(std::max<int64_t>(n, 0)));
    return stream;
}

// The stream of a 1 x 1 image of one channel (44 bytes: header, colour
// program, one table entry and one payload word) under a header that claims
// width x height samples of `layers` x `channels` planes.
std::vector<uint8_t> claimingStream(int32_t width, int32_t height, int32_t channels,
                                    int32_t layers = 1) {
    std::vector<uint8_t> stream =
        streamOf(Header(1, 1, 1, 1, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, 0), nullptr);
    storeWord(stream.data() + 8, uint32_t(width));
    storeWord(stream.data() + 12, uint32_t(height));
    storeWord(stream.data() + 16, uint32_t(layers - 1) << 16 | uint32_t(channels - 1));
    return stream;
}

struct Measured {
    int64_t result;
    alloc_shim::Report report;
};

Measured regionOf(std::vector<uint8_t>& out, const std::vector<uint8_t>& stream, int32_t scale,
                  int32_t x, int32_t y, int32_t w, int32_t h) {
    Header d;
    alloc_shim::start();
    const int64_t result =
        decompressRegion(out.data(), d, stream.data(), stream.size(), scale, x, y, w, h);
    return {result, alloc_shim::stop()};
}

// What a scan of the stream says: a region decode of an incomplete stream
// gives the same wanted size.
int64_t scanOf(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> none(1);
    Header d;
    return decompress(none.data(), d, stream.data(), stream.size(), true);
}

TEST(RegionMemory, ManyChannelsCostTheRegionNotThePlanes) {
    // 65,536 channels of 128 x 128 (4 GiB of planes) claimed by 44 bytes.
    const ScopedThreads threads(4);
    const std::vector<uint8_t> stream = claimingStream(128, 128, 65536);
    ASSERT_EQ(stream.size(), 44u);
    std::vector<uint8_t> out(size_t(16) * 16 * 65536, 0xA5);
    const Measured m = regionOf(out, stream, 0, 50, 60, 16, 16);
    EXPECT_EQ(m.result, scanOf(stream));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
    // No level table is held, so no block can be malformed: the batches
    // write the image as they go.
    EXPECT_LE(m.report.peakBytes, int64_t(4) << 20);
    EXPECT_EQ(m.report.liveBytes, 0);
}

TEST(RegionMemory, MillionsOfOneSamplePlanesCostTheirOutput) {
    // 32 layers of 65,536 channels of 1 x 1: the image is 2 MiB, and every
    // plane is a batch's share with its block records.
    const ScopedThreads threads(4);
    const std::vector<uint8_t> stream = claimingStream(1, 1, 65536, 32);
    const int64_t planes = int64_t(65536) * 32;
    std::vector<uint8_t> out(size_t(planes), 0xA5);
    const Measured m = regionOf(out, stream, 0, 0, 0, 1, 1);
    EXPECT_EQ(m.result, scanOf(stream));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; }));
    // Chroma flags and a batch.
    EXPECT_LE(m.report.peakBytes, 4 * planes + regionBatchBytes + (int64_t(2) << 20));
    EXPECT_EQ(m.report.liveBytes, 0);
}

TEST(RegionMemory, RandomBodyUnderAHugeHeaderCostsLittle) {
    // 8192 x 8192 x 3 (400 MB of planes) over a null colour program and 4
    // KiB of random words.
    const ScopedThreads threads(4);
    std::vector<uint8_t> stream = claimingStream(8192, 8192, 3);
    stream.resize(36);
    std::mt19937 random(20);
    for (int i = 0; i < 4096; ++i) stream.push_back(uint8_t(random()));
    std::vector<uint8_t> out(size_t(16) * 16 * 3, 0xA5);
    const Measured m = regionOf(out, stream, 0, 4000, 4000, 16, 16);
    EXPECT_TRUE(m.result == StatusMalformed || m.result == scanOf(stream)) << m.result;
    EXPECT_LE(m.report.peakBytes, int64_t(1) << 20);
    EXPECT_EQ(m.report.liveBytes, 0);
}

// 1024 x 1024 x 3, lossless, 64-sample blocks: 6 MiB of planes.
const std::vector<uint8_t>& largeStream() {
    static const std::vector<uint8_t> stream =
        streamOf(Header(1024, 1024, 1, 3, 8, 1024, 1, 6, LiftLinear, 0, EncoderContext, LayoutBGR),
                 &defaultColorProgram());
    return stream;
}
constexpr int64_t LargePlanes = int64_t(1024) * 1024 * 3 * 2;

TEST(RegionMemory, ATileCostsTheBlocksAroundIt) {
    // A 128 x 128 tile at any scale needs at most 4 x 4 blocks per level.
    const ScopedThreads threads(4);
    std::vector<uint8_t> out(size_t(128) * 128 * 3);
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t span = 128 << k;
        const Measured m =
            regionOf(out, largeStream(), k, 3 * span % 1024, span % 1024, span, span);
        ASSERT_EQ(m.result, StatusOk) << k;
        EXPECT_LE(m.report.peakBytes, LargePlanes / 4) << k;
        EXPECT_EQ(m.report.liveBytes, 0) << k;
    }
}

TEST(ScaledMemory, PlainLayoutsDecodePlanesOfTheScaledSize) {
    const ScopedThreads threads(4);
    const std::vector<uint8_t>& stream = largeStream();
    for (int32_t k = 1; k < 4; ++k) {
        std::vector<uint8_t> out(size_t(1024 >> k) * (1024 >> k) * 3);
        Header d;
        alloc_shim::start();
        ASSERT_EQ(decompressScaled(out.data(), d, stream.data(), stream.size(), k), StatusOk);
        const alloc_shim::Report r = alloc_shim::stop();
        // The scaled planes and some tables and row buffers.
        EXPECT_LE(r.peakBytes, (LargePlanes >> 2 * k) + (int64_t(1) << 19)) << k;
    }
}

TEST(RegionMemory, EveryAllocationOfARegionDecodeFailsCleanly) {
    // Parallel loops even for these small planes, several batches, and a
    // truncated stream besides the whole one.
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const ScopedThreads threads(3);
    const int64_t savedBudget = regionBatchBytes;
    regionBatchBytes = 1;
    const Header header(72, 40, 2, 3, 8, 600, 2, 4, LiftCubic, 0, EncoderContext, LayoutBGR);
    const std::vector<uint8_t> whole = streamOf(header, &defaultColorProgram());
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + int64_t(whole.size() / 2));
    for (const auto* stream : {&whole, &cut}) {
        std::vector<uint8_t> reference(size_t(30) * 20 * 6, 0xA5);
        const Measured clean = regionOf(reference, *stream, 0, 21, 13, 30, 20);
        ASSERT_GE(clean.result, 0);
        EXPECT_EQ(clean.report.inParallel, 0);
        for (int64_t n = 1; n <= clean.report.allocations; ++n) {
            const std::string what = "allocation " + std::to_string(n);
            std::vector<uint8_t> out(reference.size(), 0xA5);
            Header d;
            alloc_shim::start(n);
            const int64_t result =
                decompressRegion(out.data(), d, stream->data(), stream->size(), 0, 21, 13, 30, 20);
            const alloc_shim::Report r = alloc_shim::stop();
            EXPECT_TRUE(r.injected) << what;
            EXPECT_EQ(r.inParallel, 0) << what;
            EXPECT_EQ(r.liveBytes, 0) << what;
            if (result == StatusOutOfMemory) {
                EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xA5)) << what;
            } else {
                EXPECT_EQ(result, clean.result) << what;
                EXPECT_EQ(out, reference) << what;
            }
        }
    }
    regionBatchBytes = savedBudget;
}

}  // namespace
