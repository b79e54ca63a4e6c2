// The integer codes: exact bit patterns of the unsigned, signed and
// interleaved codes, the escape chain across orders, code words longer
// than 32 bits, and readers on short or damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codes.h"

#include "fixtures.h"

using namespace kavo;
using namespace kavo::fixture;

namespace {

// Reference encoders producing the bit strings of the codes straight from
// their definition, independent of the word packing.
std::string unsignedBits(uint32_t x, int k) {
    std::string s;
    while (uint64_t(x) >= (uint64_t(12) << k)) {
        s += std::string(12, '0');
        x -= uint32_t(12) << k;
        k = std::min(k + 4, 24);
    }
    return s + std::string(x >> k, '0') + '1' + bitsOfValue(x, k);
}

std::string signedBits(int32_t v, int k) {
    const uint32_t m = uint32_t(v < 0 ? -int64_t(v) : int64_t(v));
    return unsignedBits(m, k) + (v == 0 ? "" : v > 0 ? "1" : "0");
}

uint32_t interleaved(int32_t v) { return uint32_t(v > 0 ? 2 * int64_t(v) - 1 : -2 * int64_t(v)); }

enum Kind { Unsigned, Signed, Interleaved };

struct Code {
    Kind kind;
    int64_t value;  // unsigned values fit, signed ones are in int32 range
    int order;
};

void writeCode(BitStream& s, const Code& c) {
    switch (c.kind) {
        case Unsigned: writeUnsigned(s, uint32_t(c.value), c.order); break;
        case Signed: writeSigned(s, int32_t(c.value), c.order); break;
        case Interleaved: writeInterleaved(s, int32_t(c.value), c.order); break;
    }
}

int64_t readCode(BitStream& s, const Code& c) {
    switch (c.kind) {
        case Unsigned: return readUnsigned(s, c.order);
        case Signed: return readSigned(s, c.order);
        case Interleaved: return readInterleaved(s, c.order);
    }
    return -1;
}

std::string referenceBits(const Code& c) {
    switch (c.kind) {
        case Unsigned: return unsignedBits(uint32_t(c.value), c.order);
        case Signed: return signedBits(int32_t(c.value), c.order);
        case Interleaved: return unsignedBits(interleaved(int32_t(c.value)), c.order);
    }
    return {};
}

// Writes one code alone, checks its bits and reads it back from the same words.
void expectCode(const Code& c, const std::string& bits) {
    Range r(bits.size() / 32 + 2);
    BitStream w = r.writer();
    writeCode(w, c);
    ASSERT_GE(w.bitIndex, 0);
    EXPECT_EQ(w.wordsFrom(r.bytes.data()) * 32 + size_t(w.bitIndex), bits.size());
    flushWord(w);
    EXPECT_EQ(bitString(r, bits.size()), bits);
    BitStream rd = r.reader();
    EXPECT_EQ(readCode(rd, c), c.value);
    EXPECT_EQ(rd.wordsFrom(r.bytes.data()) * 32 + size_t(rd.bitIndex), bits.size());
    EXPECT_EQ(r.guard(), Guard);
}

}  // namespace

TEST(CodesPatterns, WorkedExamples) {
    struct Example {
        Code code;
        const char* bits;
    };
    const std::vector<Example> examples = {
        {{Unsigned, 0, 0}, "1"},
        {{Unsigned, 3, 0}, "0001"},
        {{Unsigned, 12, 0},
         "000000000000"
         "10000"},
        {{Unsigned, 5, 1}, "0011"},
        {{Unsigned, 7, 2}, "0111"},
        {{Unsigned, 50, 2},
         "000000000000"
         "1000010"},
        {{Signed, 0, 2}, "100"},
        {{Signed, -3, 2}, "1110"},
        {{Signed, 6, 4}, "101101"},
        {{Interleaved, 1, 0}, "01"},
        {{Interleaved, -2, 1}, "0010"},
        {{Interleaved, 3, 2}, "0101"},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(::testing::Message()
                     << e.code.kind << " " << e.code.value << " order " << e.code.order);
        expectCode(e.code, e.bits);
        EXPECT_EQ(referenceBits(e.code), e.bits);  // anchors the reference used below
    }
}

TEST(CodesPatterns, LargestValueWithoutEscapeAndTheNext) {
    for (int k = 0; k <= 24; ++k) {
        SCOPED_TRACE(k);
        const uint32_t limit = uint32_t(12) << k;
        expectCode({Unsigned, limit - 1, k}, std::string(11, '0') + '1' + std::string(k, '1'));
        expectCode({Unsigned, limit, k},
                   std::string(12, '0') + '1' + std::string(std::min(k + 4, 24), '0'));
    }
}

TEST(CodesPatterns, OrderTwentyFourRepeats) {
    const uint32_t e24 = 201326592u;
    expectCode({Unsigned, e24 + 5, 24}, std::string(12, '0') + '1' + bitsOfValue(5, 24));
    expectCode({Unsigned, 2 * e24 + 5, 24}, std::string(24, '0') + '1' + bitsOfValue(5, 24));
    // 21 escapes leave 2^26 - 1: three zeros, the 1 and 24 ones.
    expectCode({Unsigned, 0xFFFFFFFFu, 24},
               std::string(21 * 12 + 3, '0') + '1' + std::string(24, '1'));
    // From order 20 the chain reaches 24 and stays there.
    expectCode({Unsigned, (uint32_t(12) << 20) + e24 + 7, 20},
               std::string(24, '0') + '1' + bitsOfValue(7, 24));
}

TEST(CodesPatterns, EscapeCountsFromOrderTwo) {
    const std::vector<uint32_t> firstWithMore = {48,
                                                 816,
                                                 13104,
                                                 209712,
                                                 3355440,
                                                 53687088,
                                                 255013680,
                                                 255013680 + 201326592u,
                                                 255013680 + 2 * 201326592u};
    auto escapes = [](uint32_t x) {
        Range r(8);
        BitStream w = r.writer();
        writeUnsigned(w, x, 2);
        flushWord(w);
        const std::string bits = bitString(r, 256);
        return int(bits.find('1') / 12);  // 12 zeros per escape, at most 11 after them
    };
    for (size_t i = 0; i < firstWithMore.size(); ++i) {
        SCOPED_TRACE(firstWithMore[i]);
        EXPECT_EQ(escapes(firstWithMore[i] - 1), int(i));
        EXPECT_EQ(escapes(firstWithMore[i]), int(i) + 1);
    }
}

TEST(CodesPatterns, SignBit) {
    expectCode({Signed, 0, 0}, "1");  // no sign bit for 0
    for (int k = 0; k <= 24; k += 4) {
        SCOPED_TRACE(k);
        const std::string plus = signedBits(1, k);
        const std::string minus = signedBits(-1, k);
        expectCode({Signed, 1, k}, plus);
        expectCode({Signed, -1, k}, minus);
        ASSERT_EQ(plus.size(), minus.size());
        EXPECT_EQ(plus.substr(0, plus.size() - 1), minus.substr(0, minus.size() - 1));
        EXPECT_EQ(plus.back(), '1');
        EXPECT_EQ(minus.back(), '0');
    }
    expectCode({Signed, INT32_MIN, 2}, unsignedBits(0x80000000u, 2) + "0");
    expectCode({Signed, INT32_MAX, 2}, unsignedBits(0x7FFFFFFFu, 2) + "1");
}

TEST(CodesPatterns, InterleavedMapping) {
    const int32_t decoded[] = {0, 1, -1, 2, -2};
    for (int k = 0; k <= 2; ++k) {
        Range r(1);
        BitStream w = r.writer();
        for (uint32_t u = 0; u < 5; ++u) writeUnsigned(w, u, k);
        flushWord(w);
        BitStream rd = r.reader();
        for (int32_t v : decoded) EXPECT_EQ(readInterleaved(rd, k), v) << "order " << k;
    }
    expectCode({Interleaved, INT32_MAX, 0}, unsignedBits(0xFFFFFFFDu, 0));
    expectCode({Interleaved, INT32_MIN + 1, 3}, unsignedBits(0xFFFFFFFEu, 3));
}

TEST(CodesPatterns, BranchFreeMappingsMatchThePlainRule) {
    const auto plainDeinterleave = [](uint32_t u) {
        return int32_t(u & 1u ? (u >> 1) + 1u : 0u - (u >> 1));
    };
    std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1};
    for (int32_t v = -70000; v <= 70000; ++v) values.push_back(v);
    for (const int32_t v : values) {
        ASSERT_EQ(interleave(v), interleaved(v)) << v;
        ASSERT_EQ(deinterleave(interleaved(v)), plainDeinterleave(interleaved(v))) << v;
    }
    for (const uint32_t u : {0u, 1u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu})
        EXPECT_EQ(deinterleave(u), plainDeinterleave(u)) << u;
}

// A 36-bit code word (written in two pieces) at every position inside a word.
TEST(CodesLongWord, ThirtySixBitsAtEveryBitIndex) {
    const uint32_t x = (uint32_t(11) << 24) | 0xABCDEFu;
    const std::string code = std::string(11, '0') + '1' + bitsOfValue(0xABCDEF, 24);
    ASSERT_EQ(code.size(), 36u);
    for (int b = 0; b < 32; ++b) {
        SCOPED_TRACE(b);
        const uint32_t prefix = b ? 0x6B3D91F5u >> (32 - b) : 0u;
        Range r(3);
        BitStream w = r.writer();
        if (b) writeBits(w, prefix, b);
        writeUnsigned(w, x, 24);
        writeBits(w, 0b101, 3);
        flushWord(w);
        ASSERT_EQ(w.bitIndex, 0);
        EXPECT_EQ(bitString(r, size_t(b) + 39), bitsOfValue(prefix, b) + code + "101");

        BitStream rd = r.reader();
        if (b) {
            EXPECT_EQ(readBits(rd, b), prefix);
        }
        EXPECT_EQ(readUnsigned(rd, 24), x);
        EXPECT_EQ(readBits(rd, 3), 0b101u);
        EXPECT_GE(rd.bitIndex, 0);
        EXPECT_EQ(r.guard(), Guard);
    }
}

TEST(CodesWriter, CodeThatDoesNotFitOverruns) {
    {
        Range r(1);
        BitStream w = r.writer();
        writeUnsigned(w, uint32_t(11) << 24, 24);  // 36 bits: the first word is stored
        flushWord(w);                              // the last 4 bits have no room
        EXPECT_EQ(w.bitIndex, -1);
        EXPECT_EQ(r.word(0), 0x00100000u);
        EXPECT_EQ(r.guard(), Guard);
    }
    {
        Range r(2, 0xFFFFFFFFu);
        BitStream w = r.writer();
        writeUnsigned(w, 0xFFFFFFFFu, 0);  // hundreds of escape bits
        EXPECT_EQ(w.bitIndex, -1);
        EXPECT_EQ(r.word(0), 0u);
        EXPECT_EQ(r.word(1), 0u);
        EXPECT_EQ(r.guard(), Guard);
    }
}

TEST(CodesReader, CodeEndingOnTheLastBitOfAWord) {
    Range r(1);
    BitStream w = r.writer();
    writeBits(w, 0x7FFFFFFFu, 31);
    writeBits(w, 1, 1);  // a 1 as the very last bit of the range
    ASSERT_EQ(w.bitIndex, 0);

    BitStream rd = r.reader();  // order 0: the code is just the 1
    readBits(rd, 31);
    EXPECT_EQ(readUnsigned(rd, 0), 0u);
    EXPECT_EQ(rd.bitIndex, 0);
    EXPECT_EQ(rd.cursor, rd.end);

    for (int k : {1, 2, 24}) {  // suffix bits past the end of the range
        SCOPED_TRACE(k);
        BitStream s = r.reader();
        readBits(s, 31);
        readUnsigned(s, k);
        EXPECT_EQ(s.bitIndex, -1);
        EXPECT_EQ(s.cursor, s.end);
    }

    Range two(2);  // with a next word the suffix comes from it
    BitStream w2 = two.writer();
    writeBits(w2, 0, 31);
    writeUnsigned(w2, 3, 2);
    flushWord(w2);
    BitStream rd2 = two.reader();
    readBits(rd2, 31);
    EXPECT_EQ(readUnsigned(rd2, 2), 3u);
    EXPECT_EQ(rd2.bitIndex, 2);
    EXPECT_EQ(rd2.cursor, two.bytes.data() + 4);
}

// Damaged data: an all-zero stream is an endless escape chain; every reader
// must stop at the end of the range in the overrun state.
TEST(CodesReader, AllZeroStreamOverrunsInsteadOfLooping) {
    Range r(1 << 14);
    for (int k = 0; k <= 24; ++k) {
        for (Kind kind : {Unsigned, Signed, Interleaved}) {
            SCOPED_TRACE(::testing::Message() << "order " << k << " kind " << kind);
            BitStream s = r.reader();
            readCode(s, {kind, 0, k});
            EXPECT_EQ(s.bitIndex, -1);
            EXPECT_EQ(s.cursor, s.end);
            readCode(s, {kind, 0, k});  // and stays there
            EXPECT_EQ(s.bitIndex, -1);
        }
    }
}

// Many random codes of every kind and order in one stream: the bits match
// the reference encoder and read back in order.
TEST(CodesRoundTrip, RandomCodesInOneStream) {
    std::mt19937 rng(20240611);
    std::vector<Code> codes;
    for (int i = 0; i < 20000; ++i) {
        const Kind kind = Kind(rng() % 3);
        const int k = int(rng() % 25);
        // A random width makes small values as common as ones that take many escapes.
        uint32_t x = uint32_t(uint64_t(rng()) >> (rng() % 33));
        int64_t value = x;
        if (kind != Unsigned) {
            int32_t v = int32_t(x >> 1);
            if (rng() & 1) v = -v;
            value = v;
        }
        codes.push_back({kind, value, k});
    }
    for (int k : {0, 1, 24}) {  // extremes of each kind
        codes.push_back({Unsigned, 0xFFFFFFFFu, k});
        codes.push_back({Signed, INT32_MIN, k});
        codes.push_back({Signed, INT32_MAX, k});
        codes.push_back({Interleaved, INT32_MIN + 1, k});
        codes.push_back({Interleaved, INT32_MAX, k});
    }

    std::string expected;
    for (const Code& c : codes) expected += referenceBits(c);
    Range r(expected.size() / 32 + 1);
    BitStream w = r.writer();
    for (const Code& c : codes) writeCode(w, c);
    flushWord(w);
    ASSERT_EQ(w.bitIndex, 0);
    EXPECT_EQ(bitString(r, expected.size()), expected);
    EXPECT_EQ(r.guard(), Guard);

    BitStream rd = r.reader();
    for (size_t i = 0; i < codes.size(); ++i) {
        ASSERT_EQ(readCode(rd, codes[i]), codes[i].value)
            << "code " << i << " kind " << codes[i].kind << " order " << codes[i].order;
    }
    ASSERT_GE(rd.bitIndex, 0);
    alignWord(rd);
    EXPECT_EQ(rd.cursor, w.cursor);
}
