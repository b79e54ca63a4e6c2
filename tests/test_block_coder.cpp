// The coefficient block coder: exact bits of small blocks in every mode, the
// neighbour context, run handling, round trips of blocks and whole levels
// (plain and mosaic layouts), thread independence and damaged input.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"
#include "block_coder.h"
#include "codes.h"
#include "common.h"

#include "fixtures.h"
#include "scoped_threads.h"

using namespace kavo;
using namespace kavo::fixture;

namespace {

// Arguments of one encodeBlock / decodeBlock call.
struct Block {
    int32_t x0, y0, x1, y1, step;
    int32_t encoder, quality;
    bool codeFirst = false, chromaBlock = false;
};

// The bits written, as a string of 0 and 1, and the flushed words.
struct Coded {
    std::string bits;
    std::vector<uint8_t> bytes;
};

Coded encode(Plane& p, const Block& b, size_t capacity = 1 << 16) {
    Coded c;
    c.bytes.assign(capacity, 0);
    BitStream s(c.bytes.data(), c.bytes.size());
    encodeBlock(p.view(), s, b.x0, b.y0, b.x1, b.y1, b.step, b.encoder, b.quality, b.codeFirst,
                b.chromaBlock);
    EXPECT_FALSE(s.overrun());
    const size_t count = size_t(s.cursor - c.bytes.data()) * 8 + size_t(s.bitIndex);
    flushWord(s);
    c.bytes.resize(size_t(s.cursor - c.bytes.data()));
    BitStream r(c.bytes.data(), c.bytes.size());
    for (size_t i = 0; i < count; ++i) c.bits += readBits(r, 1) ? '1' : '0';
    return c;
}

// Decodes into `p`; returns the reader's final state.
BitStream decode(Plane& p, const Block& b, std::vector<uint8_t>& bytes) {
    BitStream s(bytes.data(), bytes.size());
    decodeBlock(p.view(), s, b.x0, b.y0, b.x1, b.y1, b.step, b.encoder, b.quality, b.codeFirst,
                b.chromaBlock);
    return s;
}

// A position of level `step` relative to the block origin.
bool onLevel(int64_t x, int64_t y, int64_t step) {
    return x % step == 0 && y % step == 0 && (x % (2 * step) != 0 || y % (2 * step) != 0);
}

// Random coefficients: mostly zero or small, with some at the 16-bit limits.
void fillRandom(Plane& p, std::mt19937& rng, int32_t range, int zeroPercent) {
    std::uniform_int_distribution<int32_t> value(-range, range), percent(0, 99);
    const int16_t extremes[] = {32767, -32768, -32767, 4096, -4097};
    for (auto& v : p.samples) {
        const int32_t k = percent(rng);
        if (k < zeroPercent)
            v = 0;
        else if (k == 99 && range > 1000)
            v = extremes[value(rng) & 3];
        else
            v = int16_t(value(rng));
    }
}

// ---- Exact bits ---------------------------------------------------------------

TEST(BlockCoderBits, AllZeroAdaptiveBlockIsOneBitAndOneRun) {
    // 8x8 at step 1: 48 positions. The first zero costs a single 1 bit, runs
    // switch on with order 4 and the other 47 zeros are one run at the end.
    Plane p(8, 8);
    EXPECT_EQ(encode(p, {0, 0, 8, 8, 1, EncoderAdaptive, 1024}).bits,
              "1"
              "001"
              "1111");
    Coded c = encode(p, {0, 0, 8, 8, 1, EncoderAdaptive, 1024, true});
    EXPECT_EQ(c.bits,
              "10000"
              "1"
              "001"
              "1111");  // origin 0 with the order-4 signed code
    ASSERT_EQ(c.bytes.size(), 4u);
    EXPECT_EQ(loadWord(c.bytes.data()), 0x84F80000u);
}

TEST(BlockCoderBits, StaticRunsFollowStepTimesQuality) {
    // Three zero coefficients in a 2step x 2step block: one run "011" when runs
    // are on, three interleaved zeros otherwise.
    struct Case {
        int32_t step, quality;
        bool runs;
    };
    std::vector<Case> cases = {{1, 1024, true}, {2, 1024, false}, {32, 100, false},
                               {1, 2047, true}, {1, 1023, true},  {2, 1023, true}};
    for (int32_t step = 1; step <= 16; step *= 2) cases.push_back({step, 100, true});
    for (const Case& k : cases) {
        Plane p(2 * k.step, 2 * k.step);
        const std::string bits =
            encode(p, {0, 0, 2 * k.step, 2 * k.step, k.step, EncoderStatic, k.quality}).bits;
        EXPECT_EQ(bits, k.runs ? "011" : "101010") << k.step << " " << k.quality;
    }
}

// Coefficients of a 3x2 block at step 1 in visiting order:
// (1,0), (0,1), (1,1), (2,1).
Plane threeByTwo(int16_t a, int16_t b, int16_t c, int16_t d) {
    Plane p(3, 2);
    p.at(1, 0) = a;
    p.at(0, 1) = b;
    p.at(1, 1) = c;
    p.at(2, 1) = d;
    return p;
}

TEST(BlockCoderBits, SmallBlocksInEveryMode) {
    struct Case {
        const char* what;
        Plane plane;
        Block block;
        std::string bits;
    };
    const Case cases[] = {
        // Run of one zero, ended by -1 (sent as 0), then a final run of two.
        {"static -1 ends run",
         threeByTwo(0, -1, 0, 0),
         {0, 0, 3, 2, 1, EncoderStatic, 1024},
         "11"
         "10"
         "010"},
        // Runs off (step x quality >= 2048): every coefficient interleaved order 1.
        {"static no runs",
         threeByTwo(1, -2, 0, 3),
         {0, 0, 3, 2, 1, EncoderStatic, 2048},
         "11"
         "0010"
         "10"
         "0011"},
        // A nonzero last coefficient ends the block with no run length after it.
        {"static last nonzero",
         threeByTwo(0, 0, 0, 2),
         {0, 0, 3, 2, 1, EncoderStatic, 1024},
         "011"
         "011"},
        // First zero: "1" and runs on at order 4; -1 ends an empty run ("10000")
        // and is sent as 0 ("1"); runs stay on; final run of two.
        {"adaptive -1 ends run",
         threeByTwo(0, -1, 0, 0),
         {0, 0, 3, 2, 1, EncoderAdaptive, 1024},
         "1"
         "10000"
         "1"
         "10010"},
        // 4 sets the magnitude to 4 and the zero after it keeps 4, which picks
        // run order 1: the final two zeros are "010".
        {"adaptive run order",
         threeByTwo(4, 0, 0, 0),
         {0, 0, 3, 2, 1, EncoderAdaptive, 1024},
         "00000001"
         "1"
         "010"},
        // Flat statistics (encoder 7): everything interleaved order 0; runs on at
        // the first zero with order 1 at quality 1024, order 4 below.
        {"flat lossless",
         threeByTwo(2, 0, 0, 5),
         {0, 0, 3, 2, 1, 7, 1024},
         "0001"
         "1"
         "11"
         "0000000001"},
        {"flat lossy",
         threeByTwo(2, 0, 0, 5),
         {0, 0, 3, 2, 1, 7, 500},
         "0001"
         "1"
         "10001"
         "0000000001"},
        // Context 2x2 with origin 3: contexts (48,144) -> interleaved 2,
        // (40,104) -> interleaved 2, (27,69) -> interleaved 1.
        {"context",
         [] {
             Plane p(2, 2);
             p.at(0, 0) = 3;
             p.at(1, 0) = 2;
             p.at(1, 1) = -1;
             return p;
         }(),
         {0, 0, 2, 2, 1, EncoderContext, 1024, true},
         "100111"
         "111"
         "100"
         "010"},
    };
    for (const Case& k : cases) {
        Plane original = k.plane;
        Coded c = encode(original, k.block);
        EXPECT_EQ(c.bits, k.bits) << k.what;
        Plane decoded(original.width, original.height);
        const BitStream s = decode(decoded, k.block, c.bytes);
        EXPECT_FALSE(s.overrun()) << k.what;
        EXPECT_EQ(decoded.samples, original.samples) << k.what;
    }
}

// The static mode's stream written code by code with the integer codes, as
// the format describes it, for the encoder's bits to be compared with.
std::string staticReference(const Plane& p, const Block& b, bool runs) {
    std::vector<uint8_t> bytes(1 << 20, 0);
    BitStream s(bytes.data(), bytes.size());
    uint32_t run = 0;
    for (int64_t y = 0; y < b.y1 - b.y0; y += b.step)
        for (int64_t x = 0; x < b.x1 - b.x0; x += b.step) {
            if (!onLevel(x, y, b.step)) continue;
            int32_t v = p.at(b.x0 + x, b.y0 + y);
            if (runs && v == 0) {
                ++run;
                continue;
            }
            if (runs) {
                writeUnsigned(s, run, 1);
                run = 0;
                v += int32_t(v < 0);
            }
            writeInterleaved(s, v, 1);
        }
    if (run) writeUnsigned(s, run, 1);
    const size_t count = size_t(s.cursor - bytes.data()) * 8 + size_t(s.bitIndex);
    flushWord(s);
    BitStream r(bytes.data(), bytes.size());
    std::string bits;
    for (size_t i = 0; i < count; ++i) bits += readBits(r, 1) ? '1' : '0';
    return bits;
}

TEST(BlockCoderBits, StaticModeMatchesTheCodesOnRandomBlocks) {
    // Zero runs that cross rows, end a row, end the block or are longer than
    // the decoder's lookups, values that escape, rows of both parities and
    // widths around the kernels' eight-position steps; with runs (quality
    // 1024 at step 1, quality 100 at step 2) and without (step 2 and 4 at
    // 1024). The decoder gives the block back.
    std::mt19937 rng(23);
    struct Shape {
        int32_t width, height, step, quality;
    } shapes[] = {{37, 11, 1, 1024}, {64, 9, 1, 1024},  {17, 40, 1, 1024}, {40, 20, 2, 100},
                  {41, 33, 2, 1024}, {70, 37, 4, 1024}, {9, 9, 1, 1024},   {300, 6, 1, 1024}};
    for (const Shape& k : shapes) {
        for (const int zeros : {0, 40, 90, 99}) {
            for (const int32_t range : {3, 12, 40000}) {
                Plane p(k.width + 3, k.height + 2, 5);
                fillRandom(p, rng, range, zeros);
                const Block b{1, 2, k.width + 1, k.height + 2, k.step, EncoderStatic, k.quality};
                const bool runs = k.step * k.quality < 2048;
                const Coded c = encode(p, b);
                ASSERT_EQ(c.bits, staticReference(p, b, runs))
                    << k.width << "x" << k.height << " step " << k.step << " zeros " << zeros
                    << " range " << range;
                Plane decoded(p.width, p.height, 5);
                for (int64_t y = 0; y < p.height; ++y)
                    for (int64_t x = 0; x < p.width; ++x)
                        if (x < b.x0 || y < b.y0 || x >= b.x1 ||
                            !onLevel(x - b.x0, y - b.y0, k.step))
                            decoded.at(x, y) = p.at(x, y);
                std::vector<uint8_t> bytes = c.bytes;
                const BitStream s = decode(decoded, b, bytes);
                EXPECT_FALSE(s.overrun());
                EXPECT_EQ(size_t(s.cursor - bytes.data()) * 8 + size_t(s.bitIndex), c.bits.size());
                EXPECT_EQ(decoded.samples, p.samples) << k.width << "x" << k.height << " " << zeros;
            }
        }
    }
}

TEST(BlockCoderBits, TightSpaceOverrunsExactlyWhenTheBitsDoNotFit) {
    // A flushed block of n bits fits in w words when n < 32 w (a stream that
    // exactly fills its range overruns at the flush); when it fits, the words
    // are those of an unlimited stream. Nothing is written past the range.
    std::mt19937 rng(5);
    Plane p(20, 20);
    fillRandom(p, rng, 40, 50);
    for (const int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext}) {
        for (const int32_t quality : {1024, 200}) {
            const Block b{0, 0, 20, 20, 1, encoder, quality, true};
            const Coded full = encode(p, b);
            const size_t bits = full.bits.size();
            for (size_t words = 0; words <= full.bytes.size() / 4 + 1; ++words) {
                std::vector<uint8_t> bytes(words * 4 + 4, 0xAB);
                BitStream s(bytes.data(), words * 4);
                encodeBlock(p.view(), s, b.x0, b.y0, b.x1, b.y1, b.step, b.encoder, b.quality,
                            b.codeFirst, b.chromaBlock);
                // Before the flush: room for every bit, or a write found no word left.
                if (bits <= 32 * words) {
                    ASSERT_FALSE(s.overrun()) << encoder << " " << words;
                    EXPECT_EQ(size_t(s.cursor - bytes.data()) * 8 + size_t(s.bitIndex), bits);
                } else if (bits >= 32 * words + 32) {
                    ASSERT_TRUE(s.overrun()) << encoder << " " << words;
                }
                flushWord(s);
                ASSERT_EQ(s.overrun(), bits >= 32 * words) << encoder << " " << words;
                EXPECT_EQ(bytes[words * 4], 0xAB) << "wrote past the range";
                if (!s.overrun()) {
                    EXPECT_TRUE(std::equal(full.bytes.begin(), full.bytes.end(), bytes.begin()));
                }
            }
        }
    }
}

TEST(BlockCoderBits, BlockNarrowerThanStepSkipsEvenRows) {
    // w = 2 at step 2: rows 0 and 4 visit nothing, rows 2 and 6 only column 0.
    Plane p(6, 8, 9);
    p.at(0, 2) = 1;
    p.at(0, 6) = -1;
    const Block b{0, 0, 2, 8, 2, EncoderStatic, 1024};
    Coded c = encode(p, b);
    EXPECT_EQ(c.bits,
              "11"
              "010");
    Plane decoded(6, 8, 9);
    decode(decoded, b, c.bytes);
    EXPECT_EQ(decoded.samples, p.samples);  // every other position untouched
}

TEST(BlockCoderBits, MosaicOriginOutsideImageCodesNothing) {
    // A 1x1 mosaic plane: only sub-lattice (0,0) has a coefficient, its origin.
    for (int32_t layout : {2, 7}) {
        Header h(1, 1, 1, 1, 8, 1024, 1, 2, 0, 0, EncoderAdaptive, layout);
        std::vector<int16_t> plane = {5};
        const int32_t chroma = 0;
        LevelJob job{plane.data(), 1, &h, levelGeometry(h, 1), true, &chroma, 1024};
        std::vector<uint8_t> bytes(64, 0xEE);
        BitStream s(bytes.data(), bytes.size());
        encodeLevel(job, &s);
        EXPECT_EQ(s.cursor - bytes.data(), 4) << layout;
        EXPECT_EQ(loadWord(bytes.data()), 0xAC000000u) << layout;  // "10101" "1"
    }
}

// ---- Context ------------------------------------------------------------------

TEST(BlockCoderContext, NeighbourWeights) {
    // One neighbour of value -100 in a zero plane: magnitude and energy are
    // (W/2 + 16 k 100) / W and (W/2 + 16 k 10000) / W for weight k of W.
    struct Case {
        int32_t x1, y1, x, y, step;  // block (0,0)..(x1,y1)
        int32_t cellX, cellY;
        uint32_t k, total;
    };
    const Case cases[] = {
        {8, 8, 5, 5, 1, 6, 6, 2, 23},  // parent
        {8, 8, 5, 5, 1, 5, 4, 2, 23},  // row above, odd row
        {8, 8, 5, 5, 1, 4, 5, 2, 23},  // left, odd column of an odd row
        {8, 8, 5, 5, 1, 5, 3, 4, 23},      {8, 8, 5, 5, 1, 3, 5, 4, 23},
        {8, 8, 5, 5, 1, 3, 3, 2, 23},      {8, 8, 5, 5, 1, 7, 3, 2, 23},
        {8, 8, 5, 5, 1, 1, 1, 1, 23},      {8, 8, 5, 5, 1, 5, 1, 2, 23},
        {8, 8, 5, 5, 1, 7, 7, 0, 23},    // not a neighbour
        {6, 8, 5, 5, 1, 4, 6, 2, 21},    // parent moved back into the block
        {7, 8, 5, 5, 1, 7, 3, 0, 21},    // x + 2 step at the block edge
        {9, 8, 5, 5, 1, 9, 1, 0, 23},    // x + 4 step at the block edge
        {10, 8, 5, 5, 1, 9, 1, 1, 24},   // every neighbour
        {12, 12, 5, 5, 1, 5, 4, 2, 24},  // inner positions, by parity
        {12, 12, 5, 5, 1, 4, 5, 2, 24},    {12, 12, 4, 5, 1, 4, 6, 2, 22},
        {12, 12, 4, 5, 1, 5, 4, 2, 22},    {12, 12, 4, 5, 1, 8, 1, 1, 22},
        {12, 12, 4, 5, 1, 3, 5, 0, 22},    {12, 12, 5, 4, 1, 6, 4, 2, 20},
        {12, 12, 5, 4, 1, 9, 0, 1, 20},    {12, 12, 5, 4, 1, 3, 4, 4, 20},
        {12, 12, 5, 4, 1, 5, 3, 0, 20},    {12, 6, 5, 5, 1, 6, 4, 2, 24},  // parent row moved back
        {24, 24, 10, 10, 2, 18, 2, 1, 24}, {24, 24, 10, 10, 2, 12, 12, 2, 24},
        {24, 24, 10, 10, 2, 8, 10, 2, 24}, {8, 8, 1, 0, 1, 2, 0, 2, 2},  // only the parent
        {8, 8, 2, 2, 2, 0, 2, 2, 6},                                     // step 2
        {8, 8, 2, 2, 2, 4, 4, 2, 6},
    };
    for (const Case& c : cases) {
        Plane p(24, 24);
        p.at(c.cellX, c.cellY) = -100;
        const ContextStats s = coefficientContext(p.view(), 0, 0, c.x1, c.y1, c.x, c.y, c.step);
        EXPECT_EQ(s.magnitude, (c.total / 2 + 1600 * c.k) / c.total) << c.x << "," << c.y;
        EXPECT_EQ(s.energy, (c.total / 2 + 160000 * c.k) / c.total) << c.x << "," << c.y;
    }
}

TEST(BlockCoderContext, ClampsAndWraps) {
    struct Case {
        int16_t fill;
        uint32_t magnitude, energy;
    };
    // 16 Q wraps for 23 neighbours at the clamp 4096; -32768 counts as 32768.
    const Case cases[] = {{4096, 65536, 81697747}, {-32768, 524288, 81697747}};
    for (const Case& c : cases) {
        Plane p(8, 8, c.fill);
        const ContextStats s = coefficientContext(p.view(), 0, 0, 8, 8, 5, 5, 1);
        EXPECT_EQ(s.magnitude, c.magnitude);
        EXPECT_EQ(s.energy, c.energy);
    }
    // Mixed: parent 10, (7,3) -100 and (1,1) -5000 clamped for the energy.
    Plane p(8, 8);
    p.at(6, 6) = 10;
    p.at(7, 3) = -100;
    p.at(1, 1) = -5000;
    const ContextStats s = coefficientContext(p.view(), 0, 0, 8, 8, 5, 5, 1);
    EXPECT_EQ(s.magnitude, 3631u);
    EXPECT_EQ(s.energy, 11685159u);
}

TEST(BlockCoderContext, CoderContextsFollowTheGeneralRule) {
    // The coder computes inner contexts from packed row sums; every position
    // must get what the general rule gives, also where sums wrap, where every
    // neighbour has the largest magnitude (the packed halves at their fullest)
    // and where blocks are cut.
    struct Case {
        int32_t x0, y0, x1, y1, step;
    };
    const Case cases[] = {
        {0, 0, 64, 64, 1}, {0, 0, 64, 64, 2}, {0, 0, 64, 64, 4}, {16, 8, 61, 59, 1},
        {1, 0, 64, 63, 2}, {0, 1, 63, 64, 2}, {1, 1, 57, 50, 2}, {0, 0, 9, 40, 1},
        {0, 0, 40, 5, 1},  {0, 0, 10, 10, 1}, {3, 5, 64, 64, 8}, {0, 0, 2, 64, 1},
    };
    std::mt19937 rng(23);
    std::vector<Plane> planes;
    for (const int range : {3, 200, 32767}) {
        planes.emplace_back(64, 64);
        fillRandom(planes.back(), rng, range, 40);
    }
    for (const int16_t extreme : {int16_t(-32768), int16_t(32767)})
        planes.emplace_back(64, 64, extreme);
    for (size_t k = 0; k < planes.size(); ++k) {
        Plane& p = planes[k];
        for (const Case& c : cases) {
            const std::vector<ContextStats> got =
                contextsInCodingOrder(p.view(), c.x0, c.y0, c.x1, c.y1, c.step);
            size_t i = 0;
            const int32_t s = c.step, w = c.x1 - c.x0, h = c.y1 - c.y0;
            for (int32_t y = 0; y < h; y += s)
                for (int32_t x = (y & s) ? 0 : s; x < w; x += (y & s) ? s : 2 * s, ++i) {
                    ASSERT_LT(i, got.size());
                    const ContextStats want =
                        coefficientContext(p.view(), c.x0, c.y0, c.x1, c.y1, x, y, s);
                    ASSERT_EQ(got[i].magnitude, want.magnitude) << k << " " << x << "," << y;
                    ASSERT_EQ(got[i].energy, want.energy) << k << " " << x << "," << y;
                }
            EXPECT_EQ(i, got.size());
        }
    }
}

TEST(BlockCoderContext, BlocksAroundTheCachedWidthFollowTheGeneralRule) {
    // Up to CachedContextColumns lattice columns the inner contexts come from
    // cached rows, beyond from the general rule; both must give the same.
    const int32_t n = int32_t(CachedContextColumns);
    Plane p(2 * n + 4, 24);
    std::mt19937 rng(29);
    fillRandom(p, rng, 300, 30);
    struct Case {
        int32_t x1, step;
    };
    for (const Case c :
         {Case{n - 1, 1}, Case{n, 1}, Case{n + 1, 1}, Case{2 * n - 1, 2}, Case{2 * n + 1, 2}}) {
        const std::vector<ContextStats> got =
            contextsInCodingOrder(p.view(), 0, 0, c.x1, 24, c.step);
        size_t i = 0;
        for (int32_t y = 0; y < 24; y += c.step)
            for (int32_t x = (y & c.step) ? 0 : c.step; x < c.x1;
                 x += (y & c.step) ? c.step : 2 * c.step, ++i) {
                ASSERT_LT(i, got.size());
                const ContextStats want =
                    coefficientContext(p.view(), 0, 0, c.x1, 24, x, y, c.step);
                ASSERT_EQ(got[i].magnitude, want.magnitude) << c.x1 << " " << x << "," << y;
                ASSERT_EQ(got[i].energy, want.energy) << c.x1 << " " << x << "," << y;
            }
        EXPECT_EQ(i, got.size());
    }
}

// ---- Block round trips ----------------------------------------------------------

TEST(BlockCoderRoundTrip, RandomBlocksInEveryMode) {
    std::mt19937 rng(7);
    struct Shape {
        int32_t x0, y0, x1, y1;
    };
    // Blocks inside a 40x36 plane; origins are multiples of 2 step (8 here).
    const Shape shapes[] = {{0, 0, 40, 36}, {8, 16, 40, 36},  {16, 8, 17, 36},
                            {0, 8, 40, 9},  {24, 24, 25, 25}, {8, 0, 19, 13}};
    const struct { int32_t range, zeros; } contents[] = {{3, 70}, {60, 30}, {32767, 10}, {0, 100}};
    for (int32_t encoder : {0, 1, 2, 7, 255})
        for (int32_t step : {1, 2, 4})
            for (int32_t quality : {1024, 300, 20})
                for (const Shape& sh : shapes)
                    for (const auto& content : contents) {
                        const Block b{sh.x0,
                                      sh.y0,
                                      sh.x1,
                                      sh.y1,
                                      step,
                                      encoder,
                                      quality,
                                      (rng() & 1) != 0,
                                      (rng() & 1) != 0};
                        Plane p(40, 36);
                        fillRandom(p, rng, content.range, content.zeros);
                        Coded c = encode(p, b);
                        // Start from garbage at the block's own positions only.
                        Plane d = p;
                        for (int64_t y = sh.y0; y < sh.y1; ++y)
                            for (int64_t x = sh.x0; x < sh.x1; ++x)
                                if (onLevel(x - sh.x0, y - sh.y0, step) ||
                                    (b.codeFirst && x == sh.x0 && y == sh.y0))
                                    d.at(x, y) = 12345;
                        const BitStream s = decode(d, b, c.bytes);
                        ASSERT_FALSE(s.overrun());
                        // The decoder consumed exactly the bits written.
                        ASSERT_EQ(size_t(s.cursor - c.bytes.data()) * 8 + size_t(s.bitIndex),
                                  c.bits.size());
                        ASSERT_EQ(d.samples, p.samples)
                            << "encoder " << encoder << " step " << step << " quality " << quality
                            << " block " << sh.x0 << "," << sh.y0 << " range " << content.range;
                    }
}

TEST(BlockCoderRoundTrip, LargeMagnitudesWrapStatistics) {
    // Long stretches of extreme values drive the adaptive magnitude far past
    // 65536, so its square wraps; both sides must choose the same codes.
    Plane p(64, 64);
    for (int64_t y = 0; y < 64; ++y)
        for (int64_t x = 0; x < 64; ++x)
            p.at(x, y) = int16_t((x * 7 + y * 13) % 5 == 0 ? 0 : ((x + y) & 1 ? 32767 : -32768));
    for (int32_t encoder : {1, 2}) {
        const Block b{0, 0, 64, 64, 1, encoder, 700, true};
        Coded c = encode(p, b);
        Plane d(64, 64);
        for (int64_t y = 0; y < 64; y += 2)
            for (int64_t x = 0; x < 64; x += 2) d.at(x, y) = p.at(x, y);  // coarser levels
        EXPECT_FALSE(decode(d, b, c.bytes).overrun());
        EXPECT_EQ(d.samples, p.samples) << encoder;
    }
}

// ---- Damaged input --------------------------------------------------------------

TEST(BlockCoderDamage, TruncatedStreamOverrunsInsideTheBlock) {
    std::mt19937 rng(3);
    for (int32_t encoder : {0, 1, 2, 7}) {
        Plane p(32, 32);
        fillRandom(p, rng, 200, 20);
        const Block b{8, 8, 24, 24, 1, encoder, 1024, true};
        Coded c = encode(p, b);
        ASSERT_GT(c.bytes.size(), 8u);
        // Exactly sized copies, one word short and half the words, so that any
        // read past them is caught.
        for (size_t bytes : {c.bytes.size() - 4, c.bytes.size() / 8 * 4}) {
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(bytes));
            // The coarser levels inside the block as coded, so that contexts agree.
            Plane d(32, 32, 777);
            for (int64_t y = 8; y < 24; y += 2)
                for (int64_t x = 8; x < 24; x += 2) d.at(x, y) = p.at(x, y);
            const BitStream s = decode(d, b, cut);
            EXPECT_LT(s.bitIndex, 0) << encoder << " " << bytes;
            for (int64_t y = 0; y < 32; ++y)
                for (int64_t x = 0; x < 32; ++x)
                    if (x < 8 || x >= 24 || y < 8 || y >= 24) {
                        ASSERT_EQ(d.at(x, y), 777);
                    }
        }
    }
}

TEST(BlockCoderDamage, GarbageStreamsStayInsideTheBlock) {
    // Random words, all zeros (endless escapes, huge runs) and all ones.
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> streams(3, std::vector<uint8_t>(64));
    for (auto& byte : streams[0]) byte = uint8_t(rng());
    std::fill(streams[2].begin(), streams[2].end(), 0xFF);
    for (int32_t encoder : {0, 1, 2, 9})
        for (auto& bytes : streams) {
            Plane d(32, 32, 777);
            const Block b{8, 8, 24, 24, 1, encoder, 500, true};
            decode(d, b, bytes);
            for (int64_t y = 0; y < 32; ++y)
                for (int64_t x = 0; x < 32; ++x)
                    if (x < 8 || x >= 24 || y < 8 || y >= 24) {
                        ASSERT_EQ(d.at(x, y), 777);
                    }
        }
}

// ---- Levels ---------------------------------------------------------------------

// All levels of a set of planes, coded as the pipelines do it.
struct LevelCoder {
    Header header;
    std::vector<int32_t> chromaFlag;
    int32_t chromaPlaneQuality;
    size_t share = 4096;  // bytes of output per block

    int64_t planeSize() const { return int64_t(header.width) * header.height; }
    LevelJob job(std::vector<int16_t>& planes, int64_t step, bool first) const {
        return LevelJob{
            planes.data(), planeSize(),       &header,           levelGeometry(header, step),
            first,         chromaFlag.data(), chromaPlaneQuality};
    }

    // One byte vector per level, each block given a generous share of its own.
    std::vector<std::vector<BitStream>> encode(std::vector<int16_t>& planes,
                                               std::vector<std::vector<uint8_t>>& storage) const {
        std::vector<std::vector<BitStream>> levels;
        bool first = true;
        for (int64_t step = topStepOf(header.width, header.height); step >= 1; step /= 2) {
            const LevelJob j = job(planes, step, first);
            const size_t blocks = size_t(j.geometry.blockCount);
            storage.emplace_back(blocks * share);
            std::vector<BitStream> streams(blocks);
            for (size_t k = 0; k < blocks; ++k)
                streams[k] = BitStream(storage.back().data() + k * share, share);
            encodeLevel(j, streams.data());
            for (size_t k = 0; k < blocks; ++k) {
                EXPECT_FALSE(streams[k].overrun());
                streams[k].end = streams[k].cursor;  // the reader's range: the payload
                streams[k].cursor = storage.back().data() + k * share;
                streams[k].bitIndex = 0;
            }
            levels.push_back(streams);
            first = false;
        }
        return levels;
    }

    void decode(std::vector<int16_t>& planes, std::vector<std::vector<BitStream>> levels) const {
        bool first = true;
        size_t level = 0;
        for (int64_t step = topStepOf(header.width, header.height); step >= 1; step /= 2) {
            decodeLevel(job(planes, step, first), levels[level].data());
            for (const BitStream& s : levels[level]) EXPECT_FALSE(s.overrun());
            ++level;
            first = false;
        }
    }
};

TEST(BlockCoderLevel, PlainAndMosaicLayoutsRoundTrip) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    // Many small levels: a small team keeps the parallel loops cheap on a busy machine.
    const ScopedThreads team(std::min(omp_get_max_threads(), 3));
    std::mt19937 rng(11);
    struct Shape {
        int32_t width, height, blockSize;
    };
    const Shape shapes[] = {{37, 29, 2}, {1, 17, 2}, {23, 1, 3}, {1, 1, 2}, {2, 2, 2}, {64, 9, 7}};
    for (int32_t layout : {LayoutRGB, LayoutMosaicOddA, LayoutMosaicOddB, LayoutMosaicEvenA,
                           LayoutMosaicEvenB, LayoutMosaicOther})
        for (int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext, 8})
            for (const Shape& sh : shapes) {
                const int32_t quality = encoder == EncoderAdaptive ? 1024 : 400;
                LevelCoder coder{Header(sh.width, sh.height, 1, 3, 8, quality, 2, sh.blockSize, 0,
                                        0, encoder, layout),
                                 {0, 1, -1},
                                 200};
                std::vector<int16_t> planes(size_t(coder.planeSize()) * 3);
                for (auto& v : planes) v = int16_t(rng() & 1 ? int32_t(rng() % 41) - 20 : 0);
                std::vector<std::vector<uint8_t>> storage;
                const auto levels = coder.encode(planes, storage);
                std::vector<int16_t> decoded(planes.size());
                coder.decode(decoded, levels);
                EXPECT_EQ(decoded, planes) << "layout " << layout << " encoder " << encoder << " "
                                           << sh.width << "x" << sh.height;
            }
}

TEST(BlockCoderLevel, BlocksAroundTheCachedWidthRoundTrip) {
    // Levels whose blocks have just under, exactly and just over
    // CachedContextColumns lattice columns, plain and mosaic, coded in
    // parallel: the row buffers of each thread must hold every block that
    // uses them.
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const ScopedThreads team(std::min(omp_get_max_threads(), 3));
    const int32_t n = int32_t(CachedContextColumns);
    std::mt19937 rng(31);
    for (int32_t layout : {LayoutRGB, LayoutMosaicOddA})
        for (int32_t width : {2 * n - 1, 2 * n + 1}) {
            // blockSize 12: blocks 4096 wide at step 1, the whole width from step 2.
            LevelCoder coder{Header(width, 20, 1, 2, 8, 1024, 1, 12, 0, 0, EncoderContext, layout),
                             {0, 0},
                             1024,
                             size_t(1) << 17};
            std::vector<int16_t> planes(size_t(coder.planeSize()) * 2);
            for (auto& v : planes) v = int16_t(rng() % 3 ? 0 : int32_t(rng() % 9) - 4);
            std::vector<std::vector<uint8_t>> storage;
            const auto levels = coder.encode(planes, storage);
            std::vector<int16_t> decoded(planes.size());
            coder.decode(decoded, levels);
            EXPECT_EQ(decoded, planes) << "layout " << layout << " width " << width;
        }
}

TEST(BlockCoderLevel, SkippedBlocksKeepTheirValues) {
    std::mt19937 rng(13);
    LevelCoder coder{Header(32, 32, 1, 2, 8, 1024, 1, 2, 0, 0, EncoderContext, 7), {0, 0}, 1024};
    std::vector<int16_t> planes(size_t(coder.planeSize()) * 2);
    for (auto& v : planes) v = int16_t(int32_t(rng() % 101) - 50);
    std::vector<std::vector<uint8_t>> storage;
    auto levels = coder.encode(planes, storage);

    // At step 1 (side 4, 8x8 blocks per plane) block 9 is columns 4..7, rows 4..7
    // of plane 0; it lies beyond the input and stays zero.
    levels.back()[9].cursor = levels.back()[9].end = nullptr;
    std::vector<int16_t> decoded(planes.size());
    coder.decode(decoded, levels);
    for (int64_t y = 0; y < 32; ++y)
        for (int64_t x = 0; x < 32; ++x) {
            const bool skipped = x >= 4 && x < 8 && y >= 4 && y < 8 && ((x | y) & 1);
            ASSERT_EQ(decoded[size_t(y * 32 + x)], skipped ? 0 : planes[size_t(y * 32 + x)]);
        }
    const std::vector<int16_t> second(planes.begin() + 1024, planes.end());
    EXPECT_EQ(std::vector<int16_t>(decoded.begin() + 1024, decoded.end()), second);
}

TEST(BlockCoderLevel, StreamsDoNotDependOnThreadCount) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    std::mt19937 rng(17);
    LevelCoder coder{Header(97, 61, 1, 3, 8, 600, 2, 2, 0, 0, EncoderContext, 7), {0, 1, 1}, 300};
    std::vector<int16_t> planes(size_t(coder.planeSize()) * 3);
    for (auto& v : planes) v = int16_t(rng() % 3 == 0 ? int32_t(rng() % 61) - 30 : 0);
    std::vector<std::vector<std::vector<uint8_t>>> results;
    for (int threads : {1, 4, 7}) {
        const ScopedThreads team(threads);
        results.emplace_back();
        coder.encode(planes, results.back());
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

}  // namespace
