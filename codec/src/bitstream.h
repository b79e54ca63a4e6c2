// Bit I/O over a caller's range of 32-bit words: the stream record with its
// checked bit-at-a-time writer and reader, and the fast writer and reader
// that hold a stream's state in registers while a block or a run of codes
// is coded and hand it back when they finish.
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

#include "compiler.h"

namespace kavo {

inline uint32_t loadWord(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = byteSwap32(w);
    return w;
}

inline void storeWord(uint8_t* p, uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = byteSwap32(w);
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

// Writer over a BitStream's words that keeps its state in locals while it
// works, with the pending bits in a 64-bit register. It stores the same
// words and reaches the overrun state on the same write as writeBits;
// finish() hands the position back to the stream.
class BitWriter {
public:
    explicit BitWriter(BitStream& s)
        : stream_(s), cursor_(s.cursor), end_(s.end), pending_(s.buffer), bits_(s.bitIndex) {
        if (bits_ < 0) cursor_ = end_;  // already overrun: stays so
    }

    void finish() {
        if (overrun_ || stream_.bitIndex < 0) {
            stream_.cursor = end_;
            stream_.bitIndex = -1;
            return;
        }
        stream_.cursor = cursor_;
        stream_.buffer = uint32_t(pending_);
        stream_.bitIndex = bits_;
    }

    // Appends the n (1..32) low bits of value; value < 2^n.
    KAVO_HOT void put(uint32_t value, int n) {
        if (cursor_ == end_) {
            overrun_ = true;
            return;
        }
        // Branch-free: the word at the cursor is stored on every write and
        // the cursor moves on only once it is complete. An incomplete word
        // stored early is stored again when it completes or at the flush.
        pending_ = (pending_ << n) | value;
        bits_ += n;
        const int full = bits_ >> 5;  // 0 or 1
        bits_ -= full << 5;
        storeWord(cursor_, uint32_t(pending_ >> bits_));
        cursor_ += full << 2;
    }

    // put(value >> 1, n - 1) followed by put(value & 1, 1) when `split`,
    // else put(value, n), in one write; n <= 32. The split pair overruns
    // when the first part ends exactly on the last word, and so does this.
    KAVO_HOT void putPair(uint32_t value, int n, bool split) {
        put(value, n);
        if (split && cursor_ == end_ && bits_ > 0) overrun_ = true;
    }

private:
    BitStream& stream_;
    uint8_t* cursor_;
    uint8_t* end_;
    uint64_t pending_;  // pending bits in the low bits_ bits
    int bits_;
    bool overrun_ = false;
};

// Reader over a BitStream's words that keeps the next 32 to 64 bits in a
// register. Bits past the end read as ones, so every code terminates; a
// reader that consumed more bits than the stream holds leaves the stream in
// the overrun state when it finishes.
class BitReader {
public:
    explicit BitReader(BitStream& s) : stream_(s) {
        if (s.bitIndex < 0) {
            failed_ = true;
            return;
        }
        base_ = s.cursor;
        words_ = (s.end - s.cursor) / 4;
        refill();
        skip(s.bitIndex);
    }

    // Writes the position back into the stream.
    void finish() {
        const int64_t pos = nextWord_ * 32 - valid_;
        if (failed_ || pos > words_ * 32) {
            stream_.bitIndex = -1;
            stream_.cursor = stream_.end;
            return;
        }
        stream_.cursor = base_ + (pos >> 5) * 4;
        stream_.bitIndex = int32_t(pos & 31);
    }

    // The next 32 bits, left unread.
    KAVO_HOT uint32_t peek() const { return uint32_t(cache_ >> 32); }
    KAVO_HOT uint32_t peekBit() const { return peek() >> 31; }

    // Drops n (0..32) bits and tops the register up to at least 32 bits.
    KAVO_HOT void skip(int n) {
        cache_ <<= n;
        valid_ -= n;
        if (valid_ < 32) refill();
    }

private:
    void refill() {
        const uint32_t w = nextWord_ < words_ ? loadWord(base_ + nextWord_ * 4) : 0xFFFFFFFFu;
        cache_ |= uint64_t(w) << (32 - valid_);
        valid_ += 32;
        ++nextWord_;
    }

    BitStream& stream_;
    uint8_t* base_ = nullptr;
    int64_t words_ = 0;
    uint64_t cache_ = 0;    // unread bits, most significant first
    int valid_ = 0;         // bits of cache_ that hold stream bits
    int64_t nextWord_ = 0;  // next word to load, counted from base_
    bool failed_ = false;
};

}  // namespace kavo
