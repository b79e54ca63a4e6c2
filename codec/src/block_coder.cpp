// Placeholder: replaced by the block coder.
#include "block_coder.h"
namespace kavo {
// Nothing here looks at its arguments: the context is zero in both measures for any position, and
// the coding calls return at once.
ContextStats coefficientContext(const CoefficientPlane&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return {0, 0}; }
void encodeBlock(const CoefficientPlane&, BitStream&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, bool, bool) {}
// Stores no coefficient and leaves stream.bitIndex unchanged, so an overrun test afterwards sees
// only the state the stream already had.
void decodeBlock(const CoefficientPlane&, BitStream&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, bool, bool) {}
void encodeLevel(const LevelJob&, BitStream*) {}
void decodeLevel(const LevelJob&, BitStream*, bool) {}
}  // namespace kavo
