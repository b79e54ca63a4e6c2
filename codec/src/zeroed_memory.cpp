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
constexpr size_t HugePage = size_t(2) << 20;
constexpr size_t MappedFrom = size_t(4) << 20;

size_t mappedBytes(size_t bytes) { return (bytes + HugePage - 1) / HugePage * HugePage; }

// A mapping of whole huge pages that starts on a huge-page boundary, so
// that the kernel can back all of it with huge pages.
void* mapZeroed(size_t bytes) {
    const size_t length = mappedBytes(bytes);
    const size_t reserved = length + HugePage;
    void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = uintptr_t(p);
    const uintptr_t aligned = (start + HugePage - 1) / HugePage * HugePage;
    if (aligned > start) ::munmap(p, aligned - start);
    if (start + reserved > aligned + length)
        ::munmap(reinterpret_cast<void*>(aligned + length), start + reserved - aligned - length);
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint only
    return reinterpret_cast<void*>(aligned);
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
