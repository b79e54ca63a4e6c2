// Integer codes: a Rice code of order k (0..24) whose unary prefix is cut
// after 11 zeros; 12 zeros escape to the same code at order min(k + 4, 24)
// with the value reduced by 12 * 2^k. Signed and interleaved wrappers map
// signed values onto it. Failure shows only in the stream's bitIndex.
//
// The codes are written and read once, through the fast writer and reader;
// the BitStream forms wrap one code in them. The functions are inline so
// that calls with a constant order compile to a routine specialised for
// that order.
#pragma once

#include <bit>
#include <cstdint>

#include "bitstream.h"

namespace kavo {

constexpr int MaxCodeOrder = 24;

// Escape offset of order k: 12 * 2^k.
constexpr uint32_t escapeOffset(int k) { return 12u << k; }
constexpr int nextOrder(int k) { return k + 4 < MaxCodeOrder ? k + 4 : MaxCodeOrder; }

// The value mappings below have internal linkage: the kernel files, built
// for other instruction sets, use them too, and each file keeps a copy built
// with its own flags.

// 0, -1, 1, -2, 2, ... become 0, 2, 1, 4, 3, ...
// Both are branch-free: m is 0 on the first side and all ones on the other,
// and (t ^ m) - m negates t exactly when m is all ones.
static constexpr uint32_t interleave(int32_t v) {
    const uint32_t t = 2u * uint32_t(v), positive = uint32_t(v > 0), m = positive - 1u;
    return (t ^ m) - m - positive;  // 2v - 1 for v > 0, else -2v
}

static inline int32_t deinterleave(uint32_t u) {
    const uint32_t h = u >> 1, odd = u & 1u, m = odd - 1u;
    return int32_t((h ^ m) - m + odd);  // h + 1 for odd u, else -h
}

// Branch-free: signs of coefficients are too random to predict.
static constexpr uint32_t absOf(int32_t v) {
    const uint32_t negative = uint32_t(v >> 31);  // all ones for v < 0
    return (uint32_t(v) ^ negative) - negative;
}

// The escape chain and code words longer than 32 bits (orders 21..24),
// out of the coding loops.
inline void writeEscaped(BitWriter& w, uint32_t x, int k) {
    while (x >= escapeOffset(k)) {
        w.put(0, 12);
        x -= escapeOffset(k);
        k = nextOrder(k);
    }
    const int q = int(x >> k);
    const uint32_t word = (1u << k) | (x & ((1u << k) - 1));
    if (q + 1 + k <= 32) {
        w.put(word, q + 1 + k);
    } else {  // the leading zeros first, then the 1 and suffix
        w.put(0, q);
        w.put(word, 1 + k);
    }
}

// The common case (no escape, at most 32 bits) is a single write.
KAVO_HOT void writeUnsigned(BitWriter& w, uint32_t x, int k) {
    if (x < escapeOffset(k)) [[likely]] {
        const int q = int(x >> k);
        const uint32_t word = (1u << k) | (x & ((1u << k) - 1u));
        if (q + 1 + k <= 32) {
            w.put(word, q + 1 + k);
            return;
        }
    }
    writeEscaped(w, x, k);
}

// The code of x followed, when hasSign, by a sign bit (1 when positive).
// Below order 20 without an escape both fit in one write (at most
// 11 + 1 + 19 + 1 bits).
KAVO_HOT void writeWithSign(BitWriter& w, uint32_t x, int k, bool hasSign, bool positive) {
    if (k < 20 && x < escapeOffset(k)) [[likely]] {
        const uint32_t sign = uint32_t(hasSign);
        const uint32_t word = (1u << k) | (x & ((1u << k) - 1u));
        w.putPair((word << sign) | (sign & uint32_t(positive)), int(x >> k) + 1 + k + int(sign),
                  hasSign);
        return;
    }
    writeUnsigned(w, x, k);
    if (hasSign) w.put(positive ? 1u : 0u, 1);
}

// Magnitude, then a sign bit (1 positive, 0 negative) unless the value is 0.
KAVO_HOT void writeSigned(BitWriter& w, int32_t v, int k) {
    const uint32_t m = absOf(v);
    writeWithSign(w, m, k, m != 0, v > 0);
}

KAVO_HOT void writeInterleaved(BitWriter& w, int32_t v, int k) {
    writeUnsigned(w, interleave(v), k);
}

// Escapes continue at order min(k + 4, 24) with 12 * 2^k added.
inline uint32_t readEscaped(BitReader& r, int k) {
    uint32_t base = 0;
    for (;;) {
        const int z = std::countl_zero(r.peek());
        if (z >= 12) {
            r.skip(12);
            base += escapeOffset(k);
            k = nextOrder(k);
            continue;
        }
        r.skip(z + 1);
        const uint32_t low = k ? r.peek() >> (32 - k) : 0u;
        r.skip(k);
        return base + (uint32_t(z) << k) + low;
    }
}

KAVO_HOT uint32_t readUnsigned(BitReader& r, int k) {
    const uint32_t bits = r.peek();
    const int z = std::countl_zero(bits);
    if (z < 12 && k <= 20) {  // no escape: the whole code lies in `bits`
        const uint32_t rest = uint32_t(uint64_t(bits) << (z + 1));
        r.skip(z + 1 + k);
        return (uint32_t(z) << k) | uint32_t(uint64_t(rest) >> (32 - k));
    }
    return readEscaped(r, k);
}

// m with the sign of the next bit (1 positive), which is consumed only when
// hasSign; branch-free, as the coders choose it per coefficient.
KAVO_HOT uint32_t readSignOf(BitReader& r, uint32_t m, bool hasSign) {
    const uint32_t positive = r.peekBit();
    r.skip(int(hasSign));
    return positive ? m : 0u - m;
}

KAVO_HOT int32_t readSigned(BitReader& r, int k) {
    const uint32_t m = readUnsigned(r, k);
    return int32_t(readSignOf(r, m, m != 0));
}

KAVO_HOT int32_t readInterleaved(BitReader& r, int k) { return deinterleave(readUnsigned(r, k)); }

// One code on a BitStream. A read's result is unspecified once the stream
// overruns.
inline void writeUnsigned(BitStream& s, uint32_t x, int k) {
    BitWriter w(s);
    writeUnsigned(w, x, k);
    w.finish();
}

inline void writeSigned(BitStream& s, int32_t v, int k) {
    BitWriter w(s);
    writeSigned(w, v, k);
    w.finish();
}

inline void writeInterleaved(BitStream& s, int32_t v, int k) {
    BitWriter w(s);
    writeInterleaved(w, v, k);
    w.finish();
}

inline uint32_t readUnsigned(BitStream& s, int k) {
    BitReader r(s);
    const uint32_t x = readUnsigned(r, k);
    r.finish();
    return x;
}

inline int32_t readSigned(BitStream& s, int k) {
    BitReader r(s);
    const int32_t v = readSigned(r, k);
    r.finish();
    return v;
}

inline int32_t readInterleaved(BitStream& s, int k) {
    BitReader r(s);
    const int32_t v = readInterleaved(r, k);
    r.finish();
    return v;
}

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
    const uint32_t m = absOf(v);
    return unsignedCodeLength(m, k) + (m ? 1 : 0);
}

}  // namespace kavo
