// The byte cache of remote objects: a read fetches only the chunks it
// lacks, each run of them at once, and the budget evicts the oldest.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "byte_cache.h"

namespace kavo::serve {
namespace {

struct Object {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> fetched;  // offset, length
    ByteCache::Fetch fetch() {
        return [this](uint64_t offset, uint64_t length, uint8_t* dst) {
            fetched.emplace_back(offset, length);
            std::memcpy(dst, bytes.data() + offset, length);
            return HttpError();
        };
    }
};

Object makeObject(size_t size) {
    Object o;
    o.bytes.resize(size);
    std::iota(o.bytes.begin(), o.bytes.end(), uint8_t(7));
    return o;
}

std::vector<uint8_t> read(ByteCache& cache, Object& o, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(length);
    EXPECT_FALSE(cache.read("k", o.bytes.size(), offset, length, out.data(), o.fetch()));
    return out;
}

TEST(ByteCache, FetchesOnlyTheMissingRunsOfChunks) {
    ByteCache cache(1 << 20, 4096);
    Object o = makeObject(10 * 4096 + 100);
    // Chunks 2 and 3, in one range.
    EXPECT_EQ(read(cache, o, 9000, 5000),
              std::vector<uint8_t>(o.bytes.begin() + 9000, o.bytes.begin() + 14000));
    ASSERT_EQ(o.fetched.size(), 1u);
    EXPECT_EQ(o.fetched[0], std::make_pair(uint64_t(8192), uint64_t(8192)));
    // Chunks 0 to 10 (the last one short): 0-1 and 4-10 are fetched, 2-3 come from the cache.
    o.fetched.clear();
    EXPECT_EQ(read(cache, o, 0, o.bytes.size()), o.bytes);
    ASSERT_EQ(o.fetched.size(), 2u);
    EXPECT_EQ(o.fetched[0], std::make_pair(uint64_t(0), uint64_t(8192)));
    EXPECT_EQ(o.fetched[1], std::make_pair(uint64_t(16384), uint64_t(6 * 4096 + 100)));
    o.fetched.clear();
    EXPECT_EQ(read(cache, o, 40000, 1060),
              std::vector<uint8_t>(o.bytes.begin() + 40000, o.bytes.end()));
    EXPECT_TRUE(o.fetched.empty());
    EXPECT_EQ(cache.bytesHeld(), o.bytes.size());
}

TEST(ByteCache, KeepsWithinItsBudgetAndPassesFailuresOn) {
    ByteCache cache(3 * 4096, 4096);
    Object o = makeObject(8 * 4096);
    read(cache, o, 0, 8 * 4096);
    EXPECT_LE(cache.bytesHeld(), 3u * 4096);
    o.fetched.clear();
    read(cache, o, 7 * 4096, 4096);  // the most recent chunks are kept
    EXPECT_TRUE(o.fetched.empty());
    read(cache, o, 0, 10);  // the oldest are gone
    EXPECT_EQ(o.fetched.size(), 1u);

    std::vector<uint8_t> out(100);
    const auto failing = [](uint64_t, uint64_t, uint8_t*) { return HttpError(504, "stalled"); };
    EXPECT_EQ(cache.read("other", 1000, 0, 100, out.data(), failing).status, 504);
    EXPECT_EQ(cache.read("other", 1000, 950, 100, out.data(), failing).status,
              500);  // past the end
}

}  // namespace
}  // namespace kavo::serve
