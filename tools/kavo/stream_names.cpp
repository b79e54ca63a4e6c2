// Names of coding choices (see stream_names.h).
#include "stream_names.h"

#include <kavo/kavo.h>

namespace kavo_cli {

// Returns string literals, which the caller must not free. Values without a case of their own
// share the default name.
const char* coderName(int32_t encoder) {
    switch (encoder) {
        case kavo::EncoderStatic: return "static";
        case kavo::EncoderAdaptive: return "adaptive";
        case kavo::EncoderContext: return "context";
        default: return "context-free";  // codes as the context coder with every context zero
    }
}

// Any value other than LiftCubic reads as linear.
const char* filterName(int32_t filter) { return filter == kavo::LiftCubic ? "cubic" : "linear"; }

// Values without a case are named "planes", so a new mosaic or interleaved layout needs its own
// case here.
const char* layoutName(int32_t layout) {
    switch (layout) {
        case kavo::LayoutMosaicOddA: return "mosaic-odd-a";
        case kavo::LayoutMosaicOddB: return "mosaic-odd-b";
        case kavo::LayoutMosaicEvenA: return "mosaic-even-a";
        case kavo::LayoutMosaicEvenB: return "mosaic-even-b";
        case kavo::LayoutMosaicOther: return "mosaic";
        case kavo::LayoutRGB: return "rgb";
        case kavo::LayoutBGR: return "bgr";
        default: return "planes";
    }
}

}  // namespace kavo_cli
