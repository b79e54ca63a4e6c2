// compressBound: an output size that compress never overflows, whatever the
// samples.
//
// compress writes the 8 header words, the colour program, then per level a
// table of one word per block followed by the payloads. Before coding a
// level it splits the free space evenly among the level's blocks, so every
// block of level s must find room for the worst case of the largest block of
// that level: W(s) words. If the output holds 8 + programWords + the sum over
// the levels of blockCount * (1 + W(s)), plus one word, then at every level
// the free space after the table is at least blockCount * W(s) + 1 (the
// earlier levels used at most their own share of the sum), each block's
// share is at least floor(free / blockCount) >= W(s) words, and the last
// word keeps the table check from failing on an empty level.
//
// W(s) counts the bits of a block whose every coefficient takes the longest
// code its mode can choose:
// - A coded coefficient lies in -32768..32767, so an interleaved code
//   carries at most 65536 and a signed code a magnitude of at most 32768.
// - A run length is written before a coded coefficient (or once at the end
//   of the block). Charging each position the longest coefficient code plus
//   the code of a zero run length (1 + runOrder bits) covers every run: a
//   run of r >= 1 zeros costs at most r such charges, since below 24 (the
//   first escape of the run orders 1..4) it takes at most 16 bits, and
//   beyond each escape of 12 bits takes at least 24 more zeros.
// - The coarsest coefficient of each plane (or sub-lattice) takes the
//   order-4 signed code.
// - flushWord needs a word beyond the last bit, even on a word boundary, so
//   b bits need floor(b / 32) + 1 words.
#include <algorithm>

#include "codes.h"
#include "common.h"
#include "level_space.h"

namespace kavo {
namespace {

// The longest code writeUnsigned gives a value in 0..limit at order k.
// Among the values that take the same escapes the length grows with the
// value, so the longest is the last value before an escape or the limit.
constexpr int longestUnsignedCode(uint64_t limit, int k) {
    int longest = unsignedCodeLength(uint32_t(limit), k);
    uint64_t base = 0;  // first value with one more escape than the one before
    for (int order = k; base + escapeOffset(order) <= limit; order = nextOrder(order)) {
        base += escapeOffset(order);
        longest = std::max(longest, unsignedCodeLength(uint32_t(base - 1), k));
    }
    return longest;
}

constexpr uint64_t LargestInterleaved = 65536;  // interleave(-32768)
constexpr uint64_t LargestMagnitude = 32768;

constexpr int longestCoefficientCode(bool staticMode) {
    if (staticMode) return longestUnsignedCode(LargestInterleaved, 1);
    int longest = 0;
    for (int k = 0; k <= 4; ++k)
        longest = std::max(longest, longestUnsignedCode(LargestInterleaved, k));
    for (int k = 1; k <= 4; ++k)
        longest = std::max(longest, longestUnsignedCode(LargestMagnitude, k) + 1);
    return longest;
}

// Bits charged to each position: the longest coefficient code plus the code
// of a zero run length at the largest run order of the mode.
constexpr int StaticPositionBits = longestCoefficientCode(true) + 2;
constexpr int ModelledPositionBits = longestCoefficientCode(false) + 5;
constexpr int FirstCoefficientBits = longestUnsignedCode(LargestMagnitude, 4) + 1;
static_assert(StaticPositionBits >= 16 && ModelledPositionBits >= 16,
              "a run of r zeros must fit in r position charges");

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Positions of the level at `step` in an area of w x h samples from a block
// origin: the lattice of multiples of step less the coarser one of 2 step.
uint64_t levelPositions(int64_t w, int64_t h, int64_t step) {
    if (w <= 0 || h <= 0) return 0;
    return ceilDiv(w, step) * ceilDiv(h, step) - ceilDiv(w, 2 * step) * ceilDiv(h, 2 * step);
}

}  // namespace

// Worst-case payload words of the largest block (the one at the origin) of
// the level at `step`.
uint64_t blockWords(const Header& h, const LevelGeometry& g, bool firstLevel) {
    const int64_t w = std::min<int64_t>(g.side, h.width), hh = std::min<int64_t>(g.side, h.height);
    const uint64_t perPosition =
        h.encoder == EncoderStatic ? StaticPositionBits : ModelledPositionBits;
    uint64_t bits = 0;
    const auto area = [&](int64_t areaWidth, int64_t areaHeight, int64_t step) {
        if (areaWidth <= 0 || areaHeight <= 0) return;
        if (firstLevel) bits += FirstCoefficientBits;
        bits += levelPositions(areaWidth, areaHeight, step) * perPosition;
    };
    if (isMosaicLayout(h.colorLayout)) {
        for (int64_t i = 0; i < 2; ++i)
            for (int64_t j = 0; j < 2; ++j) area(w - i, hh - j, 2 * g.step);
    } else {
        area(w, hh, g.step);
    }
    return bits / 32 + 1;
}

namespace {

// Integers of a well-formed program up to its final -1: what
// writeColorProgram writes.
size_t programLength(const ColorTransformProgram& p) {
    size_t i = 0;
    while (p[i++] != -1) {
        while (p[i++] != -1) ++i;  // source, factor
        i += 2;                    // denominator, chroma flag
    }
    return i;
}

// Words the program occupies in the stream.
uint64_t programWords(const ColorTransformProgram* program) {
    uint64_t bits = uint64_t(signedCodeLength(-1, 2));
    if (program) {
        bits = 0;
        for (size_t i = 0, n = programLength(*program); i < n; ++i)
            bits += uint64_t(signedCodeLength((*program)[i], 2));
    }
    return ceilDiv(bits, 32);
}

}  // namespace

int64_t compressBound(const Header& header, const ColorTransformProgram* program, size_t& bound) {
    bound = 0;
    // The only step that can allocate: checking the program's planes.
    const int64_t valid = validate(header, program);
    if (valid != StatusOk) return valid;
    uint64_t words = 8 + programWords(program) + 1;
    bool firstLevel = true;
    for (int64_t step = topStepOf(header.width, header.height); step >= 1; step /= 2) {
        const LevelGeometry g = levelGeometry(header, step);
        words += uint64_t(g.blockCount) * (1 + blockWords(header, g, firstLevel));
        firstLevel = false;
    }
    // A valid header's bound lies far below 2^64; only a 32-bit size_t can
    // fall short of it.
    const uint64_t bytes = words * 4;
    if (bytes > uint64_t(SIZE_MAX)) return StatusOutOfMemory;
    bound = size_t(bytes);
    return StatusOk;
}

size_t compressBound(const Header& header, const ColorTransformProgram* program) {
    size_t bound = 0;
    return compressBound(header, program, bound) == StatusOk ? bound : 0;
}

}  // namespace kavo
