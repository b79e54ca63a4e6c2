// Placeholder: replaced by the colour transform program.
#include "color_program.h"
namespace kavo {
bool isSafeColorProgram(const ColorTransformProgram&, int64_t) { return true; }
void applyColorProgram(const ColorTransformProgram*, const uint8_t*, const Header&, int32_t, int16_t*, int32_t*) {}
void writeColorProgram(BitStream&, const ColorTransformProgram*) {}
ProgramRead readColorProgram(BitStream&, const Header&, std::vector<int32_t>&, std::vector<size_t>&, int32_t*) { return ProgramRead::Ok; }
void undoColorProgram(const std::vector<int32_t>&, const std::vector<size_t>&, int16_t*, const int32_t*, int32_t, const Header&, int16_t*, uint8_t*) {}
}  // namespace kavo
