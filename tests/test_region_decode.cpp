// Region decoding: every rectangle at every scale gives exactly the crop of
// the scaled decode, on every coder mode, both filters, plain and mosaic
// layouts, with blocks small enough that most of them are skipped.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kavo/kavo.h"
#include "stream_cases.h"

namespace {

using kavo::fixture::compressCase;
using RegionCase = kavo::fixture::StreamCase;

struct Rect {
    int32_t x, y, w, h;
};

int32_t up(int64_t v, int32_t k) { return int32_t((v + (int64_t(1) << k) - 1) >> k); }

class RegionDecode : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionDecode, IsTheCropOfTheScaledDecode) {
    const RegionCase c = GetParam();
    const auto stream = compressCase(c);
    kavo::Header h;
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    const int32_t W = h.width, H = h.height, C = h.channels;
    std::mt19937 random(uint32_t(W * 7 + H));
    for (int32_t k = 0; k < std::min(kavo::levelCount(h), 4); ++k) {
        const int32_t sw = up(W, k), sh = up(H, k);
        std::vector<uint8_t> scaled(size_t(sw) * sh * C);
        ASSERT_EQ(kavo::decompressScaled(scaled.data(), h, stream.data(), stream.size(), k), 0);
        std::vector<Rect> rects = {{0, 0, W, H},
                                   {0, 0, 1, 1},
                                   {W - 1, H - 1, 1, 1},
                                   {W - 1, 0, 1, H},
                                   {0, H - 1, W, 1},
                                   {W / 2, H / 3, 1, 1},
                                   {W / 3, 0, W / 3 + 1, H},
                                   {0, H / 2, W, H / 4 + 1}};
        if (W >= 9 && H >= 7) rects.push_back({W - 9, H - 7, 9, 7});
        for (int i = 0; i < 12; ++i) {
            const int32_t x = int32_t(random() % uint32_t(W)), y = int32_t(random() % uint32_t(H));
            rects.push_back({x, y, 1 + int32_t(random() % uint32_t(W - x)),
                             1 + int32_t(random() % uint32_t(H - y))});
        }
        for (const Rect& r : rects) {
            const int32_t x0 = up(r.x, k), y0 = up(r.y, k);
            const int32_t rw = up(int64_t(r.x) + r.w, k) - x0, rh = up(int64_t(r.y) + r.h, k) - y0;
            SCOPED_TRACE("k " + std::to_string(k) + " rect " + std::to_string(r.x) + "," +
                         std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
                         std::to_string(r.h));
            kavo::Header d;
            std::vector<uint8_t> out(size_t(std::max(rw, 0)) * std::max(rh, 0) * C + 1, 0xEE);
            const int64_t result = kavo::decompressRegion(out.data(), d, stream.data(),
                                                          stream.size(), k, r.x, r.y, r.w, r.h);
            if (rw <= 0 || rh <= 0) {  // no sample of this scale inside
                EXPECT_EQ(result, kavo::StatusMalformed);
                continue;
            }
            ASSERT_EQ(result, 0);
            size_t mismatches = 0;
            for (int32_t y = 0; y < rh; ++y)
                for (int32_t x = 0; x < rw * C; ++x)
                    mismatches +=
                        out[size_t(y) * rw * C + x] != scaled[(size_t(y0 + y) * sw + x0) * C + x];
            EXPECT_EQ(mismatches, 0u);
            EXPECT_EQ(out.back(), 0xEE);  // nothing written past the region's image
        }
    }
}

constexpr int32_t Static = kavo::EncoderStatic, Adaptive = kavo::EncoderAdaptive,
                  Context = kavo::EncoderContext;
constexpr int32_t Linear = kavo::LiftLinear, Cubic = kavo::LiftCubic;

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
    EXPECT_EQ(kavo::decompressRegion(out.data(), h, stream.data(), stream.size(), 9, 0, 0, 4, 4),
              kavo::StatusMalformed);
    EXPECT_EQ(out, std::vector<uint8_t>(40 * 30, 0x11));
}

}  // namespace
