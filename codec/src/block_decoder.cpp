// Block decoder: reads the coefficients of one block back in the static,
// adaptive or context mode.
// Decoded values are handled as uint32 and narrowed to 16 bits when stored,
// so a hostile stream cannot cause undefined behaviour.
#include <algorithm>
#include <bit>
#include <utility>

#include "block_context.h"
#include "codes.h"

namespace kavo {
namespace block {
namespace {

// The signed or the interleaved code, as `code` chooses, without a branch
// on the choice.
KAVO_HOT int32_t readChosen(BitReader& r, int code) {
    const bool isSigned = (code & SignedCode) != 0;
    const uint32_t u = readUnsigned(r, code & 7);
    const uint32_t signedValue = readSignOf(r, u, isSigned && u != 0);
    return isSigned ? int32_t(signedValue) : deinterleave(u);
}

// The coefficient of a decoded value. A run always ends at a nonzero
// coefficient, so the value after a run is never 0: the encoder sends a
// negative one as v + 1 (-1 takes the code of 0, -2 that of -1, ...), which
// shortens the codes of negative values, and decoding takes one off a value
// <= 0 read right after a run.
KAVO_HOT int16_t decodedValue(int32_t s, bool runJustEnded) {
    uint32_t u = uint32_t(s);
    if (runJustEnded && s <= 0) u -= 1u;
    return int16_t(uint16_t(u));
}

inline void storeDecoded(int16_t* p, int32_t s, bool runJustEnded) {
    *p = decodedValue(s, runJustEnded);
}

// The positions p, p + dx, ... of the adaptive and context modes, with
// their zero runs. runOrder is the order of the next run-length code, 0
// while runs are off; pending holds the zeros of the run being stored, 0
// right after a run has ended and -1 when no run length has been read.
// Both carry over from one position to the next and from row to row, as a
// run may cross rows.
//
// Decodes position i of n, or the zeros of the pending run that fall in
// positions i .. n - 1; returns how many positions it filled. read(i) reads
// the value of position i and returns it with a function that gives the
// next run order, asked for only when the order changes: after a zero while
// runs are off, after a nonzero while they are on. zeros(i, k) hears of the
// k zeros stored from position i, stored(i, c) of the coefficient c stored
// at i. With Single, n is 1 and i 0: the per-position path, kept small so
// that it inlines into the traversal.
template <bool Single = false, class Read, class Zeros, class Stored>
KAVO_HOT int64_t decodeStep(BitReader& r, int16_t* p, int64_t i, int64_t n, int64_t dx,
                            int& runOrder, int64_t& pending, Read&& read, Zeros&& zeros,
                            Stored&& stored) {
    if (runOrder && pending < 0) pending = readUnsigned(r, runOrder);
    if (pending > 0) {
        const int64_t k = Single ? 1 : std::min(pending, n - i);
        for (int64_t t = 0; t < k; ++t) p[(i + t) * dx] = 0;
        zeros(i, k);
        pending -= k;
        return k;
    }
    const auto [v, nextOrder] = read(i);
    if ((v == 0) == (runOrder == 0)) runOrder = nextOrder();
    const int16_t c = decodedValue(v, pending == 0);
    p[i * dx] = c;
    stored(i, c);
    pending = -1;
    return 1;
}

// All n positions.
template <class Read, class Zeros, class Stored>
KAVO_HOT void decodeRuns(BitReader& r, int16_t* p, int64_t n, int64_t dx, int& runOrder,
                         int64_t& pending, Read&& read, Zeros&& zeros, Stored&& stored) {
    for (int64_t i = 0; i < n;)
        i += decodeStep(r, p, i, n, dx, runOrder, pending, read, zeros, stored);
}

// zeros and stored for callers that need to hear of neither.
constexpr auto NoZeros = [](int64_t, int64_t) {};
constexpr auto NoStored = [](int64_t, int16_t) {};

// Table-driven decoding of the static mode's order-1 codes. A code of
// order 1 for u < 24 is u / 2 zeros, a 1 and the low bit of u, u / 2 + 2
// bits; the tables decode every pair of such codes that fits in the next
// TableBits bits in one lookup, and leave the rest to readUnsigned.
constexpr int TableBits = 12;

// Order-1 code of u at the top of `bits` (0 when it does not fit in `room`
// bits): its length; u in `u`.
constexpr int shortCode(uint32_t bits, int room, uint32_t& u) {
    const int z = std::countl_zero(bits | 1u);
    if (z + 2 > room || z >= 12) return 0;
    u = uint32_t(z) << 1 | ((bits << (z + 1)) >> 31);
    return z + 2;
}

// With runs: a run length followed by the coded value it ends. The value is
// stored as decoded after a run (sent shifted up by one when not positive).
struct RunPair {
    int16_t value;
    uint8_t run;
    uint8_t bits;  // both codes; 0 when the pair does not fit
};

// Without runs: two consecutive values.
struct ValuePair {
    int16_t first;
    int8_t second;
    uint8_t bits;  // bits of the first in the low four, of both in the high four; 0 = none fits
};

inline int16_t afterRun(uint32_t u) {
    const int32_t s = deinterleave(u);
    return int16_t(s <= 0 ? s - 1 : s);
}

struct StaticTables {
    RunPair runs[1 << TableBits];
    ValuePair values[1 << TableBits];

    StaticTables() {
        for (uint32_t i = 0; i < (1u << TableBits); ++i) {
            const uint32_t bits = i << (32 - TableBits);
            uint32_t u1 = 0, u2 = 0;
            const int n1 = shortCode(bits, TableBits, u1);
            const int n2 = n1 ? shortCode(bits << n1, TableBits - n1, u2) : 0;
            runs[i] = n2 ? RunPair{afterRun(u2), uint8_t(u1), uint8_t(n1 + n2)} : RunPair{0, 0, 0};
            values[i] =
                ValuePair{int16_t(n1 ? deinterleave(u1) : 0), int8_t(n2 ? deinterleave(u2) : 0),
                          uint8_t(n1 | (n2 ? (n1 + n2) << 4 : 0))};
        }
    }
};

const StaticTables& staticTables() {
    static const StaticTables tables;
    return tables;
}

// Positions of a block area in coding order.
inline int64_t positionsOf(const BlockArea& b) {
    int64_t count = 0;
    traverseRows(b, [&](int16_t*, int64_t n, int64_t, int64_t, int64_t) { count += n; });
    return count;
}

KAVO_FLAT void decodeStaticValues(const BlockArea& b, BitReader& r) {
    const ValuePair* table = staticTables().values;
    traverseRows(b, [&](int16_t* p, int64_t n, int64_t dx, int64_t, int64_t) {
        int64_t i = 0;
        for (; i + 1 < n;) {
            const ValuePair e = table[r.peek() >> (32 - TableBits)];
            if (e.bits >> 4) {
                r.skip(e.bits >> 4);
                p[i * dx] = e.first;
                p[(i + 1) * dx] = e.second;
                i += 2;
            } else if (e.bits) {
                r.skip(e.bits);
                p[i * dx] = e.first;
                ++i;
            } else {
                storeDecoded(p + i * dx, readInterleaved(r, 1), false);
                ++i;
            }
        }
        if (i < n) storeDecoded(p + i * dx, readInterleaved(r, 1), false);
    });
}

// Runs on: the stream is a sequence of (run length, value) pairs, the last
// possibly a run alone that reaches the end of the block; a value is read
// only when its run ends inside the block. A run may cross rows: the zeros
// still to store and the value after them carry over to the next row.
KAVO_FLAT void decodeStaticRuns(const BlockArea& b, BitReader& r) {
    const RunPair* table = staticTables().runs;
    int64_t left = positionsOf(b);  // positions from the start of the current row
    int64_t zeros = 0;              // zeros still to store
    bool held = false;              // a value to store after them
    int16_t value = 0;
    traverseRows(b, [&](int16_t* p, int64_t n, int64_t dx, int64_t, int64_t) {
        int64_t i = 0;
        for (;;) {
            if (zeros) {
                const int64_t k = std::min(zeros, n - i);
                for (int64_t t = 0; t < k; ++t) p[(i + t) * dx] = 0;
                i += k;
                zeros -= k;
                if (zeros) break;
            }
            if (held) {
                if (i == n) break;
                p[i * dx] = value;
                ++i;
                held = false;
            }
            // Pairs whose run ends inside the row.
            while (i < n) {
                const RunPair e = table[r.peek() >> (32 - TableBits)];
                if (!e.bits || i + e.run >= n) break;
                r.skip(e.bits);
                for (int64_t t = 0; t < e.run; ++t) p[(i + t) * dx] = 0;
                p[(i + e.run) * dx] = e.value;
                i += e.run + 1;
            }
            if (i == n) break;
            const uint32_t run = readUnsigned(r, 1);
            const int64_t rest = left - i;
            if (run < uint64_t(rest)) {
                value = afterRun(readUnsigned(r, 1));
                held = true;
                zeros = run;
            } else {
                zeros = rest;  // the block ends in this run
            }
        }
        left -= n;
    });
}

KAVO_FLAT void decodeStatic(const BlockArea& b, BitReader& r, int32_t quality) {
    if (staticRuns(b.step << b.stepShift, quality))
        decodeStaticRuns(b, r);
    else
        decodeStaticValues(b, r);
}

template <Mode M>
KAVO_FLAT void decodeModelled(const BlockArea& b, BitReader& r, int32_t quality, bool chromaBlock) {
    static_assert(M == Mode::Adaptive || M == Mode::Flat);
    int runOrder = 0;
    int64_t pending = -1;
    ContextStats running{0, 0};
    traverseRows(b, [&](int16_t* p, int64_t n, int64_t dx, int64_t, int64_t) {
        decodeRuns(
            r, p, n, dx, runOrder, pending,
            [&](int64_t) {
                const ContextStats used = M == Mode::Adaptive ? running : ContextStats{0, 0};
                const int32_t v = readChosen(r, codeChoice(used, chromaBlock));
                if constexpr (M == Mode::Adaptive) updateStats(running, v);
                return std::pair(v, [&running, used, quality] {
                    return nextRunOrder<M>(running, used, quality);
                });
            },
            NoZeros, NoStored);
    });
}

// Measures of the last four values of a row in coding order (1 the
// nearest), so that the context of the next position needs no loads and no
// re-measuring of what was just decoded.
struct LeftValues {
    uint64_t m1 = 0, m2 = 0, m3 = 0, m4 = 0;

    void load(const int16_t* p, int64_t dx) {
        m1 = dsp::contextMeasure(p[-dx]), m2 = dsp::contextMeasure(p[-2 * dx]);
        m3 = dsp::contextMeasure(p[-3 * dx]), m4 = dsp::contextMeasure(p[-4 * dx]);
    }
    KAVO_HOT void push(int16_t v) { m4 = m3, m3 = m2, m2 = m1, m1 = dsp::contextMeasure(v); }
    // The neighbour d s away (d = 1, 2 or 4): in odd rows positions lie s
    // apart, in even rows 2s.
    template <bool OddRow>
    KAVO_HOT uint64_t at(int64_t d) const {
        if constexpr (OddRow)
            return d == 1 ? m1 : d == 2 ? m2 : m4;
        else
            return d == 2 ? m1 : m2;
    }
    // After k zeros.
    void pushZeros(int64_t k) {
        if (k >= 4) {
            *this = LeftValues{};
            return;
        }
        for (; k > 0; --k) push(0);
    }
};

// Context-mode decoding of an inner run of n positions p, p + dx, ...: a
// zero run is stored in one go, and a coded position adds its left
// neighbours from registers to the terms of the rows above. Each stored
// coefficient's measure goes into the ring row. Out of line, so that the
// traversal's per-position path stays inlined in it.
template <bool OddRow>
[[gnu::noinline]] void decodeInnerRun(BitReader& r, int& runOrderRef, int64_t& pendingRef,
                                      int16_t* p, int64_t n, int64_t s,
                                      const RowAbove<OddRow>& above, int32_t quality,
                                      bool chromaBlock) {
    const int64_t dx = OddRow ? s : 2 * s, dj = OddRow ? 1 : 2;
    int runOrder = runOrderRef;
    int64_t pending = pendingRef;
    LeftValues left;
    left.load(p, dx);
    decodeRuns(
        r, p, n, dx, runOrder, pending,
        [&](int64_t i) {
            const ContextStats c = innerContext<OddRow>(
                above.terms(i), i, [&](int64_t d) { return left.at<OddRow>(d); });
            const int32_t v = readChosen(r, codeChoice(c, chromaBlock));
            return std::pair(v, [c, quality] { return contextRunOrder(c, quality); });
        },
        [&](int64_t i, int64_t k) {
            for (int64_t t = 0; t < k; ++t) above.own[(i + t) * dj] = 0;
            left.pushZeros(k);
        },
        [&](int64_t i, int16_t c) {
            left.push(c);
            above.own[i * dj] = left.m1;
        });
    runOrderRef = runOrder;
    pendingRef = pending;
}

void decodeContext(const BlockArea& b, RowScratch scratch, BitReader& r, int32_t quality,
                   bool chromaBlock) {
    int runOrder = 0;
    int64_t pending = -1;
    auto visit = [&](int16_t* p, int64_t, int64_t, auto context) {
        decodeStep<true>(
            r, p, 0, 1, 1, runOrder, pending,
            [&](int64_t) {
                const ContextStats used = context();
                const int32_t v = readChosen(r, codeChoice(used, chromaBlock));
                return std::pair(v, [used, quality] { return contextRunOrder(used, quality); });
            },
            NoZeros, NoStored);
    };
    traverseWithContext(b, scratch, visit,
                        [&](auto oddRow, int16_t* p, int64_t n, const auto& above) {
                            decodeInnerRun<decltype(oddRow)::value>(
                                r, runOrder, pending, p, n, b.step, above, quality, chromaBlock);
                        });
}

}  // namespace

void decodeArea(const BlockArea& b, RowScratch scratch, BitStream& st, int32_t encoder,
                int32_t quality, bool codeFirst, bool chromaBlock) {
    BitReader r(st);
    if (codeFirst && hasOrigin(b))
        storeDecoded(&b.plane.at(b.x0, b.y0), readChosen(r, SignedCode | 4), false);
    switch (modeOf(encoder)) {
        case Mode::Static: decodeStatic(b, r, quality); break;
        case Mode::Adaptive: decodeModelled<Mode::Adaptive>(b, r, quality, chromaBlock); break;
        case Mode::Context: decodeContext(b, scratch, r, quality, chromaBlock); break;
        case Mode::Flat: decodeModelled<Mode::Flat>(b, r, quality, chromaBlock); break;
    }
    r.finish();
}

}  // namespace block

using namespace block;

void decodeBlock(const CoefficientPlane& plane, BitStream& stream, int32_t x0, int32_t y0,
                 int32_t x1, int32_t y1, int32_t step, int32_t encoder, int32_t quality,
                 bool codeFirst, bool chromaBlock) {
    const ContextScratch scratch = blockScratch(x1 - x0, step, encoder);
    decodeArea(areaOf(plane, x0, y0, x1, y1, step), scratch.slot(0), stream, encoder, quality,
               codeFirst, chromaBlock);
}

}  // namespace kavo
