// Streams of small synthetic images for the decoding tests: a case names an
// image and how it is coded, compressCase makes its stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "kavo/kavo.h"

namespace kavo::fixture {

struct StreamCase {
    const char* name;
    int32_t width, height, layers, channels;
    int32_t quality, encoder, filter, layout;
    bool program;       // the default colour program (three channels)
    int32_t blockSize;  // small blocks give many blocks per level
};

// Cases print as their names in test results.
inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Smooth structure with some noise, so that every level has content.
inline std::vector<uint8_t> testImage(const StreamCase& c) {
    std::vector<uint8_t> image(size_t(c.width) * c.height * c.layers * c.channels);
    uint32_t seed = uint32_t(c.width * 131 + c.height);
    for (size_t i = 0; i < image.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const size_t pixel = i / size_t(c.channels);
        const int32_t x = int32_t(pixel % size_t(c.width));
        const int32_t y = int32_t(pixel / size_t(c.width) % size_t(c.height));
        image[i] = uint8_t(x * 3 + y * 5 + int32_t(i % size_t(c.channels)) * 40 + (seed >> 28));
    }
    return image;
}

inline std::vector<uint8_t> compressCase(const StreamCase& c, const std::vector<uint8_t>& image) {
    Header h(c.width, c.height, c.layers, c.channels, 0, c.quality, 1, c.blockSize, c.filter, 0,
             c.encoder, c.layout);
    const ColorTransformProgram* program = c.program ? &defaultColorProgram() : nullptr;
    std::vector<uint8_t> stream(compressBound(h, program));
    const int64_t n = compress(image.data(), h, stream.data(), stream.size(), program);
    EXPECT_GT(n, 0);
    stream.resize(size_t(n > 0 ? n : 0));
    return stream;
}

inline std::vector<uint8_t> compressCase(const StreamCase& c) {
    return compressCase(c, testImage(c));
}

}  // namespace kavo::fixture
