// Worker threads over a shared counter (see parallel.h).
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <omp.h>

namespace kavo_cli {

Parallelism chooseParallelism(size_t files, int32_t jobs, int32_t threads) {
    const int32_t processors = std::max(1, omp_get_num_procs());
    const int32_t fileCount = int32_t(std::clamp<size_t>(files, 1, size_t(processors) * 64));
    Parallelism p;
    // The codec's thread team serves one call at a time and the other calls
    // run on their own threads, so every call may ask for all processors:
    // whichever is running alone (a large file, the last one) gets them.
    p.jobs = jobs > 0      ? jobs
             : threads > 0 ? std::max(1, processors / threads)
                           : std::max(1, processors / 2);
    p.jobs = std::min(p.jobs, fileCount);
    p.threads = threads > 0 ? threads : processors;
    return p;
}

void forEachFile(size_t count, int32_t jobs, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
    };
    const size_t helpers = size_t(std::clamp<int64_t>(int64_t(jobs) - 1, 0, int64_t(count)));
    std::vector<std::thread> workers;
    workers.reserve(helpers);
    try {
        for (size_t t = 0; t < helpers; ++t) workers.emplace_back(work);
    } catch (const std::exception&) {
        // No more threads: the ones started and this one share the files.
    }
    work();
    for (auto& w : workers) w.join();
}

}  // namespace kavo_cli
