// The incremental decoder seen through the allocator shim: with any one
// allocation of any update failing (also inside parallel loops), the update
// either succeeds or returns StatusOutOfMemory with everything it shows as
// before, and its retry and every later update give decompress's result and
// image; many planes and a long colour program cost memory and work that
// follow the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "bitstream.h"
#include "color_program.h"
#include "header.h"
#include "kavo/kavo.h"
#include "kavo/kavo_c.h"
#include "parallel.h"
#include "prefix_decode.h"
#include "scoped_threads.h"
#include "stream_cases.h"

namespace kavo {
namespace {

using fixture::compressCase;
using fixture::decodePrefix;
using fixture::PrefixDecode;
using fixture::ScopedThreads;
using fixture::StreamCase;

// What a decoder shows between updates.
struct Shown {
    bool hasImage = false;
    std::vector<uint8_t> image;
    uint64_t streamBytes = 0;
    bool hasHeader = false;
    int32_t width = 0;

    bool operator==(const Shown&) const = default;
};

// The C++ object and the C handle behind one interface.
class CppDecoder {
public:
    int64_t append(const uint8_t* data, size_t size) { return decoder_.append(data, size); }
    int64_t update() { return decoder_.update(); }
    Shown shown() const {
        Shown s;
        s.hasImage = decoder_.image() != nullptr;
        if (s.hasImage) s.image.assign(decoder_.image(), decoder_.image() + decoder_.imageSize());
        s.streamBytes = decoder_.streamBytes();
        s.hasHeader = decoder_.hasHeader();
        s.width = decoder_.header().width;
        return s;
    }

private:
    IncrementalDecoder decoder_;
};

class CDecoder {
public:
    CDecoder() {
        kavo_options options;
        kavo_options_init(&options);
        options.threads = 3;
        options.parallel_min_samples = 1;
        EXPECT_EQ(kavo_stream_create(&options, &stream_), KAVO_OK);
    }
    ~CDecoder() { kavo_stream_destroy(stream_); }
    CDecoder(const CDecoder&) = delete;
    CDecoder& operator=(const CDecoder&) = delete;

    int64_t append(const uint8_t* data, size_t size) {
        return kavo_stream_append(stream_, data, size);
    }
    int64_t update() {
        info_.struct_size = sizeof info_;
        return kavo_stream_update(stream_, &info_);
    }
    Shown shown() const {
        Shown s;
        size_t size = 0;
        const uint8_t* image = kavo_stream_image(stream_, &size);
        s.hasImage = image != nullptr;
        if (image) s.image.assign(image, image + size);
        return s;
    }
    const kavo_info& info() const { return info_; }

private:
    kavo_stream* stream_ = nullptr;
    kavo_info info_{};
};

// A stream, the ends of the pieces it is fed in, and decompress's result
// and image for each of those prefixes.
struct Feed {
    std::string name;
    std::vector<uint8_t> stream;
    std::vector<size_t> ends;
    std::vector<PrefixDecode> expected;
};

Feed feedOf(const StreamCase& c, const std::vector<double>& cuts) {
    Feed f{c.name, compressCase(c), {}, {}};
    for (const double cut : cuts) {
        // Up to 1 a share of the stream, above it a count of bytes.
        const double bytes = cut > 1 ? cut : double(f.stream.size()) * cut;
        const size_t end = std::min(f.stream.size(), size_t(bytes));
        f.ends.push_back(end);
        f.expected.push_back(decodePrefix(f.stream, end));
    }
    return f;
}

template <class Decoder>
void give(Decoder& d, const Feed& f, size_t piece) {
    const size_t begin = piece ? f.ends[piece - 1] : 0;
    ASSERT_EQ(d.append(f.stream.data() + begin, f.ends[piece] - begin), StatusOk);
}

// The result of update `piece` and the image it shows are decompress's.
template <class Decoder>
void expectDecompress(const Decoder& d, int64_t result, const Feed& f, size_t piece,
                      const std::string& what) {
    const PrefixDecode& e = f.expected[piece];
    ASSERT_EQ(result, e.result) << what;
    if (!e.image.empty()) {
        const Shown s = d.shown();
        ASSERT_TRUE(s.hasImage) << what;
        ASSERT_TRUE(s.image == e.image) << what;
    }
}

// Fails allocation n of update u, for every u and every n that update
// reaches, retries a failed update and runs the rest of the feed.
template <class Decoder>
void sweep(const Feed& f, const char* path) {
    // Parallel loops even on these small images, with a small team.
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    const ScopedThreads threads(3);
    for (size_t u = 0; u < f.ends.size(); ++u) {
        int64_t reached;
        {
            Decoder d;
            for (size_t v = 0; v < u; ++v) {
                give(d, f, v);
                d.update();
            }
            give(d, f, u);
            alloc_shim::start(0, true);
            const int64_t result = d.update();
            const alloc_shim::Report r = alloc_shim::stop();
            reached = r.allocations;
            EXPECT_EQ(r.inParallel, 0) << f.name << " " << path << " update " << u;
            expectDecompress(d, result, f, u, f.name + " clean");
        }
        for (int64_t n = 1; n <= reached; ++n) {
            const std::string what = f.name + " " + path + ", update " + std::to_string(u) +
                                     ", allocation " + std::to_string(n);
            Decoder d;
            for (size_t v = 0; v < u; ++v) {
                give(d, f, v);
                d.update();
            }
            give(d, f, u);
            const Shown before = d.shown();
            alloc_shim::start(n, true);
            int64_t result = d.update();
            const alloc_shim::Report r = alloc_shim::stop();
            ASSERT_TRUE(r.injected) << what;
            if (result == StatusOutOfMemory) {
                ASSERT_TRUE(d.shown() == before)
                    << what << ": a failed update changed what it shows";
                result = d.update();
            }
            expectDecompress(d, result, f, u, what + ", retried");
            for (size_t v = u + 1; v < f.ends.size(); ++v) {
                give(d, f, v);
                expectDecompress(d, d.update(), f, v, what + ", then update " + std::to_string(v));
            }
        }
    }
}

// Plain layouts with every coder, both filters, layers and the colour
// program, and a mosaic; each fed in three to five pieces that end inside
// the program (36 bytes: the header and a word), inside the coarse and the
// fine levels, and at the end.
std::vector<Feed> sweepFeeds() {
    struct Entry {
        StreamCase c;
        std::vector<double> cuts;
    };
    // name, width, height, layers, channels, quality, encoder, filter,
    // layout, program, blockSize; the pieces' ends.
    const Entry entries[] = {
        {{"ContextLosslessProgram", 40, 28, 1, 3, 1024, EncoderContext, LiftLinear, LayoutBGR, true,
          3},
         {36, 0.3, 0.75, 1.0}},
        {{"AdaptiveCubicLossyLayers", 37, 21, 2, 3, 300, EncoderAdaptive, LiftCubic, LayoutBGR,
          true, 2},
         {0.1, 0.4, 0.6, 0.9, 1.0}},
        {{"StaticTwoChannels", 45, 19, 1, 2, 700, EncoderStatic, LiftLinear, 0, false, 3},
         {0.2, 0.5, 1.0}},
        {{"ContextZeroGreyCubic", 29, 31, 1, 1, 1024, 5, LiftCubic, 0, false, 2},
         {0.15, 0.35, 0.5, 0.8, 1.0}},
        {{"MosaicSmoothed", 34, 26, 1, 1, 200, EncoderContext, LiftCubic, LayoutMosaicOddA, false,
          3},
         {0.3, 0.7, 1.0}},
    };
    std::vector<Feed> feeds;
    for (const Entry& e : entries) feeds.push_back(feedOf(e.c, e.cuts));
    return feeds;
}

TEST(IncrementalAllocationFailure, EveryFailedUpdateCanBeRetried) {
    for (const Feed& f : sweepFeeds()) sweep<CppDecoder>(f, "IncrementalDecoder");
}

TEST(IncrementalAllocationFailure, EveryFailedStreamUpdateCanBeRetried) {
    for (const Feed& f : sweepFeeds()) sweep<CDecoder>(f, "kavo_stream");
}

TEST(IncrementalAllocationFailure, ADecoderFreesEverything) {
    const Feed f = sweepFeeds()[0];
    alloc_shim::start();
    {
        IncrementalDecoder d;
        for (size_t piece = 0; piece < f.ends.size(); ++piece) {
            give(d, f, piece);
            d.update();
        }
    }
    const alloc_shim::Report r = alloc_shim::stop();
    EXPECT_EQ(r.liveBlocks, 0);
    EXPECT_EQ(r.liveBytes, 0);
}

// ---- Many planes and long programs -----------------------------------------

// A 1 x 1 image of `channels` channels whose program makes every plane but
// the first from itself and `terms` others.
std::vector<uint8_t> manyPlaneStream(int32_t channels, int32_t terms) {
    ColorTransformProgram program;
    for (int32_t k = 1; k < channels; ++k) {
        program.push_back(k);
        for (int32_t i = 1; i <= terms; ++i) {
            program.push_back((k + i * 7) % channels == k ? 0 : (k + i * 7) % channels);
            program.push_back(i % 3 + 1);
        }
        program.insert(program.end(), {-1, 16, k % 2});
    }
    program.push_back(-1);
    Header h(1, 1, 1, channels, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, 0);
    std::vector<uint8_t> image(static_cast<size_t>(channels));
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 37);
    std::vector<uint8_t> stream(compressBound(h, &program));
    const int64_t size = compress(image.data(), h, stream.data(), stream.size(), &program);
    EXPECT_GT(size, 0);
    stream.resize(size_t(std::max<int64_t>(size, 0)));
    return stream;
}

// Feeds the stream in pieces; returns the last result.
int64_t feedInPieces(IncrementalDecoder& d, const std::vector<uint8_t>& stream, size_t piece,
                     size_t& updates) {
    int64_t result = 0;
    updates = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
        EXPECT_EQ(d.append(stream.data() + at, std::min(piece, stream.size() - at)), StatusOk);
        result = d.update();
        ++updates;
    }
    return result;
}

// The most memory one decompress of the stream holds at once, its caller's
// image not counted.
int64_t decompressPeak(const std::vector<uint8_t>& stream) {
    Header h;
    EXPECT_EQ(decompress(nullptr, h, stream.data(), stream.size(), false), StatusOk);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    alloc_shim::start();
    decompress(image.data(), h, stream.data(), stream.size(), false);
    return alloc_shim::stop().peakBytes;
}

// What the incremental decoder may hold beyond one decompress: the bytes
// kept (a vector that doubles, old and new both held while it grows), the
// image, and coefficients, planes and a scratch plane of two bytes per
// sample, where decompress has one array of them; and a little for its
// records of the program and the levels.
int64_t incrementalAllowance(const std::vector<uint8_t>& stream, int64_t samples) {
    return 3 * int64_t(stream.size()) + 7 * samples + 64 * 1024;
}

TEST(IncrementalMemory, ManyPlanesOfOneSampleNeedAboutWhatDecompressNeeds) {
    // 256 planes of one sample. The colour pass used to take a band of
    // 65,536 rows per plane and thread whatever the image's height:
    // 150 MB here with three threads, 7.7 GB for 4,096 planes.
    const ScopedThreads threads(3);
    const std::vector<uint8_t> stream = manyPlaneStream(256, 6);
    const PrefixDecode expected = decodePrefix(stream, stream.size());
    ASSERT_EQ(expected.result, StatusOk);
    const int64_t budget =
        decompressPeak(stream) + incrementalAllowance(stream, int64_t(expected.image.size()));
    for (const size_t piece : {stream.size(), size_t(512)}) {
        IncrementalDecoder d;
        size_t updates = 0;
        alloc_shim::start();
        const int64_t result = feedInPieces(d, stream, piece, updates);
        const alloc_shim::Report r = alloc_shim::stop();
        ASSERT_EQ(result, StatusOk) << piece;
        ASSERT_EQ(d.imageSize(), expected.image.size());
        EXPECT_EQ(0, std::memcmp(d.image(), expected.image.data(), expected.image.size()));
        EXPECT_LE(r.peakBytes, budget) << "pieces of " << piece;
    }
}

TEST(IncrementalMemory, AHeaderOfManyPlanesWithoutBlocksGetsDecompressResult) {
    // 16 x 65,536 planes of one sample, the empty program and two words of
    // a table of a million entries: decompress rebuilds an all-zero image
    // and asks for the table. The colour scratch of this header once came
    // to 200 GB, and update() ran out of memory.
    std::vector<uint8_t> stream(64);
    BitStream out(stream.data(), stream.size());
    Header h(1, 1, 16, 65536, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, 0);
    writeHeader(out, h);
    writeColorProgram(out, nullptr);
    stream.resize(out.wordsFrom(stream.data()) * 4 + 8);
    const PrefixDecode expected = decodePrefix(stream, stream.size());
    ASSERT_GT(expected.result, int64_t(stream.size()));
    ASSERT_EQ(expected.image.size(), size_t(16) * 65536);

    IncrementalDecoder d;
    ASSERT_EQ(d.append(stream.data(), stream.size()), StatusOk);
    alloc_shim::start();
    const int64_t result = d.update();
    const alloc_shim::Report r = alloc_shim::stop();
    EXPECT_EQ(result, expected.result);
    ASSERT_EQ(d.imageSize(), expected.image.size());
    EXPECT_EQ(0, std::memcmp(d.image(), expected.image.data(), expected.image.size()));
    // Without a block, no plane arrays: the image alone on top of the
    // program's records.
    EXPECT_LE(r.peakBytes, decompressPeak(stream) + int64_t(expected.image.size()));
}

TEST(IncrementalWork, AProgramArrivingInPiecesIsParsedOnce) {
    // A stream cut inside its program, fed in pieces of 64 bytes: parsing
    // the program again at each update costs allocations (one per step and
    // source for the parser's sets) at each; parsed once, the pieces cost
    // about what the whole prefix in one update costs.
    const std::vector<uint8_t> whole = manyPlaneStream(128, 32);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
    IncrementalDecoder once;
    ASSERT_EQ(once.append(cut.data(), cut.size()), StatusOk);
    alloc_shim::start();
    const int64_t expected = once.update();
    const int64_t oneUpdate = alloc_shim::stop().allocations;
    ASSERT_EQ(expected, decodePrefix(cut, cut.size()).result);
    ASSERT_GT(expected, int64_t(cut.size()));

    IncrementalDecoder pieces;
    size_t updates = 0;
    alloc_shim::start();
    const int64_t result = feedInPieces(pieces, cut, 64, updates);
    const int64_t inPieces = alloc_shim::stop().allocations;
    EXPECT_EQ(result, expected);
    ASSERT_GT(updates, 40u);
    // Each append may grow the kept bytes once.
    EXPECT_LE(inPieces, oneUpdate + int64_t(updates)) << "one update " << oneUpdate;
}

}  // namespace
}  // namespace kavo
