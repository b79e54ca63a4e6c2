// Block encoder: writes the coefficients of one block in the static,
// adaptive or context mode.
#include <algorithm>
#include <bit>
#include <cstring>

#include "block_context.h"
#include "codes.h"
#include "dsp/static_kernels.h"

namespace kavo {
namespace block {
namespace {

// The signed or the interleaved code of v, as `code` chooses, without a
// branch on the choice.
KAVO_HOT void writeChosen(BitWriter& w, int code, int32_t v) {
    const bool isSigned = (code & SignedCode) != 0;
    const uint32_t m = absOf(v);
    writeWithSign(w, isSigned ? m : interleave(v), code & 7, isSigned && m != 0, v > 0);
}

// Static mode: the kernel gives the order-1 code of every coefficient of a
// chunk of a row (dsp/static_kernels.h); the writer packs two codes per
// write, a run length with the value that ends it, or two values without
// runs (at most 13 + 13 bits). A pair that shares a write fails on the same
// stream state as two writes would after the block's flush: when the first
// fills the last word, the second leaves bits that the flush cannot store.
// Codes that escape take the general writer.
constexpr int64_t StaticChunk = 256;

KAVO_HOT void putStaticCode(BitWriter& st, uint32_t code, int32_t coded) {
    if (code == 1) [[unlikely]]
        writeInterleaved(st, coded, 1);
    else
        st.put(code >> 8, int(code & 255));
}

// Index of the first nonzero code of codes[from .. n - 1], or n.
inline int64_t nextCoded(const uint32_t* codes, int64_t from, int64_t n) {
    int64_t i = from;
    for (; i + 4 <= n; i += 4) {
        uint64_t a, b;
        std::memcpy(&a, codes + i, 8);
        std::memcpy(&b, codes + i + 2, 8);
        if (a | b) break;
    }
    while (i < n && codes[i] == 0) ++i;
    return i;
}

KAVO_FLAT void encodeStatic(const BlockArea& b, BitWriter& st, int32_t quality) {
    const dsp::StaticCodesFn rowCodes = dsp::staticKernels().rowCodes;
    const bool runs = staticRuns(b.step << b.stepShift, quality);
    uint32_t codes[StaticChunk];
    uint32_t runLength = 0;
    traverseRows(b, [&](const int16_t* row, int64_t count, int64_t dx, int64_t, int64_t) {
        for (int64_t from = 0; from < count; from += StaticChunk) {
            const int64_t n = std::min(StaticChunk, count - from);
            const int16_t* p = row + from * dx;
            rowCodes(codes, p, n, dx, runs);
            if (!runs) {
                int64_t i = 0;
                for (; i + 2 <= n; i += 2) {
                    const uint32_t c0 = codes[i], c1 = codes[i + 1];
                    if (c0 == 1 || c1 == 1) [[unlikely]] {
                        putStaticCode(st, c0, p[i * dx]);
                        putStaticCode(st, c1, p[(i + 1) * dx]);
                        continue;
                    }
                    const int n1 = int(c1 & 255);
                    st.put((c0 >> 8) << n1 | (c1 >> 8), int(c0 & 255) + n1);
                }
                if (i < n) putStaticCode(st, codes[i], p[i * dx]);
                continue;
            }
            for (int64_t i = 0; i < n; ++i) {
                const uint32_t code = codes[i];
                if (code == 0) {
                    const int64_t end = nextCoded(codes, i + 1, n);
                    runLength += uint32_t(end - i);
                    i = end - 1;
                    continue;
                }
                if (runLength < 24 && code != 1) [[likely]] {
                    const int n1 = int(code & 255);
                    const uint32_t runCode = 2u | (runLength & 1u);
                    st.put(runCode << n1 | (code >> 8), int(runLength >> 1) + 2 + n1);
                } else {
                    int32_t v = p[i * dx];
                    v += int32_t(v < 0);
                    writeUnsigned(st, runLength, 1);
                    putStaticCode(st, code, v);
                }
                runLength = 0;
            }
        }
    });
    if (runLength) writeUnsigned(st, runLength, 1);
}

// The run rule of the adaptive and context modes over the n positions
// p, p + dx, ..., carried from call to call in runOrder and runLength:
// while runOrder is nonzero the zeros are only counted, and the value that
// ends a run follows the run's length (at runOrder), sent as v + 1 when
// negative since it cannot be 0. code(i, v) writes each value that is coded
// and returns a function giving the next run order, taken when a zero is
// coded outside a run or a nonzero one ends a run.
template <class Code>
KAVO_HOT void encodeRuns(BitWriter& st, const int16_t* p, int64_t n, int64_t dx, int& runOrder,
                         uint32_t& runLength, Code&& code) {
    for (int64_t i = 0; i < n; ++i) {
        int32_t v = p[i * dx];
        if (runOrder) {
            if (v == 0) {
                const int64_t end = nextNonzero(p, i + 1, n, dx);
                runLength += uint32_t(end - i);
                i = end - 1;
                continue;
            }
            writeUnsigned(st, runLength, runOrder);
            runLength = 0;
            v += int32_t(v < 0);
        }
        const auto nextOrder = code(i, v);
        if ((v == 0) == (runOrder == 0)) runOrder = nextOrder();
    }
}

template <Mode M>
KAVO_FLAT void encodeModelled(const BlockArea& b, BitWriter& st, int32_t quality,
                              bool chromaBlock) {
    static_assert(M == Mode::Adaptive || M == Mode::Flat);
    int runOrder = 0;
    uint32_t runLength = 0;
    ContextStats running{0, 0};
    traverseRows(b, [&](const int16_t* p, int64_t n, int64_t dx, int64_t, int64_t) {
        encodeRuns(st, p, n, dx, runOrder, runLength, [&](int64_t, int32_t v) {
            const ContextStats used = M == Mode::Adaptive ? running : ContextStats{0, 0};
            writeChosen(st, codeChoice(used, chromaBlock), v);
            if constexpr (M == Mode::Adaptive) updateStats(running, v);
            return [&running, used, quality] { return nextRunOrder<M>(running, used, quality); };
        });
    });
    if (runLength) writeUnsigned(st, runLength, runOrder);
}

// Context-mode coding of an inner run of n positions p, p + dx, ...: a coded
// position takes its code and next run order from those the kernels compute
// for chunks of the run from the ring, which already holds the row.
template <bool OddRow>
void encodeInnerRun(BitWriter& st, int& runOrderRef, uint32_t& runLengthRef, const int16_t* p,
                    int64_t n, int64_t s, const RowAbove<OddRow>& above, int32_t quality,
                    bool chromaBlock) {
    const int64_t dx = OddRow ? s : 2 * s;
    int runOrder = runOrderRef;
    uint32_t runLength = runLengthRef;
    // The codes come a chunk at a time, when a position in the chunk is coded,
    // so that long zero runs cost no context at all.
    constexpr int64_t Chunk = 16;
    int64_t known = 0;  // codes[0 .. known - 1] are filled
    const uint8_t* codes = above.codeRoom;
    encodeRuns(st, p, n, dx, runOrder, runLength, [&](int64_t i, int32_t v) {
        if (i >= known) {
            const int64_t from = i & ~(Chunk - 1);
            known = std::min(from + Chunk, n);
            above.fillCodes(from, known - from, chromaBlock, quality);
        }
        const int code = codes[i];
        writeChosen(st, code & 15, v);
        return [code] { return code >> 4; };
    });
    runOrderRef = runOrder;
    runLengthRef = runLength;
}

void encodeContext(const BlockArea& b, RowScratch scratch, BitWriter& st, int32_t quality,
                   bool chromaBlock) {
    int runOrder = 0;
    uint32_t runLength = 0;
    auto visit = [&](const int16_t* p, int64_t, int64_t, auto context) {
        encodeRuns(st, p, 1, 1, runOrder, runLength, [&](int64_t, int32_t v) {
            const ContextStats used = context();
            writeChosen(st, codeChoice(used, chromaBlock), v);
            return [used, quality] { return contextRunOrder(used, quality); };
        });
    };
    traverseWithContext<true>(
        b, scratch, visit, [&](auto oddRow, const int16_t* p, int64_t n, const auto& above) {
            encodeInnerRun<decltype(oddRow)::value>(st, runOrder, runLength, p, n, b.step, above,
                                                    quality, chromaBlock);
        });
    if (runLength) writeUnsigned(st, runLength, runOrder);
}

}  // namespace

void encodeArea(const BlockArea& b, RowScratch scratch, BitStream& stream, int32_t encoder,
                int32_t quality, bool codeFirst, bool chromaBlock) {
    BitWriter st(stream);
    if (codeFirst && hasOrigin(b)) writeChosen(st, SignedCode | 4, b.plane.at(b.x0, b.y0));
    switch (modeOf(encoder)) {
        case Mode::Static: encodeStatic(b, st, quality); break;
        case Mode::Adaptive: encodeModelled<Mode::Adaptive>(b, st, quality, chromaBlock); break;
        case Mode::Context: encodeContext(b, scratch, st, quality, chromaBlock); break;
        case Mode::Flat: encodeModelled<Mode::Flat>(b, st, quality, chromaBlock); break;
    }
    st.finish();
}

}  // namespace block

using namespace block;

void encodeBlock(const CoefficientPlane& plane, BitStream& stream, int32_t x0, int32_t y0,
                 int32_t x1, int32_t y1, int32_t step, int32_t encoder, int32_t quality,
                 bool codeFirst, bool chromaBlock) {
    const ContextScratch scratch = blockScratch(x1 - x0, step, encoder);
    encodeArea(areaOf(plane, x0, y0, x1, y1, step), scratch.slot(0), stream, encoder, quality,
               codeFirst, chromaBlock);
}

}  // namespace kavo
