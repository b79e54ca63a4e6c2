// Region decoding: every rectangle at every scale gives exactly the crop of
// the scaled decode, on every coder mode, both filters, plain and mosaic
// layouts, with blocks small enough that most of them are skipped.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "region_decode.h"
#include "stream_cases.h"

namespace {

using kavo::fixture::compressCase;
using RegionCase = kavo::fixture::StreamCase;

// The reference is a second decoder: expectCrops runs decompressScaled on a prefix of a stream,
// cuts each rectangle out of that image with cropOf, and compares it with what decompressRegion
// gives for the same bytes. The parameterized test feeds it fixed and random rectangles over whole
// and truncated streams. The batch tests do the same, or damage one block, while ScopedBatchBytes
// overrides the global batch budget. The last test covers arguments that must be refused.
// Rectangles are in full-resolution samples throughout, and up turns their edges into positions at
// a scale.
struct Rect {
    int32_t x, y, w, h;
};

// Divides by 2^k rounding up, which gives both the size of a scaled image and the index of the
// first kept sample at or after v. Width 150 at k = 2 gives (150 + 3) >> 2 = 38. The argument is
// 64-bit so that x + w can be summed by the caller without overflow.
int32_t up(int64_t v, int32_t k) { return int32_t((v + (int64_t(1) << k) - 1) >> k); }

// The crop of a scaled image of sw x sh samples (all layers) to the region's
// samples, as decompressRegion is to give it.
std::vector<uint8_t> cropOf(const std::vector<uint8_t>& scaled, int32_t sw, int32_t sh,
                            int32_t layers, int32_t channels, int32_t x0, int32_t y0, int32_t rw,
                            int32_t rh) {
    // The samples are interleaved by channel and the layers follow one another, so the crop is
    // built by appending row pieces in layer, then row order.
    std::vector<uint8_t> crop;
    for (int32_t l = 0; l < layers; ++l)
        for (int32_t y = 0; y < rh; ++y) {
            // The 64-bit l widens the whole product. With sw = 10, sh = 4, 3 channels, l = 1, y0 =
            // 1, y = 0 and x0 = 2 the piece starts at ((4 + 1) * 10 + 2) * 3 = 156.
            const auto row = scaled.begin() + ((int64_t(l) * sh + y0 + y) * sw + x0) * channels;
            crop.insert(crop.end(), row, row + int64_t(rw) * channels);
        }
    return crop;
}

// Checks every rectangle at scale 1/2^k against the crop of the scaled
// decode of the same bytes: the same result, the same samples (or, where
// the scaled decode writes none, none), nothing written past the region.
void expectCrops(const std::vector<uint8_t>& stream, size_t size, const kavo::Header& h, int32_t k,
                 const std::vector<Rect>& rects) {
    // These are the dimensions of the whole scaled image; cropOf needs them as its row and layer
    // strides.
    const int32_t sw = up(h.width, k), sh = up(h.height, k);
    // The fill is the same byte as in the region buffers below. When the scaled decode writes
    // nothing, the crop is all 0xEE, and the comparison then holds only if the region decode left
    // its buffer alone too.
    std::vector<uint8_t> scaled(size_t(sw) * sh * h.layers * h.channels, 0xEE);
    kavo::Header d;
    // The result is kept rather than required to be 0, because a truncated stream may give another
    // status. The region decode has to give the same one.
    const int64_t expected = kavo::decompressScaled(scaled.data(), d, stream.data(), size, k);
    for (const Rect& r : rects) {
        // Sample i of the scaled image stands at i * 2^k, so the first one inside the rectangle is
        // x / 2^k rounded up.
        const int32_t x0 = up(r.x, k), y0 = up(r.y, k);
        // The right and bottom edges are exclusive and are rounded the same way, so the size is
        // the number of multiples of 2^k inside. At k = 1, x = 5 and w = 3 give up(8) - up(5) = 4
        // - 3 = 1, the sample at 6. With x = 3 and w = 1 both edges round to 2 and nothing is
        // left.
        const int32_t rw = up(int64_t(r.x) + r.w, k) - x0, rh = up(int64_t(r.y) + r.h, k) - y0;
        SCOPED_TRACE("k " + std::to_string(k) + " bytes " + std::to_string(size) + " rect " +
                     std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) +
                     "x" + std::to_string(r.h));
        // One byte more than the region needs is allocated as a guard. Clamping at 0 leaves just
        // that byte for a region without samples.
        std::vector<uint8_t> out(
            size_t(std::max(rw, 0)) * std::max(rh, 0) * h.layers * h.channels + 1, 0xEE);
        const int64_t result =
            kavo::decompressRegion(out.data(), d, stream.data(), size, k, r.x, r.y, r.w, r.h);
        // Such a region must be refused whatever the scaled decode returned, so this test comes
        // before the comparison with expected.
        if (rw <= 0 || rh <= 0) {  // no sample of this scale inside
            EXPECT_EQ(result, kavo::StatusMalformed);
            continue;
        }
        // A fatal failure leaves only this function: the remaining rectangles of this call are
        // skipped, while the calling test goes on with its next scale or prefix.
        ASSERT_EQ(result, expected);
        EXPECT_EQ(out.back(), 0xEE);  // nothing written past the region's image
        // The guard has to go before the comparison, which runs over out.size() and would
        // otherwise index one past the end of the crop.
        out.pop_back();
        const std::vector<uint8_t> crop =
            cropOf(scaled, sw, sh, h.layers, h.channels, x0, y0, rw, rh);
        // Counting first gives one failure with a total instead of one for each differing byte.
        size_t mismatches = 0;
        for (size_t i = 0; i < out.size(); ++i) mismatches += out[i] != crop[i];
        EXPECT_EQ(mismatches, 0u);
    }
}

// The fixture holds no state; it exists to carry the case, and everything a test needs is built in
// its body.
class RegionDecode : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionDecode, IsTheCropOfTheScaledDecode) {
    const RegionCase c = GetParam();
    const auto stream = compressCase(c);
    kavo::Header h;
    // No output buffer is passed: this call is here to fill the header, whose width, height and
    // level count drive the rest of the test.
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    const int32_t W = h.width, H = h.height;
    // The seed depends on the image size alone, for example 150 * 7 + 97 = 1147, so a failing case
    // repeats with the same rectangles. The generator is shared by the calls of randomRects below,
    // so adding or reordering calls changes the rectangles that follow.
    std::mt19937 random(uint32_t(W * 7 + H));
    // Whole image, single samples at two corners and inside, the last column and row, and a
    // full-height and a full-width band. For 150 x 97 the bands are columns 50 to 100 and rows 48
    // to 72. The sizes use integer division and stay inside for any W and H of at least 1. The
    // whole image must stay first, as edges[0] is used again for the prefixes.
    const std::vector<Rect> edges = {
        {0, 0, W, H},     {0, 0, 1, 1},         {W - 1, H - 1, 1, 1},     {W - 1, 0, 1, H},
        {0, H - 1, W, 1}, {W / 2, H / 3, 1, 1}, {W / 3, 0, W / 3 + 1, H}, {0, H / 2, W, H / 4 + 1}};
    const auto randomRects = [&](int n) {
        std::vector<Rect> rects;
        for (int i = 0; i < n; ++i) {
            // The remainder is taken directly instead of through a standard distribution, whose
            // output may differ between libraries.
            const int32_t x = int32_t(random() % uint32_t(W)), y = int32_t(random() % uint32_t(H));
            // The size is drawn from what remains to the edge, so the rectangle is never empty and
            // never leaves the image: with W = 150 and x = 140 the width is 1 to 10. It may still
            // hold no sample at a coarser scale, which expectCrops accounts for.
            rects.push_back({x, y, 1 + int32_t(random() % uint32_t(W - x)),
                             1 + int32_t(random() % uint32_t(H - y))});
        }
        return rects;
    };
    // Prefixes: cut in the middle of each level but the coarsest (and
    // right after the header), where the levels after the cut decode as
    // zeros and the cut level in part.
    const int32_t levels = kavo::levelCount(h);
    // kavo_levels fills storage owned by the caller, so one slot per level is reserved beforehand.
    std::vector<kavo_level> spans(static_cast<size_t>(levels));
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), spans.data(), spans.size(), &count), 0);
    std::vector<size_t> cuts = {36};
    // Begin and end are byte offsets in the stream, and their midpoint serves as the length of a
    // prefix. Starting at 1 leaves out the coarsest level, which comes first.
    for (size_t l = 1; l < count; ++l) cuts.push_back(size_t(spans[l].begin + spans[l].end) / 2);
    // A scale needs a level of its step, so small images stop at their level count; larger ones
    // stop at 1/8.
    for (int32_t k = 0; k < std::min(levels, 4); ++k) {
        std::vector<Rect> rects = edges;
        // A small rectangle touching the bottom right corner, at (141, 90) for 150 x 97. The guard
        // keeps its origin from going negative in narrow images such as the 5-wide case.
        if (W >= 9 && H >= 7) rects.push_back({W - 9, H - 7, 9, 7});
        for (const Rect& r : randomRects(12)) rects.push_back(r);
        expectCrops(stream, stream.size(), h, k, rects);
        for (const size_t cut : cuts) {
            // Fewer rectangles are used per prefix, since this runs for each cut at each scale.
            std::vector<Rect> some = randomRects(3);
            some.push_back(edges[0]);
            expectCrops(stream, cut, h, k, some);
        }
    }
}

// The coder modes under short names, for the cases below and the streams of the later tests; one
// case passes a bare number instead.
constexpr int32_t Static = kavo::EncoderStatic, Adaptive = kavo::EncoderAdaptive,
                  Context = kavo::EncoderContext;
constexpr int32_t Linear = kavo::LiftLinear, Cubic = kavo::LiftCubic;

// The block size is an exponent: 2, 3 and 6 mean blocks of 4, 8 and 64 samples a side. At 64 a
// small rectangle covers much of a level, so few blocks can be skipped. The case with 2 layers of
// 70 channels has 140 planes. The names become part of the test names, so a new case needs a
// unique one made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, RegionDecode,
                         ::testing::Values(RegionCase{.name = "contextLossless",
                                                      .width = 150,
                                                      .height = 97,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 1024,
                                                      .encoder = Context,
                                                      .filter = Linear,
                                                      .layout = kavo::LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 3},
                                           RegionCase{.name = "contextLossyCubic",
                                                      .width = 150,
                                                      .height = 97,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 180,
                                                      .encoder = Context,
                                                      .filter = Cubic,
                                                      .layout = kavo::LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 3},
                                           RegionCase{.name = "adaptiveLossyCubic",
                                                      .width = 131,
                                                      .height = 64,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 300,
                                                      .encoder = Adaptive,
                                                      .filter = Cubic,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           RegionCase{.name = "staticLossless",
                                                      .width = 99,
                                                      .height = 120,
                                                      .layers = 1,
                                                      .channels = 2,
                                                      .quality = 1024,
                                                      .encoder = Static,
                                                      .filter = Linear,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 3},
                                           RegionCase{.name = "staticLossyLinear",
                                                      .width = 160,
                                                      .height = 33,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 90,
                                                      .encoder = Static,
                                                      .filter = Linear,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           RegionCase{.name = "tallThin",
                                                      .width = 5,
                                                      .height = 300,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 400,
                                                      .encoder = Context,
                                                      .filter = Cubic,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           RegionCase{.name = "twoLayersLossy",
                                                      .width = 61,
                                                      .height = 45,
                                                      .layers = 2,
                                                      .channels = 3,
                                                      .quality = 300,
                                                      .encoder = Context,
                                                      .filter = Cubic,
                                                      .layout = kavo::LayoutBGR,
                                                      .program = true,
                                                      .blockSize = 3},
                                           RegionCase{.name = "largeBlocks",
                                                      .width = 150,
                                                      .height = 97,
                                                      .layers = 1,
                                                      .channels = 3,
                                                      .quality = 1024,
                                                      .encoder = Context,
                                                      .filter = Linear,
                                                      .layout = kavo::LayoutRGB,
                                                      .program = true,
                                                      .blockSize = 6},
                                           RegionCase{.name = "flatCoderLossy",
                                                      .width = 80,
                                                      .height = 60,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 500,
                                                      .encoder = 7,
                                                      .filter = Cubic,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 3},
                                           RegionCase{.name = "manyPlanes",
                                                      .width = 23,
                                                      .height = 19,
                                                      .layers = 2,
                                                      .channels = 70,
                                                      .quality = 1024,
                                                      .encoder = Adaptive,
                                                      .filter = Linear,
                                                      .layout = 0,
                                                      .program = false,
                                                      .blockSize = 2},
                                           RegionCase{.name = "mosaic",
                                                      .width = 70,
                                                      .height = 44,
                                                      .layers = 1,
                                                      .channels = 1,
                                                      .quality = 200,
                                                      .encoder = Context,
                                                      .filter = Cubic,
                                                      .layout = kavo::LayoutMosaicOddA,
                                                      .program = false,
                                                      .blockSize = 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Planes the colour program does not couple are decoded in batches; with a
// budget of one byte every run of coupled planes is a batch of its own.
class ScopedBatchBytes {
public:
    // The old budget is saved in the initializer, before the body overwrites the global.
    explicit ScopedBatchBytes(int64_t bytes) : saved_(kavo::regionBatchBytes) {
        kavo::regionBatchBytes = bytes;
    }
    // Restoring in the destructor also covers the early return of a failed assertion, so later
    // tests see the normal budget.
    ~ScopedBatchBytes() { kavo::regionBatchBytes = saved_; }

private:
    int64_t saved_;
};

// Two layers of four channels: the program couples planes 0 and 2, and 5
// with 4 and 7, so the batches are 0..2, 3, 4..7.
const RegionCase coupledPlanes{.name = "",
                               .width = 45,
                               .height = 38,
                               .layers = 2,
                               .channels = 4,
                               .quality = 400,
                               .encoder = Context,
                               .filter = Cubic,
                               .layout = 0,
                               .program = false,
                               .blockSize = 3};
// A run spans consecutive planes, so plane 1 falls into 0..2 and plane 6 into 4..7 although
// neither is named as coupled. Changing the planes here changes the batches the tests below rely
// on.
const kavo::ColorTransformProgram coupling = {2, 0, -1, -1, 2,  1,  // plane 2 - plane 0 / 2, chroma
                                              5, 4, 1,  7,  -1, -1, 4, 0, -1};

// Compresses the image with the coupling passed in directly, which is why the case itself has its
// program flag off. The same program goes to validate, compressBound and compress. The checks are
// non-fatal because a fatal one cannot be used in a function that returns a value.
std::vector<uint8_t> coupledStream() {
    const RegionCase& c = coupledPlanes;
    kavo::Header h(c.width, c.height, c.layers, c.channels, 0, c.quality, 2, c.blockSize, c.filter,
                   0, c.encoder, c.layout);
    EXPECT_EQ(kavo::validate(h, &coupling), kavo::StatusOk);
    const std::vector<uint8_t> image = kavo::fixture::testImage(c);
    std::vector<uint8_t> stream(kavo::compressBound(h, &coupling));
    const int64_t n = kavo::compress(image.data(), h, stream.data(), stream.size(), &coupling);
    EXPECT_GT(n, 0);
    // Trims the buffer from the upper bound to the bytes written. A negative result is clamped to
    // 0, since converting it to size_t would ask for an enormous size.
    stream.resize(size_t(std::max<int64_t>(n, 0)));
    return stream;
}

TEST(RegionDecodeBatches, EveryBatchingGivesTheCrop) {
    const auto stream = coupledStream();
    kavo::Header h;
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    // The last rectangle is the bottom right sample. At k = 1 its rows run from up(37) = 19 to
    // up(38) = 19, so it has no sample there, nor at k = 2, and the refusal is checked under each
    // budget as well.
    const std::vector<Rect> rects = {{0, 0, 45, 38}, {17, 9, 11, 20}, {44, 37, 1, 1}};
    // The list is evaluated before the first override, so its last entry is the normal budget. The
    // scoped object ends with each round and puts that value back.
    for (const int64_t bytes : {int64_t(1), int64_t(6000), kavo::regionBatchBytes}) {
        SCOPED_TRACE("batch bytes " + std::to_string(bytes));
        const ScopedBatchBytes budget(bytes);
        for (int32_t k = 0; k < 3; ++k) {
            expectCrops(stream, stream.size(), h, k, rects);
            // Two thirds of the bytes make a truncated stream, so that batching is also checked
            // where data runs out.
            expectCrops(stream, stream.size() * 2 / 3, h, k, rects);
        }
    }
}

TEST(RegionDecodeBatches, ABlockReadPastItsPayloadInALaterBatchWritesNothing) {
    // The finest level's block at the origin of the last plane gets an
    // empty payload, so that decoding it reads past it; the batches before
    // decode first.
    auto stream = coupledStream();
    kavo::Header h;
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    std::vector<kavo_level> spans(static_cast<size_t>(kavo::levelCount(h)));
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), spans.data(), spans.size(), &count), 0);
    const int64_t side = int64_t(1) << coupledPlanes.blockSize;
    // Blocks per plane at the finest level, with partial blocks at the edges counted: (45 + 7) / 8
    // = 6 across and (38 + 7) / 8 = 5 down, 30 in all.
    const int64_t perPlane = ((h.width + side - 1) / side) * ((h.height + side - 1) / side);
    // The level starts with a 4-byte entry per block, plane after plane. Plane 7 is the last of
    // the eight, so its first entry lies 7 * 30 * 4 = 840 bytes into the level. The last span is
    // the finest level, as they run from coarse to fine.
    const size_t entry = size_t(spans.back().begin) + size_t(7 * perPlane) * 4;
    std::fill_n(stream.begin() + int64_t(entry), 4, uint8_t(0));
    // With a budget of 1 the damaged plane sits in the third batch, after two that decode without
    // trouble.
    for (const int64_t bytes : {int64_t(1), kavo::regionBatchBytes}) {
        SCOPED_TRACE("batch bytes " + std::to_string(bytes));
        const ScopedBatchBytes budget(bytes);
        // Room for a 4 x 4 region of all 8 planes at full scale, 128 bytes. The region lies within
        // the 8 x 8 block at the origin, so the damaged block is needed.
        std::vector<uint8_t> out(4 * 4 * 8, 0x5A);
        kavo::Header d;
        EXPECT_EQ(
            kavo::decompressRegion(out.data(), d, stream.data(), stream.size(), 0, 0, 0, 4, 4),
            kavo::StatusMalformed);
        // The output must stay untouched even though earlier batches succeeded, so no batch may
        // reach the caller's buffer before the last one has decoded.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
    }
}

TEST(RegionDecodeArguments, RefusesRectanglesOutsideOrEmpty) {
    const RegionCase c{.name = "",
                       .width = 40,
                       .height = 30,
                       .layers = 1,
                       .channels = 1,
                       .quality = 1024,
                       .encoder = Context,
                       .filter = Linear,
                       .layout = 0,
                       .program = false,
                       .blockSize = 3};
    const auto stream = compressCase(c);
    kavo::Header h;
    std::vector<uint8_t> out(40 * 30, 0x11);
    // Negative origins, empty sizes, then rectangles past an edge: 36 + 5 = 41 exceeds the width
    // of 40 and 26 + 5 = 31 the height of 30. The last one starts at the corner just outside the
    // image.
    const Rect bad[] = {{-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 0, 5},  {0, 0, 5, 0},
                        {36, 0, 5, 5}, {0, 26, 5, 5}, {40, 30, 1, 1}};
    for (const Rect& r : bad)
        EXPECT_EQ(kavo::decompressRegion(out.data(), h, stream.data(), stream.size(), 0, r.x, r.y,
                                         r.w, r.h),
                  kavo::StatusMalformed)
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    // A 1x1 rectangle at an odd position has no sample at scale 1/2.
    EXPECT_EQ(kavo::decompressRegion(out.data(), h, stream.data(), stream.size(), 1, 3, 3, 1, 1),
              kavo::StatusMalformed);
    // The rectangle is valid and would contain the sample at the origin, so the refusal comes from
    // the scale alone: step 512 is far beyond a 40 x 30 image.
    EXPECT_EQ(kavo::decompressRegion(out.data(), h, stream.data(), stream.size(), 9, 0, 0, 4, 4),
              kavo::StatusMalformed);
    // Checked once after the calls above: none of the refused requests may have written a byte.
    EXPECT_EQ(out, std::vector<uint8_t>(40 * 30, 0x11));
}

}  // namespace
