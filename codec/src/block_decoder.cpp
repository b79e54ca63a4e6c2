// Block decoder: reads the coefficients of one block back in the static,
// adaptive or context mode, and the parallel loop over a level's blocks.
// Decoded values are handled as uint32 and narrowed to 16 bits when stored,
// so a hostile stream cannot cause undefined behaviour.
#include <algorithm>
#include <bit>

#include "block_context.h"
#include "codes.h"

namespace kavo {
namespace block {
namespace {

// Reader over a BitStream's words that keeps the next 32 to 64 bits in a
// register. Bits past the end read as ones, so every code terminates; a block
// that consumed more bits than the stream holds leaves the stream in the
// overrun state when it finishes.
class BlockReader {
public:
    explicit BlockReader(BitStream& s) : stream_(s) {
        if (s.bitIndex < 0) {
            failed_ = true;
            return;
        }
        base_ = s.cursor;
        words_ = (s.end - s.cursor) / 4;
        refill();
        consume(s.bitIndex);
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

    KAVO_HOT uint32_t readU(int k) {
        const uint32_t bits = peek();
        const int z = std::countl_zero(bits);
        if (z < 12 && k <= 20) {  // no escape: the whole code lies in `bits`
            const uint32_t rest = uint32_t(uint64_t(bits) << (z + 1));
            consume(z + 1 + k);
            return (uint32_t(z) << k) | uint32_t(uint64_t(rest) >> (32 - k));
        }
        return readUSlow(k);
    }

    // The next bit, left unread; skip(n) drops n (0..32) bits.
    uint32_t peekBit() const { return peek() >> 31; }
    void skip(int n) { consume(n); }

private:
    uint32_t peek() const { return uint32_t(cache_ >> 32); }

    // Drops n (0..32) bits and tops the register up to at least 32 bits.
    void consume(int n) {
        cache_ <<= n;
        valid_ -= n;
        if (valid_ < 32) refill();
    }

    void refill() {
        const uint32_t w = nextWord_ < words_ ? loadWord(base_ + nextWord_ * 4) : 0xFFFFFFFFu;
        cache_ |= uint64_t(w) << (32 - valid_);
        valid_ += 32;
        ++nextWord_;
    }

    // Escapes continue at order min(k + 4, 24) with 12 * 2^k added.
    uint32_t readUSlow(int k) {
        uint32_t base = 0;
        for (;;) {
            const int z = std::countl_zero(peek());
            if (z >= 12) {
                consume(12);
                base += escapeOffset(k);
                k = nextOrder(k);
                continue;
            }
            consume(z + 1);
            const uint32_t low = k ? peek() >> (32 - k) : 0u;
            consume(k);
            return base + (uint32_t(z) << k) + low;
        }
    }

    BitStream& stream_;
    uint8_t* base_ = nullptr;
    int64_t words_ = 0;
    uint64_t cache_ = 0;    // unread bits, most significant first
    int valid_ = 0;         // bits of cache_ that hold stream bits
    int64_t nextWord_ = 0;  // next word to load, counted from base_
    bool failed_ = false;
};

KAVO_HOT int32_t readChosen(BlockReader& r, int code) {
    const int k = code & 7;
    const bool isSigned = (code & SignedCode) != 0;
    const uint32_t u = r.readU(k);
    const bool hasSign = isSigned && u != 0;
    const uint32_t positive = r.peekBit();
    r.skip(int(hasSign));
    const uint32_t signedValue = positive ? u : 0u - u;
    return isSigned ? int32_t(signedValue) : deinterleave(u);
}

// Stores a decoded value; after a run it was sent shifted up by one when not
// positive.
inline void storeDecoded(int16_t* p, int32_t s, bool runJustEnded) {
    uint32_t u = uint32_t(s);
    if (runJustEnded && s <= 0) u -= 1u;
    *p = int16_t(uint16_t(u));
}

void decodeStatic(const BlockArea& b, BlockReader& r, int32_t quality) {
    if (!staticRuns(b.step, quality)) {
        traverse(b, [&](int16_t* p, int64_t, int64_t) {
            storeDecoded(p, deinterleave(r.readU(1)), false);
        });
        return;
    }
    int64_t pending = -1;  // zeros still to store; -1 = none read yet
    traverse(b, [&](int16_t* p, int64_t, int64_t) {
        if (pending < 0) pending = r.readU(1);
        if (pending > 0) {
            *p = 0;
            --pending;
            return;
        }
        storeDecoded(p, deinterleave(r.readU(1)), true);
        pending = -1;
    });
}

template <Mode M>
void decodeModelled(const BlockArea& b, RowScratch scratch, BlockReader& r, int32_t quality,
                    bool chromaBlock) {
    int runOrder = 0;
    int64_t pending = -1;
    ContextStats running{0, 0};
    traverseModelled<M>(b, scratch, running, [&](int16_t* p, int64_t, int64_t, auto context) {
        if (runOrder && pending < 0) pending = r.readU(runOrder);
        if (pending > 0) {
            *p = 0;
            --pending;
            return;
        }
        const ContextStats used = context();
        const int32_t s = readChosen(r, codeChoice(used, chromaBlock));
        if constexpr (M == Mode::Adaptive) updateStats(running, s);
        if ((s == 0) == (runOrder == 0)) runOrder = nextRunOrder<M>(running, used, quality);
        storeDecoded(p, s, pending == 0);
        pending = -1;
    });
}

void decodeArea(const BlockArea& b, RowScratch scratch, BitStream& st, int32_t encoder,
                int32_t quality, bool codeFirst, bool chromaBlock) {
    BlockReader r(st);
    if (codeFirst && hasOrigin(b)) storeDecoded(&b.plane.at(b.x0, b.y0), readChosen(r, SignedCode | 4), false);
    switch (modeOf(encoder)) {
        case Mode::Static: decodeStatic(b, r, quality); break;
        case Mode::Adaptive: decodeModelled<Mode::Adaptive>(b, scratch, r, quality, chromaBlock); break;
        case Mode::Context: decodeModelled<Mode::Context>(b, scratch, r, quality, chromaBlock); break;
        case Mode::Flat: decodeModelled<Mode::Flat>(b, scratch, r, quality, chromaBlock); break;
    }
    r.finish();
}

}  // namespace
}  // namespace block

using namespace block;

void decodeBlock(const CoefficientPlane& plane, BitStream& stream, int32_t x0, int32_t y0,
                 int32_t x1, int32_t y1, int32_t step, int32_t encoder, int32_t quality,
                 bool codeFirst, bool chromaBlock) {
    const ContextScratch scratch = blockScratch(x1 - x0, step, encoder);
    decodeArea(areaOf(plane, x0, y0, x1, y1, step), scratch.slot(0), stream, encoder, quality,
               codeFirst, chromaBlock);
}

void decodeLevel(const LevelJob& job, BitStream* streams, bool scanOnly) {
    if (scanOnly) return;
    const int64_t blockCount = job.geometry.blockCount;
    const int32_t encoder = job.header->encoder;
    const bool parallel = worthThreads(job);
    const ContextScratch scratch = levelScratch(job, parallel);
    parallelFor<Schedule::Dynamic1>(blockCount, parallel, [&](int64_t f) {
        if (streams[f].end == nullptr) return;
        const RowScratch rows = scratch.slot(parallel ? workerIndex() : 0);
        forEachArea(job, f, [&](const BlockArea& b, int32_t q, bool codeFirst, bool chromaBlock) {
            decodeArea(b, rows, streams[f], encoder, q, codeFirst, chromaBlock);
        });
    });
}

}  // namespace kavo
