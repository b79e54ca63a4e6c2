// The thread pool of parallel.h.
//
// One loop has the pool at a time. Its caller fills in the loop, opens the
// seats of its team and bumps the generation; idle workers see the new
// generation, take a seat each (the caller holds seat 0) and claim chunks
// from one counter until none are left. The caller works too, closes the
// seats when the chunks run out and waits until every claimed chunk is
// done. Workers only help: a loop completes even if none of them come.
//
// Wait policy: an idle worker spins (with the processor's pause hint) for
// SpinTime after its last loop, then sleeps on a futex until the next
// generation; the caller waiting for the last chunks does the same. The
// codec's loops follow each other within microseconds inside a call, so a
// short spin catches the next loop without a wake-up; a longer one only
// burns cores that, on a busy machine, other work or the team's own
// threads need (libgomp's default spins far longer, and made 15 threads
// hardly faster than one there). See SpinTime for the figures it was
// chosen by. The pool never reads OMP_WAIT_POLICY: only the team size comes
// from OpenMP, so both settings give the same figures. A DoneFlag waiter
// follows the same policy.
#include "parallel.h"

#if defined(_OPENMP)
#include <omp.h>
#endif
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kavo {
namespace {

// Largest team; larger OpenMP settings are held to it.
constexpr int32_t MaxTeam = 256;

// How long an idle thread spins before it sleeps (see the policy above).
// 4K lossless, 15 threads, encode MP/s at speeds 1/2/3 on a machine with
// 5 extra cores kept busy: spin 0 us 76/123/79, 50 us 79/109/77, 1 ms
// 67/69/68; unloaded: 125/123/161, 124/146/205, 106/117/177. 50 us is as
// good as not spinning under load and better when the machine is free.
constexpr std::chrono::microseconds SpinTime{50};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps while word holds value (it may also return early).
void sleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
#else
    word.wait(value);
#endif
}

// Wakes up to `count` threads sleeping on word.
void wake(std::atomic<uint32_t>& word, int32_t count) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
#else
    (void)count;
    word.notify_all();
#endif
}

// Spins until done() holds or SpinTime has passed; returns done().
template <typename Done>
bool spinUntil(const Done& done) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() - start >= SpinTime) return done();
    }
}

// What a thread knows of the loop it is running in.
struct ThreadState {
    int32_t index = 0;
    int32_t team = 1;
    bool inside = false;
};
constinit thread_local ThreadState self;

// Sets the calling thread's state for a scope.
class ScopedState {
public:
    explicit ScopedState(ThreadState state) : saved_(self) { self = state; }
    ~ScopedState() { self = saved_; }
    ScopedState(const ScopedState&) = delete;
    ScopedState& operator=(const ScopedState&) = delete;

private:
    ThreadState saved_;
};

// The seats word: team size in the high half, seats taken in the low half.
constexpr uint64_t seatsWord(int32_t team, int32_t taken) {
    return uint64_t(uint32_t(team)) << 32 | uint32_t(taken);
}

struct Pool {
    // The loop that has the pool, written by its caller before the seats
    // open and read by the workers that take one.
    ChunkRunner run = nullptr;
    const void* body = nullptr;
    int64_t n = 0, chunk = 1, chunks = 0;
    std::exception_ptr* error = nullptr;  // the caller's; set by the first failing chunk
    ParallelMinimum limits;               // the caller's, taken by every worker

    std::atomic<int64_t> next{0};       // next chunk to claim
    std::atomic<int64_t> finished{0};   // chunks done
    std::atomic<uint32_t> complete{0};  // 1 once every chunk is done; the caller sleeps on it
    std::atomic<uint32_t> callerAsleep{0};
    std::atomic<bool> failed{false};

    std::atomic<uint64_t> seats{0};
    std::atomic<uint32_t> generation{0};  // bumped for each loop and to stop; workers sleep on it
    std::atomic<int32_t> sleepers{0};     // workers asleep on the generation
    std::atomic<int32_t> visitors{0};     // workers between looking at the seats and leaving
    std::atomic<bool> busy{false};        // a loop has the pool
    std::atomic<bool> stopping{false};

    int32_t workers = 0;  // started; changed only by the thread that has the pool
    pthread_t threads[MaxTeam - 1] = {};
};
constinit Pool pool;

// The team size a ScopedTeamSize asks for on this thread: -1 for none (the
// OpenMP setting), 0 for one thread per processor.
constinit thread_local int32_t callTeam = -1;

#if defined(_OPENMP)
int32_t processorCount() { return omp_get_num_procs(); }
int32_t defaultTeam() { return omp_get_max_threads(); }
#else
// Built without OpenMP (WebAssembly): one thread unless a call asks for more.
int32_t processorCount() { return 1; }
int32_t defaultTeam() { return 1; }
#endif

int32_t requestedTeam() {
    const int32_t wanted = callTeam > 0    ? callTeam
                           : callTeam == 0 ? processorCount()
                                           : defaultTeam();
    return std::clamp(wanted, 1, MaxTeam);
}

}  // namespace

ScopedTeamSize::ScopedTeamSize(int32_t threads) : saved_(callTeam) {
    callTeam = std::max(threads, 0);
}
ScopedTeamSize::~ScopedTeamSize() { callTeam = saved_; }

namespace {

// Claims and runs chunks of the pool's loop until none are left.
void work() {
    for (;;) {
        const int64_t c = pool.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= pool.chunks) return;
        if (!pool.failed.load(std::memory_order_relaxed)) {
            const int64_t begin = c * pool.chunk;
            try {
                pool.run(pool.body, begin, std::min(pool.n, begin + pool.chunk));
            } catch (...) {
                if (!pool.failed.exchange(true)) *pool.error = std::current_exception();
            }
        }
        if (pool.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == pool.chunks) {
            pool.complete.store(1);
            if (pool.callerAsleep.load()) wake(pool.complete, 1);
        }
    }
}

// A worker takes a seat in the current loop if one is open and works in it.
void visit() {
    pool.visitors.fetch_add(1);
    uint64_t seats = pool.seats.load();
    for (;;) {
        const int32_t team = int32_t(seats >> 32), taken = int32_t(seats & 0xFFFFFFFFu);
        if (taken >= team) {
            pool.visitors.fetch_sub(1);
            return;
        }
        if (pool.seats.compare_exchange_weak(seats, seats + 1)) {
            const ScopedState state({taken, team, true});
            const ScopedParallelMinimum limits(pool.limits);
            work();
            break;
        }
    }
    pool.visitors.fetch_sub(1);
}

void* workerMain(void* start) {
    uint32_t seen = uint32_t(reinterpret_cast<uintptr_t>(start));
    for (;;) {
        const auto changed = [&] {
            return pool.generation.load(std::memory_order_acquire) != seen;
        };
        if (!spinUntil(changed)) {
            // Counted as asleep before the last look, so that a caller who
            // bumps the generation after it sees the count and wakes us.
            pool.sleepers.fetch_add(1);
            while (pool.generation.load() == seen) sleepWhile(pool.generation, seen);
            pool.sleepers.fetch_sub(1);
        }
        seen = pool.generation.load(std::memory_order_acquire);
        if (pool.stopping.load()) return nullptr;
        visit();
    }
}

// A child process has none of the workers; it starts its own.
void forgetWorkers() {
    pool.workers = 0;
    pool.sleepers.store(0);
    pool.visitors.store(0);
    pool.busy.store(false);
}

// Starts workers until there are `count`, or as many as the system gives.
// Workers block every signal, so signals go to the application's threads.
void startWorkers(int32_t count) {
    if (pool.workers >= count) return;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, forgetWorkers) == 0;
    (void)forkHandled;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const uintptr_t start = pool.generation.load();
    while (pool.workers < count && pthread_create(&pool.threads[pool.workers], nullptr, workerMain,
                                                  reinterpret_cast<void*>(start)) == 0) {
#if defined(__linux__)
        pthread_setname_np(pool.threads[pool.workers], "kavo-worker");
#endif
        ++pool.workers;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Stops and joins the workers at process end; loops started after it run
// on their callers alone.
struct Shutdown {
    ~Shutdown() {
        pool.stopping.store(true);
        pool.generation.fetch_add(1);
        wake(pool.generation, INT_MAX);
        for (int32_t i = 0; i < pool.workers; ++i) pthread_join(pool.threads[i], nullptr);
        pool.workers = 0;
    }
} poolShutdown;

void runAlone(int64_t n, ChunkRunner run, const void* body) {
    const ScopedState state({0, 1, true});
    run(body, 0, n);
}

}  // namespace

void DoneFlag::set() {
    if (state_.exchange(Set, std::memory_order_acq_rel) == Sleeping) wake(state_, INT_MAX);
}

void DoneFlag::wait() const {
    if (spinUntil([this] { return isSet(); })) return;
    uint32_t seen = Unset;
    // Announced before sleeping, so that set() sees it and wakes us.
    while (seen != Set) {
        if (seen == Sleeping ||
            state_.compare_exchange_weak(seen, Sleeping, std::memory_order_acq_rel))
            sleepWhile(state_, Sleeping);
        seen = state_.load(std::memory_order_acquire);
    }
}

int32_t teamSize() { return self.inside ? self.team : requestedTeam(); }
int32_t workerIndex() { return self.inside ? self.index : 0; }
bool insideParallelLoop() { return self.inside; }

void runParallelLoop(int64_t n, int64_t chunk, ChunkRunner run, const void* body) {
    if (n <= 0) return;
    if (self.inside) {
        run(body, 0, n);
        return;
    }
    int32_t team = requestedTeam();
    if (chunk <= 0) chunk = std::max<int64_t>(1, n / (4 * int64_t(team)));
    const int64_t chunks = (n - 1) / chunk + 1;
    team = int32_t(std::min<int64_t>(team, chunks));
    if (team <= 1 || pool.stopping.load() || pool.busy.exchange(true, std::memory_order_acquire))
        return runAlone(n, run, body);
    startWorkers(team - 1);
    team = std::min(team, pool.workers + 1);
    if (team <= 1) {
        pool.busy.store(false, std::memory_order_release);
        return runAlone(n, run, body);
    }

    // Workers still leaving the previous loop read its counters.
    while (pool.visitors.load() != 0) std::this_thread::yield();
    std::exception_ptr error;
    pool.run = run;
    pool.body = body;
    pool.n = n;
    pool.chunk = chunk;
    pool.chunks = chunks;
    pool.error = &error;
    pool.limits = parallelMinimum;
    pool.next.store(0, std::memory_order_relaxed);
    pool.finished.store(0, std::memory_order_relaxed);
    pool.complete.store(0, std::memory_order_relaxed);
    pool.callerAsleep.store(0, std::memory_order_relaxed);
    pool.failed.store(false, std::memory_order_relaxed);
    pool.seats.store(seatsWord(team, 1));
    pool.generation.fetch_add(1);
    if (pool.sleepers.load() > 0) wake(pool.generation, team - 1);

    {
        const ScopedState state({0, team, true});
        work();
    }
    pool.seats.store(seatsWord(team, team));
    const auto done = [] { return pool.finished.load(std::memory_order_acquire) == pool.chunks; };
    if (!spinUntil(done)) {
        pool.callerAsleep.store(1);
        while (pool.complete.load() == 0) sleepWhile(pool.complete, 0);
    }
    pool.busy.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

}  // namespace kavo
