// Running one task per file over a few worker threads, and the split of the
// processors between files coded at once and the codec threads of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kavo_cli {

struct Parallelism {
    int32_t jobs = 1;     // files handled at once
    int32_t threads = 1;  // codec threads of each file's call
};

// jobs and threads as given (0: choose). Left to itself it runs a file per
// two processors (at most one per file), each call asking for every
// processor; given only threads, processors / threads files at once.
Parallelism chooseParallelism(size_t files, int32_t jobs, int32_t threads);

// Calls task(i) for every i below count, on jobs threads (the calling one
// among them); each index once. Tasks must not throw.
void forEachFile(size_t count, int32_t jobs, const std::function<void(size_t)>& task);

}  // namespace kavo_cli
