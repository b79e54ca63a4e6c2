// The library's thread pool: every iteration runs once on any team size,
// the team's indices stay in range, nested and concurrent loops are safe,
// a body's exception reaches the caller, and concurrent compress and
// decompress calls give the bytes of a lone call.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common.h"
#include "kavo/kavo.h"
#include "scoped_threads.h"

using namespace kavo;

namespace {

using fixture::ScopedThreads;

// Runs a loop of n iterations with schedule S and checks that each ran
// once, with the worker index inside the team.
template <Schedule S>
void expectEachIterationOnce(int64_t n, int32_t threads) {
    const ScopedThreads scoped(threads);
    const int32_t team = teamSize();
    EXPECT_EQ(team, threads);
    std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(n));
    std::atomic<int32_t> badIndex{0}, outside{0};
    parallelFor<S>(n, true, [&](int64_t i) {
        const int32_t w = workerIndex();
        if (w < 0 || w >= team || teamSize() > team) ++badIndex;
        if (!insideParallelLoop()) ++outside;
        ++runs[size_t(i)];
    });
    int64_t wrong = 0;
    for (const auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0) << "n " << n << " threads " << threads;
    EXPECT_EQ(badIndex.load(), 0);
    EXPECT_EQ(outside.load(), 0);
    EXPECT_FALSE(insideParallelLoop());
    EXPECT_EQ(workerIndex(), 0);
}

TEST(ParallelFor, RunsEveryIterationOnceOnEveryTeamSize) {
    for (int32_t threads : {1, 2, 3, 8, 16})
        for (int64_t n : {0, 1, 2, 63, 64, 65, 1000, 4097}) {
            expectEachIterationOnce<Schedule::Static>(n, threads);
            expectEachIterationOnce<Schedule::Dynamic1>(n, threads);
            expectEachIterationOnce<Schedule::Dynamic64>(n, threads);
        }
}

// Threads that ran a loop in which every iteration waits until a second
// thread has run one (or a long time has passed), so a pool that never
// helps its caller gives 1.
int32_t threadsThatHelp() {
    const ScopedThreads scoped(4);
    std::atomic<int32_t> seenMask{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    parallelFor<Schedule::Dynamic1>(64, true, [&](int64_t) {
        seenMask |= 1 << workerIndex();
        while (std::popcount(uint32_t(seenMask.load())) < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    });
    return std::popcount(uint32_t(seenMask.load()));
}

TEST(ParallelFor, HandsIterationsToMoreThanOneThread) { EXPECT_GE(threadsThatHelp(), 2); }

TEST(ParallelFor, ChildProcessStartsWorkersOfItsOwn) {
    ASSERT_GE(threadsThatHelp(), 2);  // the parent's workers are running
    // Let them go to sleep first: a fork while another thread is inside the
    // allocator (a worker still starting, say) leaves that lock taken in the
    // child under AddressSanitizer, whose allocator has no fork handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(threadsThatHelp() >= 2 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ParallelFor, NestedLoopRunsOnTheWorkerThatStartsIt) {
    const ScopedThreads scoped(4);
    std::atomic<int32_t> mismatches{0}, total{0};
    parallelFor<Schedule::Dynamic1>(16, true, [&](int64_t) {
        const std::thread::id outer = std::this_thread::get_id();
        const int32_t index = workerIndex(), team = teamSize();
        parallelFor<Schedule::Dynamic1>(8, true, [&](int64_t) {
            if (std::this_thread::get_id() != outer || workerIndex() != index || teamSize() != team)
                ++mismatches;
            ++total;
        });
        if (workerIndex() != index || !insideParallelLoop()) ++mismatches;
    });
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(total.load(), 16 * 8);
}

TEST(ParallelFor, ExceptionReachesTheCallerAndStopsTheLoop) {
    const ScopedThreads scoped(4);
    for (int64_t thrower : {0, 500, 999}) {
        std::atomic<int64_t> ran{0};
        EXPECT_THROW(parallelFor<Schedule::Dynamic1>(1000, true,
                                                     [&](int64_t i) {
                                                         ++ran;
                                                         if (i == thrower)
                                                             throw std::runtime_error("body");
                                                     }),
                     std::runtime_error);
        EXPECT_LE(ran.load(), 1000);
        EXPECT_FALSE(insideParallelLoop());
        // The pool serves the next loop in full.
        std::atomic<int64_t> sum{0};
        parallelFor<Schedule::Dynamic64>(1000, true, [&](int64_t i) { sum += i; });
        EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    }
}

TEST(ParallelFor, ConcurrentLoopsFromSeveralThreads) {
    constexpr int32_t Callers = 6;
    std::vector<int64_t> sums(Callers);
    std::vector<std::thread> callers;
    for (int32_t c = 0; c < Callers; ++c)
        callers.emplace_back([&sums, c] {
            const ScopedThreads team(1 + c % 4);
            for (int32_t round = 0; round < 200; ++round) {
                std::atomic<int64_t> sum{0};
                parallelFor<Schedule::Dynamic1>(100 + c, true, [&](int64_t i) {
                    if (workerIndex() >= teamSize()) sum += 1 << 30;
                    sum += i;
                });
                sums[c] += sum.load();
            }
        });
    for (auto& t : callers) t.join();
    for (int32_t c = 0; c < Callers; ++c) {
        const int64_t n = 100 + c;
        EXPECT_EQ(sums[c], 200 * n * (n - 1) / 2) << "caller " << c;
    }
}

// Waiters on a flag, some past their spin and asleep, all return once it is
// set and none before; a chain of flags set in turn by different threads
// releases its waiters in order.
TEST(DoneFlag, ReleasesEveryWaiterOnceSetAndNoneBefore) {
    DoneFlag flag;
    std::atomic<int32_t> released{0};
    std::vector<std::thread> waiters;
    for (int32_t i = 0; i < 6; ++i)
        waiters.emplace_back([&] {
            flag.wait();
            ++released;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(released.load(), 0);
    EXPECT_FALSE(flag.isSet());
    flag.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 6);
    flag.wait();  // already set: returns at once

    constexpr int32_t Links = 8;
    std::vector<DoneFlag> chain(Links);
    std::vector<int32_t> order;
    std::atomic<int32_t> next{0};
    std::vector<std::thread> links;
    for (int32_t i = Links - 1; i >= 0; --i)
        links.emplace_back([&, i] {
            if (i > 0) chain[size_t(i - 1)].wait();
            if (next.fetch_add(1) != i) order.push_back(i);  // out of turn
            chain[size_t(i)].set();
        });
    for (auto& t : links) t.join();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(next.load(), Links);
}

// A smooth image with noise.
std::vector<uint8_t> testImage(const Header& h) {
    std::mt19937 rng(3);
    std::vector<uint8_t> image(size_t(h.width) * h.height * h.layers * h.channels);
    for (size_t i = 0; i < image.size(); ++i) {
        const double v = 128 + 80 * std::sin(double(i % 211) * 0.05) * std::cos(double(i) * 1e-4);
        image[i] = uint8_t(std::clamp(v + int(rng() % 15) - 7, 0.0, 255.0));
    }
    return image;
}

TEST(ParallelFor, ConcurrentCallsGiveTheBytesOfALoneCall) {
    const ScopedParallelMinimum everyLoopParallel({1, 1});
    // Each coder mode, lossless and lossy.
    std::vector<Header> headers;
    for (int32_t encoder : {EncoderStatic, EncoderAdaptive, EncoderContext})
        for (int32_t quality : {1024, 300})
            headers.emplace_back(203, 117, 1, 3, 0, quality, quality < 1024 ? 2 : 1, 5,
                                 quality < 1024 ? LiftCubic : LiftLinear, 0, encoder, LayoutBGR);
    std::vector<std::vector<uint8_t>> images, streams, decoded;
    for (Header h : headers) {
        images.push_back(testImage(h));
        std::vector<uint8_t> out(compressBound(h, &defaultColorProgram()));
        const ScopedThreads one(1);
        const int64_t size =
            compress(images.back().data(), h, out.data(), out.size(), &defaultColorProgram());
        ASSERT_GT(size, 0);
        out.resize(size_t(size));
        streams.push_back(out);
        std::vector<uint8_t> pixels(images.back().size());
        Header d;
        ASSERT_EQ(decompress(pixels.data(), d, out.data(), out.size(), false), StatusOk);
        decoded.push_back(pixels);
    }

    constexpr int32_t Callers = 8;
    std::atomic<int32_t> mismatches{0};
    std::vector<std::thread> callers;
    for (int32_t c = 0; c < Callers; ++c)
        callers.emplace_back([&, c] {
            const ScopedThreads team(2 + c % 5);
            for (int32_t round = 0; round < 6; ++round) {
                const size_t k = size_t(c + round) % headers.size();
                Header h = headers[k];
                std::vector<uint8_t> out(compressBound(h, &defaultColorProgram()));
                const int64_t size =
                    compress(images[k].data(), h, out.data(), out.size(), &defaultColorProgram());
                out.resize(size_t(std::max<int64_t>(size, 0)));
                if (out != streams[k]) ++mismatches;
                std::vector<uint8_t> pixels(images[k].size());
                Header d;
                if (decompress(pixels.data(), d, streams[k].data(), streams[k].size(), false) !=
                        StatusOk ||
                    pixels != decoded[k])
                    ++mismatches;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
