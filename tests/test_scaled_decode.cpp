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

namespace {

struct ScaleCase {
    const char* name;
    int32_t width, height, layers, channels;
    int32_t quality, encoder, filter, layout;
    bool program;  // the default colour program (three channels)
};

// Cases print as their names in test results.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> testImage(const ScaleCase& c) {
    std::vector<uint8_t> image(size_t(c.width) * c.height * c.layers * c.channels);
    uint32_t seed = uint32_t(c.width * 131 + c.height);
    for (size_t i = 0; i < image.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const size_t pixel = i / size_t(c.channels);
        const int32_t x = int32_t(pixel % size_t(c.width)), y = int32_t(pixel / size_t(c.width) % size_t(c.height));
        // Smooth structure with some noise, so that every level has content.
        image[i] = uint8_t((x * 3 + y * 5 + int32_t(i % c.channels) * 40) + (seed >> 29));
    }
    return image;
}

std::vector<uint8_t> compressCase(const ScaleCase& c, const std::vector<uint8_t>& image) {
    kavo::Header h(c.width, c.height, c.layers, c.channels, 0, c.quality, 1, 3, c.filter, 0,
                   c.encoder, c.layout);
    const kavo::ColorTransformProgram* program = c.program ? &kavo::defaultColorProgram() : nullptr;
    std::vector<uint8_t> stream(kavo::compressBound(h, program));
    const int64_t n = kavo::compress(image.data(), h, stream.data(), stream.size(), program);
    EXPECT_GT(n, 0);
    stream.resize(size_t(n > 0 ? n : 0));
    return stream;
}

class ScaledDecode : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaledDecode, EqualsTheSampledDecodeOfTheCutStream) {
    const ScaleCase c = GetParam();
    const auto stream = compressCase(c, testImage(c));
    kavo::Header h;
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    const int32_t levels = kavo::levelCount(h);
    std::vector<kavo_level> spans(static_cast<size_t>(levels));
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), spans.data(), spans.size(), &count), 0);
    ASSERT_EQ(count, size_t(levels));

    for (int32_t k = 0; k < levels; ++k) {
        SCOPED_TRACE("k = " + std::to_string(k));
        // The level of step 2^k is the (levels - 1 - k)-th, coarsest first.
        const size_t cut = size_t(spans[size_t(levels - 1 - k)].end);
        std::vector<uint8_t> full(size_t(h.width) * h.height * h.layers * h.channels);
        kavo::Header d;
        const int64_t r = kavo::decompress(full.data(), d, stream.data(), cut, false);
        ASSERT_GE(r, 0);
        EXPECT_EQ(r == 0, k == 0);

        const int64_t w = (int64_t(h.width) + (1 << k) - 1) >> k;
        const int64_t hh = (int64_t(h.height) + (1 << k) - 1) >> k;
        std::vector<uint8_t> scaled(size_t(w * hh) * h.layers * h.channels, 0xCD);
        // The prefix up to that level is all a scaled decode needs.
        ASSERT_EQ(kavo::decompressScaled(scaled.data(), d, stream.data(), cut, k), 0);
        EXPECT_EQ(d.width, h.width);
        size_t mismatches = 0;
        for (int64_t l = 0; l < h.layers; ++l)
            for (int64_t y = 0; y < hh; ++y)
                for (int64_t x = 0; x < w; ++x)
                    for (int64_t ch = 0; ch < h.channels; ++ch) {
                        const size_t at = size_t(((l * hh + y) * w + x) * h.channels + ch);
                        const size_t from = size_t(
                            ((l * h.height + (y << k)) * h.width + (x << k)) * h.channels + ch);
                        mismatches += scaled[at] != full[from];
                    }
        EXPECT_EQ(mismatches, 0u);

        // The whole stream gives the same image.
        std::vector<uint8_t> again(scaled.size());
        ASSERT_EQ(kavo::decompressScaled(again.data(), d, stream.data(), stream.size(), k), 0);
        EXPECT_EQ(again, scaled);
    }
}

constexpr int32_t Plain = 0, Mosaic = kavo::LayoutMosaicOddA, MosaicOther = kavo::LayoutMosaicOther;
constexpr int32_t Static = kavo::EncoderStatic, Adaptive = kavo::EncoderAdaptive,
                  Context = kavo::EncoderContext;
constexpr int32_t Linear = kavo::LiftLinear, Cubic = kavo::LiftCubic;

INSTANTIATE_TEST_SUITE_P(
    Modes, ScaledDecode,
    ::testing::Values(
        ScaleCase{"contextLossless", 77, 45, 1, 3, 1024, Context, Linear, kavo::LayoutBGR, true},
        ScaleCase{"contextLossyCubic", 77, 45, 1, 3, 200, Context, Cubic, kavo::LayoutBGR, true},
        ScaleCase{"adaptiveLossless", 64, 33, 1, 3, 1024, Adaptive, Linear, kavo::LayoutBGR, true},
        ScaleCase{"adaptiveLossy", 31, 70, 2, 1, 300, Adaptive, Cubic, Plain, false},
        ScaleCase{"staticLossless", 65, 17, 1, 3, 1024, Static, Linear, kavo::LayoutBGR, true},
        ScaleCase{"staticLossy", 50, 50, 1, 2, 100, Static, Linear, Plain, false},
        ScaleCase{"oneColumn", 1, 37, 1, 1, 1024, Context, Linear, Plain, false},
        ScaleCase{"oneRow", 41, 1, 1, 1, 500, Context, Cubic, Plain, false},
        ScaleCase{"mosaicLossless", 38, 27, 1, 1, 1024, Context, Linear, Mosaic, false},
        ScaleCase{"mosaicLossyCubic", 38, 27, 1, 1, 150, Adaptive, Cubic, MosaicOther, false},
        ScaleCase{"mosaicStatic", 29, 40, 1, 1, 1024, Static, Linear, Mosaic, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScaledDecodeArguments, RefusesScalesWithoutALevel) {
    const ScaleCase c{"", 20, 12, 1, 1, 1024, Context, Linear, Plain, false};
    const auto stream = compressCase(c, testImage(c));
    kavo::Header h;
    std::vector<uint8_t> image(20 * 12);
    ASSERT_EQ(kavo::decompress(nullptr, h, stream.data(), stream.size(), false), 0);
    EXPECT_EQ(kavo::levelCount(h), 5);  // steps 16 .. 1
    for (int32_t k : {-1, 5, 40})
        EXPECT_EQ(kavo::decompressScaled(image.data(), h, stream.data(), stream.size(), k),
                  kavo::StatusMalformed)
            << k;
}

}  // namespace
