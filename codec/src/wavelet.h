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

// The per-plane sequences of the pipelines: lift and quantise a whole plane
// (mosaic layouts 2..6 as four phases), and the exact reverse.
void forwardPlaneTransform(CoefficientPlane plane, int32_t width, int32_t height, int32_t filter,
                           int32_t colorLayout, int32_t planeQuality, int32_t quality,
                           int32_t chromaPlaneQuality, int32_t sampleScale);
void inversePlaneTransform(CoefficientPlane plane, int32_t width, int32_t height, int32_t filter,
                           int32_t colorLayout, int32_t planeQuality, int32_t quality,
                           int32_t chromaPlaneQuality, int32_t sampleScale);

}  // namespace kavo
