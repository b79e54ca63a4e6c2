// Whole-codec behaviour: stream layout, output space, round trips in every
// mode, progressive decoding of prefixes, and thread independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "bitstream.h"
#include "codes.h"
#include "common.h"
#include "kavo/kavo.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::ScopedThreads;

// A smooth image with noise: compresses like a photograph.
std::vector<uint8_t> testImage(const Header& h, uint32_t seed = 1) {
    // The fixed seed makes every run code the same samples. The smooth part lies in 68 to 188 and
    // the noise in -4 to 4, so values stay within 64 to 192 and the clamp is only a guard. An
    // image with a zero dimension comes back empty.
    std::mt19937 rng(seed);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    size_t i = 0;
    for (int l = 0; l < h.layers; ++l)
        for (int y = 0; y < h.height; ++y)
            for (int x = 0; x < h.width; ++x)
                for (int c = 0; c < h.channels; ++c) {
                    // The cast to int comes before the subtraction because rng() is unsigned: a
                    // remainder of 1 minus 4 would otherwise wrap to a huge value instead of
                    // giving -3.
                    const double v = 128 + 60 * std::sin(x * 0.07 + c + l) * std::cos(y * 0.05) +
                                     int(rng() % 9) - 4;
                    image[i++] = uint8_t(std::clamp(v, 0.0, 255.0));
                }
    return image;
}

// Compresses into a generous buffer and trims it to the size compress returns. The header is taken
// by value, so tests can pass a const one and keep it unchanged.
std::vector<uint8_t> compressed(const std::vector<uint8_t>& image, Header h,
                                const ColorTransformProgram* program) {
    // The constant part leaves room for the header and the colour program even when the image has
    // a single sample or none.
    std::vector<uint8_t> out(image.size() * 8 + 4096);
    const int64_t size = compress(image.data(), h, out.data(), out.size(), program);
    EXPECT_GT(size, 0);
    // EXPECT_GT does not stop the test, so a negative status gets this far. Raising it to 0 gives
    // an empty stream, where converting it to size_t would ask for an enormous vector.
    out.resize(size_t(std::max<int64_t>(size, 0)));
    return out;
}

// Decodes the first `bytes` bytes in two calls: one without an output buffer to learn the
// dimensions, one to decode. The status of the second goes to `result`; StatusOk means complete,
// and a positive value is the stream size wanted next. Samples the decoder leaves alone keep the
// value `fill`.
std::vector<uint8_t> decoded(const std::vector<uint8_t>& stream, size_t bytes, int64_t& result,
                             bool scanOnly = false, uint8_t fill = 0xA5) {
    Header h;
    // Cut streams must pass this too: reading the header alone reports StatusOk even if no level
    // is present.
    EXPECT_EQ(decompress(nullptr, h, stream.data(), bytes, false), StatusOk);
    // One spare byte keeps the pointer non-null for empty images.
    std::vector<uint8_t> out(size_t(h.width) * h.height * h.layers * h.channels + 1, fill);
    result = decompress(out.data(), h, stream.data(), bytes, scanOnly);
    // Dropping the spare byte makes the vector as long as the image, so callers can compare the
    // two directly.
    out.pop_back();
    return out;
}

// Peak signal-to-noise ratio in decibels, from the mean squared difference. If every sample is off
// by 1, the sum equals the sample count and the result is 10 * log10(65025), about 48.1. Identical
// images would divide by zero, so they get 99. `b` must be at least as long as `a`.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * (a[i] - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// The word offset where each level's table starts, and each level's table
// length, found by walking a complete stream.
struct Level {
    // All three count 32-bit words, so byte offsets need a factor of 4. The block data begins at
    // table + blockCount, and `end` is one past the level's last word.
    size_t table, blockCount, end;
};

// Returns the levels from the coarsest step down to step 1, so back() is the finest. The tables
// are read without bounds checks, so the stream must be complete and programWords exact; a wrong
// start would read block data as lengths.
std::vector<Level> levelsOf(const std::vector<uint8_t>& stream, const Header& h,
                            size_t programWords) {
    std::vector<Level> levels;
    // The header takes 8 words (32 bytes), and the colour program follows it.
    size_t position = 8 + programWords;
    for (int64_t step = topStepOf(h.width, h.height); step >= 1; step /= 2) {
        const size_t blocks = size_t(levelGeometry(h, step).blockCount);
        size_t end = position + blocks;
        // Each table entry is the length of one block in words. A table at word 20 with entries 5,
        // 7 and 2 ends its level at 20 + 3 + 14 = 37, which is where the next table starts.
        for (size_t k = 0; k < blocks; ++k) end += loadWord(&stream[(position + k) * 4]);
        levels.push_back({position, blocks, end});
        position = end;
    }
    return levels;
}

// Bytes the tool's colour program occupies in a stream: its integers in the
// order-2 signed code, padded to a word.
size_t toolProgramBytes() {
    std::vector<uint8_t> words(256);
    BitStream s(words.data(), words.size());
    for (int32_t v : defaultColorProgram()) writeSigned(s, v, 2);
    // The last, partly filled word has to be written out before the words are counted.
    flushWord(s);
    return s.wordsFrom(words.data()) * 4;
}

// The common case of these tests: three channels, chroma scale 1 and block size 7. At the default
// quality of 1024 it is lossless; a lower quality makes it lossy.
Header toolHeader(int32_t w, int32_t hgt, int32_t quality = 1024) {
    return Header(w, hgt, 1, 3, 0, quality, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
}

}  // namespace

TEST(Pipeline, LevelTablesAndSizeFollowTheLayout) {
    const Header h = toolHeader(300, 200);
    const std::vector<uint8_t> image = testImage(h);
    const std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    const size_t programWords = toolProgramBytes() / 4;
    const std::vector<Level> levels = levelsOf(stream, h, programWords);
    // Steps halve from 256 to 1, which makes nine levels.
    ASSERT_EQ(levels.size(), 9u);
    // The counts match blocks of 2^7 = 128 positions a side, coded per channel. Up to step 4 the
    // grid is at most 75x50, one block for each of 3 channels. At step 2 it is 150x100, 2x1 blocks
    // or 6 in all; at step 1 it is 300x200, 3x2 blocks or 18.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(levels[i].blockCount, 3u) << "level " << i;
    EXPECT_EQ(levels[7].blockCount, 6u);
    EXPECT_EQ(levels[8].blockCount, 18u);
    // The walk has to land exactly on the last byte, so a wrong table entry or stray bytes at the
    // end would show here.
    EXPECT_EQ(levels.back().end * 4, stream.size());
}

TEST(Pipeline, OutputSpaceLimits) {
    const Header h = toolHeader(40, 30);
    const std::vector<uint8_t> image = testImage(h);
    const std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    ASSERT_EQ(stream.size() % 4, 0u);
    std::vector<uint8_t> out(stream.size() + 3);
    Header copy = h;
    // Exactly the finished size: some block fills its share and overruns at the flush.
    EXPECT_EQ(compress(image.data(), copy, out.data(), stream.size(), &defaultColorProgram()),
              StatusOverflow);
    // Three spare bytes do not add a whole word, so the outcome is the same as with the exact
    // size.
    EXPECT_EQ(compress(image.data(), copy, out.data(), stream.size() + 3, &defaultColorProgram()),
              StatusOverflow);
    // One byte less than the 32-byte header.
    EXPECT_EQ(compress(image.data(), copy, out.data(), 31, &defaultColorProgram()), StatusOverflow);
    EXPECT_EQ(compress(image.data(), copy, out.data(), 0, nullptr), StatusOverflow);
}

TEST(Pipeline, RejectsProgramsItCannotStore) {
    const Header h = toolHeader(8, 8);
    const std::vector<uint8_t> image = testImage(h);
    // Ample for 192 samples, so a refusal comes from the program and not from lack of space.
    std::vector<uint8_t> out(4096);
    // A step is its dest, then source entries of two values up to a -1, then two more values, the
    // last being the chroma flag. A -1 where the next dest would stand ends the program. In {0, 0,
    // 1, -1, 1, 0, -1} the second 0 is therefore a source equal to the dest.
    const std::vector<ColorTransformProgram> bad = {
        {},                              // no terminating -1
        {2, 1, -1},                      // ends inside a step
        {3, -1, 1, 1, -1},               // dest outside the planes
        {0, 5, 1, -1, 1, 1, -1},         // source outside the planes
        {0, -1, 1, -1, -1},              // the reserved chroma flag
        {0, -1, 1, 0, 0, -1, 1, 0, -1},  // plane 0 produced twice
        {0, 0, 1, -1, 1, 0, -1},         // a step reading its own dest
    };
    for (const ColorTransformProgram& p : bad) {
        // A fresh copy for each program keeps one call from affecting the header of the next.
        Header copy = h;
        EXPECT_EQ(compress(image.data(), copy, out.data(), out.size(), &p), StatusMalformed);
    }
}

// One image shape and coder setting. Quality and chroma scale are left out because the test fixes
// them at 1024 and 1, the lossless combination. `toolProgram` is set for the three-channel cases
// only.
struct RoundTripCase {
    int32_t width, height, layers, channels, encoder, filter, layout, blockSize;
    bool toolProgram;
};

TEST(Pipeline, LosslessRoundTripsInEveryMode) {
    const RoundTripCase cases[] = {
        {1, 1, 1, 3, 2, 0, 10, 7, true},     {1, 37, 1, 3, 2, 0, 10, 7, true},
        {41, 1, 1, 3, 1, 0, 10, 7, true},    {3, 5, 1, 3, 0, 1, 10, 7, true},
        {129, 257, 1, 3, 2, 0, 10, 7, true}, {129, 257, 1, 3, 1, 1, 7, 7, true},
        {129, 257, 1, 3, 0, 0, 10, 7, true}, {64, 48, 1, 3, 7, 0, 10, 7, true},
        {50, 33, 2, 4, 2, 1, 0, 3, false},   {50, 33, 3, 2, 1, 0, 10, 2, false},
        {31, 17, 1, 1, 0, 1, 200, 5, false}, {1, 1, 1, 1, 2, 0, 2, 7, false},
        {1, 9, 1, 1, 1, 0, 3, 7, false},     {9, 1, 1, 1, 0, 1, 4, 7, false},
        {2, 2, 1, 1, 7, 0, 5, 7, false},     {65, 47, 2, 1, 2, 1, 6, 4, false},
        {66, 46, 1, 2, 0, 0, 2, 2, false},   {77, 91, 1, 1, 1, 1, 4, 7, false},
    };
    for (const RoundTripCase& c : cases) {
        const Header h(c.width, c.height, c.layers, c.channels, 0, 1024, 1, c.blockSize, c.filter,
                       0, c.encoder, c.layout);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.layers << "x"
                                        << c.channels << " encoder " << c.encoder << " filter "
                                        << c.filter << " layout " << c.layout);
        // The seed varies the noise with the image size. The three 129x257 cases share seed 1160,
        // so different coder settings are tried on the same image.
        const std::vector<uint8_t> image = testImage(h, uint32_t(c.width * 7 + c.height));
        const std::vector<uint8_t> stream =
            compressed(image, h, c.toolProgram ? &defaultColorProgram() : nullptr);
        // Starting from a value other than StatusOk proves that the decoder set the result.
        int64_t result = 1;
        // Comparing inside EXPECT_TRUE keeps sample values out of the failure message. This line
        // must run before the next one because it fills `result`.
        EXPECT_TRUE(decoded(stream, stream.size(), result) == image);
        EXPECT_EQ(result, StatusOk);
    }
}

// Raises the quality step by step and requires a strictly better PSNR each time, for a
// three-channel image with the colour program and for a one-channel mosaic.
TEST(Pipeline, LossyQualityRaisesPsnr) {
    for (int32_t layout : {10, 2}) {
        double last = 0;
        for (int32_t quality : {20, 100, 400, 900}) {
            const Header h(96, 80, 1, layout == 10 ? 3 : 1, 0, quality, 2, 7, LiftCubic, 0,
                           EncoderContext, layout);
            const std::vector<uint8_t> image = testImage(h);
            const std::vector<uint8_t> stream =
                compressed(image, h, layout == 10 ? &defaultColorProgram() : nullptr);
            int64_t result = 1;
            const double p = psnr(image, decoded(stream, stream.size(), result));
            EXPECT_EQ(result, StatusOk);
            EXPECT_GT(p, last) << "quality " << quality << " layout " << layout;
            last = p;
        }
        // `last` now holds the PSNR at quality 900, the highest tried.
        EXPECT_GT(last, 35.0);
    }
}

// The same settings with chroma scale 1 are lossless, so the difference from the image comes from
// the chroma scale alone.
TEST(Pipeline, ChromaScaleTwoIsLossyAtQuality1024) {
    const Header h(64, 64, 1, 3, 0, 1024, 2, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
    const std::vector<uint8_t> image = testImage(h);
    const std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    int64_t result = 1;
    const std::vector<uint8_t> out = decoded(stream, stream.size(), result);
    EXPECT_EQ(result, StatusOk);
    EXPECT_FALSE(out == image);
    // 40 dB corresponds to a mean squared difference of 65025 / 10^4, about 6.5.
    EXPECT_GT(psnr(image, out), 40.0);
}

TEST(Pipeline, PrefixesDecodeProgressively) {
    const Header h = toolHeader(300, 200);
    const std::vector<uint8_t> image = testImage(h);
    const std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    const size_t programEnd = 32 + toolProgramBytes();
    // Converts the byte offset back to program words: divided by 4, less the 8 header words.
    const std::vector<Level> levels = levelsOf(stream, h, programEnd / 4 - 8);
    ASSERT_EQ(levels.back().end * 4, stream.size());
    int64_t result = 0;

    // Cut right after the colour program: nothing decoded, every sample 0.
    std::vector<uint8_t> out = decoded(stream, programEnd, result);
    // No level table is among the bytes given, so the wanted size is a fixed amount past the end
    // of the program.
    EXPECT_EQ(result, int64_t(programEnd) + 1024);
    // A positive result still writes the whole output: the samples are 0 and no longer the 0xA5
    // fill.
    EXPECT_TRUE(out == std::vector<uint8_t>(out.size(), 0));

    // Cut inside the step-2 level: its end plus room for the next table.
    const Level& step2 = levels[levels.size() - 2];
    // Keeps the whole table and three words of block data, so the decoder can work out where the
    // level ends but does not have all of it.
    const size_t cut = (step2.table + step2.blockCount + 1) * 4 + 8;
    ASSERT_LT(cut, step2.end * 4);
    out = decoded(stream, cut, result);
    // The allowance is 16 bytes, or four table entries, per block of this level. Here that is 6 *
    // 16 = 96 bytes, enough for the next table of 18 entries (72 bytes).
    EXPECT_EQ(result, int64_t(step2.end * 4 + 16 * step2.blockCount));
    const double blurred = psnr(image, out);
    EXPECT_GT(blurred, 10.0);
    std::vector<uint8_t> scanned = decoded(stream, cut, result, true);
    EXPECT_EQ(result, int64_t(step2.end * 4 + 16 * step2.blockCount));
    // A scan reports the same size as a decode but must leave the fill in place.
    EXPECT_TRUE(scanned == std::vector<uint8_t>(scanned.size(), 0xA5));

    // Cut inside the last level: the full size; more of the image is there.
    out = decoded(stream, stream.size() - 4, result);
    // No table follows the last level, so the wanted size is the stream size without an allowance.
    EXPECT_EQ(result, int64_t(stream.size()));
    EXPECT_GT(psnr(image, out), blurred);
    decoded(stream, stream.size() - 4, result, true);
    EXPECT_EQ(result, int64_t(stream.size()));

    // The complete stream, scanned and decoded.
    scanned = decoded(stream, stream.size(), result, true);
    EXPECT_EQ(result, StatusOk);
    EXPECT_TRUE(scanned == std::vector<uint8_t>(scanned.size(), 0xA5));
    EXPECT_TRUE(decoded(stream, stream.size(), result) == image);
}

TEST(Pipeline, BlockLengthTooSmallIsMalformedAndLeavesSamples) {
    const Header h = toolHeader(64, 40);
    const std::vector<uint8_t> image = testImage(h);
    std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    const std::vector<Level> levels = levelsOf(stream, h, toolProgramBytes() / 4);
    const Level& last = levels.back();
    uint8_t* entry = &stream[last.table * 4];
    const uint32_t length = loadWord(entry);
    // Leaves at least one word after the reduction, so the case is a block that is too short, not
    // an empty one.
    ASSERT_GT(length, 1u);
    storeWord(entry, length - 1);
    // Lengths 10 and 8 become 9 and 9: the level's total stays the same, so the stream still
    // counts as complete and cannot be answered with a wanted size.
    storeWord(entry + 4, loadWord(entry + 4) + 1);  // keep the later blocks in place
    int64_t result = 0;
    const std::vector<uint8_t> out = decoded(stream, stream.size(), result);
    EXPECT_EQ(result, StatusMalformed);
    // The fill must survive even though the coarser levels are intact: a malformed stream writes
    // no samples at all.
    EXPECT_TRUE(out == std::vector<uint8_t>(out.size(), 0xA5));
}

TEST(Pipeline, SmoothingTouchesOneDiagonalClassOfLossyMosaics) {
    // Layouts 2 to 6 code identically; only the decoder's smoothing differs.
    const Header h(40, 30, 1, 1, 0, 512, 1, 7, LiftLinear, 0, EncoderContext, LayoutMosaicOther);
    const std::vector<uint8_t> image = testImage(h);
    std::vector<uint8_t> stream = compressed(image, h, nullptr);
    int64_t result = 1;
    // The reference without smoothing. The loop below decodes the same coded data and changes only
    // the layout byte.
    const std::vector<uint8_t> plain = decoded(stream, stream.size(), result);
    ASSERT_EQ(result, StatusOk);
    for (uint8_t layout : {2, 3, 4, 5}) {
        stream[24] = layout;  // colorLayout, the low byte of word 6
        const std::vector<uint8_t> smoothed = decoded(stream, stream.size(), result);
        ASSERT_EQ(result, StatusOk);
        // Layouts 2 and 3 smooth positions where x + y is odd, layouts 4 and 5 those where it is
        // even. For layout 2, (1, 2) may change and (1, 1) may not. The outermost rows and columns
        // are left alone in either case.
        const int parity = layout <= 3 ? 1 : 0;
        int changed = 0;
        for (int y = 0; y < h.height; ++y)
            for (int x = 0; x < h.width; ++x) {
                const size_t i = size_t(y) * h.width + x;
                const bool treated =
                    y > 0 && x > 0 && y < h.height - 1 && x < h.width - 1 && (x + y) % 2 == parity;
                if (!treated) {
                    EXPECT_EQ(smoothed[i], plain[i]) << x << "," << y;
                }
                // Smoothing may leave a treated sample as it was, so the test asks only that some
                // sample changed, not each treated one.
                changed += smoothed[i] != plain[i];
            }
        EXPECT_GT(changed, 0) << "layout " << int(layout);
    }
    // Lossless mosaics are never smoothed.
    const Header lossless(40, 30, 1, 1, 0, 1024, 1, 7, LiftLinear, 0, EncoderContext,
                          LayoutMosaicOddA);
    // `image` can be used again because this header has the same dimensions as `h`.
    const std::vector<uint8_t> exact = compressed(image, lossless, nullptr);
    EXPECT_TRUE(decoded(exact, exact.size(), result) == image);
}

TEST(Pipeline, EmptyImagesHaveNoBlocks) {
    for (const auto& [w, hgt] : {std::pair{0, 0}, std::pair{0, 17}, std::pair{23, 0}}) {
        const Header h = toolHeader(w, hgt);
        const std::vector<uint8_t> stream = compressed({}, h, &defaultColorProgram());
        // With no blocks there are no level tables either, so the stream ends after the colour
        // program.
        EXPECT_EQ(stream.size(), 32 + toolProgramBytes()) << w << "x" << hgt;
        int64_t result = 1;
        decoded(stream, stream.size(), result);
        // A stream that stops at this point is complete for an empty image, whereas a 300x200
        // image cut there makes the decoder ask for more.
        EXPECT_EQ(result, StatusOk);
    }
}

TEST(Pipeline, StreamsDoNotDependOnThreadCount) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const Header h(257, 129, 1, 3, 0, 300, 2, 4, LiftCubic, 0, EncoderContext, LayoutBGR);
    const std::vector<uint8_t> image = testImage(h);
    std::vector<std::vector<uint8_t>> streams, images;
    // At least 4 threads are used even on a machine with fewer cores, so the second pass differs
    // from the first.
    for (int n : {1, std::max(omp_get_max_threads(), 4)}) {
        const ScopedThreads team(n);
        streams.push_back(compressed(image, h, &defaultColorProgram()));
        int64_t result = 1;
        // Both passes decode the first stream, so a difference between the images can only come
        // from decoding.
        images.push_back(decoded(streams[0], streams[0].size(), result));
        EXPECT_EQ(result, StatusOk);
    }
    EXPECT_TRUE(streams[0] == streams[1]);
    EXPECT_TRUE(images[0] == images[1]);
}

// The tool's colour program for three channels, none for the others.
const ColorTransformProgram* programFor(const Header& h) {
    return h.channels == 3 ? &defaultColorProgram() : nullptr;
}

// Words that program occupies in a stream.
size_t programWordsOf(const ColorTransformProgram* program) {
    std::vector<uint8_t> words(256);
    BitStream s(words.data(), words.size());
    // A null program still takes up space: its lone -1 is stored and padded to a word. Counting 0
    // words would start levelsOf in the wrong place.
    for (int32_t v : program ? *program : ColorTransformProgram{-1}) writeSigned(s, v, 2);
    flushWord(s);
    return s.wordsFrom(words.data());
}

// Coding and decoding cases with many blocks per level and deep chains of
// enclosing blocks: every coder mode, plain and mosaic, several layers.
std::vector<Header> manyBlockHeaders() {
    // Block sizes of 2 and 3 split even these small images into many blocks. Lossless and lossy
    // qualities are mixed, and the last case is a single row.
    return {Header(203, 117, 1, 3, 0, 1024, 1, 2, LiftLinear, 0, EncoderContext, LayoutBGR),
            Header(150, 90, 2, 2, 0, 300, 2, 3, LiftCubic, 0, EncoderAdaptive, LayoutRGB),
            Header(97, 61, 1, 1, 0, 1024, 1, 2, LiftLinear, 0, EncoderStatic, LayoutMosaicOddA),
            Header(120, 77, 1, 1, 0, 200, 1, 3, LiftCubic, 0, EncoderContext, LayoutMosaicOther),
            Header(64, 1, 1, 3, 0, 1024, 1, 2, LiftLinear, 0, 9, LayoutBGR)};
}

// An output of compressBound codes all levels in one loop, a smaller one a
// level at a time; the bytes are the same, on one thread and on several.
TEST(Pipeline, OutputBelowTheBoundGivesTheSameBytes) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const int threads = omp_get_max_threads();
    for (Header h : manyBlockHeaders()) {
        const std::vector<uint8_t> image = testImage(h);
        const ColorTransformProgram* program = programFor(h);
        const size_t bound = compressBound(h, program);
        std::vector<uint8_t> reference;
        for (int n : {1, std::max(threads, 4)}) {
            const ScopedThreads team(n);
            std::vector<uint8_t> out(bound);
            const int64_t size = compress(image.data(), h, out.data(), out.size(), program);
            ASSERT_GT(size, 0);
            out.resize(size_t(size));
            // The first pass runs on one thread, so its stream is what all the others are compared
            // with.
            if (reference.empty()) reference = out;
            EXPECT_TRUE(out == reference) << h.width << "x" << h.height << " threads " << n;
            // One byte short of the bound, and twice the stream.
            for (size_t room : {bound - 1, std::min(bound - 1, 2 * reference.size())}) {
                // Both sizes are below the bound, so both take the level-at-a-time path. The room
                // has to exceed the finished size by some margin, since a block can overrun its
                // share when the space is exact.
                std::vector<uint8_t> small(room);
                const int64_t smallSize =
                    compress(image.data(), h, small.data(), small.size(), program);
                // This must stop the test on failure: a negative status would make the resize
                // below ask for a huge size.
                ASSERT_EQ(smallSize, int64_t(reference.size())) << "room " << room;
                small.resize(size_t(smallSize));
                EXPECT_TRUE(small == reference) << h.width << "x" << h.height << " room " << room;
            }
        }
    }
}

// The levels decode overlapped on several threads: complete streams,
// prefixes cut inside levels and a stream with one block too short give the
// samples and the result of one thread.
TEST(Pipeline, OverlappedLevelsDecodeLikeOneThread) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const int threads = omp_get_max_threads();
    for (Header h : manyBlockHeaders()) {
        const std::vector<uint8_t> stream = compressed(testImage(h), h, programFor(h));
        std::vector<uint8_t> broken = stream;
        const std::vector<Level> levels = levelsOf(stream, h, programWordsOf(programFor(h)));
        const Level& last = levels.back();
        // The first block of the finest level with more than one word.
        uint8_t* entry = &broken[last.table * 4];
        // The search stops at the second-to-last entry at the latest, so the entry after it,
        // changed below, is still part of the table.
        while (loadWord(entry) < 2 && entry < &broken[(last.table + last.blockCount - 2) * 4])
            entry += 4;
        // Catches a search that ran out of entries without finding a block of two words or more.
        ASSERT_GT(loadWord(entry), 1u);
        storeWord(entry, loadWord(entry) - 1);
        storeWord(entry + 4, loadWord(entry + 4) + 1);  // the later blocks stay in place
        for (const std::vector<uint8_t>* s :
             {&stream, const_cast<const std::vector<uint8_t>*>(&broken)})
            for (size_t cut : {s->size(), s->size() * 3 / 4, s->size() / 2, s->size() / 4}) {
                std::vector<std::vector<uint8_t>> out;
                std::vector<int64_t> results;
                for (int n : {1, std::max(threads, 4)}) {
                    const ScopedThreads team(n);
                    int64_t result = 0;
                    // Rounds the cut down to a whole word, for example 1003 to 1000.
                    out.push_back(decoded(*s, cut & ~size_t(3), result));
                    results.push_back(result);
                }
                EXPECT_EQ(results[0], results[1]) << h.width << "x" << h.height << " cut " << cut;
                // The status is fixed in advance only for the full length. For a shorter cut it
                // depends on how far the prefix reaches, so there the two runs are only compared
                // with each other.
                if (cut == s->size()) {
                    EXPECT_EQ(results[1], s == &stream ? StatusOk : StatusMalformed);
                }
                EXPECT_TRUE(out[0] == out[1]) << h.width << "x" << h.height << " cut " << cut;
            }
    }
}

// A loader that fetches exactly the wantedSize it is told (or the whole
// stream when that is less) reaches a complete decode, and every answer
// lies beyond the bytes given: in every coder mode, plain and mosaic, for
// tables much larger than their predecessors (blockSize 2) and small ones.
TEST(Pipeline, LoaderFollowingWantedSizeAlwaysProgresses) {
    struct Case {
        int32_t width, height, layers, channels, encoder, layout, blockSize;
    };
    const Case cases[] = {
        {256, 256, 1, 3, EncoderContext, LayoutBGR, 7},
        {300, 200, 1, 3, EncoderAdaptive, LayoutBGR, 3},
        {97, 61, 2, 2, EncoderStatic, LayoutRGB, 2},
        {64, 48, 1, 1, EncoderContext, LayoutMosaicOddA, 2},
        {1, 1, 1, 3, EncoderContext, LayoutBGR, 7},
        {33, 1, 1, 3, 9, LayoutMosaicOther, 4},
    };
    for (const Case& c : cases) {
        const Header h(c.width, c.height, c.layers, c.channels, 0, 1024, 1, c.blockSize, LiftLinear,
                       0, c.encoder, c.layout);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " encoder " << c.encoder
                                        << " blockSize " << c.blockSize);
        const std::vector<uint8_t> image = testImage(h, 3);
        const std::vector<uint8_t> stream =
            compressed(image, h, c.channels == 3 ? &defaultColorProgram() : nullptr);
        std::vector<uint8_t> out(image.size() + 1);
        // The loader starts with no bytes, so the decoder must name a size to fetch even before it
        // has seen a header.
        size_t given = 0;
        for (int fetches = 0;; ++fetches) {
            // Once the whole stream has been given, a decoder that kept asking for more would
            // still pass the check on `result` below; this limit ends that loop.
            ASSERT_LT(fetches, 1000) << "the loader stalls";
            Header d;
            const int64_t result = decompress(out.data(), d, stream.data(), given, false);
            if (result == StatusOk) break;
            // This also fails on a malformed status, which is negative while `given` is at least
            // 0.
            ASSERT_GT(result, int64_t(given))
                << "wanted no more than the " << given << " bytes given";
            // The wanted size may include room for a next table and so reach past the end of the
            // stream.
            given = std::min(size_t(result), stream.size());
        }
        EXPECT_EQ(given, stream.size());
        out.pop_back();
        // Earlier rounds wrote partial images into the same buffer; the final decode must have
        // replaced every sample.
        EXPECT_TRUE(out == image);
    }
}

// A stream may hold blockSize 32 or 33, which compress no longer writes:
// such a block spans the whole image at every level, exactly like 31.
TEST(Pipeline, StreamBlockSizesBeyond31DecodeLike31) {
    const Header h(70, 45, 1, 3, 0, 1024, 1, 31, LiftLinear, 0, EncoderContext, LayoutBGR);
    const std::vector<uint8_t> image = testImage(h, 4);
    std::vector<uint8_t> stream = compressed(image, h, &defaultColorProgram());
    for (const int32_t blockSize : {32, 33}) {
        // The field holds the block size minus 2, so 32 is stored as 30 and 33 as 31, the largest
        // value five bits can take. The mask keeps the upper three bits of the byte as they were.
        stream[20] = uint8_t((stream[20] & ~0x1F) | (blockSize - 2));  // bits 4-0 of word 5
        int64_t result = -9;
        const std::vector<uint8_t> out = decoded(stream, stream.size(), result);
        EXPECT_EQ(result, StatusOk) << blockSize;
        // The blocks were coded with size 31, so an exact match shows that the decoder derives the
        // same block layout from the larger sizes.
        EXPECT_TRUE(out == image) << blockSize;
    }
}
