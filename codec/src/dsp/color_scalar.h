// The scalar pixel kernels. Internal linkage, so that each kernel file
// compiles its own copy (the vector ones finish their rows with them).
#pragma once

#include <algorithm>
#include <cstdint>

namespace kavo::dsp {
namespace {

inline void split3Scalar(const uint8_t* pixels, int64_t n, uint8_t* a, uint8_t* b, uint8_t* c) {
    for (int64_t i = 0; i < n; ++i) {
        a[i] = pixels[3 * i];
        b[i] = pixels[3 * i + 1];
        c[i] = pixels[3 * i + 2];
    }
}

template <int32_t Scale>
inline void merge3Scalar(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels,
                         int64_t n, int32_t scale) {
    const auto sample = [scale](int16_t v) {
        const int32_t x = Scale == 1 ? int32_t(v) : int32_t(v) / (Scale ? Scale : scale);
        return uint8_t(std::clamp(x, 0, 255));
    };
    for (int64_t i = 0; i < n; ++i) {
        pixels[3 * i] = sample(a[i]);
        pixels[3 * i + 1] = sample(b[i]);
        pixels[3 * i + 2] = sample(c[i]);
    }
}

inline void merge3Scalar(const int16_t* a, const int16_t* b, const int16_t* c, uint8_t* pixels,
                         int64_t n, int32_t scale) {
    if (scale == 8) return merge3Scalar<8>(a, b, c, pixels, n, scale);
    if (scale <= 1) return merge3Scalar<1>(a, b, c, pixels, n, scale);
    merge3Scalar<0>(a, b, c, pixels, n, scale);
}

inline int16_t wrap16(uint32_t v) { return int16_t(uint16_t(v)); }

// The term loops: plain loops that each kernel file compiles for its
// instruction set (the compiler vectorises them; integer arithmetic, so
// every path gives the same samples).
inline void addBytesLoop(int16_t* plane, const uint8_t* bytes, int64_t n, uint16_t m) {
    for (int64_t i = 0; i < n; ++i)
        plane[i] = wrap16(uint32_t(uint16_t(plane[i])) + uint32_t(m) * bytes[i]);
}

inline void fillBytesLoop(int16_t* plane, const uint8_t* bytes, int64_t n, uint16_t m) {
    for (int64_t i = 0; i < n; ++i) plane[i] = wrap16(uint32_t(m) * bytes[i]);
}

inline void addPlaneLoop(int16_t* plane, const int16_t* source, int64_t n, uint16_t m) {
    for (int64_t i = 0; i < n; ++i)
        plane[i] = wrap16(uint32_t(uint16_t(plane[i])) + uint32_t(m) * uint16_t(source[i]));
}

inline void fillPlaneLoop(int16_t* plane, const int16_t* source, int64_t n, uint16_t m) {
    for (int64_t i = 0; i < n; ++i) plane[i] = wrap16(uint32_t(m) * uint16_t(source[i]));
}

template <int Bits>
inline void shiftLoop(int16_t* plane, int64_t n) {
    for (int64_t i = 0; i < n; ++i) plane[i] = int16_t(plane[i] >> Bits);
}

inline void shiftLoop(int16_t* plane, int64_t n, int bits) {
    if (bits == 1) return shiftLoop<1>(plane, n);
    if (bits == 2) return shiftLoop<2>(plane, n);
    shiftLoop<3>(plane, n);
}

inline void subtractLoop(int16_t* plane, const int16_t* term, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        plane[i] = wrap16(uint32_t(uint16_t(plane[i])) - uint16_t(term[i]));
}

}  // namespace
}  // namespace kavo::dsp
