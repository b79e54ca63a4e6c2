// Integer codes: a Rice code of order k (0..24) whose unary prefix is cut
// after 11 zeros; 12 zeros escape to the same code at order min(k + 4, 24)
// with the value reduced by 12 * 2^k. Signed and interleaved wrappers map
// signed values onto it. Failure shows only in the stream's bitIndex.
//
// The functions are inline so that calls with a constant order compile to
// a routine specialised for that order.
#pragma once

#include <cstdint>

#include "bitstream.h"

namespace kavo {

constexpr int MaxCodeOrder = 24;

// Escape offset of order k: 12 * 2^k.
constexpr uint32_t escapeOffset(int k) { return 12u << k; }
constexpr int nextOrder(int k) { return k + 4 < MaxCodeOrder ? k + 4 : MaxCodeOrder; }

inline void writeUnsigned(BitStream& s, uint32_t x, int k) {
    while (x >= escapeOffset(k)) {
        writeBits(s, 0, 12);
        x -= escapeOffset(k);
        k = nextOrder(k);
    }
    const int q = int(x >> k);
    const uint32_t word = (1u << k) | (x & ((1u << k) - 1));
    const int length = q + 1 + k;
    if (length <= 32) {
        writeBits(s, word, length);
    } else {  // orders 21..24: the leading zeros first, then the 1 and suffix
        writeBits(s, 0, q);
        writeBits(s, word, 1 + k);
    }
}

// The result is unspecified once the stream overruns.
inline uint32_t readUnsigned(BitStream& s, int k) {
    uint32_t base = 0;
    for (;;) {
        const int q = scanZeros(s, 12);
        if (s.bitIndex < 0) return base;
        if (q < 12) {
            const uint32_t low = k ? readBits(s, k) : 0;
            return base + (uint32_t(q) << k) + low;
        }
        base += escapeOffset(k);
        k = nextOrder(k);
    }
}

// Magnitude, then a sign bit (1 positive, 0 negative) unless the value is 0.
inline void writeSigned(BitStream& s, int32_t v, int k) {
    const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
    writeUnsigned(s, m, k);
    if (m) writeBits(s, v > 0 ? 1u : 0u, 1);
}

inline int32_t readSigned(BitStream& s, int k) {
    const uint32_t m = readUnsigned(s, k);
    if (m == 0) return 0;
    return int32_t(readBits(s, 1) ? m : 0u - m);
}

// 0, -1, 1, -2, 2, ... become 0, 2, 1, 4, 3, ...
// Both are branch-free: m is 0 on the first side and all ones on the other,
// and (t ^ m) - m negates t exactly when m is all ones.
constexpr uint32_t interleave(int32_t v) {
    const uint32_t t = 2u * uint32_t(v), positive = uint32_t(v > 0), m = positive - 1u;
    return (t ^ m) - m - positive;  // 2v - 1 for v > 0, else -2v
}

inline int32_t deinterleave(uint32_t u) {
    const uint32_t h = u >> 1, odd = u & 1u, m = odd - 1u;
    return int32_t((h ^ m) - m + odd);  // h + 1 for odd u, else -h
}

inline void writeInterleaved(BitStream& s, int32_t v, int k) { writeUnsigned(s, interleave(v), k); }

// Lengths in bits of the codes above, following the same escape chain.
constexpr int unsignedCodeLength(uint32_t x, int k) {
    int length = 0;
    while (x >= escapeOffset(k)) {
        length += 12;
        x -= escapeOffset(k);
        k = nextOrder(k);
    }
    return length + int(x >> k) + 1 + k;
}

constexpr int signedCodeLength(int32_t v, int k) {
    const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
    return unsignedCodeLength(m, k) + (m ? 1 : 0);
}

inline int32_t readInterleaved(BitStream& s, int k) { return deinterleave(readUnsigned(s, k)); }

}  // namespace kavo
