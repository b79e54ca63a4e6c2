// The last steps of an image request on 8-bit pixels: colour order,
// quality (gray, bitonal), mirroring and rotation.
#pragma once

#include <cstdint>
#include <vector>

#include "iiif.h"

namespace kavo::serve {

// Interleaved 8-bit pixels: 1 gray, 2 gray and alpha, 3 RGB or 4 RGBA.
struct Pixels {
    int64_t width = 0, height = 0;
    int32_t channels = 0;
    std::vector<uint8_t> data;
};

// Swaps the first and third channel of a 3-channel image (BGR to RGB).
void swapRedBlue(Pixels& p);
// gray: luma; bitonal: luma thresholded at the middle; others unchanged.
void applyQuality(Pixels& p, Quality q);
void mirror(Pixels& p);
// Clockwise by degrees in [0, 360). Right angles move pixels exactly; other
// angles interpolate bilinearly into the rotated image's bounding box, the
// corners transparent (an alpha channel is added) or, when `opaque`, white.
void rotate(Pixels& p, double degrees, bool opaque);

}  // namespace kavo::serve
