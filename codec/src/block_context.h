// Shared parts of the block encoder and decoder: the traversal of a block,
// the neighbour context and its row buffers, the code and run-order rules,
// and the walk over the blocks of a level.
//
// Coordinates and loop variables are 64-bit so that x + 2 * step and the
// like cannot overflow on very wide images. Statistics are unsigned 32-bit
// and wrap identically on both sides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "block_coder.h"
#include "codes.h"
#include "compiler.h"
#include "dsp/context_kernels.h"

namespace kavo::block {

// The coder modes; every encoder value above 2 codes like the context mode
// with the statistics held at zero.
enum class Mode { Static, Adaptive, Context, Flat };

inline Mode modeOf(int32_t encoder) {
    if (encoder == EncoderStatic) return Mode::Static;
    if (encoder == EncoderAdaptive) return Mode::Adaptive;
    if (encoder == EncoderContext) return Mode::Context;
    return Mode::Flat;
}

// One block (or one mosaic sub-lattice of it): the rectangle x0..x1-1,
// y0..y1-1 of a plane, visited at level `step`.
struct BlockArea {
    CoefficientPlane plane;
    int64_t x0, y0, x1, y1;
    int64_t step;
    // On planes decimated by 2^stepShift the level's step in the stream is
    // step << stepShift; the static mode's run rule depends on it.
    int32_t stepShift = 0;
};

// Visits the level's rows in coding order, relative to the origin: rows
// 0, step, 2 step, ...; odd multiples of step take every column 0, step,
// ..., the others the columns step, 3 step, ... row(p, n, dx, x, y) gets
// the n positions p, p + dx, ... of row y, the first at column x. The two
// calls let the coding loops inline a copy for each kind of row.
template <class Row>
inline void traverseRows(const BlockArea& b, Row&& row) {
    const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0, s = b.step;
    for (int64_t y = 0; y < h; y += s) {
        int16_t* p = b.plane.data + (b.y0 + y) * b.plane.stride + b.x0;
        if (y & s) {
            row(p, (w + s - 1) / s, s, int64_t(0), y);
        } else if (w > s) {
            row(p + s, (w - s + 2 * s - 1) / (2 * s), 2 * s, s, y);
        }
    }
}

// The same order a position at a time: visit(p, x, y).
template <class Visit>
inline void traverse(const BlockArea& b, Visit&& visit) {
    traverseRows(b, [&](int16_t* p, int64_t n, int64_t dx, int64_t x, int64_t y) {
        for (int64_t i = 0; i < n; ++i) visit(p + i * dx, x + i * dx, y);
    });
}

// Index of the first nonzero of p[i dx] for i = from, from + 1, ... < n, or
// n; with dx 1 four samples are tested at a time.
inline int64_t nextNonzero(const int16_t* p, int64_t from, int64_t n) {
    int64_t i = from;
    for (; i + 4 <= n; i += 4) {
        uint64_t four;
        std::memcpy(&four, p + i, 8);
        if (four) break;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

inline int64_t nextNonzero(const int16_t* p, int64_t from, int64_t n, int64_t dx) {
    if (dx == 1) return nextNonzero(p, from, n);
    int64_t i = from;
    while (i < n && p[i * dx] == 0) ++i;
    return i;
}

// The context means of a packed pair of sums (see dsp::contextMeasure) of
// weight w: 16 times the weighted means, rounded to nearest, ties up.
KAVO_HOT ContextStats packedMeans(uint64_t sums, uint32_t w) {
    return {(w / 2 + 16u * uint32_t(sums)) / w, (w / 2 + 16u * uint32_t(sums >> 32)) / w};
}

template <uint32_t W>
KAVO_HOT ContextStats packedMeans(uint64_t sums) {
    return packedMeans(sums, W);
}

// Parent coordinate at the next coarser level (dsp::parentColumn), moved
// back by 2s when that leaves the block.
inline int64_t parentOf(int64_t v, int64_t s, int64_t origin, int64_t limit) {
    int64_t p = dsp::parentColumn(v, s);
    if (origin + p >= limit) p -= 2 * s;
    return p;
}

// Weighted neighbour statistics of position (x, y), relative to the origin.
inline ContextStats contextOf(const BlockArea& b, int64_t x, int64_t y) {
    const int64_t s = b.step, s2 = 2 * s, s4 = 4 * s, w = b.x1 - b.x0;
    const int16_t* origin = b.plane.data + b.y0 * b.plane.stride + b.x0;
    const int64_t stride = b.plane.stride;
    uint32_t weight = 0;  // at most 24
    uint64_t sums = 0;
    auto add = [&](int64_t X, int64_t Y, uint32_t k) {
        weight += k;
        sums += k * dsp::contextMeasure(origin[Y * stride + X]);
    };
    add(parentOf(x, s, b.x0, b.x1), parentOf(y, s, b.y0, b.y1), 2);
    if ((y & s) && (x | s) < w) {
        add(x | s, y - s, 2);
        if (x & s) add(x - s, y, 2);
    }
    if (x >= s2 && y >= s2) {
        add(x, y - s2, 4);
        add(x - s2, y, 4);
        add(x - s2, y - s2, 2);
        if (x + s2 < w) add(x + s2, y - s2, 2);
        if (x >= s4 && y >= s4) {
            add(x, y - s4, 2);
            add(x - s4, y, 2);
            add(x - s4, y - s4, 1);
            if (x + s4 < w) add(x + s4, y - s4, 1);
        }
    }
    return packedMeans(sums, weight);
}

// 64-bit words of row buffers per lattice column: the ring's eight rows and
// room for the codes of the row being coded.
constexpr int64_t ScratchWordsPerColumn = 9;

// Row buffers for blocks of up to `columns` lattice columns; no buffers
// (columns 0) make every position take the per-position rule.
struct RowScratch {
    uint64_t* words = nullptr;  // ScratchWordsPerColumn * columns
    int64_t columns = 0;
};

// Lattice columns of a block `width` wide at level `step`.
inline int64_t latticeColumns(int64_t width, int64_t step) {
    return width > 0 ? (width - 1) / step + 1 : 0;
}

// Row buffers for `slots` threads, each for blocks of up to `columns`
// lattice columns (at most CachedContextColumns), allocated before the
// blocks are coded: a failed allocation then throws on the calling thread,
// outside any parallel region. Blocks of eight columns or fewer have no
// inner run and need none.
class ContextScratch {
public:
    ContextScratch() = default;
    ContextScratch(int64_t slots, int64_t columns)
        : slots_(slots), columns_(std::min(columns, CachedContextColumns)) {
        if (columns_ > 8)
            words_.reset(new uint64_t[size_t(slots_ * ScratchWordsPerColumn * columns_)]);
        else
            slots_ = 0;
    }
    // The buffers of slot i; none beyond the slots allocated.
    RowScratch slot(int64_t i) const {
        if (i >= slots_) return {};
        return {words_.get() + i * ScratchWordsPerColumn * columns_, columns_};
    }

private:
    int64_t slots_ = 0, columns_ = 0;
    std::unique_ptr<uint64_t[]> words_;
};

// Measures of the last eight lattice rows, by lattice column, so that each
// coefficient is measured once rather than once for every position that has
// it as a neighbour.
class RowRing {
public:
    // Clears room for `columns` lattice columns at the start of `words`; the
    // next `columns` words hold the codes of the row being coded (the vector
    // kernels may read a word past a ring row, into them).
    RowRing(uint64_t* words, int64_t columns) : columns_(columns), rows_(words) {
        std::fill(words, words + 8 * columns, uint64_t(0));
    }
    uint64_t* row(int64_t r) const { return rows_ + (r & 7) * columns_; }
    uint8_t* codeRoom() const { return reinterpret_cast<uint8_t*>(rows_ + 8 * columns_); }

    // Records lattice row r, whose samples lie s apart from `row`: every
    // column of an odd row, the odd columns of an even one; with `from` and
    // `to`, only those columns in from..to-1 (from of the row's parity).
    void record(int64_t r, const int16_t* row, int64_t s) {
        record(r, row, s, r & 1 ? 0 : 1, columns_);
    }
    void record(int64_t r, const int16_t* row, int64_t s, int64_t from, int64_t to) {
        uint64_t* m = rows_ + (r & 7) * columns_;
        // The finest level (s = 1) holds most coefficients: constant strides
        // there let the compiler vectorise the loop.
        if (s == 1)
            (r & 1) ? measure<1, 1>(m, row, from, to) : measure<2, 1>(m, row, from, to);
        else
            (r & 1) ? measure<1, 0>(m, row, from, to, s) : measure<2, 0>(m, row, from, to, s);
    }

private:
    // Columns j = from, from + DJ, ... < to of samples S (or s when S is 0) apart.
    template <int64_t DJ, int64_t S>
    static void measure(uint64_t* m, const int16_t* row, int64_t from, int64_t to, int64_t s = S) {
        for (int64_t j = from; j < to; j += DJ) m[j] = dsp::contextMeasure(row[j * (S ? S : s)]);
    }

    int64_t columns_;
    uint64_t* rows_;
};

// The neighbours of an inner run's positions that do not depend on the row
// itself: the parent and the rows above, read from the ring. They are summed
// only at the positions that are coded, never inside zero runs.
template <bool OddRow>
struct RowAbove {
    // Ring rows r - 1, r - 2 and r - 4 and the parent row, from the run's
    // first lattice column; in odd rows that column (4) is even, so j | 1
    // keeps its meaning.
    dsp::AboveRows rows;
    // Ring row r, from the same column: it holds the row itself where the
    // coder records it before coding it (the encoder); otherwise the inner
    // run stores its measures there as it codes (the decoder).
    uint64_t* own;
    uint8_t* codeRoom;  // a byte per position of the run

    RowAbove(const RowRing& ring, int64_t r, const int16_t* parent, int64_t x, int64_t step)
        : codeRoom(ring.codeRoom()) {
        const int64_t j0 = x / step;
        own = ring.row(r) + j0;
        const auto at = dsp::Index(x), spacing = dsp::Index(step);  // ptrdiff_t may be 32 bits
        rows = {
            ring.row(r - 1) + j0, ring.row(r - 2) + j0, ring.row(r - 4) + j0, parent, at, spacing};
    }

    // For a row already in the ring (the encoder): the code choice and the
    // context run order of the run's positions from .. from + n - 1 (from a
    // multiple of 8), one byte each (code in the low four bits), into
    // codeRoom + from.
    void fillCodes(int64_t from, int64_t n, bool chromaBlock, int32_t quality) const {
        const int64_t j = OddRow ? from : 2 * from;
        dsp::contextKernels().rowCodes[OddRow](codeRoom + from, dsp::aboveFrom(rows, j), own + j, n,
                                               chromaBlock, quality);
    }

    // Packed sums of position i of the run (weights 8 of even rows, 10 of
    // odd rows).
    KAVO_HOT uint64_t terms(int64_t i) const { return dsp::aboveTermsAt<OddRow>(rows, i); }
};

// Context of inner position i from its terms of the rows above and its
// left neighbours: left(d) gives the measure of the one d s away, asked for
// d = 2 and 4, and in odd rows at odd i also d = 1.
template <bool OddRow, class Left>
KAVO_HOT ContextStats innerContext(uint64_t above, int64_t i, Left&& left) {
    const uint64_t t = above + 4 * left(2) + 2 * left(4);
    if constexpr (!OddRow)
        return packedMeans<20>(t);
    else
        return (i & 1) ? packedMeans<24>(t + 2 * left(1)) : packedMeans<22>(t);
}

// Context of inner position i of a row whose measures m0 (from the run's
// first column) are known: all eleven neighbours come from dense rows.
template <bool OddRow>
KAVO_HOT ContextStats recordedRowContext(const dsp::AboveRows& rows, const uint64_t* m0,
                                         int64_t i) {
    const int64_t j = OddRow ? i : 2 * i;
    return innerContext<OddRow>(dsp::aboveTermsAt<OddRow>(rows, i), i,
                                [&](int64_t d) { return m0[j - d]; });
}

// The traversal of `traverse`, also handing each position a function that
// computes its context. Each row is split into the edge positions, which take
// the general rule, and the inner run (at least 4s from the top and left
// edges, with x + 4s inside the block), whose neighbours all exist. The inner
// run needs row buffers for the block's lattice columns; without them every
// position takes the general rule.
//
// innerRun(std::bool_constant<OddRow>, p, n, RowAbove<OddRow>) codes the n
// positions of the inner run, p, p + dx, ... (dx = s in odd rows, 2s in even
// rows); in odd rows the run starts at x = 4s, so its even indices are the
// even multiples of s. With RowKnown (the encoder, which has every value
// before coding it) each row enters the ring before it is coded; without,
// innerRun stores the measures of its positions in the ring row (through
// the RowAbove's `own`, at 0, dj, 2 dj, ...) and the traversal records the
// rest of the row after it.
template <bool RowKnown = false, class Visit, class InnerRun>
inline void traverseWithContext(const BlockArea& b, RowScratch scratch, Visit&& visit,
                                InnerRun&& innerRun) {
    const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0, s = b.step, stride = b.plane.stride;
    int16_t* origin = b.plane.data + b.y0 * stride + b.x0;
    auto edge = [&](int16_t* row, int64_t x, int64_t y) {
        visit(row + x, x, y, [&] { return contextOf(b, x, y); });
    };
    const int64_t columns = w > 0 ? (w - 1) / s + 1 : 0;
    if (!(h > 4 * s && w > 8 * s && columns <= scratch.columns)) {
        traverse(b, [&](int16_t* p, int64_t x, int64_t y) {
            visit(p, x, y, [&] { return contextOf(b, x, y); });
        });
        return;
    }
    RowRing ring(scratch.words, columns);
    for (int64_t y = 0, r = 0; y < h; y += s, ++r) {
        int16_t* row = origin + y * stride;
        const bool odd = (y & s) != 0;
        const int64_t dx = odd ? s : 2 * s;
        int64_t x = odd ? 0 : s;
        if (RowKnown) ring.record(r, row, s);
        if (y >= 4 * s) {
            for (; x < 4 * s && x < w; x += dx) edge(row, x, y);
            const int16_t* parentRow = origin + parentOf(y, s, b.y0, b.y1) * stride;
            const int64_t n = (w - 4 * s - x + dx - 1) / dx;
            if (odd)
                innerRun(std::true_type{}, row + x, n, RowAbove<true>(ring, r, parentRow, x, s));
            else
                innerRun(std::false_type{}, row + x, n, RowAbove<false>(ring, r, parentRow, x, s));
            x += n * dx;
            if constexpr (!RowKnown) {
                for (int64_t xe = x; xe < w; xe += dx) edge(row, xe, y);
                const int64_t dj = odd ? 1 : 2, j0 = x / s - n * dj;
                ring.record(r, row, s, odd ? 0 : 1, j0);
                ring.record(r, row, s, x / s, columns);
                continue;
            }
        }
        for (; x < w; x += dx) edge(row, x, y);
        if (!RowKnown) ring.record(r, row, s);
    }
}

// The code for the next coefficient: the order in the low three bits, plus
// SignedCode for the magnitude-and-sign code (else interleaved).
constexpr int SignedCode = 8;

// The first of the thresholds g < a * m + b (unsigned, wrapping) that holds
// picks the order; orders 1 to 3 take the signed code when a second
// threshold holds too.
inline int codeChoice(ContextStats c, bool chromaBlock) {
    const uint32_t g = c.magnitude * c.magnitude, m = c.energy;
    if (g < 2u * m + (chromaBlock ? 250u : 100u)) return 0;
    if (g < 2u * m + 950u) return 1;
    if (g < 3u * m + 3000u) return g < 5u * m + 400u ? SignedCode | 1 : 2;
    if (g < 3u * m + 12000u) return g < 5u * m + 3000u ? SignedCode | 2 : 3;
    if (g < 4u * m + 44000u) return g < 6u * m + 12000u ? SignedCode | 3 : 4;
    return SignedCode | 4;
}

// Decaying running statistics of the adaptive mode, after coding v. Each is
// 16 times a running mean in which a coefficient's weight falls by 15/16 per
// coded coefficient (about the last 16 count), so the codes follow the
// block's local activity. The + 7 rounds 15/16 of the old value to the
// nearest integer, ties down: values 1..7 no longer decay, so after any
// nonzero coefficient the magnitude stays above 0, and only a stretch that
// has been zero since the block's start keeps magnitude 0.
inline void updateStats(ContextStats& c, int32_t v) {
    const uint32_t a = absOf(v);
    c.magnitude = ((c.magnitude * 15u + 7u) >> 4) + a;
    c.energy = ((c.energy * 15u + 7u) >> 4) + dsp::clampedSquare(a);
}

// magnitude is 16 times the recent mean |v|. From 8 on (a mean of 1/2 or
// more) zeros are too rare for runs to pay and runs are off; below that,
// each halving of the mean about doubles the expected run, so the order of
// the run-length code rises by one: mean 1/4..1/2 gives 1, 1/8..1/4 gives 2,
// 1/16 gives 3 and a history of zeros 4 (runs of 16 and more).
inline int adaptiveRunOrder(uint32_t magnitude) {
    if (magnitude == 0) return 4;
    if (magnitude == 1) return 3;
    if (magnitude < 4) return 2;
    if (magnitude < 8) return 1;
    return 0;
}

// Lossless blocks have few zeros: runs (order 1) only where the neighbours
// are all but zero. Lossy blocks: neighbours small in both measures expect
// long runs (orders 4 and 3). Otherwise 2 m^2 against the energy tells how
// the neighbours' activity is spread: m^2 equals e for one active neighbour
// and grows to k e for k equal ones, so a small 2 m^2 means activity in few
// neighbours with zeros between them (orders 2 and 1), a large one activity
// everywhere (runs off). The constants keep quiet contexts in the run mode.
inline int contextRunOrder(ContextStats c, int32_t quality) {
    if (quality == 1024) return c.magnitude < 2 ? 1 : 0;
    if (c.magnitude < 4 && c.energy < 2) return 4;
    if (c.magnitude < 8 && c.energy < 4) return 3;
    const uint32_t g2 = 2u * (c.magnitude * c.magnitude);
    if (g2 < 3u * c.energy + 48u) return 2;
    if (g2 < 5u * c.energy + 32u) return 1;
    return 0;
}

// Runs under the static mode: on when step * quality (signed 32-bit) < 2048.
inline bool staticRuns(int64_t step, int32_t quality) {
    return int32_t(uint32_t(step) * uint32_t(quality)) < 2048;
}

template <Mode M>
inline int nextRunOrder(const ContextStats& running, const ContextStats& used, int32_t quality) {
    if constexpr (M == Mode::Adaptive)
        return adaptiveRunOrder(running.magnitude);
    else
        return contextRunOrder(used, quality);
}

inline bool hasOrigin(const BlockArea& b) { return b.x0 < b.x1 && b.y0 < b.y1; }

// Row buffers for one block coded on the calling thread.
inline ContextScratch blockScratch(int64_t width, int64_t step, int32_t encoder) {
    if (modeOf(encoder) != Mode::Context) return {};
    return ContextScratch(1, latticeColumns(width, step));
}

inline BlockArea areaOf(const CoefficientPlane& plane, int32_t x0, int32_t y0, int32_t x1,
                        int32_t y1, int32_t step) {
    return BlockArea{plane, x0, y0, x1, y1, step};
}

// Codes one block area into or out of its stream with the given row
// buffers; the level loops call these once per area of a block.
void encodeArea(const BlockArea& b, RowScratch scratch, BitStream& stream, int32_t encoder,
                int32_t quality, bool codeFirst, bool chromaBlock);
void decodeArea(const BlockArea& b, RowScratch scratch, BitStream& stream, int32_t encoder,
                int32_t quality, bool codeFirst, bool chromaBlock);

}  // namespace kavo::block
