// Reduced-resolution decoding: at every scale 1/2^k the image equals the
// full decode of the stream cut after its level of step 2^k, sampled at the
// multiples of 2^k, on every coder mode, both filters, plain and mosaic
// layouts and odd sizes; and the prefix that holds those levels suffices.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "stream_cases.h"

namespace {

using kavo::fixture::compressCase;
using kavo::fixture::testImage;
using ScaleCase = kavo::fixture::StreamCase;

// Two independent routes to a reduced image are compared. For each scale the test cuts the stream
// after the level that scale needs, decodes the prefix at full size with decompress, and picks
// every 2^k-th sample; decompressScaled on the same prefix must give those samples directly. It
// must also give the same image from the whole stream. The cut positions come from kavo_levels,
// whose spans run from the coarsest level to the finest. A separate test covers shifts for which
// the stream has no level.
class ScaledDecode : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledDecode, EqualsTheSampledDecodeOfTheCutStream) {
    const ScaleCase c = GetParam();
    const auto stream = compressCase(c, testImage(c));
    kavo::Header h;
    // The header is read first, without an output buffer, because the level count and the buffer
    // sizes below depend on it.
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    const int32_t levels = kavo::levelCount(h);
    std::vector<kavo_level> spans(static_cast<size_t>(levels));
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), spans.data(), spans.size(), &count), 0);
    // One span for each level is required here, since the loop indexes the spans by level number
    // and would otherwise read unfilled entries.
    ASSERT_EQ(count, size_t(levels));

    // Every scale the stream offers is tried, down to the coarsest level alone at k = levels - 1.
    for (int32_t k = 0; k < levels; ++k) {
        SCOPED_TRACE("k = " + std::to_string(k));
        // The level of step 2^k is the (levels - 1 - k)-th, coarsest first.
        const size_t cut = size_t(spans[size_t(levels - 1 - k)].end);
        // This buffer keeps the full dimensions at each scale, as the plain decode does not shrink
        // the image when levels are absent.
        std::vector<uint8_t> full(size_t(h.width) * h.height * h.layers * h.channels);
        kavo::Header d;
        const int64_t r = kavo::decompress(full.data(), d, stream.data(), cut, false);
        ASSERT_GE(r, 0);
        // Together with the check above, this requires 0 for the prefix that holds every level and
        // a positive result for each shorter one. A positive result thus marks a decode that
        // worked with levels left out.
        EXPECT_EQ(r == 0, k == 0);

        // Rounds up, so that a last partial step still gives a sample: width 77 at k = 2 gives (77
        // + 3) >> 2 = 20, and the last sample comes from column 19 * 4 = 76, which is still
        // inside.
        const int64_t w = (int64_t(h.width) + (1 << k) - 1) >> k;
        const int64_t hh = (int64_t(h.height) + (1 << k) - 1) >> k;
        // The fill makes samples the decoder leaves out likely to show as mismatches. It also
        // differs from the zeros used for the second buffer below.
        std::vector<uint8_t> scaled(size_t(w * hh) * h.layers * h.channels, 0xCD);
        // The prefix up to that level is all a scaled decode needs.
        ASSERT_EQ(kavo::decompressScaled(scaled.data(), d, stream.data(), cut, k), 0);
        // The header keeps describing the full image: at k = 2 a 77-wide image still reports 77,
        // not 20. Callers have to work out the scaled size themselves.
        EXPECT_EQ(d.width, h.width);
        size_t mismatches = 0;
        // The counters are 64-bit so that the index products below are computed in 64 bits before
        // the conversion to size_t.
        for (int64_t l = 0; l < h.layers; ++l)
            for (int64_t y = 0; y < hh; ++y)
                for (int64_t x = 0; x < w; ++x)
                    for (int64_t ch = 0; ch < h.channels; ++ch) {
                        // The position in the reduced image, whose strides are w and hh. For w =
                        // 20, 3 channels, l = 0, y = 1, x = 2 and ch = 1 it is (20 + 2) * 3 + 1 =
                        // 67.
                        const size_t at = size_t(((l * hh + y) * w + x) * h.channels + ch);
                        // The matching position in the full image, where the coordinates are
                        // multiplied by 2^k but layer and channel are not. The same sample at k =
                        // 2 and width 77 is row 4, column 8: (4 * 77 + 8) * 3 + 1 = 949.
                        const size_t from = size_t(
                            ((l * h.height + (y << k)) * h.width + (x << k)) * h.channels + ch);
                        mismatches += scaled[at] != full[from];
                    }
        // A single total for each scale keeps a broken decode from printing a failure per sample.
        EXPECT_EQ(mismatches, 0u);

        // The whole stream gives the same image.
        std::vector<uint8_t> again(scaled.size());
        // The levels after the cut are present this time and must not change the result. Since
        // this buffer starts as zeros and the other as 0xCD, a sample that neither call writes
        // fails the comparison that follows.
        ASSERT_EQ(kavo::decompressScaled(again.data(), d, stream.data(), stream.size(), k), 0);
        EXPECT_EQ(again, scaled);
    }
}

// Two mosaic layouts are used, so that the cases do not depend on one of them; Plain is the layout
// value 0.
constexpr int32_t Plain = 0, Mosaic = kavo::LayoutMosaicOddA, MosaicOther = kavo::LayoutMosaicOther;
// Short names that keep the table below readable; each of the three modes appears there with and
// without a mosaic layout.
constexpr int32_t Static = kavo::EncoderStatic, Adaptive = kavo::EncoderAdaptive,
                  Context = kavo::EncoderContext;
constexpr int32_t Linear = kavo::LiftLinear, Cubic = kavo::LiftCubic;

// Most sizes are not powers of two, so rounding up matters at many scales. The 1 x 37 and 41 x 1
// cases keep one dimension at 1 throughout, as (1 + 2^k - 1) >> k is 1 for each k, which exercises
// levels that refine in one direction only. The mosaic cases have a single channel and no colour
// program. The names end up in the test names and have to stay unique.
INSTANTIATE_TEST_SUITE_P(Modes, ScaledDecode,
                         ::testing::Values(ScaleCase{.name = "contextLossless",
                                                     .width = 77,
                                                     .height = 45,
                                                     .layers = 1,
                                                     .channels = 3,
                                                     .quality = 1024,
                                                     .encoder = Context,
                                                     .filter = Linear,
                                                     .layout = kavo::LayoutBGR,
                                                     .program = true,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "contextLossyCubic",
                                                     .width = 77,
                                                     .height = 45,
                                                     .layers = 1,
                                                     .channels = 3,
                                                     .quality = 200,
                                                     .encoder = Context,
                                                     .filter = Cubic,
                                                     .layout = kavo::LayoutBGR,
                                                     .program = true,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "adaptiveLossless",
                                                     .width = 64,
                                                     .height = 33,
                                                     .layers = 1,
                                                     .channels = 3,
                                                     .quality = 1024,
                                                     .encoder = Adaptive,
                                                     .filter = Linear,
                                                     .layout = kavo::LayoutBGR,
                                                     .program = true,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "adaptiveLossy",
                                                     .width = 31,
                                                     .height = 70,
                                                     .layers = 2,
                                                     .channels = 1,
                                                     .quality = 300,
                                                     .encoder = Adaptive,
                                                     .filter = Cubic,
                                                     .layout = Plain,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "staticLossless",
                                                     .width = 65,
                                                     .height = 17,
                                                     .layers = 1,
                                                     .channels = 3,
                                                     .quality = 1024,
                                                     .encoder = Static,
                                                     .filter = Linear,
                                                     .layout = kavo::LayoutBGR,
                                                     .program = true,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "staticLossy",
                                                     .width = 50,
                                                     .height = 50,
                                                     .layers = 1,
                                                     .channels = 2,
                                                     .quality = 100,
                                                     .encoder = Static,
                                                     .filter = Linear,
                                                     .layout = Plain,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "oneColumn",
                                                     .width = 1,
                                                     .height = 37,
                                                     .layers = 1,
                                                     .channels = 1,
                                                     .quality = 1024,
                                                     .encoder = Context,
                                                     .filter = Linear,
                                                     .layout = Plain,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "oneRow",
                                                     .width = 41,
                                                     .height = 1,
                                                     .layers = 1,
                                                     .channels = 1,
                                                     .quality = 500,
                                                     .encoder = Context,
                                                     .filter = Cubic,
                                                     .layout = Plain,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "mosaicLossless",
                                                     .width = 38,
                                                     .height = 27,
                                                     .layers = 1,
                                                     .channels = 1,
                                                     .quality = 1024,
                                                     .encoder = Context,
                                                     .filter = Linear,
                                                     .layout = Mosaic,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "mosaicLossyCubic",
                                                     .width = 38,
                                                     .height = 27,
                                                     .layers = 1,
                                                     .channels = 1,
                                                     .quality = 150,
                                                     .encoder = Adaptive,
                                                     .filter = Cubic,
                                                     .layout = MosaicOther,
                                                     .program = false,
                                                     .blockSize = 3},
                                           ScaleCase{.name = "mosaicStatic",
                                                     .width = 29,
                                                     .height = 40,
                                                     .layers = 1,
                                                     .channels = 1,
                                                     .quality = 1024,
                                                     .encoder = Static,
                                                     .filter = Linear,
                                                     .layout = Mosaic,
                                                     .program = false,
                                                     .blockSize = 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaledDecodeArguments, RefusesScalesWithoutALevel) {
    const ScaleCase c{.name = "",
                      .width = 20,
                      .height = 12,
                      .layers = 1,
                      .channels = 1,
                      .quality = 1024,
                      .encoder = Context,
                      .filter = Linear,
                      .layout = Plain,
                      .program = false,
                      .blockSize = 3};
    const auto stream = compressCase(c, testImage(c));
    kavo::Header h;
    // Sized for the full image, which is enough for any smaller scale too.
    std::vector<uint8_t> image(20 * 12);
    // Confirms that the stream itself is readable, so that the refusals below can be put down to
    // the shift.
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    // Five levels make 0 to 4 the valid shifts, and the values tried next lie around that range.
    EXPECT_EQ(kavo::levelCount(h), 5);  // steps 16 .. 1
    // A shift of 5 is the first one too many: 20 x 12 would still round up to one sample, but
    // there is no level of step 32. The value 40 exceeds the width of a 32-bit integer, so the
    // range has to be checked before anything is shifted by it.
    for (int32_t k : {-1, 5, 40})
        EXPECT_EQ(kavo::decompressScaled(image.data(), h, stream.data(), stream.size(), k),
                  kavo::StatusMalformed)
            << k;
}

}  // namespace
