// Integer wavelet lifting transform and detail quantisation, in place on
// 16-bit planes. Each level is addressed by its step; every pass is one
// parallel loop over lattice rows, and every row is worked sequentially.
//
// A pass is described on a line of m lattice samples (index i = position / s):
// odd indices are the high-pass samples, even ones the low-pass samples. The
// neighbours of a target t are t - 3, t - 1, t + 1 and t + 3; one missing
// beyond the start takes b, c beyond the end takes b and d beyond the end
// takes c.
#include "wavelet.h"

#include <algorithm>
#include <cstddef>

namespace kavo {

namespace {

using Index = std::ptrdiff_t;

// The per-row entry points are also built for AVX2 and picked at load time;
// the arithmetic is exact integer work, so every build gives the same values.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KAVO_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KAVO_ROW_CLONES
#endif
// Row loops are inlined into those entry points so they get both builds.
#if defined(__GNUC__)
#define KAVO_INLINE [[gnu::always_inline]] inline
#else
#define KAVO_INLINE inline
#endif

// x + t modulo 2^16.
inline int16_t addWrap(int16_t x, int32_t t) {
    return int16_t(uint16_t(uint32_t(uint16_t(x)) + uint32_t(t)));
}

// x - t modulo 2^16.
inline int16_t subWrap(int16_t x, int32_t t) {
    return int16_t(uint16_t(uint32_t(uint16_t(x)) - uint32_t(t)));
}

// b and c are int16 values; the clamp is done in 16 bits, which vectorises
// on narrower lanes.
inline int32_t cubicTerm(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = 9 * (b + c) - a - d;
    const int16_t r = int16_t(uint16_t(uint32_t((v + (v >= 0 ? 8 : -8)) / 16)));
    const int16_t lo = int16_t(std::min(b, c));
    const int16_t hi = int16_t(std::max(b, c));
    return std::min(std::max(r, lo), hi);
}

// The four lifting terms. `first` is the first target index, `reach` the
// farthest neighbour the term reads.
struct LinearPredict {
    static constexpr Index first = 1, reach = 1;
    static int32_t term(int32_t, int32_t b, int32_t c, int32_t) { return (b + c) / 2; }
};
struct LinearUpdate {
    static constexpr Index first = 2, reach = 1;
    static int32_t term(int32_t, int32_t b, int32_t c, int32_t) { return (b + c) / 4; }
};
struct CubicPredict {
    static constexpr Index first = 1, reach = 3;
    static int32_t term(int32_t a, int32_t b, int32_t c, int32_t d) {
        return cubicTerm(a, b, c, d);
    }
};
struct CubicUpdate {
    static constexpr Index first = 2, reach = 3;
    static int32_t term(int32_t a, int32_t b, int32_t c, int32_t d) {
        return cubicTerm(a, b, c, d) / 2;
    }
};

// Applies the term to x: forward predicts subtract, forward updates add, and
// the inverse passes do the opposite.
template <class Op, bool Forward>
inline int16_t apply(int16_t x, int32_t term) {
    constexpr bool subtract = (Op::first == 1) == Forward;
    return subtract ? subWrap(x, term) : addWrap(x, term);
}

// ---- Horizontal: one lattice line, element spacing st -------------------

// One target with the full neighbour rule (line ends).
template <class Op, bool Forward>
inline void edgeSample(int16_t* x, Index st, Index m, Index t) {
    const int32_t b = x[(t - 1) * st];
    const int32_t c = t + 1 < m ? x[(t + 1) * st] : b;
    const int32_t a = t >= 3 ? x[(t - 3) * st] : b;
    const int32_t d = t + 3 < m ? x[(t + 3) * st] : c;
    x[t * st] = apply<Op, Forward>(x[t * st], Op::term(a, b, c, d));
}

// All targets of one line, left to right. The neighbours run in variables
// shifted by one pair per target; the line start and end go through
// edgeSample.
template <class Op, bool Forward>
KAVO_INLINE void liftLine(int16_t* __restrict x, Index st, Index m) {
    Index t = Op::first;
    if (t >= m) return;
    edgeSample<Op, Forward>(x, st, m, t);
    t += 2;
    if constexpr (Op::reach == 3) {
        if (t + 3 < m) {
            int32_t a = x[(t - 3) * st], b = x[(t - 1) * st], c = x[(t + 1) * st];
            for (; t + 3 < m; t += 2) {
                const int32_t d = x[(t + 3) * st];
                x[t * st] = apply<Op, Forward>(x[t * st], Op::term(a, b, c, d));
                a = b;
                b = c;
                c = d;
            }
        }
    } else if (t + 1 < m) {
        int32_t b = x[(t - 1) * st];
        for (; t + 1 < m; t += 2) {
            const int32_t c = x[(t + 1) * st];
            x[t * st] = apply<Op, Forward>(x[t * st], Op::term(b, b, c, c));
            b = c;
        }
    }
    for (; t < m; t += 2) edgeSample<Op, Forward>(x, st, m, t);
}

// The same for the two finest levels, whose spacing S is fixed at compile
// time: written with indexes, the interleaved accesses vectorise.
template <class Op, bool Forward, Index S>
KAVO_INLINE void liftLineFixed(int16_t* __restrict x, Index m) {
    const Index t0 = Op::first;
    if (t0 >= m) return;
    edgeSample<Op, Forward>(x, S, m, t0);
    const Index first = t0 + 2;
    const Index count = first + Op::reach < m ? (m - Op::reach - first + 1) / 2 : 0;
    for (Index i = 0; i < count; ++i) {
        const Index t = first + 2 * i;
        x[t * S] = apply<Op, Forward>(
            x[t * S], Op::term(x[(t - 3) * S], x[(t - 1) * S], x[(t + 1) * S], x[(t + 3) * S]));
    }
    for (Index t = first + 2 * count; t < m; t += 2) edgeSample<Op, Forward>(x, S, m, t);
}

template <class Op, bool Forward>
KAVO_ROW_CLONES void liftRowLine(int16_t* x, Index st, Index m) {
    if (st == 1)
        liftLineFixed<Op, Forward, 1>(x, m);
    else if (st == 2)
        liftLineFixed<Op, Forward, 2>(x, m);
    else
        liftLine<Op, Forward>(x, st, m);
}

// ---- Vertical: a whole lattice row against its neighbour rows ----------

// Spacing S of the columns, 0 when only known at run time (st).
template <class Op, bool Forward, Index S>
KAVO_INLINE void liftRowColumns(int16_t* __restrict x, const int16_t* ra, const int16_t* rb,
                                const int16_t* rc, const int16_t* rd, Index st, Index count) {
    const Index s = S ? S : st;
    for (Index j = 0; j < count; ++j) {
        const Index k = j * s;
        x[k] = apply<Op, Forward>(x[k], Op::term(ra[k], rb[k], rc[k], rd[k]));
    }
}

// Target lattice row t of m rows; rows are rowStep samples apart and the
// columns st apart, count of them.
template <class Op, bool Forward>
KAVO_ROW_CLONES void liftRow(int16_t* base, Index rowStep, Index m, Index t, Index st,
                             Index count) {
    int16_t* x = base + t * rowStep;
    const int16_t* rb = base + (t - 1) * rowStep;
    const int16_t* rc = t + 1 < m ? base + (t + 1) * rowStep : rb;
    const int16_t* ra = t >= 3 ? base + (t - 3) * rowStep : rb;
    const int16_t* rd = t + 3 < m ? base + (t + 3) * rowStep : rc;
    if (st == 1)
        liftRowColumns<Op, Forward, 1>(x, ra, rb, rc, rd, 1, count);
    else if (st == 2)
        liftRowColumns<Op, Forward, 2>(x, ra, rb, rc, rd, 2, count);
    else
        liftRowColumns<Op, Forward, 0>(x, ra, rb, rc, rd, st, count);
}

// ---- Passes of one level ------------------------------------------------

// Geometry of one level of a region: origin pointer, plane stride, step and
// the lattice counts along x and y.
struct Level {
    int16_t* origin;
    Index stride;
    Index s;
    Index mx, my;
};

// Passes over little work run on the calling thread.
inline bool worthThreads(Index rows, Index perRow) {
    return rows > 1 && rows * perRow >= parallelMinimum.samples;
}

inline Level levelOf(CoefficientPlane plane, Index x0, Index y0, Index w, Index h, Index s) {
    return {plane.data + y0 * Index(plane.stride) + x0, Index(plane.stride), s, (w - 1) / s + 1,
            (h - 1) / s + 1};
}

template <class Op, bool Forward>
void verticalPass(const Level& l) {
    const Index rowStep = l.s * l.stride;
    const Index targets = l.my > Op::first ? (l.my - Op::first + 1) / 2 : 0;
    parallelFor<Schedule::Dynamic64>(targets, worthThreads(targets, l.mx), [&](Index k) {
        liftRow<Op, Forward>(l.origin, rowStep, l.my, Op::first + 2 * k, l.s, l.mx);
    });
}

template <class Predict, class Update>
void liftLevel(const Level& l) {
    if (l.mx > 1) {
        const Index rowStep = l.s * l.stride;
        parallelFor<Schedule::Dynamic64>(l.my, worthThreads(l.my, l.mx), [&](Index k) {
            int16_t* row = l.origin + k * rowStep;
            liftRowLine<Predict, true>(row, l.s, l.mx);
            liftRowLine<Update, true>(row, l.s, l.mx);
        });
    }
    if (l.my > 1) {
        verticalPass<Predict, true>(l);
        verticalPass<Update, true>(l);
    }
}

template <class Predict, class Update>
void inverseLiftLevel(const Level& l) {
    if (l.my > 1) {
        verticalPass<Update, false>(l);
        verticalPass<Predict, false>(l);
    }
    if (l.mx > 1) {
        const Index rowStep = l.s * l.stride;
        parallelFor<Schedule::Dynamic64>(l.my, worthThreads(l.my, l.mx), [&](Index k) {
            int16_t* row = l.origin + k * rowStep;
            liftRowLine<Update, false>(row, l.s, l.mx);
            liftRowLine<Predict, false>(row, l.s, l.mx);
        });
    }
}

template <class Predict, class Update>
void liftRegion(CoefficientPlane plane, Index x0, Index y0, Index w, Index h, Index step) {
    for (Index s = step; s < w || s < h; s *= 2)
        liftLevel<Predict, Update>(levelOf(plane, x0, y0, w, h, s));
}

template <class Predict, class Update>
void inverseLiftRegion(CoefficientPlane plane, Index x0, Index y0, Index w, Index h,
                       Index minStep) {
    Index s = minStep;
    while (2 * s < w || 2 * s < h) s *= 2;
    for (; s >= minStep; s /= 2)
        if (s < w || s < h) inverseLiftLevel<Predict, Update>(levelOf(plane, x0, y0, w, h, s));
}

// ---- Quantisation -------------------------------------------------------

// Coefficient scalers. The general forms compute in 64 bits; the fast forms
// give the same values for the usual maxQuality range and vectorise.
struct QuantizeAny {
    int64_t levelQuality, maxQuality;
    int16_t operator()(int16_t c) const {
        return int16_t(uint16_t(uint64_t(int64_t(c) * levelQuality / maxQuality)));
    }
};

// maxQuality fixed at compile time: the division by a constant compiles to
// multiplies and shifts that still truncate toward zero.
template <int32_t MaxQuality>
struct QuantizeFixed {
    int32_t levelQuality;  // below MaxQuality, so the product fits in 32 bits
    int16_t operator()(int16_t c) const {
        return int16_t(uint16_t(uint32_t(int32_t(c) * levelQuality / MaxQuality)));
    }
};

struct DequantizeAny {
    int64_t levelQuality, maxQuality;
    int16_t operator()(int16_t c) const {
        if (c == 0) return 0;
        const int64_t half = c > 0 ? maxQuality / 2 : -(maxQuality / 2);
        return int16_t(uint16_t(uint64_t((int64_t(c) * maxQuality + half) / levelQuality)));
    }
};

// For maxQuality up to 2^15 the numerator and the quotient fit in 31 bits.
// Both are exact in a double, and a quotient of integers below 2^53 never
// rounds across an integer, so truncating the double quotient gives exactly
// the truncating integer division.
struct DequantizeDouble {
    int32_t maxQuality;
    double levelQuality;
    int16_t operator()(int16_t c) const {
        const int32_t half = maxQuality / 2;
        const int32_t offset = c > 0 ? half : (c < 0 ? -half : 0);
        const int32_t q = int32_t(double(int32_t(c) * maxQuality + offset) / levelQuality);
        return int16_t(uint16_t(uint32_t(q)));
    }
};

// Applies fn to the detail coefficients of lattice row k of a level: on odd
// rows every column, on even rows the odd columns.
template <class Fn>
KAVO_ROW_CLONES void scaleRow(int16_t* __restrict row, Index k, Index s, Index count, Fn fn) {
    if (s == 1 && (k & 1)) {
        for (Index j = 0; j < count; ++j) row[j] = fn(row[j]);
    } else if (s == 1) {
        for (Index j = 1; j < count; j += 2) row[j] = fn(row[j]);
    } else {
        const Index from = (k & 1) ? 0 : 1;
        const Index by = (k & 1) ? 1 : 2;
        for (Index j = from; j < count; j += by) row[j * s] = fn(row[j * s]);
    }
}

template <class Fn>
void scaleLevel(const Level& l, Fn fn) {
    const Index rowStep = l.s * l.stride;
    parallelFor<Schedule::Dynamic64>(l.my, worthThreads(l.my, l.mx), [&](Index k) {
        scaleRow(l.origin + k * rowStep, k, l.s, l.mx, fn);
    });
}

template <bool Forward>
void scaleLevelAt(const Level& l, int64_t levelQuality, int64_t maxQuality) {
    if constexpr (Forward) {
        if (maxQuality == 8192)
            scaleLevel(l, QuantizeFixed<8192>{int32_t(levelQuality)});
        else if (maxQuality == 1024)
            scaleLevel(l, QuantizeFixed<1024>{int32_t(levelQuality)});
        else
            scaleLevel(l, QuantizeAny{levelQuality, maxQuality});
    } else {
        if (maxQuality <= 32768)
            scaleLevel(l, DequantizeDouble{int32_t(maxQuality), double(levelQuality)});
        else
            scaleLevel(l, DequantizeAny{levelQuality, maxQuality});
    }
}

// The level loop shared by quantize and dequantize: the quality doubles per
// level, and scaling ends at the first level reaching maxQuality or either
// extent of the region.
template <bool Forward>
void scaleRegion(CoefficientPlane plane, Index x0, Index y0, Index w, Index h, Index step,
                 int64_t quality, int64_t minQuality, int64_t maxQuality) {
    int64_t q = quality;
    for (Index s = step; s < w && s < h; s *= 2, q = std::min(2 * q, maxQuality)) {
        const int64_t levelQuality = std::max({q, minQuality, int64_t(1)});
        if (levelQuality >= maxQuality) return;
        scaleLevelAt<Forward>(levelOf(plane, x0, y0, w, h, s), levelQuality, maxQuality);
    }
}

}  // namespace

int32_t cubicPredict(int32_t a, int32_t b, int32_t c, int32_t d) { return cubicTerm(a, b, c, d); }

void lift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
          int32_t filter) {
    const Index w = Index(x1) - x0, h = Index(y1) - y0;
    if (step < 1 || w <= 0 || h <= 0) return;
    if (filter == 1)
        liftRegion<CubicPredict, CubicUpdate>(plane, x0, y0, w, h, step);
    else
        liftRegion<LinearPredict, LinearUpdate>(plane, x0, y0, w, h, step);
}

void inverseLift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                 int32_t minStep, int32_t filter) {
    const Index w = Index(x1) - x0, h = Index(y1) - y0;
    if (minStep < 1 || w <= 0 || h <= 0) return;
    if (filter == 1)
        inverseLiftRegion<CubicPredict, CubicUpdate>(plane, x0, y0, w, h, minStep);
    else
        inverseLiftRegion<LinearPredict, LinearUpdate>(plane, x0, y0, w, h, minStep);
}

void quantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
              int32_t quality, int32_t minQuality, int32_t maxQuality) {
    const Index w = Index(x1) - x0, h = Index(y1) - y0;
    if (step < 1 || w <= 0 || h <= 0) return;
    scaleRegion<true>(plane, x0, y0, w, h, step, quality, minQuality, maxQuality);
}

void dequantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                int32_t step, int32_t quality, int32_t minQuality, int32_t maxQuality) {
    const Index w = Index(x1) - x0, h = Index(y1) - y0;
    if (step < 1 || w <= 0 || h <= 0) return;
    scaleRegion<false>(plane, x0, y0, w, h, step, quality, minQuality, maxQuality);
}

namespace {

// The three mosaic phases with an odd coordinate, in processing order.
constexpr int32_t kOddPhases[3][2] = {{0, 1}, {1, 0}, {1, 1}};
// All four phases with the origin first.
constexpr int32_t kAllPhases[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

}  // namespace

void forwardPlaneTransform(CoefficientPlane plane, int32_t width, int32_t height, int32_t filter,
                           int32_t colorLayout, int32_t planeQuality, int32_t quality,
                           int32_t chromaPlaneQuality, int32_t sampleScale) {
    const int32_t maxQuality = sampleScale * 1024;
    lift(plane, 0, 0, width, height, 1, filter);
    if (!isMosaicLayout(colorLayout)) {
        quantize(plane, 0, 0, width, height, 1, planeQuality, 0, maxQuality);
        return;
    }
    for (const auto& p : kOddPhases) lift(plane, p[0], p[1], width, height, 2, filter);
    for (const auto& p : kAllPhases) {
        const int32_t q = (p[0] | p[1]) ? chromaPlaneQuality : quality;
        quantize(plane, p[0], p[1], width, height, 2, q, quality, maxQuality);
    }
}

void inversePlaneTransform(CoefficientPlane plane, int32_t width, int32_t height, int32_t filter,
                           int32_t colorLayout, int32_t planeQuality, int32_t quality,
                           int32_t chromaPlaneQuality, int32_t sampleScale) {
    const int32_t maxQuality = sampleScale * 1024;
    if (isMosaicLayout(colorLayout)) {
        for (const auto& p : kAllPhases) {
            const int32_t q = (p[0] | p[1]) ? chromaPlaneQuality : quality;
            dequantize(plane, p[0], p[1], width, height, 2, q, quality, maxQuality);
        }
        for (const auto& p : kOddPhases) inverseLift(plane, p[0], p[1], width, height, 2, filter);
    } else {
        dequantize(plane, 0, 0, width, height, 1, planeQuality, 0, maxQuality);
    }
    inverseLift(plane, 0, 0, width, height, 1, filter);
}

}  // namespace kavo
