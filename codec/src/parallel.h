// The library's own thread pool: every parallel loop of the codec runs on it
// through parallelFor. The team of a loop is sized by the caller's OpenMP
// setting (omp_set_num_threads), the calling thread works in it, and chunks
// of iterations are handed out from one atomic counter, so a worker that
// the system has descheduled holds up at most the chunk it is running.
//
// A loop started inside a loop, or while another thread's loop has the
// pool, runs on the calling thread alone; results never depend on which
// thread runs an iteration.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavo {

// Threads of the team that runs the current loop (inside a loop), or of the
// team the next loop started from this thread will have at most (outside);
// per-thread scratch is sized with it.
int32_t teamSize();

// Index of the calling thread in its loop's team, 0..teamSize()-1; 0
// outside any loop. Per-thread scratch is picked with it.
int32_t workerIndex();

// True while the calling thread runs an iteration of a parallel loop.
bool insideParallelLoop();

// Work below which a parallel loop runs on the calling thread, because
// waking and joining the team would cost more than the loop, above all on a
// busy machine: samples for the per-sample and wavelet loops, coefficients
// for the block levels. The result is the same either way; tests (and the
// C interface's kavo_options.parallel_min_samples) lower the limits to
// drive the parallel paths with small inputs.
struct ParallelMinimum {
    int64_t samples = int64_t(1) << 20;
    int64_t coefficients = 65536;
};

// The limits of the calling thread's codec call. The workers of a loop take
// the limits of the thread that started it, so a decision taken inside an
// iteration is the one its caller would take.
constinit inline thread_local ParallelMinimum parallelMinimum;

// Sets the calling thread's limits for a scope and restores them after.
class ScopedParallelMinimum {
public:
    explicit ScopedParallelMinimum(ParallelMinimum limits) : saved_(parallelMinimum) {
        parallelMinimum = limits;
    }
    ~ScopedParallelMinimum() { parallelMinimum = saved_; }
    ScopedParallelMinimum(const ScopedParallelMinimum&) = delete;
    ScopedParallelMinimum& operator=(const ScopedParallelMinimum&) = delete;

private:
    ParallelMinimum saved_;
};

// Sizes the teams of the loops the calling thread starts, for a scope:
// `threads` threads, 0 for one per processor. The process-wide OpenMP
// setting that sizes them otherwise is left as it is.
class ScopedTeamSize {
public:
    explicit ScopedTeamSize(int32_t threads);
    ~ScopedTeamSize();
    ScopedTeamSize(const ScopedTeamSize&) = delete;
    ScopedTeamSize& operator=(const ScopedTeamSize&) = delete;

private:
    int32_t saved_;
};

// Runs chunks of iterations: run(body, begin, end) calls the body for
// begin..end-1. `chunk` iterations are handed out at a time; 0 asks for
// about a quarter of an even share per thread. An exception a
// body throws is rethrown on the calling thread once every chunk has been
// claimed; the iterations not yet started then do not run.
using ChunkRunner = void (*)(const void* body, int64_t begin, int64_t end);
void runParallelLoop(int64_t n, int64_t chunk, ChunkRunner run, const void* body);

// A flag one thread sets once and others wait for, such as "this block is
// decoded" for the blocks that read it. A waiter spins for a moment, then
// sleeps until the flag is set, so that a waiter whose setter the system has
// descheduled leaves its core to other work.
class DoneFlag {
public:
    void set();
    void wait() const;
    bool isSet() const { return state_.load(std::memory_order_acquire) == Set; }

private:
    static constexpr uint32_t Unset = 0, Set = 1, Sleeping = 2;
    mutable std::atomic<uint32_t> state_{Unset};
};

}  // namespace kavo
