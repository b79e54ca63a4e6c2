// Placeholder: replaced by the lifting transform.
#include "wavelet.h"
namespace kavo {
int32_t cubicPredict(int32_t, int32_t b, int32_t, int32_t) { return b; }
void lift(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void inverseLift(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void quantize(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void dequantize(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void forwardPlaneTransform(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void inversePlaneTransform(CoefficientPlane, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
}  // namespace kavo
