// The colour transform program: filling the work planes, the denominator
// and wrap-around arithmetic, the stream form, rejection of damaged
// programs, and exact inversion.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codes.h"
#include "color_program.h"
#include "kernel_paths.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::ScopedThreads;

Header imageHeader(int32_t width, int32_t height, int32_t layers, int32_t channels,
                   int32_t quality = 1024) {
    return Header(width, height, layers, channels, 8, quality, 1, 7, LiftLinear, 0, EncoderContext,
                  LayoutBGR);
}

int64_t planeCount(const Header& h) { return int64_t(h.layers) * h.channels; }
int64_t planeSizeOf(const Header& h) { return int64_t(h.width) * h.height; }

// Work planes and flags after applyColorProgram, as compress sets them up.
struct Applied {
    std::vector<int16_t> planes;
    std::vector<int32_t> flags;
};

Applied applied(const ColorTransformProgram* program, const std::vector<uint8_t>& image,
                const Header& h, int32_t sampleScale) {
    Applied a{std::vector<int16_t>(size_t(planeCount(h) * planeSizeOf(h)), 0),
              std::vector<int32_t>(size_t(planeCount(h)), -1)};
    applyColorProgram(program, image.data(), h, sampleScale, a.planes.data(), a.flags.data());
    return a;
}

// Image byte of sample i of plane k.
uint8_t imageSample(const std::vector<uint8_t>& image, const Header& h, int64_t k, int64_t i) {
    const int64_t c = h.channels;
    return image[size_t((k / c) * c * planeSizeOf(h) + k % c + i * c)];
}

std::vector<uint8_t> randomImage(const Header& h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> image(size_t(planeCount(h) * planeSizeOf(h)));
    for (uint8_t& b : image) b = uint8_t(rng());
    return image;
}

// A stream holding the program as writeColorProgram stores it.
std::vector<uint8_t> programStream(const ColorTransformProgram* program, size_t words = 64) {
    std::vector<uint8_t> bytes(words * 4, 0);
    BitStream s(bytes.data(), bytes.size());
    writeColorProgram(s, program);
    EXPECT_FALSE(s.overrun());
    bytes.resize(s.wordsFrom(bytes.data()) * 4);
    return bytes;
}

// What readBack's reads return when the input ends inside the program.
constexpr int64_t Truncated = 1000;

struct ReadResult {
    int64_t status;
    std::vector<int32_t> program;
    std::vector<size_t> steps;
    std::vector<int32_t> flags;
    size_t wordsRead;
};

ReadResult readBack(const std::vector<uint8_t>& bytes, const Header& h) {
    ReadResult r{StatusOk, {}, {}, std::vector<int32_t>(size_t(planeCount(h)), 0), 0};
    BitStream s(bytes.data(), bytes.size());
    r.status = readColorProgram(s, h, r.program, r.steps, r.flags.data(), Truncated);
    r.wordsRead = s.wordsFrom(bytes.data());
    return r;
}

// Undoes the program read from `bytes` on copies of the planes; returns the image.
std::vector<uint8_t> undone(const std::vector<uint8_t>& bytes, const Header& h,
                            std::vector<int16_t> planes, int32_t sampleScale) {
    const ReadResult r = readBack(bytes, h);
    EXPECT_EQ(r.status, StatusOk);
    std::vector<uint8_t> image(size_t(planeCount(h) * planeSizeOf(h)), 0xEE);
    undoColorProgram(r.program, r.steps, planes.data(), sampleScale, h, image.data());
    return image;
}

}  // namespace

TEST(ColorProgram, NullAndEmptyProgramCopyScaledChannels) {
    const Header h = imageHeader(5, 3, 2, 3);
    const std::vector<uint8_t> image = randomImage(h, 1);
    const ColorTransformProgram empty = {-1};
    for (const ColorTransformProgram* program :
         {static_cast<const ColorTransformProgram*>(nullptr), &empty}) {
        for (int32_t scale : {1, 8}) {
            const Applied a = applied(program, image, h, scale);
            for (int64_t k = 0; k < planeCount(h); ++k) {
                EXPECT_EQ(a.flags[size_t(k)], 0);
                for (int64_t i = 0; i < planeSizeOf(h); ++i)
                    ASSERT_EQ(a.planes[size_t(k * planeSizeOf(h) + i)],
                              scale * imageSample(image, h, k, i))
                        << "plane " << k << " sample " << i << " scale " << scale;
            }
        }
        const std::vector<uint8_t> bytes = programStream(program);
        ASSERT_EQ(bytes.size(), 4u);
        EXPECT_EQ(loadWord(bytes.data()), 0xA0000000u);
        const ReadResult r = readBack(bytes, h);
        EXPECT_EQ(r.status, StatusOk);
        EXPECT_EQ(r.program, empty);
        EXPECT_TRUE(r.steps.empty());
        EXPECT_EQ(r.flags, std::vector<int32_t>(6, 0));
        EXPECT_EQ(r.wordsRead, 1u);
    }
}

TEST(ColorProgram, StepWithoutTermsOnlySetsItsFlag) {
    const Header h = imageHeader(4, 2, 1, 3);
    const std::vector<uint8_t> image = randomImage(h, 2);
    const ColorTransformProgram program = {1, -1, 4, 5, -1};
    const Applied a = applied(&program, image, h, 8);
    EXPECT_EQ(a.flags, (std::vector<int32_t>{0, 5, 0}));
    for (int64_t k = 0; k < 3; ++k)
        for (int64_t i = 0; i < planeSizeOf(h); ++i)
            EXPECT_EQ(a.planes[size_t(k * planeSizeOf(h) + i)], 8 * imageSample(image, h, k, i));
    const ReadResult r = readBack(programStream(&program), h);
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_EQ(r.program, program);
    EXPECT_EQ(r.steps, (std::vector<size_t>{0}));
    EXPECT_EQ(r.flags, (std::vector<int32_t>{0, 5, 0}));
}

// Plane 1 = own channel (0) + (factor * scale * plane-0 byte) / denominator.
TEST(ColorProgram, DenominatorsAndFactorsUseTheirLow16Bits) {
    struct Case {
        int32_t factor, denominator, scale;
        uint8_t source;
        int16_t expected;
    };
    const Case cases[] = {
        {-1, 2, 1, 3, -2},        // shift rounds down
        {-1, 4, 1, 3, -1},        //
        {-1, 8, 1, 9, -2},        //
        {-1, 3, 1, 3, -1},        // division truncates toward zero
        {-1, 3, 1, 4, -1},        //
        {1, 3, 1, 7, 2},          //
        {-1, 1, 1, 3, -3},        // 1, 0 and negative values leave the sum
        {-1, 0, 1, 3, -3},        //
        {-1, -5, 1, 3, -3},       //
        {-1, 65538, 1, 3, -2},    // acts as 2
        {-1, 65535, 1, 3, -3},    // acts as -1: unchanged
        {65535, 1, 1, 3, -3},     // factor acts as -1
        {65538, 1, 1, 3, 6},      // factor acts as 2
        {300, 1, 1, 255, 10964},  // 76500 wraps modulo 65536
        {-1, 2, 8, 3, -12},       // the scaled input is summed
        {8192, 1, 8, 255, 0},     // 8 * 8192 is 0 in 16 bits
        {4096, 1, 8, 7, -32768},  // 8 * 4096 * 7 wraps to -32768
    };
    const Header h = imageHeader(1, 1, 1, 2);
    for (const Case& c : cases) {
        const ColorTransformProgram program = {1, 0, c.factor, -1, c.denominator, 1, -1};
        const Applied a = applied(&program, {c.source, 0}, h, c.scale);
        EXPECT_EQ(a.planes[1], c.expected)
            << "factor " << c.factor << " denominator " << c.denominator << " scale " << c.scale;
        EXPECT_EQ(a.planes[0], c.scale * c.source);
        EXPECT_EQ(a.flags, (std::vector<int32_t>{0, 1}));
    }
}

TEST(ColorProgram, OutputConversionTruncatesAndClamps) {
    struct Case {
        int32_t scale;
        int16_t value;
        uint8_t expected;
    };
    const Case cases[] = {{8, 2047, 255}, {8, 15, 1},      {8, 7, 0},     {8, -9, 0},
                          {8, -32768, 0}, {8, 32767, 255}, {1, 300, 255}, {1, -1, 0},
                          {1, 255, 255},  {1, 0, 0},       {1, 17, 17}};
    for (int32_t scale : {1, 8}) {
        std::vector<int16_t> planes;
        std::vector<uint8_t> expected;
        for (const Case& c : cases)
            if (c.scale == scale) {
                planes.push_back(c.value);
                expected.push_back(c.expected);
            }
        const Header line = imageHeader(int32_t(planes.size()), 1, 1, 1);
        std::vector<uint8_t> image(planes.size());
        undoColorProgram({-1}, {}, planes.data(), scale, line, image.data());
        EXPECT_EQ(image, expected) << "scale " << scale;
        // The same values as the channels of one pixel (written a pixel at
        // a time for more than four channels).
        const Header pixel = imageHeader(1, 1, 1, int32_t(planes.size()));
        std::vector<uint8_t> channels(planes.size());
        undoColorProgram({-1}, {}, planes.data(), scale, pixel, channels.data());
        EXPECT_EQ(channels, expected) << "scale " << scale;
    }
}

TEST(ColorProgram, ToolProgramTurnsGreyIntoLuminanceOnly) {
    const Header h = imageHeader(4, 1, 1, 3);
    const std::vector<uint8_t> image = {0, 0, 0, 1, 1, 1, 128, 128, 128, 255, 255, 255};
    for (int32_t scale : {1, 8}) {
        const Applied a = applied(&defaultColorProgram(), image, h, scale);
        EXPECT_EQ(a.flags, (std::vector<int32_t>{1, 0, 1}));
        const std::vector<int16_t> expected = {
            0, 0, 0, 0, 0, int16_t(scale), int16_t(128 * scale), int16_t(255 * scale), 0, 0, 0, 0};
        EXPECT_EQ(a.planes, expected);
    }
}

// One pixel B, G, R = 10, 50, 200 at scale 1: step 2 reads green from the
// input and red from its transformed plane.
TEST(ColorProgram, ToolProgramMixesInputAndTransformedSources) {
    const Header h = imageHeader(1, 1, 1, 3);
    const Applied a = applied(&defaultColorProgram(), {10, 50, 200}, h, 1);
    // red 200 - 50; blue 10 + (-100 - 150) / 2; green 50 + (-230 + 450) >> 3
    EXPECT_EQ(a.planes, (std::vector<int16_t>{-115, 77, 150}));
}

TEST(ColorProgram, ApplyWriteReadUndoRestoresTheInput) {
    const ColorTransformProgram layered = {
        4, 0, 3, 5, -7,    -1, 3,     2,  // plane 4 from an input plane of each layer, divided by 3
        3, 4, 1, 2, 65538, -1, 65538, 0,  // plane 3 from the transformed plane 4, shifted
        -1};
    const ColorTransformProgram wrapping = {0, 1, 30000, 2, -29999, -1, 5, 9, -1};
    struct Case {
        int32_t layers, channels, scale;
        const ColorTransformProgram* program;
    };
    const Case cases[] = {
        {1, 3, 1, &defaultColorProgram()},
        {3, 3, 1, &defaultColorProgram()},
        {2, 3, 8, &defaultColorProgram()},
        {2, 3, 1, &layered},
        {3, 2, 8, &layered},
        {1, 4, 1, &wrapping},
        {3, 1, 1, &wrapping},
        {2, 1, 8, nullptr},
        {2, 6, 8, &layered},
        {3, 5, 1, nullptr},
    };
    for (const Case& c : cases) {
        const Header h = imageHeader(37, 11, c.layers, c.channels, c.scale == 1 ? 1024 : 500);
        const std::vector<uint8_t> image = randomImage(h, uint32_t(c.layers * 10 + c.channels));
        const Applied a = applied(c.program, image, h, c.scale);
        const std::vector<uint8_t> bytes = programStream(c.program);
        const ReadResult r = readBack(bytes, h);
        ASSERT_EQ(r.status, StatusOk);
        EXPECT_EQ(r.program, c.program ? *c.program : ColorTransformProgram{-1});
        EXPECT_EQ(r.flags, a.flags);
        EXPECT_EQ(r.wordsRead * 4, bytes.size());
        EXPECT_EQ(undone(bytes, h, a.planes, c.scale), image)
            << "layers " << c.layers << " channels " << c.channels << " scale " << c.scale;
    }
}

TEST(ColorProgram, WellFormednessCheck) {
    struct Case {
        ColorTransformProgram program;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {defaultColorProgram(), true},
        {{-1}, true},
        {{2, -1, 1, 0, -1, 7, 8}, true},        // integers after the end are ignored
        {{0, 1, 5, 1, 7, -1, 1, 0, -1}, true},  // a source named twice
        {{}, false},
        {{2, 1, -1, -1, 1, 1}, false},  // no final -1
        {{0, 1}, false},                // cut after a source
        {{0, -1, 2}, false},            // cut before the flag
        {{3, -1, 1, 0, -1}, false},     // dest beyond the planes
        {{-2, -1, 1, 0, -1}, false},    // negative dest
        {{0, 3, 1, -1, 1, 0, -1}, false},
        {{0, -4, 1, -1, 1, 0, -1}, false},
        {{0, -1, 1, -1, -1}, false},                          // reserved flag
        {{0, 1, 1, -1, 1, 0, 0, 2, 1, -1, 1, 0, -1}, false},  // plane 0 produced twice
        {{1, 1, 2, -1, 1, 0, -1}, false},                     // a step reading its own dest
    };
    for (const Case& c : cases)
        EXPECT_EQ(isWellFormedColorProgram(c.program.data(), c.program.size(), 3), c.wellFormed)
            << ::testing::PrintToString(c.program);
    EXPECT_FALSE(
        isWellFormedColorProgram(defaultColorProgram().data(), defaultColorProgram().size(), 2));
}

// A source named several times is one term whose factor is the sum: the
// planes are the same as those of the unmerged program, bit for bit, for
// sources produced earlier and for input samples, whatever the factors.
TEST(ColorProgram, RepeatedSourcesMergeIntoOneTerm) {
    const Header h = imageHeader(37, 5, 1, 3);
    const std::vector<uint8_t> image = randomImage(h, 9);
    const ColorTransformProgram repeated = {2, 1, 30000, 0, 7, 1, 40000, 1,  -3, -1, 3, 1,
                                            0, 2, -700,  1, 5, 2, 9,     -1, 8,  0,  -1};
    const ColorTransformProgram merged = {2, 1,    69997, 0, 7,  -1, 3, 1, 0,
                                          2, -691, 1,     5, -1, 8,  0, -1};
    const ColorProgramParser parser = parseColorProgram(repeated.data(), repeated.size(), 3);
    ASSERT_EQ(parser.state(), ColorProgramParser::State::Complete);
    EXPECT_EQ(parser.program, merged);
    EXPECT_EQ(parser.steps, (std::vector<size_t>{0, 8}));
    for (int32_t scale : {1, 8}) {
        const Applied a = applied(&repeated, image, h, scale),
                      b = applied(&merged, image, h, scale);
        EXPECT_EQ(a.planes, b.planes) << "scale " << scale;
        EXPECT_EQ(a.flags, b.flags);
    }
    const ReadResult r = readBack(programStream(&repeated), h);
    ASSERT_EQ(r.status, StatusOk);
    EXPECT_EQ(r.program, merged);

    // Lossless through the pipeline, and the stream keeps the caller's integers.
    Header ch = h;
    std::vector<uint8_t> stream(compressBound(ch, &repeated));
    const int64_t size = compress(image.data(), ch, stream.data(), stream.size(), &repeated);
    ASSERT_GT(size, 0);
    std::vector<uint8_t> out(image.size());
    Header d;
    ASSERT_EQ(decompress(out.data(), d, stream.data(), size_t(size), false), StatusOk);
    EXPECT_EQ(out, image);
    BitStream s(stream.data() + 32, stream.size() - 32);
    for (int32_t v : repeated) ASSERT_EQ(readSigned(s, 2), v);
}

// compress refuses what the decoder could not invert, before writing
// anything; the decoder refuses such a program in a stream.
TEST(ColorProgram, NonInvertibleProgramsAreRefused) {
    const std::vector<ColorTransformProgram> cases = {
        {0, 3, 1, -1, 1, 0, -1},                     // source beyond the planes
        {0, 1, 1, -1, 1, 0, 0, 2, 1, -1, 1, 0, -1},  // plane 0 produced twice
        {1, 1, 2, -1, 1, 0, -1},                     // step reading its own dest
    };
    Header h = imageHeader(2, 2, 1, 3);
    std::vector<uint8_t> image(12), out(4096, 0x77);
    for (const ColorTransformProgram& p : cases) {
        EXPECT_EQ(validate(h, &p), StatusMalformed);
        EXPECT_EQ(compressBound(h, &p), 0u);
        Header given = h;
        EXPECT_EQ(compress(image.data(), given, out.data(), out.size(), &p), StatusMalformed);
        EXPECT_EQ(out, std::vector<uint8_t>(4096, 0x77)) << "nothing written";
        EXPECT_EQ(given.version, 0) << "header left as given";
    }
}

TEST(ColorProgram, MalformedStreamProgramSetsNoFlag) {
    struct Case {
        ColorTransformProgram program;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {{0, -1, 1, 7, 3, -1, 1, 0, -1}, StatusMalformed},         // dest beyond the planes
        {{0, -1, 1, 7, -1}, StatusOk},                             // well-formed
        {{0, -1, 1, 7, 1, 3, 5, -1, 1, 0, -1}, StatusMalformed},   // source beyond the planes
        {{0, -1, 1, 7, 1, -3, 5, -1, 1, 0, -1}, StatusMalformed},  // negative source
        {{0, -1, 1, 7, 1, -1, 1, -1, -1}, StatusMalformed},        // reserved flag
        {{-5, -1, 1, 0, -1}, StatusMalformed},                     // negative dest
        {{0, -1, 1, 7, 0, -1, 1, 2, -1}, StatusMalformed},         // dest produced twice
        {{0, -1, 1, 7, 1, 1, 4, -1, 1, 2, -1}, StatusMalformed},   // reads its own dest
    };
    const Header h = imageHeader(2, 2, 1, 3);
    for (const Case& c : cases) {
        const ReadResult r = readBack(programStream(&c.program), h);
        EXPECT_EQ(r.status, c.expected) << ::testing::PrintToString(c.program);
        const std::vector<int32_t> flags =
            c.expected == StatusOk ? std::vector<int32_t>{7, 0, 0} : std::vector<int32_t>{0, 0, 0};
        EXPECT_EQ(r.flags, flags) << ::testing::PrintToString(c.program);
    }
}

// A stream cannot multiply the decoder's work with steps: a dest repeats at
// the latest after `planes` steps, and reading stops there.
TEST(ColorProgram, StepsOfAStreamProgramAreBoundedByThePlanes) {
    ColorTransformProgram many;
    for (int i = 0; i < 100000; ++i) many.insert(many.end(), {i % 3, -1, 1, 0});
    many.push_back(-1);
    const Header h = imageHeader(2, 2, 1, 3);
    const std::vector<uint8_t> bytes = programStream(&many, many.size());
    const ReadResult r = readBack(bytes, h);
    EXPECT_EQ(r.status, StatusMalformed);
    EXPECT_LT(r.wordsRead, 3u) << "stopped at the fourth step";
}

TEST(ColorProgram, StreamCutInsideTheProgramIsTruncated) {
    const Header h = imageHeader(2, 2, 1, 3);
    const std::vector<uint8_t> full = programStream(&defaultColorProgram());
    ASSERT_GT(full.size(), 8u);
    for (size_t words = 0; words * 4 < full.size(); ++words) {
        const std::vector<uint8_t> cut(full.begin(), full.begin() + ptrdiff_t(words * 4));
        const ReadResult r = readBack(cut, h);
        EXPECT_EQ(r.status, Truncated) << words << " words";
        EXPECT_EQ(r.flags, (std::vector<int32_t>{0, 0, 0}));
    }
}

// Steps without terms, then one 1 bit as the last bit of the input: the
// dest code that starts there lacks its suffix; the overrun reader returns
// -1 for it, which must not pass for the end of the program.
TEST(ColorProgram, OverrunWhileReadingTheFinalIntegerIsTruncated) {
    const Header h = imageHeader(1, 1, 1, 64);
    // Steps of dests 0, 1, ... and a denominator chosen so that the 1 bit
    // lands on the last bit of a word.
    for (int32_t denominator = 0;; ++denominator) {
        std::vector<uint8_t> bytes(4096, 0);
        BitStream s(bytes.data(), bytes.size());
        for (int32_t dest = 0; dest < 20; ++dest)
            for (int32_t v : {dest, -1, dest == 19 ? denominator : 0, 0}) writeSigned(s, v, 2);
        if (s.bitIndex != 31) continue;
        writeBits(s, 1, 1);
        bytes.resize(s.wordsFrom(bytes.data()) * 4);
        const ReadResult r = readBack(bytes, h);
        EXPECT_EQ(r.status, Truncated);
        EXPECT_EQ(r.flags, std::vector<int32_t>(64, 0));
        break;
    }
}

TEST(ColorProgram, SameResultWithAnyThreadCount) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const Header h = imageHeader(301, 97, 2, 3, 700);
    const std::vector<uint8_t> image = randomImage(h, 9);
    const std::vector<uint8_t> bytes = programStream(&defaultColorProgram());
    // Damaged planes, as lossy decoding gives, exercise wrap-around and clamping.
    const auto run = [&](int threads) {
        const ScopedThreads team(threads);
        Applied a = applied(&defaultColorProgram(), image, h, 8);
        for (size_t i = 0; i < a.planes.size(); i += 7)
            a.planes[i] = int16_t(uint16_t(a.planes[i]) * 37u);
        return std::make_pair(a.planes, undone(bytes, h, a.planes, 8));
    };
    const auto one = run(1);
    const auto several = run(6);
    EXPECT_EQ(one.first, several.first);
    EXPECT_EQ(one.second, several.second);
}

// Undoing a step band by band must equal the plain rule: sum the terms of
// the whole plane into a temporary, apply the denominator, subtract. A step
// that reads its own dest (not invertible, but legal) shows whether any band
// saw a sample its own subtraction had already changed.
TEST(ColorProgramUndo, BandsMatchAWholePlaneTemporary) {
    const Header h = imageHeader(131, 77, 1, 3);  // 10087 samples: more than one band
    const int64_t n = planeSizeOf(h);
    const std::vector<int32_t> program = {2, 2, 3,  1, -5, -1, 3, 1,  // reads its own dest
                                          0, 1, 7,  2, 9,  -1, 6, 0,  // truncating division
                                          1, 0, -1, 2, 1,  -1, 8, 1, -1};
    const std::vector<size_t> steps = {0, 8, 16};
    const std::vector<int32_t> flags = {0, 1, 1};
    std::mt19937 rng(5);
    std::vector<int16_t> planes(size_t(3 * n));
    for (int16_t& v : planes) v = int16_t(rng());

    std::vector<int16_t> expected = planes;
    for (size_t s = steps.size(); s-- > 0;) {
        size_t p = steps[s];
        const int32_t dest = program[p++];
        std::vector<int16_t> sum(size_t(n), 0);
        for (; program[p] != -1; p += 2)
            for (int64_t i = 0; i < n; ++i)
                sum[size_t(i)] = int16_t(
                    uint16_t(sum[size_t(i)] + uint16_t(program[p + 1]) *
                                                  uint16_t(expected[size_t(program[p] * n + i)])));
        const int32_t d = int16_t(program[p + 1]);
        for (int16_t& v : sum)
            v = d == 2 || d == 4 || d == 8 ? int16_t(v >> (d == 2   ? 1
                                                           : d == 4 ? 2
                                                                    : 3))
                : d > 1                    ? int16_t(v / d)
                                           : v;
        for (int64_t i = 0; i < n; ++i)
            expected[size_t(dest * n + i)] =
                int16_t(uint16_t(expected[size_t(dest * n + i)] - sum[size_t(i)]));
    }
    std::vector<uint8_t> want(size_t(3 * n)), got(size_t(3 * n));
    for (int64_t k = 0; k < 3; ++k)
        for (int64_t i = 0; i < n; ++i)
            want[size_t(k + 3 * i)] =
                uint8_t(std::clamp<int32_t>(expected[size_t(k * n + i)], 0, 255));
    for (int threads : {1, 4}) {
        const ScopedThreads team(threads);
        const ScopedParallelMinimum everything({1, 1});
        std::vector<int16_t> work = planes;
        undoColorProgram(program, steps, work.data(), 1, h, got.data());
        EXPECT_EQ(work, expected) << threads << " threads";
        EXPECT_EQ(got, want) << threads << " threads";
    }
}

// A step without terms takes nothing off its dest when undone, whatever its
// denominator.
TEST(ColorProgramUndo, StepWithoutTermsLeavesItsPlane) {
    const Header h = imageHeader(70, 3, 1, 3);
    const int64_t n = planeSizeOf(h);
    const std::vector<int32_t> program = {1, -1, 3, 1, 0, -1, 8, 0, -1};
    const std::vector<size_t> steps = {0, 4};
    std::mt19937 rng(6);
    std::vector<int16_t> planes(size_t(3 * n));
    for (int16_t& v : planes) v = int16_t(rng() % 300);
    std::vector<int16_t> work = planes;
    std::vector<uint8_t> got(size_t(3 * n));
    undoColorProgram(program, steps, work.data(), 1, h, got.data());
    EXPECT_TRUE(std::equal(work.begin(), work.end(), planes.begin()));
    for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(got[size_t(3 * i + 1)], uint8_t(std::min<int32_t>(planes[size_t(n + i)], 255)));
}

// Every kernel path fills the same planes and writes the same output, for
// the shapes the pipelines take apart differently: one layer of three
// channels (split into planar bytes), several layers, one channel.
TEST(ColorProgram, EveryKernelPathGivesTheSameResult) {
    const std::vector<int32_t> mixed = {2, 0,  3, 1, -2, -1, 3, 1,  // truncating division
                                        1, -1, 8, 0,                // a step without terms
                                        0, 2,  1, 1, 5,  -1, 8, 1, -1};
    const ColorTransformProgram* programs[] = {&defaultColorProgram(), &mixed, nullptr};
    const Header headers[] = {imageHeader(203, 37, 1, 3), imageHeader(67, 19, 2, 3),
                              imageHeader(111, 13, 1, 1)};
    for (const Header& base : headers)
        for (const ColorTransformProgram* program : programs)
            for (const int32_t scale : {1, 8}) {
                if (program && planeCount(base) < 3) continue;
                const Header h = imageHeader(base.width, base.height, base.layers, base.channels,
                                             scale == 1 ? 1024 : 500);
                const std::vector<uint8_t> image = randomImage(h, 11);
                const std::vector<uint8_t> bytes = programStream(program);
                std::vector<std::pair<Applied, std::vector<uint8_t>>> results;
                test::onEveryKernelPath([&] {
                    Applied a = applied(program, image, h, scale);
                    // Damaged planes, as lossy decoding gives them.
                    std::vector<int16_t> damaged = a.planes;
                    for (size_t i = 0; i < damaged.size(); i += 5)
                        damaged[i] = int16_t(uint16_t(damaged[i]) * 41u);
                    results.emplace_back(a, undone(bytes, h, damaged, scale));
                    if (scale == 1) {
                        EXPECT_EQ(undone(bytes, h, a.planes, 1), image);
                    }
                });
                for (size_t r = 1; r < results.size(); ++r) {
                    EXPECT_EQ(results[r].first.planes, results[0].first.planes);
                    EXPECT_EQ(results[r].first.flags, results[0].first.flags);
                    EXPECT_EQ(results[r].second, results[0].second);
                }
            }
}
