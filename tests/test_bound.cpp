// compressBound: compress never overflows a buffer of that size, on images
// made to cost as much as the coder can spend.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kavo/kavo.h"
#include "wavelet.h"

using namespace kavo;

namespace {

// Coefficient patterns that make codes long: the most negative value
// everywhere (its interleaved code carries 65536; its huge context wraps
// to a small one, which picks the shortest-prefix code), random values,
// and isolated extremes among zeros (runs ended by the longest codes).
enum class Pattern { Minimum, Random, SparseExtremes, AlternatingRows };

int16_t coefficient(Pattern p, int64_t x, int64_t y, std::mt19937& rng) {
    switch (p) {
        case Pattern::Minimum: return INT16_MIN;
        case Pattern::Random: return int16_t(uint16_t(rng()));
        case Pattern::SparseExtremes:
            return rng() % 5 == 0 ? int16_t(rng() & 1 ? INT16_MIN : INT16_MAX) : 0;
        case Pattern::AlternatingRows: return (y + x / 7) % 2 ? INT16_MIN : 0;
    }
    return 0;
}

// Even planes 2i become their own samples plus 256 times plane 2i + 1, so
// that they can hold any 16-bit value; the factor 256 is as large as a
// plane of bytes allows without losing the mapping.
ColorTransformProgram pairingProgram(int64_t planes, int32_t chromaFlag) {
    ColorTransformProgram p;
    for (int32_t k = 0; k + 1 < planes; k += 2)
        p.insert(p.end(), {k, k + 1, 256, -1, 1, chromaFlag});
    p.push_back(-1);
    return p;
}

// The image whose work planes, after the pairing program and the lossless
// forward transform, hold the pattern's coefficients in every even plane:
// the inverse transform of the pattern gives the planes, split into bytes.
std::vector<uint8_t> imageWithCoefficients(const Header& h, Pattern pattern, uint32_t seed) {
    const int64_t planes = int64_t(h.layers) * h.channels, planeSize = int64_t(h.width) * h.height;
    std::vector<uint8_t> image(size_t(planes * planeSize));
    std::mt19937 rng(seed);
    std::vector<int16_t> plane(static_cast<size_t>(planeSize));
    const auto at = [&](int64_t k, int64_t i) -> uint8_t& {
        return image[size_t((k / h.channels) * h.channels * planeSize + k % h.channels +
                            i * h.channels)];
    };
    for (int64_t k = 0; k + 1 < planes; k += 2) {
        for (int64_t i = 0; i < planeSize; ++i)
            plane[size_t(i)] = coefficient(pattern, i % h.width, i / h.width, rng);
        inversePlaneTransform({.plane = {plane.data(), h.width},
                               .width = h.width,
                               .height = h.height,
                               .filter = h.filter,
                               .colorLayout = h.colorLayout,
                               .planeQuality = 1024,
                               .qualities = {1024, 1024, 1}});
        for (int64_t i = 0; i < planeSize; ++i) {
            const uint16_t v = uint16_t(plane[size_t(i)]);
            at(k, i) = uint8_t(v & 255);
            at(k + 1, i) = uint8_t(v >> 8);
        }
    }
    if (planes % 2)
        for (int64_t i = 0; i < planeSize; ++i) at(planes - 1, i) = uint8_t(rng());
    return image;
}

struct Shape {
    int32_t width, height, layers, channels;
};

// Compresses into exactly compressBound bytes: no overflow, the same stream
// as with ample room, and a lossless round trip. Returns stream / bound.
double compressIntoBound(Header h, const std::vector<uint8_t>& image,
                         const ColorTransformProgram* program, bool lossless) {
    const size_t bound = compressBound(h, program);
    EXPECT_GT(bound, 0u);
    std::vector<uint8_t> stream(bound);
    Header given = h;
    const int64_t size = compress(image.data(), given, stream.data(), stream.size(), program);
    EXPECT_GT(size, 0) << "overflow at the bound of " << bound << " bytes";
    if (size <= 0) return 0;
    std::vector<uint8_t> ample(bound * 2 + 4096);
    EXPECT_EQ(compress(image.data(), h, ample.data(), ample.size(), program), size);
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + size, ample.begin()));
    if (lossless) {
        std::vector<uint8_t> out(image.size());
        Header d;
        EXPECT_EQ(decompress(out.data(), d, stream.data(), size_t(size), false), StatusOk);
        EXPECT_TRUE(out == image);
    }
    return double(size) / double(bound);
}

}  // namespace

TEST(CompressBound, WorstCaseCoefficientsFitInEveryMode) {
    const Shape shapes[] = {{1, 1, 1, 2},   {2, 3, 2, 1},   {5, 7, 1, 3}, {33, 17, 1, 2},
                            {64, 64, 2, 2}, {130, 3, 1, 2}, {3, 67, 1, 4}};
    const Pattern patterns[] = {Pattern::Minimum, Pattern::Random, Pattern::SparseExtremes,
                                Pattern::AlternatingRows};
    double worst = 0;  // the largest share of the bound a stream took
    uint32_t seed = 1;
    for (const int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext, 9})
        for (const int32_t filter : {LiftLinear, LiftCubic})
            for (const int32_t layout : {LayoutBGR, LayoutMosaicOddA, LayoutMosaicOther})
                for (const int32_t blockSize : {2, 3, 7})
                    for (const Shape& s : shapes)
                        for (const Pattern pattern : patterns) {
                            SCOPED_TRACE(testing::Message()
                                         << "encoder " << encoder << " filter " << filter
                                         << " layout " << layout << " blockSize " << blockSize
                                         << " " << s.width << "x" << s.height << "x" << s.layers
                                         << "x" << s.channels << " pattern " << int(pattern));
                            const Header h(s.width, s.height, s.layers, s.channels, 0, 1024, 1,
                                           blockSize, filter, 0, encoder, layout);
                            const ColorTransformProgram program =
                                pairingProgram(int64_t(s.layers) * s.channels, seed % 2);
                            const std::vector<uint8_t> image =
                                imageWithCoefficients(h, pattern, seed++);
                            worst = std::max(worst, compressIntoBound(h, image, &program, true));
                        }
    // The patterns come close to the bound (0.88 of it at best when this
    // was written), so the bound is tested where it matters.
    EXPECT_GT(worst, 0.8);
}

// Lossy settings and the largest legal factors on noise: quantisation and
// 8-fold samples change the values, never the bound.
TEST(CompressBound, LossyNoiseWithLargeFactorsFits) {
    const ColorTransformProgram largeFactors = {0,      1,     32767, 2,     -32768, -1, 1, 1, 1,
                                                0,      32767, 2,     32767, -1,     1,  0, 2, 0,
                                                -32768, 1,     32767, -1,    1,      1,  -1};
    std::mt19937 rng(7);
    for (const int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext})
        for (const int32_t quality : {1, 100, 1023, 1024})
            for (const int32_t layout : {LayoutBGR, LayoutMosaicEvenA})
                for (const ColorTransformProgram* program :
                     {&largeFactors, &defaultColorProgram(),
                      static_cast<const ColorTransformProgram*>(nullptr)}) {
                    SCOPED_TRACE(testing::Message() << "encoder " << encoder << " quality "
                                                    << quality << " layout " << layout);
                    const Header h(41, 29, 1, 3, 0, quality, 3, 3, LiftCubic, 0, encoder, layout);
                    std::vector<uint8_t> image(size_t(41 * 29 * 3));
                    for (uint8_t& b : image) b = uint8_t(rng());
                    compressIntoBound(h, image, program, false);
                }
}

TEST(CompressBound, EmptyImagesAndRefusedHeaders) {
    const uint8_t none[1] = {};
    for (const Shape& s : {Shape{0, 0, 1, 3}, Shape{0, 9, 2, 1}, Shape{7, 0, 1, 1}}) {
        Header h(s.width, s.height, s.layers, s.channels, 0, 1024, 1, 7, LiftLinear, 0,
                 EncoderContext, LayoutBGR);
        std::vector<uint8_t> stream(compressBound(h, nullptr));
        EXPECT_GT(compress(none, h, stream.data(), stream.size(), nullptr), 0);
    }
    Header bad(4, 4, 1, 3, 0, 1024, 1, 1, LiftLinear, 0, EncoderContext, LayoutBGR);  // blockSize 1
    EXPECT_EQ(compressBound(bad, nullptr), 0u);
    const ColorTransformProgram unfinished = {0, 1, 1};
    EXPECT_EQ(
        compressBound(Header(4, 4, 1, 3, 0, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR),
                      &unfinished),
        0u);
}
