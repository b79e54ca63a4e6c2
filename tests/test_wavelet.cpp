// The lifting transform and its quantisation: hand-worked values, a plain
// per-sample model of the formulas that the fast passes must match bit for
// bit, exact round trips and independence from the thread count, on every
// kernel path this processor has.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "wavelet.h"

#include "fixtures.h"
#include "kernel_paths.h"
#include "scoped_threads.h"

using namespace kavo;
using namespace kavo::fixture;

namespace {

// Uniform int16 values mixed with values at the extremes, so that terms wrap.
Plane randomPlane(int32_t w, int32_t h, uint32_t seed) {
    // The engine is seeded from the argument alone, so a test can rebuild the same plane from the
    // same size and seed, and a failing case can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> any(-32768, 32767), pick(0, 7);
    const int16_t extremes[] = {32767, -32767, -32768, 32766};
    Plane p(w, h);
    for (auto& v : p.samples) {
        const int32_t k = pick(rng);
        // Values 0 to 3 of k index the four extremes and 4 to 7 draw from the full range, so about
        // half of the samples sit at the limits. The index stays valid only while the comparison
        // with 4 matches the length of the array.
        v = k < 4 ? extremes[k] : int16_t(any(rng));
    }
    return p;
}

// Smooth content with some noise: lossy quantisation changes such planes but
// keeps them close.
Plane smoothPlane(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> noise(-40, 40);
    Plane p(w, h);
    // The product is reduced modulo 2000 before the noise is added, giving a ramp from 0 to 1992
    // that jumps back to its start. With the noise the samples span -40 to 2032, which leaves room
    // for a caller to multiply them by 8 within int16.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) p.at(x, y) = int16_t(8 * (x + 2 * y) % 2000 + noise(rng));
    return p;
}

// ---- Plain model of the formulas --------------------------------------------

int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v))); }

// Reference for the cubic prediction from the two near neighbours b and c and the two far ones a
// and d. Adding 8 to the magnitude before the truncating division rounds halves away from zero: v
// = 8 gives 1, v = -8 gives -1 and v = -7 gives 0.
int32_t modelCubic(int32_t a, int32_t b, int32_t c, int32_t d) {
    const int32_t v = 9 * (b + c) - a - d;
    const int32_t r = v >= 0 ? (v + 8) / 16 : -((8 - v) / 16);
    // The median of b, c and the rounded value is that value clamped between b and c, whichever of
    // them is lower. The value wraps to int16 before the sort, so 40958 takes part as -24578 and
    // yields the lower bound, not the upper one.
    int32_t three[3] = {b, c, wrap16(r)};
    std::sort(three, three + 3);
    return three[1];
}

// Filter 1 selects the cubic term and every other value the linear one. An update uses half the
// weight of a prediction. Division truncates toward zero, so b + c = -7 gives -3 for a prediction
// and -1 for an update; an arithmetic shift would give -4 and -2.
int32_t modelTerm(bool predict, int32_t filter, int32_t a, int32_t b, int32_t c, int32_t d) {
    if (filter == 1) return predict ? modelCubic(a, b, c, d) : modelCubic(a, b, c, d) / 2;
    return predict ? (b + c) / 2 : (b + c) / 4;
}

// One predict or update at position p of a line of extent n; sample(q) is the
// sample at line position q.
template <class Sample>
void modelLiftAt(Sample sample, int64_t n, int64_t s, int64_t p, bool predict, int32_t filter) {
    // The caller must pass p >= s, since this neighbour is read without a bounds test. The others
    // fall back on nearer ones when they lie outside the line: c and a on b, and d on c, which may
    // itself already be b. On the line {5, 12}, position 1 therefore sees 5 four times and
    // predicts 5.
    const int32_t b = sample(p - s);
    const int32_t c = p + s < n ? sample(p + s) : b;
    const int32_t a = p - 3 * s >= 0 ? sample(p - 3 * s) : b;
    const int32_t d = p + 3 * s < n ? sample(p + 3 * s) : c;
    const int32_t t = modelTerm(predict, filter, a, b, c, d);
    // The sum wraps modulo 65536 instead of saturating. That keeps the step reversible: applying
    // the same term with the opposite sign restores the sample even after an overflow.
    sample(p) = wrap16(predict ? sample(p) - t : sample(p) + t);
}

// One level of the transform with sample distance s, relative to the region's origin. Rows come
// first and columns work on their output; with rounding and clamping in the terms, swapping the
// two would give different coefficients.
void modelLevel(Plane& pl, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t s,
                int32_t filter) {
    const int64_t w = x1 - x0, h = y1 - y0;
    if (s < w) {
        for (int64_t y = 0; y < h; y += s) {
            auto row = [&](int64_t q) -> int16_t& { return pl.at(x0 + q, y0 + y); };
            // All predictions of a row finish before its updates start. An update at an even
            // multiple of s reads neighbours at odd multiples, and those must already hold
            // details. Updates begin at 2 * s, so position 0 of a line is never written.
            for (int64_t p = s; p < w; p += 2 * s) modelLiftAt(row, w, s, p, true, filter);
            for (int64_t p = 2 * s; p < w; p += 2 * s) modelLiftAt(row, w, s, p, false, filter);
        }
    }
    if (s < h) {
        // The predict sweep covers all columns before the update sweep begins. Columns do not read
        // each other, so this equals finishing them one at a time; what matters is that each
        // column's updates see its finished details.
        for (const bool predict : {true, false})
            for (int64_t x = 0; x < w; x += s) {
                auto column = [&](int64_t q) -> int16_t& { return pl.at(x0 + x, y0 + q); };
                for (int64_t p = predict ? s : 2 * s; p < h; p += 2 * s)
                    modelLiftAt(column, h, s, p, predict, filter);
            }
    }
}

void modelLift(Plane& pl, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t step,
               int32_t filter) {
    // Levels continue while either extent exceeds s, and modelLevel skips the direction that has
    // run out. A 1000 x 10 region is lifted along rows up to s = 512 but along columns only up to
    // s = 8.
    for (int64_t s = step; s < x1 - x0 || s < y1 - y0; s *= 2)
        modelLevel(pl, x0, y0, x1, y1, s, filter);
}

// The detail positions of level s: multiples of s, not both multiples of 2s.
bool isDetail(int64_t x, int64_t y, int64_t s) {
    // Coordinates are relative to the region's origin. For s = 2 the position (2, 0) is a detail,
    // while (4, 0) belongs to a coarser level and (1, 0) to the finer one. The origin is a
    // multiple of every step, so it is a detail of no level.
    return x % s == 0 && y % s == 0 && (x % (2 * s) != 0 || y % (2 * s) != 0);
}

// Reference for both directions of the scaling. Unlike modelLift, its loop needs s to be below
// both extents, so a long thin region is lifted on more levels than it is scaled.
void modelScale(Plane& pl, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t step,
                int64_t quality, int64_t minQuality, int64_t maxQuality, bool forward) {
    int64_t q = quality;
    for (int64_t s = step; s < x1 - x0 && s < y1 - y0; s *= 2, q = std::min(2 * q, maxQuality)) {
        // The floor applies to each level's value but does not feed back into the doubling of q.
        // With quality 3 and minimum 700, levels use 700 until q itself reaches 768. A quality of
        // -5 only grows more negative, so every level uses 1.
        const int64_t lq = std::max({q, minQuality, int64_t(1)});
        // At maxQuality the ratio would be one, so this level and the coarser ones stay as they
        // are.
        if (lq >= maxQuality) return;
        for (int64_t y = 0; y < y1 - y0; ++y)
            for (int64_t x = 0; x < x1 - x0; ++x) {
                if (!isDetail(x, y, s)) continue;
                int16_t& c = pl.at(x0 + x, y0 + y);
                // Scaling down truncates toward zero: 2290 at 100 of 8192 becomes 27. Scaling up
                // first adds half of maxQuality away from zero, so 3 becomes (24576 + 4096) / 100
                // = 286. Zero is left out, because the rounding half would turn it into a nonzero
                // value.
                if (forward)
                    c = wrap16(c * lq / maxQuality);
                else if (c != 0)
                    c = wrap16((c * maxQuality + (c > 0 ? 1 : -1) * (maxQuality / 2)) / lq);
            }
    }
}

// Origin and exclusive far corner in plane coordinates, with the sample distance of the finest
// level. Positions of the lattice count from x0, y0, not from the plane's corner.
struct Region {
    int32_t x0, y0, x1, y1, step;
};

// Plane sizes from degenerate lines to several levels in both directions.
const std::pair<int32_t, int32_t> kSizes[] = {{1, 1},
                                              {1, 2},
                                              {2, 1},
                                              {2, 2},
                                              {3, 5},
                                              {5, 3},
                                              {1, 17},
                                              {17, 1},
                                              {4, 4},
                                              {7, 9},
                                              {8, 8},
                                              {16, 3},
                                              {33, 31},
                                              {64, 5},
                                              {6, 65},
                                              {1000, 10},
                                              {10, 300},
                                              {129, 70},
                                              // Several column strips of the fused passes, and a
                                              // row longer than the split buffers.
                                              {1100, 37},
                                              {2100, 9},
                                              {8200, 1}};

// Regions of a width x height plane: whole, mosaic phases and an inner window.
std::vector<Region> regionsOf(int32_t w, int32_t h) {
    // Steps 2 and 4 from the same origin leave the samples between lattice points idle, and
    // comparing whole planes shows whether a pass strays onto them.
    std::vector<Region> r = {{0, 0, w, h, 1}, {0, 0, w, h, 2}, {0, 0, w, h, 4}};
    // A phase whose origin lies outside the plane is dropped: a 1 x 17 plane keeps only the phase
    // at (0, 1).
    for (const auto& [ox, oy] : {std::pair{0, 1}, {1, 0}, {1, 1}})
        if (ox < w && oy < h) r.push_back({ox, oy, w, h, 2});
    // The window leaves a border on all four sides that must stay unchanged. With both extents
    // above 3 it is never empty; for 4 x 4 it is 2 x 1 samples.
    if (w > 3 && h > 3) r.push_back({1, 2, w - 1, h - 1, 1});
    return r;
}

// A region of a plane of one of kSizes, the cases of the random-plane tests.
struct PlaneRegion {
    int32_t width, height;
    Region region;
};

// Every size of kSizes with each of its regions.
std::vector<PlaneRegion> planeRegions() {
    // The order of the cases matters for repeating a failure, because the tests advance their seed
    // once per run. Inserting a size in the middle of kSizes gives every later case different
    // random planes.
    std::vector<PlaneRegion> cases;
    for (const auto& [w, h] : kSizes)
        for (const Region& r : regionsOf(w, h))
            cases.push_back({.width = w, .height = h, .region = r});
    return cases;
}

std::string describe(const PlaneRegion& c) {
    // The far corner is left out, since size, origin and step already tell the regions of
    // regionsOf() apart. A new region that shares origin and step with another would need it in
    // the text.
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " origin " +
           std::to_string(c.region.x0) + "," + std::to_string(c.region.y0) + " step " +
           std::to_string(c.region.step);
}

}  // namespace

// ---- Predictor ----------------------------------------------------------------

TEST(WaveletCubicPredict, RoundsHalfAwayFromZeroReducesAndClamps) {
    struct Case {
        int32_t a, b, c, d, expected;
    };
    // The first four cases sit on either side of the rounding threshold with b + c = 0, so that v
    // is just -a - d. For the fifth, v = 270 + 130 = 400 and (400 + 8) / 16 = 25, which lies above
    // c.
    const Case cases[] = {
        {-7, -1, 1, 0, 0},         // v = 7
        {-8, -1, 1, 0, 1},         // v = 8
        {7, -1, 1, 0, 0},          // v = -7
        {8, -1, 1, 0, -1},         // v = -8
        {-65, 10, 20, -65, 20},    // r = 25 clamps to c
        {95, 10, 20, 95, 10},      // r = 5 clamps to b
        {95, 20, 10, 95, 10},      // clamps whichever of b, c is lower
        {-32768, 5, 5, 32767, 5},  // b = c
        {1000, 5, 5, -1000, 5},
        // r = 40958 wraps to -24578 before clamping, so the result is the lower bound.
        {-32768, 32767, 32766, -32768, 32766},
        {0, 100, 200, 0, 169},  // (2700 + 8) / 16 = 169 unclamped
    };
    for (const auto& k : cases) {
        EXPECT_EQ(cubicPredict(k.a, k.b, k.c, k.d), k.expected)
            << k.a << " " << k.b << " " << k.c << " " << k.d;
        // Together with the check before it, this ties the model to hand-worked numbers, so that
        // the random tests compare against a reference that has itself been checked.
        EXPECT_EQ(cubicPredict(k.a, k.b, k.c, k.d), modelCubic(k.a, k.b, k.c, k.d));
    }
}

// ---- Hand-worked lines -------------------------------------------------------

TEST(WaveletLift, HandWorkedLinesAsRowsAndColumns) {
    struct Case {
        int32_t filter;
        std::vector<int16_t> in, out;
    };
    // Each line runs through all its levels, so the outputs are final coefficients. In the third
    // case the cubic term is -32768, and 32767 + 32768 = 65535 wraps to -1.
    const Case cases[] = {
        // w = 2: sample[1] -= sample[0] for both filters, no update.
        {0, {5, 12}, {5, 7}},
        {1, {5, 12}, {5, 7}},
        {1, {-32768, 32767}, {-32768, -1}},
        // w = 3: 9 - 7 = 2, 10 + 2 / 2 = 11, then the coarser level 11 - 4 = 7.
        {0, {4, 9, 10}, {4, 2, 7}},
        // Predict term of b + c = -7 is -3: 0 + 3 = 3, -4 + 1 = -3, then -3 - -3 = 0.
        {0, {-3, 0, -4}, {-3, 3, 0}},
        // Update term of b + c = -7 is -1: sample[2] = 0 - 1, then -1 - 0.
        {0, {0, -3, 0, -4}, {0, -3, -1, -4}},
        // Any filter other than 1 is linear.
        {2, {-3, 0, -4}, {-3, 3, 0}},
        {-1, {0, -3, 0, -4}, {0, -3, -1, -4}},
    };
    for (const auto& k : cases) {
        const int32_t n = int32_t(k.in.size());
        // The same samples are laid out once as a single row and once as a single column. One
        // expected line serves both, since a line's result must not depend on its direction.
        Plane row(n, k.in), column(1, k.in);
        lift(row.view(), 0, 0, n, 1, 1, k.filter);
        lift(column.view(), 0, 0, 1, n, 1, k.filter);
        EXPECT_EQ(row.samples, k.out) << "row, filter " << k.filter;
        EXPECT_EQ(column.samples, k.out) << "column, filter " << k.filter;
        inverseLift(row.view(), 0, 0, n, 1, 1, k.filter);
        EXPECT_EQ(row.samples, k.in);
    }
}

TEST(WaveletLift, ConstantPlaneLeavesOnlyTheApproximation) {
    // Every level the loop visits turns its constant samples into zero details,
    // so a level skipped in either direction would leave a 7 behind.
    for (const auto& [w, h] : {std::pair{1000, 10}, {10, 1000}, {3, 5}, {65, 2}, {1, 9}})
        for (const int32_t filter : {LiftLinear, LiftCubic}) {
            // Both filters predict a constant exactly: (7 + 7) / 2 = 7, and for the cubic one (9 *
            // 14 - 14 + 8) / 16 = 7. All details become 0, the updates then add 0, and the next
            // level again meets a constant 7.
            Plane p(w, h, 7);
            lift(p.view(), 0, 0, w, h, 1, filter);
            Plane expected(w, h, 0);
            expected.at(0, 0) = 7;
            EXPECT_EQ(p.samples, expected.samples) << w << "x" << h << " filter " << filter;
        }
}

TEST(WaveletLift, RegionsWithinOneStepAreUntouched) {
    // In each region neither extent exceeds the step, so the level loops end before their first
    // pass. The cases with steps 2 and 4 also hold samples between the lattice points, which must
    // keep their values too.
    const Region regions[] = {{0, 0, 1, 1, 1}, {0, 0, 2, 2, 2}, {1, 1, 3, 3, 2}, {2, 0, 6, 4, 4}};
    for (const auto& r : regions)
        for (const int32_t filter : {LiftLinear, LiftCubic}) {
            const Plane original = randomPlane(6, 4, 3);
            Plane p = original;
            lift(p.view(), r.x0, r.y0, r.x1, r.y1, r.step, filter);
            inverseLift(p.view(), r.x0, r.y0, r.x1, r.y1, r.step, filter);
            // Quality 1 of 8192 makes a stray scaling easy to see, because it would squeeze any
            // sample it touched into the range -4 to 3.
            quantize(p.view(), r.x0, r.y0, r.x1, r.y1, r.step, 1, 0, 8192);
            dequantize(p.view(), r.x0, r.y0, r.x1, r.y1, r.step, 1, 0, 8192);
            EXPECT_EQ(p.samples, original.samples);
        }
}

// ---- Fast passes against the model -----------------------------------------

// The lifting equals the model, and its inverse restores the plane, on
// every case of planeRegions() with either filter.
TEST(WaveletLift, MatchesModelAndInverseRestoresRandomPlanes) {
    test::onEveryKernelPath([&] {
        // The seed starts inside the lambda, so every kernel path works on the same sequence of
        // planes and a mismatch on one path can be compared with the others.
        uint32_t seed = 1;
        for (const PlaneRegion& c : planeRegions())
            for (const int32_t filter : {LiftLinear, LiftCubic}) {
                const Region& r = c.region;
                const Plane original = randomPlane(c.width, c.height, seed++);
                Plane fast = original, model = original;
                lift(fast.view(), r.x0, r.y0, r.x1, r.y1, r.step, filter);
                modelLift(model, r.x0, r.y0, r.x1, r.y1, r.step, filter);
                // Whole planes are compared, so this also covers samples outside the region or off
                // its lattice. A failing ASSERT returns from the lambda only, ending the loops of
                // the current path.
                ASSERT_EQ(fast.samples, model.samples) << describe(c) << " filter " << filter;
                // The inverse starts from coefficients that have just matched the model. No model
                // of the inverse is needed, because the only correct result is the original plane.
                inverseLift(fast.view(), r.x0, r.y0, r.x1, r.y1, r.step, filter);
                ASSERT_EQ(fast.samples, original.samples)
                    << describe(c) << " filter " << filter << " inverse";
            }
    });
}

TEST(WaveletLift, InverseStopsAtMinStep) {
    // Undoing down to step 2 leaves exactly the plane after the finest level.
    for (const auto& [w, h] : {std::pair{37, 21}, {1000, 10}, {2, 9}})
        for (const int32_t filter : {LiftLinear, LiftCubic}) {
            const Plane original = randomPlane(w, h, 7);
            Plane p = original, finest = original;
            lift(p.view(), 0, 0, w, h, 1, filter);
            // The step argument is the finest level to undo. Passing 2 after a lift from step 1
            // reverts the coarser levels and leaves level 1 in place, which a single modelLevel
            // call reproduces.
            inverseLift(p.view(), 0, 0, w, h, 2, filter);
            modelLevel(finest, 0, 0, w, h, 1, filter);
            EXPECT_EQ(p.samples, finest.samples) << w << "x" << h << " filter " << filter;
        }
}

// ---- Quantisation ------------------------------------------------------------

TEST(WaveletQuantize, MatchesModelOnRandomPlanes) {
    test::onEveryKernelPath([&] {
        struct Case {
            int32_t quality, minQuality, maxQuality;
        };
        // The cases vary how soon the doubling ends: 100 passes seven levels before the cap, 512
        // of 1024 only one, and 1024 of 1024 or 9000 of 8192 none. The others exercise the floor
        // of 700, a negative quality and a maximum that is no power of two.
        const Case cases[] = {{100, 0, 8192},  {1, 0, 8192},  {512, 0, 1024},
                              {3, 700, 8192},  {-5, 0, 8192}, {1024, 0, 1024},
                              {9000, 0, 8192}, {77, 0, 3000}, {700, 0, 65536}};
        uint32_t seed = 500;
        for (const PlaneRegion& c : planeRegions())
            for (const Case& k : cases) {
                const Region& r = c.region;
                const Plane original = randomPlane(c.width, c.height, seed++);
                Plane fast = original, model = original;
                quantize(fast.view(), r.x0, r.y0, r.x1, r.y1, r.step, k.quality, k.minQuality,
                         k.maxQuality);
                modelScale(model, r.x0, r.y0, r.x1, r.y1, r.step, k.quality, k.minQuality,
                           k.maxQuality, true);
                ASSERT_EQ(fast.samples, model.samples)
                    << describe(c) << " quantize q " << k.quality;
                // Rounding up can leave int16 even after quantising. At quality 100, -32768
                // becomes -400 and returns as (-3276800 - 4096) / 100 = -32808, which wraps to
                // 32728; the fast pass must wrap the same way.
                dequantize(fast.view(), r.x0, r.y0, r.x1, r.y1, r.step, k.quality, k.minQuality,
                           k.maxQuality);
                modelScale(model, r.x0, r.y0, r.x1, r.y1, r.step, k.quality, k.minQuality,
                           k.maxQuality, false);
                ASSERT_EQ(fast.samples, model.samples)
                    << describe(c) << " dequantize q " << k.quality;
            }
    });
}

TEST(WaveletQuantize, EveryInt16ValueMatchesModel) {
    // The odd row of a 65536 x 2 plane is all finest-level detail.
    for (const auto& [quality, maxQuality] :
         {std::pair{1, 8192}, {3, 8192}, {100, 8192}, {8191, 8192}, {1023, 1024}, {5, 32768}}) {
        // A height of 2 ends the scaling after level 1, because the next step no longer lies below
        // both extents. The width gives each int16 value exactly one place in row 1, while row 0
        // holds zeros that must remain zero.
        Plane p(65536, 2, 0);
        for (int32_t x = 0; x < 65536; ++x) p.at(x, 1) = int16_t(x - 32768);
        Plane model = p;
        // Dequantising comes first so that it receives the full int16 range, including values that
        // overflow. At quality 1 of 8192 a sample of 4 becomes 32768 + 4096 = 36864 and wraps to
        // -28672.
        dequantize(p.view(), 0, 0, 65536, 2, 1, quality, 0, maxQuality);
        modelScale(model, 0, 0, 65536, 2, 1, quality, 0, maxQuality, false);
        ASSERT_EQ(p.samples, model.samples) << "dequantize " << quality << "/" << maxQuality;
        quantize(p.view(), 0, 0, 65536, 2, 1, quality, 0, maxQuality);
        modelScale(model, 0, 0, 65536, 2, 1, quality, 0, maxQuality, true);
        ASSERT_EQ(p.samples, model.samples) << "quantize " << quality << "/" << maxQuality;
    }
}

TEST(WaveletQuantize, Quality100DoublesPerLevelUpTo6400) {
    // Level s = 2^k scales by 100 * 2^k / 8192 up to s = 64; s = 128 would use
    // 8192 and is left alone, as is the origin.
    const int32_t n = 300;
    Plane p(n, n, 2290);
    quantize(p.view(), 0, 0, n, n, 1, 100, 0, 8192);
    EXPECT_EQ(p.at(1, 0), 27);
    EXPECT_EQ(p.at(0, 1), 27);
    EXPECT_EQ(p.at(1, 1), 27);
    for (int32_t k = 0, lq = 100; k < 7; ++k, lq *= 2) {
        const int32_t s = 1 << k;
        // The position (s, 3 * s) lies on the lattice of s but not on that of 2 * s, so exactly
        // one level scales it. For k = 6 it is (64, 192), still inside the plane, and the expected
        // value is 2290 * 6400 / 8192 = 1789.
        EXPECT_EQ(p.at(s, 3 * s), 2290 * lq / 8192) << "step " << s;
    }
    // Both positions are details of step 128, where the doubled quality 12800 is capped at 8192
    // and ends the scaling.
    EXPECT_EQ(p.at(128, 0), 2290);
    EXPECT_EQ(p.at(256, 128), 2290);
    EXPECT_EQ(p.at(0, 0), 2290);

    // Dequantising 3 and -3 at levelQuality 100.
    Plane sq(2, 2, 3);
    // In a 2 x 2 plane everything but the origin is a detail of level 1. The negative sample
    // checks that rounding mirrors around zero, giving -286 and not -287.
    sq.at(1, 1) = -3;
    dequantize(sq.view(), 0, 0, 2, 2, 1, 100, 0, 8192);
    EXPECT_EQ(sq.at(0, 0), 3);
    EXPECT_EQ(sq.at(1, 0), 286);
    EXPECT_EQ(sq.at(0, 1), 286);
    EXPECT_EQ(sq.at(1, 1), -286);
}

TEST(WaveletQuantize, StopsAtTheFirstLevelReachingEitherExtent) {
    // 1000 x 10: only the levels 1, 2, 4 and 8 are scaled; 16 and beyond
    // (still lifted along rows) keep their values.
    Plane p(1000, 10, 1000);
    // Quality 1 keeps the levels far below the cap, so only the height can stop the scaling. Every
    // scaled sample becomes 0, whereas one more level would turn the sample at (16, 0) into 1000 *
    // 16 / 8192 = 1.
    quantize(p.view(), 0, 0, 1000, 10, 1, 1, 0, 8192);
    EXPECT_EQ(p.at(1, 0), 1000 * 1 / 8192);
    EXPECT_EQ(p.at(8, 0), 1000 * 8 / 8192);
    EXPECT_EQ(p.at(8, 8), 1000 * 8 / 8192);
    EXPECT_EQ(p.at(16, 0), 1000);
    EXPECT_EQ(p.at(512, 0), 1000);
}

// ---- Per-plane sequences -----------------------------------------------------

TEST(WaveletPlaneTransform, LosslessRoundTripIsExact) {
    test::onEveryKernelPath([&] {
        // Quality 1024 with planeQuality 1024: plain layouts and a mosaic layout,
        // where a chroma phase quality of 512 is lifted to the Header quality.
        for (const auto& [w, h] : {std::pair{1, 1}, {2, 2}, {3, 5}, {1000, 10}, {64, 33}, {9, 1}})
            for (const int32_t filter : {LiftLinear, LiftCubic})
                for (const int32_t layout :
                     {LayoutRGB, LayoutBGR, LayoutMosaicOddA, LayoutMosaicOther}) {
                    const Plane original = randomPlane(w, h, uint32_t(w * 31 + h + layout));
                    Plane p = original;
                    // The qualities are the overall quality, the chroma plane quality and the
                    // sample scale. A scale of 1 puts the maximum at 1024, so a planeQuality of
                    // 1024 scales nothing and the round trip rests on the lifting alone.
                    const PlaneTransform t{.plane = p.view(),
                                           .width = w,
                                           .height = h,
                                           .filter = filter,
                                           .colorLayout = layout,
                                           .planeQuality = 1024,
                                           .qualities = {1024, 512, 1}};
                    forwardPlaneTransform(t);
                    inversePlaneTransform(t);
                    ASSERT_EQ(p.samples, original.samples)
                        << w << "x" << h << " filter " << filter << " layout " << layout;
                }
    });
}

TEST(WaveletPlaneTransform, LossyPlainPlaneMatchesLiftThenScale) {
    // The plane sequences scale each level inside its lifting pass; the
    // result must equal the model's lift followed by its scaling, and the
    // inverse the model's unscaling followed by the inverse lift, also with
    // every loop parallel (narrow strips, edges between them).
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    struct Case {
        int32_t planeQuality, sampleScale;
    };
    // With sampleScale 8 the maximum is 8192: quality 5000 scales one level before the cap, while
    // quality 1 stays below it for 13 levels, so that on most sizes the extents stop it first.
    // With sampleScale 1, 512 of 1024 again scales only the finest level.
    const Case cases[] = {{100, 8}, {1, 8}, {5000, 8}, {512, 1}};
    test::onEveryKernelPath([&] {
        uint32_t seed = 900;
        for (const auto& [w, h] : kSizes)
            for (const int32_t filter : {LiftLinear, LiftCubic})
                for (const Case& c : cases) {
                    const int32_t maxQuality = 1024 * c.sampleScale;
                    const Plane original = randomPlane(w, h, seed++);
                    Plane fast = original, model = original;
                    const PlaneTransform t{
                        .plane = fast.view(),
                        .width = w,
                        .height = h,
                        .filter = filter,
                        .colorLayout = LayoutRGB,
                        .planeQuality = c.planeQuality,
                        .qualities = {c.planeQuality, c.planeQuality, c.sampleScale}};
                    forwardPlaneTransform(t);
                    modelLift(model, 0, 0, w, h, 1, filter);
                    modelScale(model, 0, 0, w, h, 1, c.planeQuality, 0, maxQuality, true);
                    ASSERT_EQ(fast.samples, model.samples)
                        << w << "x" << h << " filter " << filter << " quality " << c.planeQuality;
                    inversePlaneTransform(t);
                    // The inverse undoes the forward steps in reverse order, so all levels are
                    // unscaled before any lifting is undone. The reference then uses the library's
                    // own inverseLift, which the random-plane test checks by exact restoration.
                    modelScale(model, 0, 0, w, h, 1, c.planeQuality, 0, maxQuality, false);
                    inverseLift(model.view(), 0, 0, w, h, 1, filter);
                    ASSERT_EQ(fast.samples, model.samples)
                        << w << "x" << h << " filter " << filter << " quality " << c.planeQuality
                        << " inverse";
                }
    });
}

TEST(WaveletPlaneTransform, MosaicIsLiftedPerPhaseAndNeverScaledAtQuality1024) {
    const int32_t w = 40, h = 30;
    const Plane original = randomPlane(w, h, 11);
    Plane lifted = original;
    // The whole plane is lifted first, which turns the three odd phases into the finest details.
    // Each phase is then lifted again on its own lattice of step 2. The phases share no samples,
    // so their order is free, but they must follow the whole-plane pass.
    modelLift(lifted, 0, 0, w, h, 1, 1);
    for (const auto& [ox, oy] : {std::pair{0, 1}, {1, 0}, {1, 1}})
        modelLift(lifted, ox, oy, w, h, 2, 1);
    Plane p = original;
    forwardPlaneTransform({.plane = p.view(),
                           .width = w,
                           .height = h,
                           .filter = LiftCubic,
                           .colorLayout = LayoutMosaicOddB,
                           .planeQuality = 1024,
                           .qualities = {1024, 512, 1}});
    // The chroma quality of 512 must have no effect here. The comparison is with the lifted plane
    // alone, so any scaling of a phase that changes a coefficient fails the test.
    EXPECT_EQ(p.samples, lifted.samples);
}

TEST(WaveletPlaneTransform, LossyMosaicLeavesPhaseOriginsUnscaled) {
    const int32_t w = 48, h = 36;
    const Plane original = smoothPlane(w, h, 5);
    for (const int32_t filter : {LiftLinear, LiftCubic}) {
        Plane lifted = original;
        modelLift(lifted, 0, 0, w, h, 1, filter);
        for (const auto& [ox, oy] : {std::pair{0, 1}, {1, 0}, {1, 1}})
            modelLift(lifted, ox, oy, w, h, 2, filter);
        Plane expected = lifted;
        // Scaling starts at step 2 in every phase. The first phase uses 100, 200 and 400 at steps
        // 2, 4 and 8. The other three start from 50 with a floor of 100, so they use 100, 100 and
        // 200.
        modelScale(expected, 0, 0, w, h, 2, 100, 100, 8192, true);
        for (const auto& [ox, oy] : {std::pair{0, 1}, {1, 0}, {1, 1}})
            modelScale(expected, ox, oy, w, h, 2, 50, 100, 8192, true);

        Plane p = original;
        forwardPlaneTransform({.plane = p.view(),
                               .width = w,
                               .height = h,
                               .filter = filter,
                               .colorLayout = LayoutMosaicOddA,
                               .planeQuality = 50,
                               .qualities = {100, 50, 8}});
        EXPECT_EQ(p.samples, expected.samples);
        // A phase's origin is a detail of none of its levels, so it keeps its lifted value even
        // though (0, 1), (1, 0) and (1, 1) are finest details of the whole-plane lift.
        for (const auto& [ox, oy] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}})
            EXPECT_EQ(p.at(ox, oy), lifted.at(ox, oy)) << ox << "," << oy;
        // Guards against an empty comparison: the quality must change some coefficient, or the
        // checks of the origins would prove nothing.
        EXPECT_NE(p.samples, lifted.samples);
    }
}

TEST(WaveletPlaneTransform, ChromaAtQuality1024HalvesOnlyTheFinestLevel) {
    // chromaScale 2: planeQuality 512, so level 1 maps 5 -> 2 -> 5 and -5 -> -2 -> -5;
    // level 2 already reaches 1024.
    Plane p(8, 8, 5);
    // Row 3 is odd, so all its samples are details of level 1, and the negative values are tested
    // at even and odd columns alike.
    for (int32_t x = 0; x < 8; ++x) p.at(x, 3) = -5;
    const Plane original = p;
    quantize(p.view(), 0, 0, 8, 8, 1, 512, 0, 1024);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const int16_t c = original.at(x, y);
            EXPECT_EQ(p.at(x, y), isDetail(x, y, 1) ? c / 2 : c) << x << "," << y;
        }
    dequantize(p.view(), 0, 0, 8, 8, 1, 512, 0, 1024);
    // The exact return depends on the chosen value. Halving 5 gives 2, and (2048 + 512) / 512 = 5
    // again, but a 4 would also become 2 and come back as 5.
    EXPECT_EQ(p.samples, original.samples);
}

TEST(WaveletPlaneTransform, LossyRoundTripStaysClose) {
    const int32_t w = 97, h = 61;
    Plane original = smoothPlane(w, h, 9);
    // Multiplying by 8 matches the sampleScale of 8 below. The smooth plane reaches at most 2032,
    // so the largest product is 16256 and the cast does not wrap.
    for (auto& v : original.samples) v = int16_t(v * 8);
    for (const int32_t filter : {LiftLinear, LiftCubic})
        for (const int32_t layout : {LayoutRGB, LayoutMosaicEvenA}) {
            Plane p = original;
            // Quality 900 of 8192 doubles through 900, 1800, 3600 and 7200 before the cap, so at
            // most four levels lose precision.
            const PlaneTransform t{.plane = p.view(),
                                   .width = w,
                                   .height = h,
                                   .filter = filter,
                                   .colorLayout = layout,
                                   .planeQuality = 900,
                                   .qualities = {900, 900, 8}};
            forwardPlaneTransform(t);
            inversePlaneTransform(t);
            int64_t worst = 0;
            for (size_t i = 0; i < p.samples.size(); ++i)
                worst = std::max<int64_t>(worst, std::abs(p.samples[i] - original.samples[i]));
            // The lower bound makes sure that quantisation took place. The upper bound of 320 is
            // the noise amplitude of smoothPlane after the multiplication by 8.
            EXPECT_GT(worst, 0) << "lossy coding changed nothing";
            EXPECT_LT(worst, 8 * 40) << "filter " << filter << " layout " << layout;
        }
}

// ---- Threads -------------------------------------------------------------------

TEST(WaveletThreads, ResultsDoNotDependOnThreadCount) {
    // Must outlive all the transforms below, since with every loop parallel the thread count
    // decides how even small loops are divided.
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const int32_t w = 701, h = 300;
    const Plane original = randomPlane(w, h, 42);
    for (const int32_t filter : {LiftLinear, LiftCubic}) {
        // Each thread count appends its forward and then its inverse result. Even indices
        // therefore hold coefficients and odd ones restored planes, with entries 0 and 1 from the
        // single thread as the reference for 3 and 8 threads.
        std::vector<std::vector<int16_t>> results;
        for (const int threads : {1, 3, 8}) {
            const ScopedThreads team(threads);
            Plane p = original;
            const PlaneTransform t{.plane = p.view(),
                                   .width = w,
                                   .height = h,
                                   .filter = filter,
                                   .colorLayout = LayoutRGB,
                                   .planeQuality = 300,
                                   .qualities = {300, 300, 8}};
            forwardPlaneTransform(t);
            results.push_back(p.samples);
            inversePlaneTransform(t);
            results.push_back(p.samples);
        }
        EXPECT_EQ(results[0], results[2]);
        EXPECT_EQ(results[0], results[4]);
        EXPECT_EQ(results[1], results[3]);
        EXPECT_EQ(results[1], results[5]);
    }
}

// ---- All planes at once -----------------------------------------------------

TEST(WaveletPlaneTransform, AllPlanesAtOnceMatchPlaneByPlane) {
    // Three planes, the middle one chroma: plain and mosaic layouts, lossless
    // with a halved chroma plane and lossy.
    const int32_t w = 900, h = 45, planes = 3;
    const int32_t chromaFlag[planes] = {0, 1, 0};
    struct Case {
        int32_t layout, quality, chromaPlaneQuality, sampleScale, filter;
    };
    // In the first case the outer planes are lossless while the chroma plane is halved at its
    // finest level, so a mix-up of the per-plane qualities would show. The last case scales no
    // plane at all.
    const Case cases[] = {
        {.layout = LayoutRGB,
         .quality = 1024,
         .chromaPlaneQuality = 512,
         .sampleScale = 1,
         .filter = LiftLinear},
        {.layout = LayoutRGB,
         .quality = 300,
         .chromaPlaneQuality = 150,
         .sampleScale = 8,
         .filter = LiftCubic},
        {.layout = LayoutMosaicOddA,
         .quality = 300,
         .chromaPlaneQuality = 150,
         .sampleScale = 8,
         .filter = LiftLinear},
        {.layout = LayoutMosaicOther,
         .quality = 1024,
         .chromaPlaneQuality = 1024,
         .sampleScale = 1,
         .filter = LiftCubic},
    };
    test::onEveryKernelPath([&] {
        for (const Case& c : cases) {
            std::vector<int16_t> original;
            for (int32_t p = 0; p < planes; ++p) {
                // A different seed for each plane makes the three contents distinct, so reading or
                // writing the wrong plane cannot go unnoticed.
                const Plane one = smoothPlane(w, h, uint32_t(p + 3));
                original.insert(original.end(), one.samples.begin(), one.samples.end());
            }
            std::vector<int16_t> together = original, apart = original;
            // The planes follow one another without gaps, so this count of samples is also the
            // distance between their first samples. Widening before the multiplication keeps the
            // product in 64 bits.
            const int64_t size = int64_t(w) * h;
            // The set points into the buffer of together, so that vector must not be resized while
            // the set is in use.
            const PlaneSet set{together.data(), planes, size, w, w, h, c.filter, c.layout};
            const PlaneQualities q{c.quality, c.chromaPlaneQuality, c.sampleScale};
            // Both buffers carry over from the forward to the inverse round. The inverse thus
            // starts from coefficients that the comparison below has already found equal.
            for (const bool forward : {true, false}) {
                if (forward)
                    forwardPlanesTransform(set, q, chromaFlag);
                else
                    inversePlanesTransform(set, q, chromaFlag);
                for (int32_t p = 0; p < planes; ++p) {
                    const CoefficientPlane plane{apart.data() + p * size, w};
                    const PlaneTransform t{
                        .plane = plane,
                        .width = w,
                        .height = h,
                        .filter = c.filter,
                        .colorLayout = c.layout,
                        .planeQuality = chromaFlag[p] ? c.chromaPlaneQuality : c.quality,
                        .qualities = q};
                    if (forward)
                        forwardPlaneTransform(t);
                    else
                        inversePlaneTransform(t);
                }
                ASSERT_EQ(together, apart) << "layout " << c.layout << " quality " << c.quality
                                           << (forward ? " forward" : " inverse");
                // Equal buffers would also result if both routes did nothing, so the forward round
                // must differ from the input as well. The inverse round gets no such check,
                // because a lossless case returns to the original.
                if (forward) {
                    ASSERT_NE(together, original) << "layout " << c.layout;
                }
            }
        }
    });
}
