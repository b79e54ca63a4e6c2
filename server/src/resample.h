// Scaling of decoded views. A view is made from the coarsest level at or
// above its size (planView), then resampled with a separable Lanczos-3
// filter whose support widens with the reduction. The level's samples are
// read with a margin of the filter's reach, so that a tile equals the crop
// of the same view of the whole image: no seams between tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "iiif.h"

namespace kavo::serve {

// How one output axis is read from a decoded block of samples at scale
// 1/2^shift: output sample j is centred on block coordinate
// offset + (j + 0.5) * ratio - 0.5 (coarse samples covering 2^shift pixels
// each, starting at their position).
struct AxisMap {
    double offset = 0, ratio = 1;
};

struct ViewPlan {
    int32_t scaleShift = 0;
    Rect decode;          // full-size rectangle handed to the decoder
    bool direct = false;  // the decoded samples are the output as they are
    AxisMap x, y;         // otherwise, how the output reads them
};

// The plan of a region of an image of width x height with `levels` levels,
// returned at outWidth x outHeight.
ViewPlan planView(int64_t width, int64_t height, int32_t levels, const Rect& region,
                  int64_t outWidth, int64_t outHeight);

// Resamples a block of srcWidth x srcHeight samples of `channels` channels
// into outWidth x outHeight, mapping each axis by the given map; samples
// outside the block repeat its edge.
void resample(const uint8_t* src, int64_t srcWidth, int64_t srcHeight, int32_t channels,
              const AxisMap& x, const AxisMap& y, uint8_t* out, int64_t outWidth,
              int64_t outHeight);

}  // namespace kavo::serve
