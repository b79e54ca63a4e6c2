// Zero-filled scratch arrays (see ZeroedArray in common.h). Large ones are
// mapped straight from the kernel and asked for transparent huge pages:
// first touching the 50 MB of work planes of a 4K image then takes about a
// five-hundredth of the page faults. Small ones come from calloc.
#include <cstdlib>

#include "common.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kavo {
namespace {

#if defined(__linux__)
constexpr size_t Page = 4096;
constexpr size_t MappedFrom = size_t(4) << 20;

size_t mappedBytes(size_t bytes) { return (bytes + Page - 1) / Page * Page; }

// A mapping of exactly the pages asked for. The kernel backs the whole
// huge pages inside it with huge pages; the unaligned head and tail, each
// under 2 MiB, take small pages, so nothing beyond the array is reserved
// or made resident.
void* mapZeroed(size_t bytes) {
    const size_t length = mappedBytes(bytes);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, length, MADV_HUGEPAGE);  // a hint only
    return p;
}
#endif

}  // namespace

void* allocateZeroed(size_t bytes) {
#if defined(__linux__)
    if (bytes >= MappedFrom) return mapZeroed(bytes);
#endif
    return std::calloc(bytes ? bytes : 1, 1);
}

void freeZeroed(void* p, size_t bytes) {
    if (!p) return;
#if defined(__linux__)
    if (bytes >= MappedFrom) {
        ::munmap(p, mappedBytes(bytes));
        return;
    }
#endif
    std::free(p);
}

}  // namespace kavo
