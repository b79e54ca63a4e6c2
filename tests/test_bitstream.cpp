// The bit packer and unpacker: word layout, stores at word completion and
// flush, the sticky overrun state at the end of the range, reads across
// words and word alignment; the fast writer and reader against them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"

#include "fixtures.h"

using namespace kavo;
using namespace kavo::fixture;

namespace {}  // namespace

TEST(BitStreamWriter, FillsFromTopBitAndStoresLittleEndian) {
    Range r(1);
    BitStream s = r.writer();
    writeBits(s, 0b101, 3);
    EXPECT_EQ(s.cursor, r.bytes.data());  // nothing stored before the word completes
    EXPECT_EQ(s.bitIndex, 3);
    writeBits(s, 0, 29);
    EXPECT_EQ(s.bitIndex, 0);
    EXPECT_EQ(s.cursor, r.bytes.data() + 4);
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0xA0};
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 4), expected);
    EXPECT_EQ(r.guard(), Guard);
}

TEST(BitStreamWriter, ThirtyTwoBitWrites) {
    Range r(3);
    BitStream s = r.writer();
    writeBits(s, 0x89ABCDEFu, 32);  // empty stream: the value is the word
    EXPECT_EQ(s.bitIndex, 0);
    EXPECT_EQ(r.word(0), 0x89ABCDEFu);

    writeBits(s, 0b10110, 5);
    writeBits(s, 0xDEADBEEFu, 32);  // one word stored, 5 bits left pending
    EXPECT_EQ(s.bitIndex, 5);
    EXPECT_EQ(s.cursor, r.bytes.data() + 8);
    EXPECT_EQ(r.word(1), (0b10110u << 27) | (0xDEADBEEFu >> 5));
    // The buffer holds stale bits above the 5 pending ones; the flush must drop them.
    flushWord(s);
    EXPECT_EQ(r.word(2), (0xDEADBEEFu & 31u) << 27);
    EXPECT_EQ(s.bitIndex, 0);
    EXPECT_EQ(r.guard(), Guard);
}

TEST(BitStreamWriter, FlushWordStoresOnlyPendingBits) {
    {
        Range r(1, 0x11111111u);
        BitStream s = r.writer();
        flushWord(s);  // nothing pending: nothing stored, still a valid stream
        EXPECT_EQ(s.bitIndex, 0);
        EXPECT_EQ(s.cursor, r.bytes.data());
        EXPECT_EQ(r.word(0), 0x11111111u);
    }
    for (int n = 1; n <= 31; ++n) {
        SCOPED_TRACE(n);
        Range r(2, 0xFFFFFFFFu);
        BitStream s = r.writer();
        const uint32_t pattern = 0x5A5A5A5Bu & ((1u << n) - 1);
        writeBits(s, pattern, n);
        flushWord(s);
        EXPECT_EQ(s.bitIndex, 0);
        EXPECT_EQ(s.cursor, r.bytes.data() + 4);
        EXPECT_EQ(r.word(0), pattern << (32 - n));
        EXPECT_EQ(r.word(1), 0xFFFFFFFFu);
        flushWord(s);  // a second flush at the boundary stores nothing
        EXPECT_EQ(s.cursor, r.bytes.data() + 4);
        EXPECT_EQ(r.word(1), 0xFFFFFFFFu);
    }
}

TEST(BitStreamWriter, FullOneWordRangeOverrunsOnAnyFurtherCall) {
    enum Next { OneBit, ThirtyTwoBits, Flush };
    for (Next next : {OneBit, ThirtyTwoBits, Flush}) {
        SCOPED_TRACE(next);
        Range r(1);
        BitStream s = r.writer();
        writeBits(s, 0xCAFEF00Du, 32);
        ASSERT_EQ(s.bitIndex, 0);
        if (next == OneBit) writeBits(s, 1, 1);
        if (next == ThirtyTwoBits) writeBits(s, 0xFFFFFFFFu, 32);
        if (next == Flush) flushWord(s);
        EXPECT_EQ(s.bitIndex, -1);
        // Sticky: later calls change nothing, stored words stay, the guard is untouched.
        writeBits(s, 0x7, 3);
        flushWord(s);
        EXPECT_EQ(s.bitIndex, -1);
        EXPECT_EQ(s.cursor, s.end);
        EXPECT_EQ(r.word(0), 0xCAFEF00Du);
        EXPECT_EQ(r.guard(), Guard);
    }
}

TEST(BitStreamWriter, OverrunDropsTheFailingPieceButKeepsStoredWords) {
    Range r(2);
    BitStream s = r.writer();
    writeBits(s, 0xABCDEF, 24);
    writeBits(s, 0x123456, 24);  // completes word 0, 16 bits pending
    writeBits(s, 0x789ABC, 24);  // completes word 1, range now full, 8 bits pending
    EXPECT_EQ(s.bitIndex, 8);
    writeBits(s, 1, 1);  // the range is full: refused even though it fits in the buffer
    EXPECT_EQ(s.bitIndex, -1);
    EXPECT_EQ(r.word(0), 0xABCDEF12u);
    EXPECT_EQ(r.word(1), 0x3456789Au);
    EXPECT_EQ(r.guard(), Guard);
}

TEST(BitStreamWriter, EmptyRangeOverrunsOnFirstCall) {
    std::vector<uint8_t> bytes(3, 0x77);  // 3 bytes round down to no words
    for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(op);
        BitStream s(bytes.data(), bytes.size());
        EXPECT_EQ(s.cursor, s.end);
        if (op == 0) writeBits(s, 1, 1);
        if (op == 1) flushWord(s);
        if (op == 2) {
            EXPECT_EQ(readBits(s, 1), 0xFFFFFFFFu);
        }
        EXPECT_EQ(s.bitIndex, -1);
        EXPECT_TRUE(s.overrun());
    }
    EXPECT_EQ(bytes, std::vector<uint8_t>(3, 0x77));
}

// Random field widths written and read back, compared against a plain bit string.
TEST(BitStreamRoundTrip, RandomFieldsMatchBitStringAndReadBack) {
    std::mt19937 rng(12345);
    std::vector<std::pair<uint32_t, int>> fields;
    std::string expected;
    for (int i = 0; i < 4000; ++i) {
        const int n = int(rng() % 32) + 1;
        const uint32_t v = n == 32 ? uint32_t(rng()) : uint32_t(rng()) & ((1u << n) - 1);
        fields.push_back({v, n});
        expected += bitsOfValue(v, n);
    }
    const size_t words = (expected.size() + 31) / 32;
    Range r(words);
    BitStream w = r.writer();
    for (auto [v, n] : fields) writeBits(w, v, n);
    flushWord(w);
    ASSERT_EQ(w.bitIndex, 0);
    ASSERT_EQ(w.wordsFrom(r.bytes.data()), words);
    EXPECT_EQ(bitString(r, expected.size()), expected);
    EXPECT_EQ(bitString(r, words * 32).substr(expected.size()),
              std::string(words * 32 - expected.size(), '0'));
    EXPECT_EQ(r.guard(), Guard);

    BitStream rd = r.reader();
    for (size_t i = 0; i < fields.size(); ++i) {
        ASSERT_EQ(readBits(rd, fields[i].second), fields[i].first) << "field " << i;
    }
    EXPECT_GE(rd.bitIndex, 0);
}

TEST(BitStreamReader, ReadSpanningTwoWords) {
    Range r(2);
    r.set(0, 0x0000000Au);
    r.set(1, 0x5F000000u);
    BitStream s = r.reader();
    EXPECT_EQ(readBits(s, 28), 0u);
    EXPECT_EQ(readBits(s, 8), 0xA5u);
    EXPECT_EQ(s.bitIndex, 4);
    EXPECT_EQ(s.cursor, r.bytes.data() + 4);
    EXPECT_EQ(readBits(s, 4), 0xFu);

    Range one(1);
    one.set(0, 0x0000000Au);
    BitStream t = one.reader();
    readBits(t, 28);
    EXPECT_EQ(readBits(t, 8), 0xFFFFFFFFu);  // no next word
    EXPECT_EQ(t.bitIndex, -1);
    EXPECT_EQ(t.cursor, t.end);
    EXPECT_EQ(readBits(t, 1), 0xFFFFFFFFu);  // and every later read too
    EXPECT_EQ(t.bitIndex, -1);
}

TEST(BitStreamReader, ReadingExactlyToTheEndThenOverrun) {
    // Chunkings of two words that end exactly on the last bit, including
    // 32-bit reads at an unaligned position.
    const std::vector<std::vector<int>> chunkings = {{32, 32},    {1, 32, 31},      {31, 32, 1},
                                                     {7, 25, 32}, {16, 16, 16, 16}, {3, 29, 5, 27}};
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE(::testing::PrintToString(chunks));
        Range r(2);
        r.set(0, 0x8C4A2E1Fu);
        r.set(1, 0x3D7B9F06u);
        const uint64_t all = uint64_t(0x8C4A2E1Fu) << 32 | 0x3D7B9F06u;
        BitStream s = r.reader();
        int used = 0;
        for (int n : chunks) {
            used += n;
            const uint32_t expected = uint32_t(all >> (64 - used) & ((uint64_t(1) << n) - 1));
            EXPECT_EQ(readBits(s, n), expected);
        }
        EXPECT_EQ(s.cursor, s.end);
        EXPECT_EQ(s.bitIndex, 0);
        EXPECT_EQ(readBits(s, 1), 0xFFFFFFFFu);
        EXPECT_EQ(s.bitIndex, -1);
    }
}

TEST(BitStreamReader, AlignWord) {
    Range r(2);
    r.set(0, 0xFFFFFFFEu);
    r.set(1, 0x80000000u);
    BitStream s = r.reader();
    alignWord(s);  // at a boundary: unchanged
    EXPECT_EQ(s.cursor, r.bytes.data());
    EXPECT_EQ(s.bitIndex, 0);
    readBits(s, 31);
    alignWord(s);  // skips the one unread bit
    EXPECT_EQ(s.cursor, r.bytes.data() + 4);
    EXPECT_EQ(s.bitIndex, 0);
    EXPECT_EQ(readBits(s, 1), 1u);
    alignWord(s);
    EXPECT_EQ(s.cursor, s.end);
    readBits(s, 1);
    ASSERT_EQ(s.bitIndex, -1);
    alignWord(s);  // overrun: unchanged
    EXPECT_EQ(s.bitIndex, -1);
    EXPECT_EQ(s.cursor, s.end);
}

// The fast writer against writeBits: random fields, in ranges that end at
// every point of the stream, with the writer handing its state back at
// random points; the words, the state after every field and the write on
// which the stream overruns must agree.
TEST(BitStreamFast, WriterMatchesTheCheckedWriter) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<std::pair<uint32_t, int>> fields(40);
        for (auto& [value, n] : fields) {
            n = int(rng() % 32) + 1;
            value = n == 32 ? uint32_t(rng()) : uint32_t(rng()) & ((1u << n) - 1u);
        }
        Range checked(size_t(rng() % 24)), fast(checked.words());
        BitStream c = checked.writer(), f = fast.writer();
        auto w = std::make_unique<BitWriter>(f);
        for (size_t i = 0; i < fields.size(); ++i) {
            const auto [value, n] = fields[i];
            writeBits(c, value, n);
            w->put(value, n);
            if (rng() % 4 == 0 || i + 1 == fields.size()) {
                w->finish();
                ASSERT_EQ(f.bitIndex, c.bitIndex) << "field " << i;
                ASSERT_EQ(f.cursor - fast.bytes.data(), c.cursor - checked.bytes.data());
                w = std::make_unique<BitWriter>(f);
            }
        }
        w->finish();
        flushWord(c);
        flushWord(f);
        EXPECT_EQ(f.bitIndex, c.bitIndex);
        EXPECT_EQ(fast.bytes, checked.bytes);
    }
}

// putPair fails as the split writes would: after 31 bits of a one-word
// range, the split pair's first bit fills the word and its second has no
// room (overrun), while the unsplit write leaves one bit pending; a pair
// that ends on the last bit fits.
TEST(BitStreamFast, PairOverrunsWhereTheSplitWritesWould) {
    struct Case {
        int before;  // bits written first
        bool split;
        int32_t bitIndex;  // after finish()
    };
    for (const Case c : {Case{.before = 31, .split = true, .bitIndex = -1},
                         Case{.before = 31, .split = false, .bitIndex = 1},
                         Case{.before = 30, .split = true, .bitIndex = 0}}) {
        SCOPED_TRACE(::testing::Message() << c.before << " bits, split " << c.split);
        Range r(1);
        BitStream s = r.writer();
        BitWriter w(s);
        w.put(0, c.before);
        w.putPair(0b11, 2, c.split);
        w.finish();
        EXPECT_EQ(s.bitIndex, c.bitIndex);
        EXPECT_EQ(r.guard(), Guard);
    }
}

// The fast reader against readBits: the same fields come back, the stream
// position matches after finish(), and reading past the range overruns
// exactly when the checked reader does.
TEST(BitStreamFast, ReaderMatchesTheCheckedReader) {
    std::mt19937 rng(8);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Range r(size_t(rng() % 8) + 1);
        for (size_t i = 0; i < r.words(); ++i) r.set(i, uint32_t(rng()));
        BitStream c = r.reader(), f = r.reader();
        int64_t consumed = 0;
        while (!c.overrun()) {
            const int n = int(rng() % 32) + 1;
            const uint32_t expected = readBits(c, n);
            BitReader fr(f);
            const uint32_t got = n == 32 ? fr.peek() : fr.peek() >> (32 - n);
            fr.skip(n);
            fr.finish();
            consumed += n;
            ASSERT_EQ(f.bitIndex, c.bitIndex) << "after " << consumed << " bits";
            ASSERT_EQ(f.cursor, c.cursor);
            if (!c.overrun()) {
                ASSERT_EQ(got, expected);
            } else if (consumed > int64_t(r.words()) * 32) {
                // Bits past the range read as ones.
                const int past = int(consumed - int64_t(r.words()) * 32);
                EXPECT_EQ(got & ((past == 32 ? 0u : 1u << past) - 1u),
                          (past == 32 ? 0u : 1u << past) - 1u);
            }
        }
    }
}
