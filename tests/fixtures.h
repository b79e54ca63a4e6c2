// Small fixtures shared by the unit tests: a word range with a guard word,
// and an owned 16-bit plane.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bitstream.h"
#include "common.h"

namespace kavo::fixture {

constexpr uint32_t Guard = 0xC3A55A3Cu;

// `words` usable words followed by one guard word the stream must not touch.
struct Range {
    std::vector<uint8_t> bytes;
    explicit Range(size_t words, uint32_t fill = 0) : bytes((words + 1) * 4) {
        for (size_t i = 0; i < words; ++i) storeWord(&bytes[i * 4], fill);
        storeWord(&bytes[words * 4], Guard);
    }
    size_t words() const { return bytes.size() / 4 - 1; }
    BitStream writer() { return BitStream(bytes.data(), words() * 4); }
    BitStream reader() const {
        return BitStream(static_cast<const uint8_t*>(bytes.data()), words() * 4);
    }
    uint32_t word(size_t i) const { return loadWord(&bytes[i * 4]); }
    uint32_t guard() const { return word(words()); }
    void set(size_t i, uint32_t w) { storeWord(&bytes[i * 4], w); }
};

// The first n bits of a word buffer in stream order, as '0' and '1'.
inline std::string bitString(const Range& r, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (r.word(i / 32) >> (31 - i % 32) & 1u) ? '1' : '0';
    return s;
}

// The n low bits of v, most significant first.
inline std::string bitsOfValue(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += (v >> i & 1u) ? '1' : '0';
    return s;
}

// A plane of width x height samples, row after row.
struct Plane {
    int32_t width, height;
    std::vector<int16_t> samples;

    Plane(int32_t w, int32_t h, int16_t fill = 0)
        : width(w), height(h), samples(size_t(w) * size_t(h), fill) {}
    Plane(int32_t w, std::vector<int16_t> values)
        : width(w), height(int32_t(values.size()) / w), samples(std::move(values)) {}
    CoefficientPlane view() { return {samples.data(), width}; }
    int16_t& at(int64_t x, int64_t y) { return samples[size_t(y * width + x)]; }
    int16_t at(int64_t x, int64_t y) const { return samples[size_t(y * width + x)]; }
};

}  // namespace kavo::fixture
