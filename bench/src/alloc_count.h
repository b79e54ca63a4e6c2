// The peak of the bytes allocated (malloc family and anonymous mappings,
// less what is freed or unmapped) between a start and a stop, on every
// thread. Linking alloc_count.cpp replaces the program's allocator entry
// points with counting ones.
#pragma once

#include <cstdint>

namespace bench {

void startAllocationCount();
// The highest count since the start, in bytes.
int64_t stopAllocationCount();

}  // namespace bench
