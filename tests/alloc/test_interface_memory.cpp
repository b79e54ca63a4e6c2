// Memory of the calls that read no samples or size buffers for the caller,
// seen through the allocator shim: a probe, a level list and a scan cost
// memory bounded by the input whatever planes a header claims;
// compressBound tells an allocation failure from a refusal; and
// kavo_compress_alloc leaves exactly one allocation, the stream, behind.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "bitstream.h"
#include "color_program.h"
#include "kavo/kavo.h"
#include "kavo/kavo_c.h"

using namespace kavo;

namespace {

// Caps the address space for a scope, a few GiB above what the process
// maps already, so that a call that allocates for every claimed plane
// fails inside the test instead of taking the machine's memory. Sanitizer
// run times reserve and map memory of their own and go without the cap.
class AddressSpaceCap {
public:
    AddressSpaceCap() {
#if !defined(__SANITIZE_ADDRESS__)
        getrlimit(RLIMIT_AS, &saved_);
        unsigned long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) return;
        rlimit capped = saved_;
        capped.rlim_cur = rlim_t(pages) * 4096 + (rlim_t(4) << 30);
        if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < capped.rlim_cur) return;
        capped_ = setrlimit(RLIMIT_AS, &capped) == 0;
#endif
    }
    ~AddressSpaceCap() {
        if (capped_) setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

private:
    rlimit saved_{};
    bool capped_ = false;
};

void putWord(std::vector<uint8_t>& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
}

// A lossless context-coded header of 1 x 1 planes, then the colour program
// (null: only its final -1) and zero words up to `size` bytes. tableAt
// receives the byte offset of the first level's table.
std::vector<uint8_t> claimingStream(uint32_t layers, uint32_t channels,
                                    const ColorTransformProgram* program, size_t size,
                                    int64_t& tableAt) {
    std::vector<uint8_t> s;
    for (uint32_t v : {0x4F56414Bu, 1u, 1u, 1u, (layers - 1) << 16 | (channels - 1),
                       7u << 24 | 1023u << 13 | 5u, 0x020Au, 0u})
        putWord(s, v);
    std::vector<uint8_t> body(64);
    BitStream out(body.data(), body.size());
    writeColorProgram(out, program);
    s.insert(s.end(), body.begin(), body.begin() + (out.cursor - body.data()));
    tableAt = int64_t(s.size());
    s.resize(std::max(size, s.size()), 0);
    return s;
}

void expectClean(const alloc_shim::Report& r, const std::string& what) {
    EXPECT_EQ(r.liveBlocks, 0) << what << ": blocks leaked";
    EXPECT_EQ(r.liveBytes, 0) << what << ": bytes leaked";
}

// What a probe, a level list or a scan may allocate: the program read, the
// list of levels, a few small vectors (under 1 KB when this was written).
constexpr int64_t ScanBudget = 4 << 10;

// A probe, a level list and a scan of this stream: each returns `expected`
// within `budget` bytes and frees what it took.
void expectBoundedScans(const std::vector<uint8_t>& stream, int64_t expected, int64_t budget) {
    const AddressSpaceCap cap;
    kavo_info info;
    kavo_info_init(&info);
    alloc_shim::start();
    const int64_t probed = kavo_probe(stream.data(), stream.size(), &info);
    alloc_shim::Report r = alloc_shim::stop();
    EXPECT_EQ(probed, expected);
    EXPECT_EQ(info.wanted_size, expected > 0 ? expected : 0);
    EXPECT_LE(r.peakBytes, budget) << "kavo_probe";
    expectClean(r, "kavo_probe");

    kavo_level levels[40];
    size_t count = 0;
    alloc_shim::start();
    const int64_t listed = kavo_levels(stream.data(), stream.size(), levels, 40, &count);
    r = alloc_shim::stop();
    EXPECT_EQ(listed, expected);
    EXPECT_LE(r.peakBytes, budget) << "kavo_levels";
    expectClean(r, "kavo_levels");

    uint8_t none = 0;
    Header h;
    alloc_shim::start();
    const int64_t scanned = decompress(&none, h, stream.data(), stream.size(), true);
    r = alloc_shim::stop();
    EXPECT_EQ(scanned, expected);
    EXPECT_LE(r.peakBytes, budget) << "scan";
    expectClean(r, "scan");
}

}  // namespace

// 32,767 x 65,536 planes of 1 x 1 in 44 bytes: the only level's table of
// 2,147,418,112 entries lies beyond the input, so every call answers with
// the bytes that table needs, in a few kilobytes.
TEST(ScanMemory, ClaimedPlanesCostNothing) {
    const uint32_t layers = 32767, channels = 65536;
    const int64_t planes = int64_t(layers) * channels;
    const ColorTransformProgram lastPlaneChroma = {int32_t(planes - 1), -1, 1, 1, -1};
    struct Case {
        const char* name;
        const ColorTransformProgram* program;
        size_t size;
    } cases[] = {{"no program", nullptr, 44},
                 {"program flagging the last plane", &lastPlaneChroma, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t tableAt = 0;
        const std::vector<uint8_t> stream =
            claimingStream(layers, channels, c.program, c.size, tableAt);
        ASSERT_EQ(stream.size(), c.size);
        ASSERT_LT(tableAt, int64_t(c.size));
        // The table and one word more.
        expectBoundedScans(stream, tableAt + (planes + 1) * 4, ScanBudget);
    }

    int64_t tableAt = 0;
    const std::vector<uint8_t> stream = claimingStream(layers, channels, nullptr, 44, tableAt);
    EXPECT_EQ(tableAt, 36);
    kavo_level level;
    size_t count = 0;
    ASSERT_EQ(kavo_levels(stream.data(), stream.size(), &level, 1, &count), 36 + (planes + 1) * 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(level.step, 1);
    EXPECT_EQ(level.begin, 36u);
    EXPECT_EQ(level.end, 0u);
    EXPECT_EQ(level.complete, 0);
}

// A real stream with large tables (4 x 4 blocks of one 512 x 512 plane,
// 87 KB of tables): a scan keeps nothing per block, complete or cut.
TEST(ScanMemory, LargeTablesAreWalkedNotKept) {
    Header h(512, 512, 1, 1, 8, 1024, 1, 2, LiftLinear, 0, EncoderStatic, 0);
    const std::vector<uint8_t> image(size_t(512) * 512, 0);
    std::vector<uint8_t> stream(compressBound(h, nullptr));
    const int64_t size = compress(image.data(), h, stream.data(), stream.size(), nullptr);
    ASSERT_GT(size, 87000);
    stream.resize(size_t(size));
    expectBoundedScans(stream, StatusOk, ScanBudget);

    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + size / 2);
    Header d;
    uint8_t none = 0;
    const int64_t wanted = decompress(&none, d, cut.data(), cut.size(), true);
    EXPECT_GT(wanted, int64_t(cut.size()));
    expectBoundedScans(cut, wanted, ScanBudget);
}

// Failing each allocation of compressBound in turn: the status form says
// out-of-memory where the size form can only say 0; without a colour
// program nothing is allocated at all.
TEST(CompressBoundMemory, AllocationFailureIsToldApartFromRefusal) {
    const Header h(64, 48, 1, 3, 8, 1024, 1, 7, LiftLinear, 0, EncoderContext, LayoutBGR);
    const ColorTransformProgram& program = defaultColorProgram();
    size_t expected = 0;
    ASSERT_EQ(compressBound(h, &program, expected), StatusOk);
    ASSERT_EQ(expected, compressBound(h, &program));
    kavo_params params;
    ASSERT_EQ(kavo_params_preset(&params, 64, 48, 3, 1024, 1), KAVO_OK);
    ASSERT_EQ(kavo_compress_bound(&params), expected);

    int64_t failures = 0;
    for (int64_t failAt = 1;; ++failAt) {
        size_t bound = 1;
        alloc_shim::start(failAt);
        const int64_t result = compressBound(h, &program, bound);
        const size_t plain = compressBound(h, &program);
        size_t viaC = 1;
        const int64_t resultC = kavo_get_compress_bound(&params, &viaC);
        const alloc_shim::Report r = alloc_shim::stop();
        expectClean(r, "compressBound");
        if (!r.injected) break;
        ++failures;
        // One of the three calls met the failure; the others succeeded.
        const bool first = result == StatusOutOfMemory, second = plain == 0,
                   third = resultC == KAVO_ERROR_OUT_OF_MEMORY;
        EXPECT_EQ(int(first) + int(second) + int(third), 1) << "allocation " << failAt;
        EXPECT_EQ(bound, first ? 0 : expected);
        EXPECT_EQ(viaC, third ? 0 : expected);
    }
    EXPECT_GT(failures, 2);

    size_t bound = 0;
    alloc_shim::start(1);
    EXPECT_EQ(compressBound(h, nullptr, bound), StatusOk);
    const alloc_shim::Report r = alloc_shim::stop();
    EXPECT_EQ(r.allocations, 0);
    EXPECT_GT(bound, 0u);

    const Header refused(64, 48, 1, 3, 8, 1024, 1, 1, LiftLinear, 0, EncoderContext, LayoutBGR);
    bound = 1;
    EXPECT_EQ(compressBound(refused, &program, bound), StatusMalformed);
    EXPECT_EQ(bound, 0u);
    params.block_size = 1;
    EXPECT_EQ(kavo_get_compress_bound(&params, &bound), KAVO_ERROR_MALFORMED);
    EXPECT_EQ(kavo_get_compress_bound(&params, nullptr), KAVO_ERROR_INVALID_ARGUMENT);
}

// kavo_compress_alloc gives kavo_compress's stream in one allocation of
// its size (the working room is given back), and an allocation failure at
// any point leaves nothing behind.
TEST(CompressAllocMemory, OnlyTheStreamRemains) {
    const int32_t w = 96, h = 80;
    std::vector<uint8_t> image(size_t(w) * h * 3);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t((i * 7) ^ (i >> 5));
    kavo_params params;
    ASSERT_EQ(kavo_params_preset(&params, w, h, 3, 700, 1), KAVO_OK);
    std::vector<uint8_t> expected(kavo_compress_bound(&params));
    const int64_t size = kavo_compress(&params, image.data(), image.size(), expected.data(),
                                       expected.size(), nullptr);
    ASSERT_GT(size, 0);
    expected.resize(size_t(size));

    int64_t failures = 0;
    for (int64_t failAt = 1;; ++failAt) {
        SCOPED_TRACE("failing allocation " + std::to_string(failAt));
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        alloc_shim::start(failAt);
        const int64_t result =
            kavo_compress_alloc(&params, image.data(), image.size(), &out, nullptr);
        const alloc_shim::Report r = alloc_shim::stop();
        if (result == KAVO_ERROR_OUT_OF_MEMORY) {
            EXPECT_TRUE(r.injected);
            EXPECT_EQ(out, nullptr);
            expectClean(r, "kavo_compress_alloc");
            ++failures;
            continue;
        }
        ASSERT_EQ(result, size);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), expected);
        EXPECT_EQ(r.liveBlocks, 1);
        EXPECT_EQ(r.liveBytes, int64_t(malloc_usable_size(out)));
        // Shrinking may fail (the sweep refuses it once); the stream is
        // then handed over in its larger room.
        if (!r.injected) {
            EXPECT_LT(r.liveBytes, size + 4096);
        }
        alloc_shim::start();
        kavo_free(out);
        const alloc_shim::Report freed = alloc_shim::stop();
        EXPECT_EQ(freed.liveBytes, -r.liveBytes);
        if (!r.injected) break;
    }
    EXPECT_GT(failures, 3);
}
