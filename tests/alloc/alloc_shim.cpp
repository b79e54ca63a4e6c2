// The allocator shim of alloc_shim.h. Sizes are taken from
// malloc_usable_size on both allocation and release, so the byte count
// needs no header in front of each block.
#include "alloc_shim.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "parallel.h"

extern "C" {
// With --wrap, these names resolve to the C library's own functions. The shim has to allocate
// through them, since a plain malloc call here would land in __wrap_malloc again and recurse.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int __real_munmap(void* address, size_t length);
}

namespace alloc_shim {
namespace {

std::atomic<bool> tracking{false};
// Signed, because a block allocated before start() and freed while tracking lowers the live counts
// without ever having raised them.
std::atomic<int64_t> allocations{0}, inParallel{0}, failAt{0};
std::atomic<bool> injected{false}, numberParallel{false};
std::atomic<int64_t> liveBlocks{0}, liveBytes{0}, peakBytes{0};

// Whether this allocation is to fail; counts it while tracking.
bool refuse() {
    if (!tracking.load(std::memory_order_relaxed)) return false;
    if (kavo::insideParallelLoop()) {
        ++inParallel;
        // Returning before the increment below keeps parallel calls from shifting the numbers of
        // the serial ones, whose order is repeatable.
        if (!numberParallel.load(std::memory_order_relaxed)) return false;
    }
    // The atomic increment gives each call its own number, so just one can match. With failAt 3,
    // calls 1 and 2 pass, 3 is refused and 4 passes again, which lets a retry succeed. Numbers
    // start at 1, so failAt 0 matches none.
    if (++allocations != failAt.load()) return false;
    injected = true;
    return true;
}

void added(void* p) {
    if (!p || !tracking.load(std::memory_order_relaxed)) return;
    ++liveBlocks;
    // The usable size may exceed the size asked for, but removed() reads the same figure, so the
    // two cancel. The atomic += yields the new total, this thread's own snapshot.
    const int64_t live = liveBytes += int64_t(malloc_usable_size(p));
    int64_t peak = peakBytes.load();
    // A failed exchange reloads peak. With live 500 and peak 300, if another thread stores 600
    // first, peak becomes 600 and the loop ends without lowering it.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
}

// Mappings may be unmapped piece by piece, so they count in the live bytes
// only.
void mapped(int64_t bytes) {
    if (!tracking.load(std::memory_order_relaxed)) return;
    const int64_t live = liveBytes += bytes;
    int64_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
}

void unmapped(int64_t bytes) {
    if (!tracking.load(std::memory_order_relaxed)) return;
    liveBytes -= bytes;
}

// Must run before the block is freed or resized, as its size can be read only while it is still
// allocated.
void removed(void* p) {
    if (!p || !tracking.load(std::memory_order_relaxed)) return;
    --liveBlocks;
    liveBytes -= int64_t(malloc_usable_size(p));
}

void* allocate(size_t size, size_t alignment) {
    if (refuse()) return nullptr;
    // malloc(0) may return null, which allocateOrThrow would take for a failure.
    if (size == 0) size = 1;
    void* p;
    if (alignment <= alignof(std::max_align_t)) {
        // Calling the real function keeps an operator new from being counted a second time as a
        // malloc.
        p = __real_malloc(size);
    } else {
        // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: 100 bytes
        // at alignment 64 become 128.
        p = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    added(p);
    return p;
}

void release(void* p) {
    removed(p);
    __real_free(p);
}

void* allocateOrThrow(size_t size, size_t alignment) {
    void* p = allocate(size, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void start(int64_t failAtCall, bool failInParallel) {
    numberParallel = failInParallel;
    allocations = 0;
    inParallel = 0;
    failAt = failAtCall;
    injected = false;
    liveBlocks = 0;
    liveBytes = 0;
    peakBytes = 0;
    // Set last, so that counting begins only once every counter is reset.
    tracking = true;
}

Report stop() {
    // Cleared first, so that later allocations stay out of the report.
    tracking = false;
    return Report{allocations.load(), inParallel.load(), injected.load(),
                  liveBlocks.load(),  liveBytes.load(),  peakBytes.load()};
}

}  // namespace alloc_shim

using alloc_shim::allocate;
using alloc_shim::allocateOrThrow;
using alloc_shim::release;

extern "C" {

void* __wrap_malloc(size_t size) { return allocate(size, 0); }

void* __wrap_calloc(size_t count, size_t size) {
    if (alloc_shim::refuse()) return nullptr;
    void* p = __real_calloc(count, size);
    alloc_shim::added(p);
    return p;
}

void* __wrap_realloc(void* p, size_t size) {
    // Handed over before refuse() is called here, since allocate() calls it too and the request
    // would otherwise take two numbers.
    if (!p) return allocate(size, 0);
    if (alloc_shim::refuse()) return nullptr;  // p stays valid, as after a real failure
    alloc_shim::removed(p);
    void* q = __real_realloc(p, size);
    alloc_shim::added(q ? q : p);
    return q;
}

void __wrap_free(void* p) { release(p); }

// Large scratch arrays are mapped straight from the kernel; each mapping
// counts as one allocation of its length.
void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    // mmap reports failure as MAP_FAILED, not as null.
    if (alloc_shim::refuse()) return MAP_FAILED;
    void* p = __real_mmap(address, length, protection, flags, fd, offset);
    if (p != MAP_FAILED) alloc_shim::mapped(int64_t(length));
    return p;
}

int __wrap_munmap(void* address, size_t length) {
    alloc_shim::unmapped(int64_t(length));
    return __real_munmap(address, length);
}

}  // extern "C"

void* operator new(size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](size_t size) { return allocateOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return allocateOrThrow(size, size_t(a)); }
void* operator new[](size_t size, std::align_val_t a) { return allocateOrThrow(size, size_t(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, size_t(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, size_t(a));
}

// Every form of delete can share release(): free() takes blocks from both malloc and
// aligned_alloc, and the size comes from the block itself, so the size and alignment arguments go
// unused.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
