// Integer wavelet lifting transform and detail quantisation, in place on
// 16-bit planes.
//
// A level of all planes of an image runs as one parallel pass over column
// strips. A strip streams down its rows: each row enters with a few saved
// columns of its neighbours, is lifted horizontally (split into evens and
// odds, each step a dense kernel over shifted arrays), and the vertical
// predict and update follow a few rows behind, so every sample is read from
// memory once per level. Coarse lattice rows are gathered into dense rows.
// The inverse runs the same steps backwards. The row kernels come from the
// table of the active kernel path (dsp/).
//
// Along a line of m lattice samples (index i = position / step) odd indices
// are the high-pass samples and even ones the low-pass samples. A predict
// changes the odd samples and an update the even ones from 1 on (index 0 is
// never updated); the term for target t reads the four nearest samples of
// the other parity, a = x[t - 3], b = x[t - 1], c = x[t + 1] and
// d = x[t + 3] (the linear filter only b and c). Edge rule: b always exists
// (t >= 1); a missing a takes b's value, a missing c takes b's, and a
// missing d takes c's after c's own replacement. The stand-ins are other-
// parity samples the step reads anyway, which its inverse finds unchanged,
// so the inverse recomputes the same term and the transform stays exact; a
// repeated edge sample also keeps the predictor from extrapolating past it.
#include "wavelet.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "dsp/wavelet_kernels.h"
#include "dsp/wavelet_terms.h"

namespace kavo {

namespace {

using Index = std::ptrdiff_t;
using dsp::WaveletKernels;

// Lines up to this many lattice samples are split into stack buffers;
// longer ones are lifted in place by the scalar line loop.
constexpr Index kLineMax = 8192;
// Lattice columns of one vertical strip, and the rows its ring of gathered
// rows holds (a power of two above the 10 rows a strip keeps open).
constexpr Index kStrip = 1024;
constexpr Index kMinStrip = 64;
constexpr Index kRing = 16;
// The farthest neighbour row of a step, for both filters.
constexpr Index kReach = 3;
// Samples on each side of a strip that the horizontal lifting of its own
// samples reads (a predict and an update, three each), and the longest
// strip row with them.
constexpr Index kHalo = 6;
// Even, so that a strip row's edge keeps the column parities.
static_assert(kHalo % 2 == 0);
constexpr Index kSegment = kStrip + 2 * kHalo;
// The most memory the saved strip edges of one level may take; planes
// whose edges need more are lifted in two passes.
constexpr int64_t kHaloBudget = int64_t(4) << 20;
// How far ahead a strip asks for the rows it will read.
constexpr Index kPrefetchRows = 4;

// Copies n lattice samples, spacing apart, into dense `out`, and back. With
// spacing = 2 the samples in between go to `skipped` (n - 1 of them) and are
// written back unchanged, so both directions are dense vector splits.
void gatherLattice(const WaveletKernels& k, const int16_t* x, Index spacing, Index n, int16_t* out,
                   int16_t* skipped) {
    if (spacing == 2) return k.split(x, 2 * n - 1, out, skipped);
    for (Index j = 0; j < n; ++j) out[j] = x[j * spacing];
}

void scatterLattice(const WaveletKernels& k, int16_t* x, Index spacing, Index n, const int16_t* in,
                    const int16_t* skipped) {
    if (spacing == 2) return k.merge(x, 2 * n - 1, in, skipped);
    for (Index j = 0; j < n; ++j) x[j * spacing] = in[j];
}

// One region per plane, planes `planeDistance` samples apart.
struct Regions {
    int16_t* origin;
    Index stride, planes, planeDistance, w, h;
};

// The lattice of one level of those regions.
struct Level {
    int16_t* origin;
    Index stride, planes, planeDistance, step, mx, my;

    int16_t* row(Index p, Index k) const { return origin + p * planeDistance + k * step * stride; }
    Index samples() const { return planes * mx * my; }
};

Level levelOf(const Regions& r, Index step) {
    return {r.origin,
            r.stride,
            r.planes,
            r.planeDistance,
            step,
            (r.w - 1) / step + 1,
            (r.h - 1) / step + 1};
}

// Levels with less work than this run on the calling thread; tests lower
// parallelMinimum to drive the parallel paths.
bool worthThreads(Index work) { return work > 1 && work >= parallelMinimum.samples / 16; }

// ---- Horizontal ---------------------------------------------------------

template <bool Cubic, bool Update, bool Inverse>
inline void liftInPlace(int16_t* x, Index spacing, Index m, Index t) {
    const int32_t b = x[(t - 1) * spacing];
    const int32_t c = t + 1 < m ? x[(t + 1) * spacing] : b;
    const int32_t a = t >= 3 ? x[(t - 3) * spacing] : b;
    const int32_t d = t + 3 < m ? x[(t + 3) * spacing] : c;
    x[t * spacing] = dsp::liftSample<Cubic, Update, Inverse>(x[t * spacing], a, b, c, d);
}

// The in-place line loop for lines longer than the split buffers.
template <bool Cubic, bool Inverse>
void longLine(int16_t* x, Index spacing, Index m) {
    if (!Inverse)
        for (Index t = 1; t < m; t += 2) liftInPlace<Cubic, false, false>(x, spacing, m, t);
    for (Index t = 2; t < m; t += 2) liftInPlace<Cubic, true, Inverse>(x, spacing, m, t);
    if (Inverse)
        for (Index t = 1; t < m; t += 2) liftInPlace<Cubic, false, true>(x, spacing, m, t);
}

// Repeats the first value once before the array and the last twice after
// it: then every neighbour of a dense step is a plain shifted read that
// follows the line-end rule.
inline void padEnds(int16_t* v, Index n) {
    v[-1] = v[0];
    v[n] = v[n + 1] = v[n - 1];
}

// Horizontal lifting of a dense line of 2 <= m <= kLineMax samples:
// forward every predict then every update, inverse the reverse.
void horizontalDense(const WaveletKernels& k, bool cubic, bool inverse, int16_t* line, Index m) {
    alignas(32) int16_t evenBuf[kLineMax / 2 + 4], oddBuf[kLineMax / 2 + 4];
    int16_t* even = evenBuf + 1;
    int16_t* odd = oddBuf + 1;
    const Index ne = (m + 1) / 2, no = m / 2;
    k.split(line, m, even, odd);
    // Odd i has neighbours even[i - 1 .. i + 2]; even i >= 1 has
    // odd[i - 2 .. i + 1].
    const auto predict = [&] {
        padEnds(even, ne);
        k.lift[cubic][0][inverse](odd, even - 1, even, even + 1, even + 2, no);
    };
    const auto update = [&] {
        padEnds(odd, no);
        k.lift[cubic][1][inverse](even + 1, odd - 1, odd, odd + 1, odd + 2, ne - 1);
    };
    if (inverse) {
        update();
        predict();
    } else {
        predict();
        update();
    }
    k.merge(line, m, even, odd);
}

// Horizontal lifting of one lattice line of m >= 2 samples, spacing apart.
void horizontalLine(const WaveletKernels& k, bool cubic, bool inverse, int16_t* x, Index spacing,
                    Index m) {
    if (m > kLineMax) {
        if (cubic)
            inverse ? longLine<true, true>(x, spacing, m) : longLine<true, false>(x, spacing, m);
        else
            inverse ? longLine<false, true>(x, spacing, m) : longLine<false, false>(x, spacing, m);
        return;
    }
    if (spacing == 1) return horizontalDense(k, cubic, inverse, x, m);
    alignas(32) int16_t lattice[kLineMax], skipped[kLineMax];
    gatherLattice(k, x, spacing, m, lattice, skipped);
    horizontalDense(k, cubic, inverse, lattice, m);
    scatterLattice(k, x, spacing, m, lattice, skipped);
}

// Rows of a level are handed out in groups of this many.
constexpr Index kRowGroup = 8;

void horizontalPass(const WaveletKernels& k, const Level& l, bool cubic, bool inverse) {
    const Index groups = (l.my + kRowGroup - 1) / kRowGroup;
    parallelFor<Schedule::Dynamic1>(l.planes * groups, worthThreads(l.samples()), [&](Index g) {
        const Index p = g / groups, r0 = g % groups * kRowGroup;
        const Index r1 = std::min(r0 + kRowGroup, l.my);
        for (Index r = r0; r < r1; ++r)
            horizontalLine(k, cubic, inverse, l.row(p, r), l.step, l.mx);
    });
}

// ---- Vertical -----------------------------------------------------------

// Streams the m rows of a strip through the vertical steps. Rows enter in
// order (load); the first step (forward predict, inverse update) of a row
// runs as soon as the rows it reads are in, the second step once every
// first step that reads or writes its rows is done, and a row leaves
// (store) when no step touches it any more. liftRow(update, t) lifts row t.
// At most 3 kReach + 1 rows are in at a time.
template <class Load, class Store, class LiftRow>
void streamRows(Index m, bool inverse, Load load, Store store, LiftRow liftRow) {
    const bool firstIsUpdate = inverse;
    Index first = inverse ? 2 : 1, second = inverse ? 1 : 2;
    const auto lastRead = [&](Index t) { return std::min(t + kReach, m - 1); };
    const auto doneUpTo = [&](Index next, Index r) { return next >= m || next > r; };
    Index loaded = 0, stored = 0;
    while (stored < m) {
        if (loaded < m) load(loaded++);
        for (; first < m && lastRead(first) < loaded; first += 2) liftRow(firstIsUpdate, first);
        for (; second < m && lastRead(second) < loaded && doneUpTo(first, lastRead(second));
             second += 2)
            liftRow(!firstIsUpdate, second);
        for (; stored < loaded && doneUpTo(first, stored + kReach) &&
               doneUpTo(second, stored + kReach);
             ++stored)
            store(stored);
    }
}

// Row pointers of the neighbour rows of target t by the line-end rule.
template <class RowAt>
void liftStripRow(const WaveletKernels& k, bool cubic, bool inverse, bool update, Index t, Index m,
                  Index n, RowAt rowAt) {
    const Index rb = t - 1, rc = t + 1 < m ? t + 1 : rb;
    const Index ra = t >= 3 ? t - 3 : rb, rd = t + 3 < m ? t + 3 : rc;
    k.lift[cubic][update][inverse](rowAt(t), rowAt(ra), rowAt(rb), rowAt(rc), rowAt(rd), n);
}

// The vertical steps of n lattice columns from column c0 of plane p. On the
// finest level the rows are used in place, on the others gathered into a
// ring.
void verticalStrip(const WaveletKernels& k, const Level& l, bool cubic, bool inverse, Index p,
                   Index c0, Index n) {
    const Index step = l.step;
    alignas(32) int16_t ring[kRing][kStrip], skipped[kRing][kStrip];
    const auto rowAt = [&](Index r) -> int16_t* {
        return step == 1 ? l.row(p, r) + c0 : ring[r & (kRing - 1)];
    };
    streamRows(
        l.my, inverse,
        [&](Index r) {
            if (step != 1)
                gatherLattice(k, l.row(p, r) + c0 * step, step, n, ring[r & (kRing - 1)],
                              skipped[r & (kRing - 1)]);
        },
        [&](Index r) {
            if (step != 1)
                scatterLattice(k, l.row(p, r) + c0 * step, step, n, ring[r & (kRing - 1)],
                               skipped[r & (kRing - 1)]);
        },
        [&](bool update, Index t) { liftStripRow(k, cubic, inverse, update, t, l.my, n, rowAt); });
}

void verticalPass(const WaveletKernels& k, const Level& l, bool cubic, bool inverse) {
    const Index strips = (l.mx + kStrip - 1) / kStrip;
    parallelFor<Schedule::Dynamic1>(l.planes * strips, worthThreads(l.samples()), [&](Index i) {
        const Index p = i / strips, c0 = i % strips * kStrip;
        verticalStrip(k, l, cubic, inverse, p, c0, std::min(kStrip, l.mx - c0));
    });
}

// ---- Quantisation -------------------------------------------------------

// The scaling that goes with a transform. Plane p of the regions has
// quality chromaQuality when chromaFlag[p] is nonzero (a null chromaFlag
// marks no plane), else `quality`; the level quality starts at
// max(that, minQuality, 1) and doubles per level, and a plane's scaling
// ends at its first level reaching maxQuality or where step >= w or step >= h.
struct Scaling {
    const int32_t* chromaFlag;
    int32_t quality, chromaQuality, minQuality, maxQuality;
};

// The level quality of every plane at the given level (0 for step), or
// maxQuality where the plane is not scaled; false when no plane is.
bool levelQualities(const Regions& r, const Scaling& sc, Index level, Index step,
                    std::vector<int32_t>& out) {
    out.assign(size_t(r.planes), sc.maxQuality);
    if (step >= r.w || step >= r.h) return false;
    bool any = false;
    for (Index p = 0; p < r.planes; ++p) {
        int64_t q = sc.chromaFlag && sc.chromaFlag[p] ? sc.chromaQuality : sc.quality;
        for (Index i = 0; i < level; ++i) q = std::min<int64_t>(2 * q, sc.maxQuality);
        q = std::max<int64_t>({q, sc.minQuality, 1});
        if (q < sc.maxQuality) {
            out[size_t(p)] = int32_t(q);
            any = true;
        }
    }
    return any;
}

// The qualities of one level's planes (null: none is scaled), and the
// direction.
struct LevelScale {
    const int32_t* quality;
    int32_t maxQuality;
    bool forward;
};

// Scales the details of a dense lattice row of n samples whose index 0 is
// an even lattice column: on odd rows k every sample, on even rows the odd
// ones.
inline void scaleLine(const WaveletKernels& kernels, const LevelScale& ls, Index p, int16_t* line,
                      Index n, Index k) {
    const int32_t q = ls.quality[p];
    if (q >= ls.maxQuality) return;
    (ls.forward ? kernels.quantize : kernels.dequantize)(line, n, !(k & 1), q, ls.maxQuality);
}

// Scales lattice row k of a plane: dense rows in place, coarse rows
// gathered into a dense buffer in pieces of even length, so that the
// kernel sees the columns with their parities.
void scaleRow(const WaveletKernels& kernels, const LevelScale& ls, Index p, int16_t* row, Index k,
              Index step, Index count) {
    if (step == 1) return scaleLine(kernels, ls, p, row, count, k);
    alignas(32) int16_t lattice[kLineMax], skipped[kLineMax];
    for (Index j0 = 0; j0 < count; j0 += kLineMax) {
        const Index n = std::min(kLineMax, count - j0);
        int16_t* x = row + j0 * step;
        gatherLattice(kernels, x, step, n, lattice, skipped);
        scaleLine(kernels, ls, p, lattice, n, k);
        scatterLattice(kernels, x, step, n, lattice, skipped);
    }
}

// The scaling of one level as a pass of its own.
void scaleLevel(const WaveletKernels& k, const Level& l, const LevelScale& ls) {
    const Index groups = (l.my + kRowGroup - 1) / kRowGroup;
    parallelFor<Schedule::Dynamic1>(l.planes * groups, worthThreads(l.samples()), [&](Index g) {
        const Index p = g / groups, r0 = g % groups * kRowGroup;
        if (ls.quality[p] >= ls.maxQuality) return;
        for (Index row = r0; row < std::min(r0 + kRowGroup, l.my); ++row)
            scaleRow(k, ls, p, l.row(p, row), row, l.step, l.mx);
    });
}

// The scaling of a set of regions on its own, level by level.
void scaleRegions(const Regions& r, bool forward, Index step, const Scaling& sc) {
    if (r.planes <= 0 || r.w <= 0 || r.h <= 0) return;
    const WaveletKernels& k = dsp::waveletKernels();
    std::vector<int32_t> q;
    Index level = 0;
    for (Index levelStep = step; levelQualities(r, sc, level, levelStep, q);
         levelStep *= 2, ++level)
        scaleLevel(k, levelOf(r, levelStep), {q.data(), sc.maxQuality, forward});
}

// ---- Both directions in one pass ---------------------------------------

// The edges of every strip of a level as they were before the level: the
// kHalo columns left and right of it, for each row. A strip row is lifted
// horizontally with them, so that its own columns get their final values
// while the neighbouring strips change theirs.
struct StripEdges {
    int16_t* data;
    Index width, strips, rows;
    int16_t* at(Index p, Index i, Index r) const {
        return data + ((p * strips + i) * rows + r) * 2 * kHalo;
    }
};

// Columns of strip i: its own ones and the edge columns it reads.
struct StripSpan {
    Index c0, n, left, right;
};

StripSpan spanOf(const Level& l, Index width, Index i) {
    const Index c0 = i * width, n = std::min(width, l.mx - c0);
    return {c0, n, c0 > 0 ? kHalo : 0, std::min(kHalo, l.mx - c0 - n)};
}

void saveEdges(const Level& l, Index planes, const StripEdges& e) {
    if (e.strips == 1) return;
    parallelFor<Schedule::Dynamic1>(planes * e.strips, worthThreads(l.samples()), [&](Index i) {
        const Index p = i / e.strips, strip = i % e.strips;
        const StripSpan sp = spanOf(l, e.width, strip);
        for (Index r = 0; r < l.my; ++r) {
            const int16_t* row = l.row(p, r);
            int16_t* out = e.at(p, strip, r);
            for (Index j = 0; j < sp.left; ++j) out[j] = row[(sp.c0 - sp.left + j) * l.step];
            for (Index j = 0; j < sp.right; ++j) out[kHalo + j] = row[(sp.c0 + sp.n + j) * l.step];
        }
    });
}

// A strip with its edges: each row is gathered with the saved edges and
// lifted horizontally as it enters (forward) or before it leaves (inverse);
// the vertical steps run on every column of the gathered rows. A level that
// is scaled (ls not null) quantises each row's own columns as they leave,
// or dequantises each row with its edges as it enters: the details of a
// level are read by no coarser level, so this equals scaling after (before)
// the whole transform.
void fusedStrip(const WaveletKernels& k, const Level& l, bool cubic, bool inverse, Index p,
                Index strip, const StripEdges& e, const LevelScale* ls) {
    const StripSpan sp = spanOf(l, e.width, strip);
    const Index width = sp.left + sp.n + sp.right, step = l.step;
    alignas(32) int16_t ring[kRing][kSegment], skipped[kRing][kStrip];
    const auto rowAt = [&](Index r) -> int16_t* { return ring[r & (kRing - 1)]; };
    const auto own = [&](Index r) { return l.row(p, r) + sp.c0 * step; };
    streamRows(
        l.my, inverse,
        [&](Index r) {
            // The strip's rows are short runs far apart, which the hardware
            // does not fetch ahead on its own.
            if (r + kPrefetchRows < l.my) {
                const char* next = reinterpret_cast<const char*>(own(r + kPrefetchRows));
                const Index bytes = (sp.n - 1) * step * 2 + 2;
                for (Index b = 0; b < bytes; b += 64) __builtin_prefetch(next + b);
            }
            int16_t* line = rowAt(r);
            const int16_t* edges = e.data ? e.at(p, strip, r) : nullptr;
            for (Index j = 0; j < sp.left; ++j) line[j] = edges[j];
            gatherLattice(k, own(r), step, sp.n, line + sp.left, skipped[r & (kRing - 1)]);
            for (Index j = 0; j < sp.right; ++j) line[sp.left + sp.n + j] = edges[kHalo + j];
            if (ls && inverse) scaleLine(k, *ls, p, line, width, r);
            if (!inverse) horizontalDense(k, cubic, false, line, width);
        },
        [&](Index r) {
            int16_t* line = rowAt(r);
            if (inverse) horizontalDense(k, cubic, true, line, width);
            if (ls && !inverse) scaleLine(k, *ls, p, line + sp.left, sp.n, r);
            scatterLattice(k, own(r), step, sp.n, line + sp.left, skipped[r & (kRing - 1)]);
        },
        [&](bool update, Index t) {
            liftStripRow(k, cubic, inverse, update, t, l.my, width, rowAt);
        });
}

// Whole-plane levels: each level as one pass of strips after saving their
// edges, the planes in groups whose edges fit the budget; planes too large
// for it, and levels with one direction, take a horizontal and a vertical
// pass.
class LevelRunner {
public:
    LevelRunner(const Regions& r, Index step) {
        int64_t perPlane = 0;
        for (Index levelStep = step; levelStep < r.w || levelStep < r.h; levelStep *= 2) {
            const Level l = levelOf(r, levelStep);
            const Index strips = (l.mx + stripWidth(l) - 1) / stripWidth(l);
            if (l.my > 1 && strips > 1)
                perPlane = std::max(perPlane, int64_t(strips) * l.my * 2 * kHalo * 2);
        }
        if (perPlane > kHaloBudget) return;
        group_ = perPlane ? std::max<Index>(1, std::min<Index>(r.planes, kHaloBudget / perPlane))
                          : r.planes;
        if (perPlane) edges_.emplace(size_t(perPlane / 2 * group_));
    }

    // One level; a scaled level (ls not null) is scaled in the same pass
    // where it can be, else in a pass of its own.
    void run(const WaveletKernels& k, const Level& l, bool cubic, bool inverse,
             const LevelScale* ls) const {
        if (l.mx > 1 && l.my > 1 && group_ > 0) {
            const Index width = stripWidth(l), strips = (l.mx + width - 1) / width;
            for (Index p0 = 0; p0 < l.planes; p0 += group_) {
                Level g = l;
                g.origin = l.row(p0, 0);
                g.planes = std::min(group_, l.planes - p0);
                const StripEdges e{strips > 1 ? edges_->data() : nullptr, width, strips, l.my};
                saveEdges(g, g.planes, e);
                LevelScale gs{};
                if (ls) gs = {ls->quality + p0, ls->maxQuality, ls->forward};
                parallelFor<Schedule::Dynamic1>(g.planes * strips, worthThreads(g.samples()),
                                                [&](Index i) {
                                                    fusedStrip(k, g, cubic, inverse, i / strips,
                                                               i % strips, e, ls ? &gs : nullptr);
                                                });
            }
            return;
        }
        if (ls && inverse) scaleLevel(k, l, *ls);
        if (inverse && l.my > 1) verticalPass(k, l, cubic, true);
        if (l.mx > 1) horizontalPass(k, l, cubic, inverse);
        if (!inverse && l.my > 1) verticalPass(k, l, cubic, false);
        if (ls && !inverse) scaleLevel(k, l, *ls);
    }

private:
    // Strips of up to kStrip columns, narrower where that gives every
    // thread of the team about two of them (384 columns for the three
    // planes of a 4K image on 15 threads).
    static Index stripWidth(const Level& l) {
        if (!worthThreads(l.samples())) return kStrip;
        const Index wanted = (l.planes * l.mx + 2 * teamSize() - 1) / (2 * teamSize());
        return std::clamp<Index>((wanted + 15) / 16 * 16, kMinStrip, kStrip);
    }

    Index group_ = 0;
    std::optional<ZeroedArray<int16_t>> edges_;
};

// ---- Level loops --------------------------------------------------------

// A mosaic phase of a plane one sample wide or high is empty.
bool isEmpty(const Regions& r) { return r.planes <= 0 || r.w <= 0 || r.h <= 0; }

// The forward transform of the regions, each level followed by its
// scaling when `scaling` is given.
void liftRegions(const Regions& r, Index step, bool cubic, const Scaling* scaling = nullptr) {
    if (isEmpty(r)) return;
    const WaveletKernels& k = dsp::waveletKernels();
    const LevelRunner runner(r, step);
    std::vector<int32_t> q;
    Index level = 0;
    for (Index levelStep = step; levelStep < r.w || levelStep < r.h; levelStep *= 2, ++level) {
        const bool scaled = scaling && levelQualities(r, *scaling, level, levelStep, q);
        const LevelScale ls{q.data(), scaling ? scaling->maxQuality : 0, true};
        runner.run(k, levelOf(r, levelStep), cubic, false, scaled ? &ls : nullptr);
    }
}

// The inverse transform, each level preceded by the undoing of its scaling
// when `scaling` is given.
void inverseLiftRegions(const Regions& r, Index minStep, bool cubic,
                        const Scaling* scaling = nullptr) {
    if (isEmpty(r)) return;
    const WaveletKernels& k = dsp::waveletKernels();
    const LevelRunner runner(r, minStep);
    Index step = minStep, level = 0;
    while (2 * step < r.w || 2 * step < r.h) step *= 2, ++level;
    std::vector<int32_t> q;
    for (; step >= minStep; step /= 2, --level) {
        if (!(step < r.w || step < r.h)) continue;
        const bool scaled = scaling && levelQualities(r, *scaling, level, step, q);
        const LevelScale ls{q.data(), scaling ? scaling->maxQuality : 0, false};
        runner.run(k, levelOf(r, step), cubic, true, scaled ? &ls : nullptr);
    }
}

}  // namespace

int32_t cubicPredict(int32_t a, int32_t b, int32_t c, int32_t d) {
    return dsp::cubicTerm(a, b, c, d);
}

namespace {

// The region of one plane; empty (isEmpty) when it holds no position or
// the step is below 1.
Regions regionOf(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                 int32_t step) {
    const Index w = Index(x1) - x0, h = Index(y1) - y0;
    if (step < 1 || w <= 0 || h <= 0) return {plane.data, Index(plane.stride), 0, 0, 0, 0};
    return {plane.data + y0 * Index(plane.stride) + x0, Index(plane.stride), 1, 0, w, h};
}

}  // namespace

void lift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
          int32_t filter) {
    const Regions r = regionOf(plane, x0, y0, x1, y1, step);
    if (!isEmpty(r)) liftRegions(r, step, filter == 1);
}

void inverseLift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                 int32_t minStep, int32_t filter) {
    const Regions r = regionOf(plane, x0, y0, x1, y1, minStep);
    if (!isEmpty(r)) inverseLiftRegions(r, minStep, filter == 1);
}

void quantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
              int32_t quality, int32_t minQuality, int32_t maxQuality) {
    const Regions r = regionOf(plane, x0, y0, x1, y1, step);
    if (!isEmpty(r))
        scaleRegions(r, true, step, {nullptr, quality, quality, minQuality, maxQuality});
}

void dequantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                int32_t step, int32_t quality, int32_t minQuality, int32_t maxQuality) {
    const Regions r = regionOf(plane, x0, y0, x1, y1, step);
    if (!isEmpty(r))
        scaleRegions(r, false, step, {nullptr, quality, quality, minQuality, maxQuality});
}

namespace {

// The three mosaic phases with an odd coordinate, in processing order.
constexpr int32_t kOddPhases[3][2] = {{0, 1}, {1, 0}, {1, 1}};
// All four phases with the origin first.
constexpr int32_t kAllPhases[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

// The phase (ox, oy) of every plane.
Regions phaseOf(const PlaneSet& set, int32_t ox, int32_t oy) {
    return {set.data + Index(oy) * set.stride + ox,
            Index(set.stride),
            Index(set.count),
            Index(set.planeDistance),
            Index(set.width) - ox,
            Index(set.height) - oy};
}

// Plain planes take their quality from their chroma flag; the mosaic phases
// from their position, at least the image quality.
void forwardSet(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                int32_t planeQuality) {
    if (set.count <= 0 || set.width <= 0 || set.height <= 0) return;
    const bool cubic = set.filter == 1;
    const int32_t maxQuality = q.sampleScale * 1024;
    if (!isMosaicLayout(set.colorLayout)) {
        const Scaling scaling{chromaFlag, planeQuality, q.chromaPlaneQuality, 0, maxQuality};
        liftRegions(phaseOf(set, 0, 0), 1, cubic, &scaling);
        return;
    }
    liftRegions(phaseOf(set, 0, 0), 1, cubic);
    for (const auto& p : kOddPhases) liftRegions(phaseOf(set, p[0], p[1]), 2, cubic);
    for (const auto& p : kAllPhases) {
        const int32_t quality = (p[0] | p[1]) ? q.chromaPlaneQuality : q.quality;
        scaleRegions(phaseOf(set, p[0], p[1]), true, 2,
                     {nullptr, quality, quality, q.quality, maxQuality});
    }
}

void inverseSet(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                int32_t planeQuality) {
    if (set.count <= 0 || set.width <= 0 || set.height <= 0) return;
    const bool cubic = set.filter == 1;
    const int32_t maxQuality = q.sampleScale * 1024;
    if (isMosaicLayout(set.colorLayout)) {
        for (const auto& p : kAllPhases) {
            const int32_t quality = (p[0] | p[1]) ? q.chromaPlaneQuality : q.quality;
            scaleRegions(phaseOf(set, p[0], p[1]), false, 2,
                         {nullptr, quality, quality, q.quality, maxQuality});
        }
        for (const auto& p : kOddPhases) inverseLiftRegions(phaseOf(set, p[0], p[1]), 2, cubic);
        inverseLiftRegions(phaseOf(set, 0, 0), 1, cubic);
        return;
    }
    const Scaling scaling{chromaFlag, planeQuality, q.chromaPlaneQuality, 0, maxQuality};
    inverseLiftRegions(phaseOf(set, 0, 0), 1, cubic, &scaling);
}

}  // namespace

namespace {

// One level (step) of the planes `whole` inverted on the window r, whose
// lattice has samples latticeStep apart: step on the planes themselves, 1 on
// buffers that hold the level's lattice alone.
void inverseLevelOn(const Regions& whole, const Regions& r, Index latticeStep,
                    const PlaneQualities& q, const int32_t* chromaFlag, int64_t step,
                    int32_t filter) {
    if (isEmpty(whole) || isEmpty(r) || !(step < whole.w || step < whole.h)) return;
    const int32_t maxQuality = q.sampleScale * 1024;
    const Scaling scaling{chromaFlag, q.quality, q.chromaPlaneQuality, 0, maxQuality};
    Index level = 0;
    while ((Index(1) << level) < step) ++level;
    std::vector<int32_t> qualities;
    // Whether the level is scaled depends on the whole planes' extent.
    const bool scaled = levelQualities(whole, scaling, level, step, qualities);
    const LevelScale ls{qualities.data(), maxQuality, false};
    const LevelRunner runner(r, latticeStep);
    runner.run(dsp::waveletKernels(), levelOf(r, latticeStep), filter == 1, true,
               scaled ? &ls : nullptr);
}

Regions windowOf(const PlaneSet& set, const Window& window) {
    return {set.data + window.y0 * Index(set.stride) + window.x0,
            Index(set.stride),
            Index(set.count),
            Index(set.planeDistance),
            Index(window.x1 - window.x0),
            Index(window.y1 - window.y0)};
}

}  // namespace

void inversePlanesLevel(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                        int64_t step, const Window& window) {
    inverseLevelOn(phaseOf(set, 0, 0), windowOf(set, window), step, q, chromaFlag, step,
                   set.filter);
}

void inverseLatticeLevel(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                         int64_t step, const Window& window) {
    const Regions whole{set.data,         Index(set.stride),
                        Index(set.count), Index(set.planeDistance),
                        Index(set.width), Index(set.height)};
    inverseLevelOn(whole, windowOf(set, window), 1, q, chromaFlag, step, set.filter);
}

std::vector<Window> inverseWindows(int64_t width, int64_t height, Window needed, int32_t filter) {
    std::vector<Window> windows;
    const int64_t top = topStepOf(width, height);
    for (int64_t step = 1; step <= top; step *= 2) {
        const int64_t reach = inverseReach(filter, step), unit = 2 * step;
        const Window w{std::max<int64_t>(0, needed.x0 - reach) / unit * unit,
                       std::max<int64_t>(0, needed.y0 - reach) / unit * unit,
                       std::min<int64_t>(width, needed.x1 + reach),
                       std::min<int64_t>(height, needed.y1 + reach)};
        windows.push_back(w);
        needed = w;
    }
    return windows;
}

void forwardPlanesTransform(const PlaneSet& set, const PlaneQualities& q,
                            const int32_t* chromaFlag) {
    forwardSet(set, q, chromaFlag, q.quality);
}

void inversePlanesTransform(const PlaneSet& set, const PlaneQualities& q,
                            const int32_t* chromaFlag) {
    inverseSet(set, q, chromaFlag, q.quality);
}

namespace {

PlaneSet setOf(const PlaneTransform& t) {
    return {t.plane.data, 1, 0, t.plane.stride, t.width, t.height, t.filter, t.colorLayout};
}

}  // namespace

void forwardPlaneTransform(const PlaneTransform& t) {
    forwardSet(setOf(t), t.qualities, nullptr, t.planeQuality);
}

void inversePlaneTransform(const PlaneTransform& t) {
    inverseSet(setOf(t), t.qualities, nullptr, t.planeQuality);
}

}  // namespace kavo
