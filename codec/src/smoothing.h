// The diagonal smoothing of lossy mosaic images, the last stage of a
// full-size decode.
#pragma once

#include <cstdint>

#include "common.h"

namespace kavo {

// For lossy images of mosaic layouts 2..5: every output sample of one
// diagonal class (x + y odd for layouts 2 and 3, even for 4 and 5), away
// from the image border, becomes the average of itself, weighted 4, and
// those of its four diagonal neighbours that lie within a threshold of it,
// computed from the work planes (planes, the decoded samples times
// sampleScale) and written into image (the layout decompress writes). Other
// images are left as they are.
void smoothMosaicImage(const int16_t* planes, const Header& h, uint8_t* image);

}  // namespace kavo
