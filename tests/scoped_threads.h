// Sets the thread count of the codec's team (the calling thread's OpenMP
// setting) for a scope and restores it afterwards, also when an assertion
// returns early.
#pragma once

#include <omp.h>

namespace kavo::fixture {

class ScopedThreads {
public:
    explicit ScopedThreads(int threads) : saved_(omp_get_max_threads()) {
        omp_set_num_threads(threads);
    }
    ~ScopedThreads() { omp_set_num_threads(saved_); }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
    int saved_;
};

}  // namespace kavo::fixture
