// The C interface against the C++ one: the same streams and samples, the
// per-call options, and the argument and buffer checks.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "parallel.h"

namespace {

// A linear congruential generator modulo 2^32, so the same n and seed give the same bytes on each
// run. The tests depend on this: streams made from one image by separate calls are compared byte
// for byte.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        // Multiplier and increment are both odd, so the lowest bit of the state merely alternates.
        // The top byte varies far more, which keeps the samples noisy.
        b = uint8_t(seed >> 24);
    }
    return v;
}

// Compresses with default options apart from the thread count, into a buffer of exactly
// kavo_compress_bound bytes, and returns the stream cut to its real size. On failure it records a
// test failure and returns an empty vector, so a caller goes on with no stream.
std::vector<uint8_t> compressC(const kavo_params& p, const std::vector<uint8_t>& image,
                               int32_t threads = 0) {
    kavo_options o;
    kavo_options_init(&o);
    o.threads = threads;
    std::vector<uint8_t> out(kavo_compress_bound(&p));
    const int64_t n = kavo_compress(&p, image.data(), image.size(), out.data(), out.size(), &o);
    // EXPECT and not ASSERT, because the fatal form of GoogleTest returns without a value and
    // compiles only in void functions.
    EXPECT_GT(n, 0) << kavo_status_string(n);
    // Errors are negative; converted straight to size_t they would ask for an enormous vector,
    // hence the clamp to 0.
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

struct PresetCase {
    int32_t channels, quality, speed;
};

class CPreset : public ::testing::TestWithParam<PresetCase> {};

// The preset equals the compressor tool's settings, and the C call gives the
// C++ call's stream and samples.
TEST_P(CPreset, SameStreamAsTheCppInterface) {
    const PresetCase c = GetParam();
    const int32_t w = 45, h = 31;
    const auto image = noise(size_t(w) * h * c.channels, 7);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, c.channels, c.quality, c.speed), KAVO_OK);

    // Restates the preset's choices by hand, so a change to the preset shows up here as a
    // different stream. Speed 1 selects the context coder, 2 the adaptive one and 3 the static
    // one.
    const int32_t encoder = c.speed == 1   ? kavo::EncoderContext
                            : c.speed == 2 ? kavo::EncoderAdaptive
                                           : kavo::EncoderStatic;
    // The cubic filter needs both a lossy quality and speed 1. Of the cases below, {3, 200, 1}
    // gets it, while {4, 300, 2} is lossy but stays linear because of its speed.
    const int32_t filter = c.quality < 1024 && c.speed == 1 ? kavo::LiftCubic : kavo::LiftLinear;
    kavo::Header header(w, h, 1, c.channels, 0, c.quality, 1, 7, filter, 0, encoder,
                        c.channels == 3 ? kavo::LayoutBGR : 0);
    // Only three-channel images get a colour program and the BGR layout. The bound is computed
    // with the same program pointer that compress receives, since the program is part of what the
    // bound depends on.
    const kavo::ColorTransformProgram* program =
        c.channels == 3 ? &kavo::defaultColorProgram() : nullptr;
    std::vector<uint8_t> expected(kavo::compressBound(header, program));
    const int64_t n =
        kavo::compress(image.data(), header, expected.data(), expected.size(), program);
    ASSERT_GT(n, 0);
    expected.resize(size_t(n));
    const auto stream = compressC(p, image);
    EXPECT_EQ(stream, expected);

    // Both decoders start from equal streams, so their samples must agree at any quality,
    // including lossy ones where neither matches the source image.
    std::vector<uint8_t> cpp(image.size()), viaC(image.size());
    kavo::Header d;
    ASSERT_EQ(kavo::decompress(cpp.data(), d, expected.data(), expected.size(), false), 0);
    ASSERT_EQ(kavo_decompress(stream.data(), stream.size(), viaC.data(), viaC.size(), 0, nullptr,
                              nullptr),
              KAVO_OK);
    EXPECT_EQ(viaC, cpp);
    // Quality 1024 is the lossless setting; only there can the decoded samples be held against the
    // original.
    if (c.quality == 1024) {
        EXPECT_EQ(viaC, image);
    }
}

// The first three cases run each speed losslessly on three channels; the others add the lossy
// cubic path, a single channel, and four channels with a lossy quality, the last two without a
// colour program.
INSTANTIATE_TEST_SUITE_P(Presets, CPreset,
                         ::testing::Values(PresetCase{3, 1024, 1}, PresetCase{3, 1024, 2},
                                           PresetCase{3, 1024, 3}, PresetCase{3, 200, 1},
                                           PresetCase{1, 1024, 1}, PresetCase{4, 300, 2}));

// A call's thread count changes neither the stream nor the OpenMP setting.
TEST(CInterface, ThreadOptionIsPerCall) {
    const int32_t w = 300, h = 220;
    const auto image = noise(size_t(w) * h * 3, 11);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 3, 1024, 1), KAVO_OK);
    // Read before the first call, so that a thread count left behind by any of the calls below
    // shows up as a difference.
    const int before = omp_get_max_threads();
    const auto one = compressC(p, image, 1);
    // 0 leaves the choice to the library, 3 does not divide the image sides evenly into equal
    // shares of 220 rows, and 8 may exceed the processors present. Each must reproduce the
    // single-threaded stream exactly.
    for (int32_t threads : {0, 3, 8}) {
        EXPECT_EQ(compressC(p, image, threads), one) << threads << " threads";
        EXPECT_EQ(omp_get_max_threads(), before);
    }
}

// The parallel limit drives every loop onto the team for one call and
// changes no byte; options of the size before the field still work.
TEST(CInterface, ParallelLimitOptionIsPerCall) {
    const int32_t w = 300, h = 220;
    const auto image = noise(size_t(w) * h * 3, 12);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 3, 700, 1), KAVO_OK);
    // Reference stream and samples come from default options; the two option sets below must
    // reproduce both. Quality 700 is lossy, so the decoded samples are compared with this decode
    // and not with the image.
    const auto expected = compressC(p, image);
    std::vector<uint8_t> decodedExpected(image.size());
    ASSERT_EQ(kavo_decompress(expected.data(), expected.size(), decodedExpected.data(),
                              decodedExpected.size(), 0, nullptr, nullptr),
              KAVO_OK);

    kavo_options everyLoop;
    kavo_options_init(&everyLoop);
    EXPECT_EQ(everyLoop.parallel_min_samples, 0);
    everyLoop.threads = 4;
    everyLoop.parallel_min_samples = 1;
    kavo_options earlier;
    kavo_options_init(&earlier);
    // Ends the struct just before parallel_min_samples, as a caller built against a shorter
    // kavo_options would report it. The library must accept that size and go by its default for
    // the field.
    earlier.struct_size = offsetof(kavo_options, parallel_min_samples);
    for (const kavo_options* o : {&everyLoop, &earlier}) {
        std::vector<uint8_t> stream(kavo_compress_bound(&p));
        const int64_t n =
            kavo_compress(&p, image.data(), image.size(), stream.data(), stream.size(), o);
        ASSERT_GT(n, 0) << kavo_status_string(n);
        stream.resize(size_t(n));
        EXPECT_EQ(stream, expected);
        std::vector<uint8_t> decoded(image.size());
        EXPECT_EQ(kavo_decompress(stream.data(), stream.size(), decoded.data(), decoded.size(), 0,
                                  nullptr, o),
                  KAVO_OK);
        EXPECT_EQ(decoded, decodedExpected);
        // The limits live in kavo::parallelMinimum, outside the options. After a call with a limit
        // of 1 they must be back at their default-constructed values, or later calls would inherit
        // the setting.
        EXPECT_EQ(kavo::parallelMinimum.samples, kavo::ParallelMinimum{}.samples);
        EXPECT_EQ(kavo::parallelMinimum.coefficients, kavo::ParallelMinimum{}.coefficients);
    }
}

// The scoped team size sizes the calling thread's loops and is undone.
TEST(CInterface, ScopedTeamSizeSizesTheCallersLoops) {
    const int32_t outside = kavo::teamSize();
    {
        const kavo::ScopedTeamSize three(3);
        EXPECT_EQ(kavo::teamSize(), 3);
        {
            // A size of 0 asks for the library's own choice, which must lie between one thread and
            // the processor count. The nested scope also checks that the outer value of 3 does not
            // leak into it.
            const kavo::ScopedTeamSize all(0);
            EXPECT_GE(kavo::teamSize(), 1);
            EXPECT_LE(kavo::teamSize(), omp_get_num_procs());
        }
        // The inner object's destructor must restore the enclosing scope's 3, not the value from
        // outside both scopes.
        EXPECT_EQ(kavo::teamSize(), 3);
    }
    EXPECT_EQ(kavo::teamSize(), outside);
}

// Arguments the library cannot use are refused without touching a buffer.
TEST(CInterface, RefusesUnusableArguments) {
    const auto image = noise(8 * 6 * 3, 3);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, 8, 6, 3, 1024, 1), KAVO_OK);
    std::vector<uint8_t> out(kavo_compress_bound(&p));
    kavo_options o;
    kavo_options_init(&o);

    kavo_params small = p;
    // One byte less than the full struct is already too short for kavo_params, unlike
    // kavo_options, where an earlier, shorter size is accepted.
    small.struct_size = sizeof(kavo_params) - 1;
    kavo_params noProgram = p;
    // The preset for three channels set a program and its length; clearing just the pointer leaves
    // a length that refers to nothing.
    noProgram.color_program = nullptr;
    kavo_options negative = o;
    negative.threads = -1;
    kavo_options unsized = o;
    unsized.struct_size = 0;
    kavo_options negativeLimit = o;
    negativeLimit.parallel_min_samples = -1;
    // Each row spoils one argument and keeps the others valid, so the expected error can come only
    // from that one. A null out has a second use: for the allocating call it stands for a null
    // result pointer.
    struct Case {
        const char* what;
        const kavo_params* params;
        const uint8_t* image;
        uint8_t* out;
        const kavo_options* options;
        int64_t expected;
    } cases[] = {
        {"null params", nullptr, image.data(), out.data(), &o, KAVO_ERROR_INVALID_ARGUMENT},
        {"short params", &small, image.data(), out.data(), &o, KAVO_ERROR_INVALID_ARGUMENT},
        {"program length without program", &noProgram, image.data(), out.data(), &o,
         KAVO_ERROR_INVALID_ARGUMENT},
        {"null image", &p, nullptr, out.data(), &o, KAVO_ERROR_INVALID_ARGUMENT},
        {"null output", &p, image.data(), nullptr, &o, KAVO_ERROR_INVALID_ARGUMENT},
        {"negative threads", &p, image.data(), out.data(), &negative, KAVO_ERROR_INVALID_ARGUMENT},
        {"unsized options", &p, image.data(), out.data(), &unsized, KAVO_ERROR_INVALID_ARGUMENT},
        {"negative parallel limit", &p, image.data(), out.data(), &negativeLimit,
         KAVO_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kavo_compress(c.params, c.image, image.size(), c.out, out.size(), c.options),
                  c.expected)
            << c.what;
        // The allocating form refuses the same, with no stream handed out.
        uint8_t* owned = out.data();
        // owned starts out non-null so that a reset is visible. A refused call must set it to
        // null, which keeps a caller from freeing or reading a stale pointer; in the row without a
        // result pointer it must keep its old value.
        EXPECT_EQ(kavo_compress_alloc(c.params, c.image, image.size(), c.out ? &owned : nullptr,
                                      c.options),
                  c.expected)
            << c.what;
        EXPECT_EQ(owned, c.out ? nullptr : out.data()) << c.what;
    }
    EXPECT_EQ(kavo_validate(nullptr), KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kavo_compress_bound(&small), 0u);
    kavo_params bad = p;
    // The struct itself is well formed here and only a header value is illegal, so the answer is
    // MALFORMED and not INVALID_ARGUMENT.
    bad.block_size = 1;
    EXPECT_EQ(kavo_validate(&bad), KAVO_ERROR_MALFORMED);
    EXPECT_EQ(kavo_compress(&bad, image.data(), image.size(), out.data(), out.size(), nullptr),
              KAVO_ERROR_MALFORMED);
    uint8_t* owned = out.data();
    EXPECT_EQ(kavo_compress_alloc(&bad, image.data(), image.size(), &owned, nullptr),
              KAVO_ERROR_MALFORMED);
    EXPECT_EQ(owned, nullptr);
    // The image is one byte short of 8 * 6 * 3 = 144, which the size check must catch before
    // anything is allocated for the caller.
    EXPECT_EQ(kavo_compress_alloc(&p, image.data(), image.size() - 1, &owned, nullptr),
              KAVO_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(owned, nullptr);
    kavo_free(nullptr);

    const auto stream = compressC(p, image);
    // The fill value makes any write visible: after the three refused decodes below every byte
    // must still be 0x77.
    std::vector<uint8_t> decoded(image.size(), 0x77);
    // A row takes 8 * 3 = 24 bytes, so a stride of 23 would make rows overlap.
    EXPECT_EQ(kavo_decompress(stream.data(), stream.size(), decoded.data(), decoded.size(),
                              8 * 3 - 1, nullptr, nullptr),
              KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(
        kavo_decompress(stream.data(), stream.size(), nullptr, decoded.size(), 0, nullptr, nullptr),
        KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kavo_decompress(nullptr, 40, decoded.data(), decoded.size(), 0, nullptr, nullptr),
              KAVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(decoded, std::vector<uint8_t>(image.size(), 0x77));
}

// Probing and scanning: the header, completeness and the bytes held, for
// whole streams, prefixes, trailing bytes and inputs that are no stream.
TEST(CInterface, ProbeReportsCompletenessAndStreamBytes) {
    const int32_t w = 64, h = 40;
    const auto image = noise(size_t(w) * h * 3, 5);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 3, 1024, 2), KAVO_OK);
    auto stream = compressC(p, image);
    const size_t n = stream.size();

    kavo_info info;
    kavo_info_init(&info);
    ASSERT_EQ(kavo_probe(stream.data(), n, &info), KAVO_OK);
    EXPECT_EQ(info.complete, 1);
    EXPECT_EQ(info.stream_bytes, n);
    EXPECT_EQ(info.params.encoder, KAVO_ENCODER_ADAPTIVE);
    EXPECT_EQ(info.params.version, 1);

    stream.resize(n + 13, 0xAB);  // trailing bytes are not the stream's
    ASSERT_EQ(kavo_probe(stream.data(), stream.size(), &info), KAVO_OK);
    EXPECT_EQ(info.stream_bytes, n);

    // For a prefix the probe returns a positive byte count, larger than what was given, instead of
    // an error. The same number is stored in wanted_size, and stream_bytes cannot exceed the bytes
    // supplied.
    const int64_t wanted = kavo_probe(stream.data(), n / 2, &info);
    EXPECT_GT(wanted, int64_t(n / 2));
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(info.wanted_size, wanted);
    EXPECT_LE(info.stream_bytes, n / 2);

    // Even ten bytes are no error: the result is the size to supply next. The level query further
    // down answers 28 for a 20-byte prefix as well.
    EXPECT_EQ(kavo_probe(stream.data(), 10, &info), 28);
    std::vector<uint8_t> junk(64, 0x11);
    EXPECT_EQ(kavo_probe(junk.data(), junk.size(), &info), KAVO_ERROR_MALFORMED);

    // Samples deeper than 8 bits cannot be decoded, but the probe still
    // reports the header.
    std::vector<uint8_t> deep(stream.begin(), stream.begin() + long(n));
    // Byte 23 is 5 * 4 + 3, the highest byte of word 5 in little-endian order, so the stored 8
    // reads as a depth of 8 + 1 = 9.
    deep[23] = 8;  // bitDepth 9 (bits 31-24 of word 5 hold bitDepth - 1)
    EXPECT_EQ(kavo_probe(deep.data(), deep.size(), &info), KAVO_ERROR_TYPE_MISMATCH);
    EXPECT_EQ(info.params.bit_depth, 9);
    EXPECT_EQ(info.params.width, w);

    // A scan needs no image.
    kavo_options scan;
    kavo_options_init(&scan);
    scan.scan_only = 1;
    // A null output with size 0 would otherwise be refused; scan_only makes it legal, and the info
    // is still filled in.
    EXPECT_EQ(kavo_decompress(stream.data(), n, nullptr, 0, 0, &info, &scan), KAVO_OK);
    EXPECT_EQ(info.complete, 1);
}

// The level index: contiguous byte ranges, coarsest first, ending at the
// stream's end; a prefix holds exactly the levels that end within it.
TEST(CInterface, LevelsTellWhereEachLevelLies) {
    const int32_t w = 150, h = 90;
    const auto image = noise(size_t(w) * h * 3, 21);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 3, 1024, 1), KAVO_OK);
    const auto stream = compressC(p, image);
    std::vector<kavo_level> levels(16);
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), levels.data(), levels.size(), &count),
              KAVO_OK);
    // Steps halve from 128 to 1, giving eight levels: index 0 has step 128, index 3 has 16 and
    // index 7 has 1. The count must be exact because the loops below index by it.
    ASSERT_EQ(count, 8u);  // steps 128 .. 1
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(levels[i].step, int64_t(128) >> i);
        EXPECT_EQ(levels[i].complete, 1);
        EXPECT_LT(levels[i].begin, levels[i].end);
        if (i > 0) {
            EXPECT_EQ(levels[i].begin, levels[i - 1].end);
        }
    }
    EXPECT_EQ(levels[count - 1].end, stream.size());

    // The first cut holds levels 0 to 4 completely, the second misses the last four bytes of level
    // 4 and so completes only 0 to 3, and the third falls wherever a third of the stream ends.
    for (size_t cut : {size_t(levels[4].end), size_t(levels[4].end) - 4, stream.size() / 3}) {
        std::vector<kavo_level> part(count);
        size_t n = 0;
        const int64_t r = kavo_levels(stream.data(), cut, part.data(), part.size(), &n);
        EXPECT_GT(r, 0) << cut;
        ASSERT_EQ(n, count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(part[i].complete, levels[i].end <= cut ? 1 : 0) << cut << " level " << i;
            // In a prefix, an end of 0 means the position is not known yet and is skipped. An end
            // that is given must be the true one, even when it lies past the cut.
            if (part[i].end) {
                EXPECT_EQ(part[i].end, levels[i].end);
            }
        }
    }

    // Fewer slots than levels: the count still says how many there are.
    kavo_level first;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), &first, 1, &count), KAVO_OK);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(first.step, 128);
    // Too short for any level to be listed: count must be overwritten with 0 and not keep the 8
    // from the call before. A null array is fine with capacity 0, but not with capacity 1 as in
    // the next call.
    EXPECT_EQ(kavo_levels(stream.data(), 20, nullptr, 0, &count), 28);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(kavo_levels(stream.data(), stream.size(), nullptr, 1, &count),
              KAVO_ERROR_INVALID_ARGUMENT);
}

// Layers and strides together; the limit counts every sample.
TEST(CInterface, StridedLayersAndSampleLimit) {
    const int32_t w = 19, h = 7, layers = 3;
    const auto image = noise(size_t(w) * h * layers, 9);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 1, 1024, 1), KAVO_OK);
    // The preset has no layer argument, so the count is set afterwards and before compressC, which
    // takes its bound from these parameters.
    p.layers = layers;
    const auto stream = compressC(p, image);
    const size_t stride = 32;
    // The last row needs no padding after it: (21 - 1) * 32 + 19 = 659 bytes. The decode with 658
    // bytes below must therefore fail.
    std::vector<uint8_t> out((layers * h - 1) * stride + w, 0);
    ASSERT_EQ(kavo_decompress(stream.data(), stream.size(), out.data(), out.size(), stride, nullptr,
                              nullptr),
              KAVO_OK);
    // Layers follow one another at the same stride, so row r runs through all of them; layer 1
    // starts at row 7.
    for (int32_t r = 0; r < layers * h; ++r)
        EXPECT_EQ(0, std::memcmp(&out[r * stride], &image[size_t(r) * w], w)) << "row " << r;
    EXPECT_EQ(kavo_decompress(stream.data(), stream.size(), out.data(), out.size() - 1, stride,
                              nullptr, nullptr),
              KAVO_ERROR_BUFFER_TOO_SMALL);

    kavo_options o;
    kavo_options_init(&o);
    // The limit is inclusive: 19 * 7 * 3 = 399 samples pass with a limit of 399 and fail with 398.
    // Counting a single layer would give 133 and let both through.
    for (uint64_t limit : {uint64_t(w) * h * layers, uint64_t(w) * h * layers - 1}) {
        o.max_samples = limit;
        const int64_t expected = limit < uint64_t(w) * h * layers ? KAVO_ERROR_LIMIT : KAVO_OK;
        EXPECT_EQ(kavo_decompress(stream.data(), stream.size(), out.data(), out.size(), stride,
                                  nullptr, &o),
                  expected)
            << limit;
    }
}

// Scaled and region decodes through the options: the C++ calls' images,
// their sizes in the info, and scales or rectangles without samples refused.
TEST(CInterface, ScaleAndRegionOptions) {
    const int32_t w = 53, h = 29;
    const auto image = noise(size_t(w) * h * 3, 17);
    kavo_params p;
    ASSERT_EQ(kavo_params_preset(&p, w, h, 3, 1024, 1), KAVO_OK);
    const auto stream = compressC(p, image);
    kavo_options o;
    kavo_options_init(&o);
    o.scale_shift = 2;
    const size_t sw = 14, sh = 8;  // ceil(53 / 4), ceil(29 / 4)
    std::vector<uint8_t> viaC(sw * sh * 3), cpp(sw * sh * 3);
    kavo_info info;
    // Only the size is set here, without kavo_info_init; the remaining members have no defined
    // value until the decode fills them.
    info.struct_size = sizeof info;
    ASSERT_EQ(kavo_decompress(stream.data(), stream.size(), viaC.data(), viaC.size(), 0, &info, &o),
              KAVO_OK);
    EXPECT_EQ(info.image_width, int32_t(sw));
    EXPECT_EQ(info.image_height, int32_t(sh));
    // The level count describes the whole stream, down to step 1, although a decode at a quarter
    // of the size yields a smaller image.
    EXPECT_EQ(info.levels, 6);  // steps 32 .. 1
    kavo::Header d;
    ASSERT_EQ(kavo::decompressScaled(cpp.data(), d, stream.data(), stream.size(), 2), 0);
    EXPECT_EQ(viaC, cpp);
    EXPECT_EQ(
        kavo_decompress(stream.data(), stream.size(), viaC.data(), viaC.size() - 1, 0, nullptr, &o),
        KAVO_ERROR_BUFFER_TOO_SMALL);
    // A region at that scale: the C++ call's image, its size in the info.
    o.region_x = 9;
    // The rectangle is given in full-size samples. Columns 9 to 28 contain the multiples of four
    // 12, 16, 20, 24 and 28, and rows 4 to 16 contain 4, 8, 12 and 16, which gives the 5 by 4
    // result.
    o.region_y = 4;
    o.region_width = 20;
    o.region_height = 13;
    const size_t rw = 5, rh = 4;  // ceil(29 / 4) - ceil(9 / 4), ceil(17 / 4) - ceil(4 / 4)
    std::vector<uint8_t> region(rw * rh * 3), regionCpp(rw * rh * 3);
    ASSERT_EQ(
        kavo_decompress(stream.data(), stream.size(), region.data(), region.size(), 0, &info, &o),
        KAVO_OK);
    EXPECT_EQ(info.image_width, int32_t(rw));
    EXPECT_EQ(info.image_height, int32_t(rh));
    ASSERT_EQ(
        kavo::decompressRegion(regionCpp.data(), d, stream.data(), stream.size(), 2, 9, 4, 20, 13),
        0);
    EXPECT_EQ(region, regionCpp);
    // 9 + 60 = 69 reaches past the width of 53; the rectangle is refused, not clipped.
    o.region_width = 60;  // past the right side
    EXPECT_EQ(
        kavo_decompress(stream.data(), stream.size(), region.data(), region.size(), 0, nullptr, &o),
        KAVO_ERROR_INVALID_ARGUMENT);
    o.region_width = 0;  // a height without a width
    EXPECT_EQ(
        kavo_decompress(stream.data(), stream.size(), region.data(), region.size(), 0, nullptr, &o),
        KAVO_ERROR_INVALID_ARGUMENT);

    o.region_height = 0;
    // A shift of 6 means a step of 64, beyond the stream's coarsest step of 32 and larger than
    // both sides of the image.
    o.scale_shift = 6;
    EXPECT_EQ(
        kavo_decompress(stream.data(), stream.size(), viaC.data(), viaC.size(), 0, nullptr, &o),
        KAVO_ERROR_INVALID_ARGUMENT);
}

// Every result has its own text.
TEST(CInterface, StatusStringsAreDistinct) {
    std::set<std::string> seen;
    // The 100 stands for the positive results, the byte counts that a call returns when it wants
    // more data; they need a text of their own too.
    for (int64_t r : std::initializer_list<int64_t>{
             KAVO_OK, KAVO_ERROR_OVERFLOW, KAVO_ERROR_MALFORMED, KAVO_ERROR_TYPE_MISMATCH,
             KAVO_ERROR_OUT_OF_MEMORY, KAVO_ERROR_INVALID_ARGUMENT, KAVO_ERROR_BUFFER_TOO_SMALL,
             KAVO_ERROR_LIMIT, int64_t(100)}) {
        const std::string s = kavo_status_string(r);
        EXPECT_NE(s, "unknown result") << r;
        // insert reports false for a text already in the set, which is how two results sharing one
        // text are found.
        EXPECT_TRUE(seen.insert(s).second) << s;
    }
    EXPECT_STREQ(kavo_status_string(-8), "unknown result");
    size_t length = 0;
    const int32_t* program = kavo_default_color_program(&length);
    EXPECT_EQ(std::vector<int32_t>(program, program + length), kavo::defaultColorProgram());
}

}  // namespace
