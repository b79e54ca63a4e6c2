// Bit packer and unpacker over a caller's range of 32-bit words.
//
// Words are stored least significant byte first; inside a word the bits are
// filled from bit 31 down. When the range is exhausted the stream enters a
// sticky overrun state (bitIndex -1) that the owner tests after a unit of
// work, so no call reports failure by itself and no access happens at or
// past `end`. One record serves one direction: writer or reader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavo {

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

inline void storeWord(uint8_t* p, uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
}

struct BitStream {
    uint8_t* cursor = nullptr;  // word being filled (writer) or read (reader)
    uint8_t* end = nullptr;     // one past the last word the stream may touch
    uint32_t buffer = 0;        // writer: pending bits, right-aligned
    int32_t bitIndex = 0;       // bits of the current word used, 0..31; -1 = overrun

    BitStream() = default;
    // A range of `bytes` bytes holds bytes / 4 words.
    BitStream(uint8_t* start, size_t bytes) : cursor(start), end(start + bytes / 4 * 4) {}
    BitStream(const uint8_t* start, size_t bytes)
        : BitStream(const_cast<uint8_t*>(start), bytes) {}  // readers never store

    bool overrun() const { return bitIndex < 0; }
    // Words between `start` and the cursor.
    size_t wordsFrom(const uint8_t* start) const { return size_t(cursor - start) / 4; }
};

// Appends the n (1..32) low bits of value, most significant first; value < 2^n.
inline void writeBits(BitStream& s, uint32_t value, int n) {
    if (s.cursor == s.end) {
        s.bitIndex = -1;
        return;
    }
    const int total = s.bitIndex + n;
    if (total < 32) {
        s.buffer = (s.buffer << n) | value;
        s.bitIndex = total;
        return;
    }
    const uint32_t high = s.bitIndex ? s.buffer << (32 - s.bitIndex) : 0;
    storeWord(s.cursor, high | (value >> (total - 32)));
    s.cursor += 4;
    s.buffer = value;
    s.bitIndex = total - 32;
}

// Pads the current word with zeros and stores it. A stream that exactly
// filled its range ends in the overrun state here.
inline void flushWord(BitStream& s) {
    const int pad = (32 - s.bitIndex) % 32;
    if (s.cursor == s.end) {
        s.bitIndex = -1;
        return;
    }
    if (s.bitIndex + pad < 32) return;  // at a word boundary: nothing pending
    storeWord(s.cursor, s.buffer << pad);
    s.cursor += 4;
    s.buffer = 0;
    s.bitIndex = 0;
}

// Returns the next n (1..32) bits, or 0xFFFFFFFF once the stream overruns.
inline uint32_t readBits(BitStream& s, int n) {
    if (s.cursor == s.end) {
        s.bitIndex = -1;
        return 0xFFFFFFFFu;
    }
    const int old = s.bitIndex;
    int total = old + n;
    uint32_t v = loadWord(s.cursor) << old;
    if (total >= 32) {
        s.cursor += 4;
        total -= 32;
        if (total > 0) {
            if (s.cursor == s.end) {
                s.bitIndex = -1;
                return 0xFFFFFFFFu;
            }
            v |= loadWord(s.cursor) >> (32 - old);
        }
    }
    s.bitIndex = total;
    return n == 32 ? v : v >> (32 - n);
}

// Skips the unread rest of a partly read word.
inline void alignWord(BitStream& s) {
    if (s.bitIndex > 0) {
        s.cursor += 4;
        s.bitIndex = 0;
    }
}

// Consumes zero bits up to and including the first 1 bit, or stops after
// `limit` zeros (consumed). Returns the zeros before the 1, or `limit`.
// Works on whole words; the result is unspecified once the stream overruns.
inline int scanZeros(BitStream& s, int limit) {
    int q = 0;
    for (;;) {
        if (s.cursor == s.end) {
            s.bitIndex = -1;
            return limit;
        }
        const uint32_t w = loadWord(s.cursor) << s.bitIndex;
        const int avail = 32 - s.bitIndex;
        int z = w ? std::countl_zero(w) : 32;
        if (z > avail) z = avail;
        const int need = limit - q;
        const bool done = z >= need || z < avail;  // escape reached, or a 1 found
        const int used = z >= need ? need : (z < avail ? z + 1 : avail);
        q += z >= need ? need : z;
        s.bitIndex += used;
        if (s.bitIndex >= 32) {
            s.cursor += 4;
            s.bitIndex -= 32;
        }
        if (done) return q;
    }
}

}  // namespace kavo
