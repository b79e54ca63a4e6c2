// Region decoding: every rectangle at every scale gives exactly the crop of
// the scaled decode, on every coder mode, both filters, plain and mosaic
// layouts, with blocks small enough that most of them are skipped.
#include <gtest/gtest.h>

#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "kavo/kavo.h"

namespace {

struct RegionCase {
    const char* name;
    int32_t width, height, channels;
    int32_t quality, encoder, filter, layout, blockSize;
};

struct Rect {
    int32_t x, y, w, h;
};

// Cases print as their names in test results.
void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> compressCase(const RegionCase& c) {
    std::vector<uint8_t> image(size_t(c.width) * c.height * c.channels);
    uint32_t seed = 12345u + uint32_t(c.width);
    for (size_t i = 0; i < image.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const size_t pixel = i / size_t(c.channels);
        const int32_t x = int32_t(pixel % size_t(c.width)), y = int32_t(pixel / size_t(c.width));
        image[i] = uint8_t(x * 2 + y * 3 + int32_t(i % size_t(c.channels)) * 50 + (seed >> 28));
    }
    const bool bgr = c.channels == 3 && c.layout == kavo::LayoutBGR;
    kavo::Header h(c.width, c.height, 1, c.channels, 0, c.quality, 1, c.blockSize, c.filter, 0,
                   c.encoder, c.layout);
    const kavo::ColorTransformProgram* program = bgr ? &kavo::defaultColorProgram() : nullptr;
    std::vector<uint8_t> stream(kavo::compressBound(h, program));
    const int64_t n = kavo::compress(image.data(), h, stream.data(), stream.size(), program);
    EXPECT_GT(n, 0);
    stream.resize(size_t(n > 0 ? n : 0));
    return stream;
}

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
        std::vector<Rect> rects = {{0, 0, W, H},         {0, 0, 1, 1},         {W - 1, H - 1, 1, 1},
                                   {W - 1, 0, 1, H},     {0, H - 1, W, 1},     {W / 2, H / 3, 1, 1},
                                   {W / 3, 0, W / 3 + 1, H}, {0, H / 2, W, H / 4 + 1}};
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
                         std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
            kavo::Header d;
            std::vector<uint8_t> out(size_t(std::max(rw, 0)) * std::max(rh, 0) * C + 1, 0xEE);
            const int64_t result =
                kavo::decompressRegion(out.data(), d, stream.data(), stream.size(), k, r.x, r.y, r.w, r.h);
            if (rw <= 0 || rh <= 0) {  // no sample of this scale inside
                EXPECT_EQ(result, kavo::StatusMalformed);
                continue;
            }
            ASSERT_EQ(result, 0);
            size_t mismatches = 0;
            for (int32_t y = 0; y < rh; ++y)
                for (int32_t x = 0; x < rw * C; ++x)
                    mismatches += out[size_t(y) * rw * C + x] !=
                                  scaled[(size_t(y0 + y) * sw + x0) * C + x];
            EXPECT_EQ(mismatches, 0u);
            EXPECT_EQ(out.back(), 0xEE);  // nothing written past the region's image
        }
    }
}

constexpr int32_t Static = kavo::EncoderStatic, Adaptive = kavo::EncoderAdaptive,
                  Context = kavo::EncoderContext;
constexpr int32_t Linear = kavo::LiftLinear, Cubic = kavo::LiftCubic;

INSTANTIATE_TEST_SUITE_P(
    Modes, RegionDecode,
    ::testing::Values(
        RegionCase{"contextLossless", 150, 97, 3, 1024, Context, Linear, kavo::LayoutBGR, 3},
        RegionCase{"contextLossyCubic", 150, 97, 3, 180, Context, Cubic, kavo::LayoutBGR, 3},
        RegionCase{"adaptiveLossyCubic", 131, 64, 1, 300, Adaptive, Cubic, 0, 2},
        RegionCase{"staticLossless", 99, 120, 2, 1024, Static, Linear, 0, 3},
        RegionCase{"staticLossyLinear", 160, 33, 1, 90, Static, Linear, 0, 2},
        RegionCase{"tallThin", 5, 300, 1, 400, Context, Cubic, 0, 2},
        RegionCase{"mosaic", 70, 44, 1, 200, Context, Cubic, kavo::LayoutMosaicOddA, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegionDecodeArguments, RefusesRectanglesOutsideOrEmpty) {
    const RegionCase c{"", 40, 30, 1, 1024, Context, Linear, 0, 3};
    const auto stream = compressCase(c);
    kavo::Header h;
    std::vector<uint8_t> out(40 * 30, 0x11);
    const Rect bad[] = {{-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 0, 5}, {0, 0, 5, 0},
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
