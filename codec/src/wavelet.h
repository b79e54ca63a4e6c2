// Integer wavelet lifting transform, in place on 16-bit planes, and the
// quantisation of its detail coefficients.
//
// A region is columns x0..x1-1, rows y0..y1-1 of a plane; the level with
// step s works on the region positions whose x and y are multiples of s.
// After lift, the positions that are multiples of s but not both multiples
// of 2s hold that level's details and the region origin holds the coarsest
// approximation.
#pragma once

#include <cstdint>
#include <vector>

#include "common.h"

namespace kavo {

// Cubic predictor: rounded (9(b + c) - a - d) / 16, reduced to 16 bits and
// clamped between b and c.
int32_t cubicPredict(int32_t a, int32_t b, int32_t c, int32_t d);

// Forward transform of the region, levels step, 2 step, ...
void lift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
          int32_t filter);
// Inverse transform from the coarsest level down to minStep inclusive.
void inverseLift(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                 int32_t minStep, int32_t filter);

// Scale the details of levels step, 2 step, ... by levelQuality / maxQuality,
// levelQuality starting at max(quality, minQuality, 1) and doubling per level.
void quantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t step,
              int32_t quality, int32_t minQuality, int32_t maxQuality);
void dequantize(CoefficientPlane plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                int32_t step, int32_t quality, int32_t minQuality, int32_t maxQuality);

// Planes of one image: `count` planes of width x height samples, rows
// `stride` apart and planes `planeDistance` apart.
struct PlaneSet {
    int16_t* data;
    int64_t count, planeDistance;
    int32_t stride, width, height;
    int32_t filter, colorLayout;
};

// The qualities of the plane sequences (see forwardPlaneTransform).
struct PlaneQualities {
    int32_t quality, chromaPlaneQuality, sampleScale;
};

// The plane sequences below for every plane of the set at once, so that
// the levels of all planes run side by side. A plain plane c has quality
// chromaPlaneQuality when chromaFlag[c] is nonzero, else quality; a null
// chromaFlag marks no plane.
void forwardPlanesTransform(const PlaneSet& set, const PlaneQualities& q,
                            const int32_t* chromaFlag);
void inversePlanesTransform(const PlaneSet& set, const PlaneQualities& q,
                            const int32_t* chromaFlag);

// A rectangle of plane positions: columns x0..x1-1, rows y0..y1-1.
struct Window {
    int64_t x0, y0, x1, y1;
};

// The dequantisation and inverse lifting of one level (step) of every plane
// of a plain layout, on the window alone, in place: the level's passes and
// qualities follow the whole planes, and its lattice is the window's, so
// x0 and y0 must be multiples of 2 step. Samples within the lifting's reach
// (inverseReach) of a window side inside the plane take that side for the
// plane's edge and are approximate; all others equal those of
// inversePlanesTransform.
void inversePlanesLevel(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                        int64_t step, const Window& window);

// The same on buffers that hold only the lattice of the level (the plane
// positions that are multiples of step), one sample per position: set.data,
// stride and planeDistance describe the buffers, set.width and set.height
// the whole planes, and the window is in buffer samples, with x0 and y0 on
// even lattice positions of the planes.
void inverseLatticeLevel(const PlaneSet& set, const PlaneQualities& q, const int32_t* chromaFlag,
                         int64_t step, const Window& window);

// How far, in samples, the inverse lifting of a level of `step` reaches
// along each axis: an output sample depends on the level's input within
// this distance (the linear filter's predict after its update: 2 steps; the
// cubic filter's neighbours at 1 and 3 steps, twice: 6 steps).
inline int64_t inverseReach(int32_t filter, int64_t step) { return (filter == 1 ? 6 : 2) * step; }

// The windows a region's inverse works on, finest level first: the level
// of step s inverts the positions within its inverse reach of what the next
// finer level needs (`needed` for the finest), widened down to a multiple of
// 2s so that its lattice keeps the plane's parity, and cut to the plane of
// width x height. Each window holds the next finer one with the reach to
// spare, so the approximate samples near a window's inner sides are never
// read, and the samples of `needed` come out exact.
std::vector<Window> inverseWindows(int64_t width, int64_t height, Window needed, int32_t filter);

// One whole plane of width x height samples for the per-plane sequences.
struct PlaneTransform {
    CoefficientPlane plane;
    int32_t width, height, filter, colorLayout;
    int32_t planeQuality;      // a plain plane's quality (quality or chromaPlaneQuality)
    PlaneQualities qualities;  // the image's: the mosaic phases take theirs from it
};

// The per-plane sequences of the pipelines: lift and quantise a whole plane
// (mosaic layouts 2..6 as four phases), and the exact reverse; the same as
// forwardPlanesTransform and inversePlanesTransform on a set of this plane.
void forwardPlaneTransform(const PlaneTransform& t);
void inversePlaneTransform(const PlaneTransform& t);

}  // namespace kavo
