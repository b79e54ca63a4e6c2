// Counting the memory a call allocates (see alloc_count.h): this program's
// malloc family and anonymous mmap/munmap stand in for the C library's and
// forward to it, adding up the bytes live while counting is on. The codec,
// linked statically, and every shared library resolve these names here.
// The C library's headers are not included, so that these definitions need
// not match their declarations' attributes.
#include "alloc_count.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
void __libc_free(void*) noexcept;
size_t malloc_usable_size(void*) noexcept;
}

namespace bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void note(int64_t bytes) {
    if (!counting.load(std::memory_order_relaxed)) return;
    const int64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

int64_t usable(void* p) { return p ? int64_t(malloc_usable_size(p)) : 0; }

constexpr int MapAnonymous = 0x20;  // MAP_ANONYMOUS on Linux

}  // namespace

void startAllocationCount() {
    live = 0;
    peak = 0;
    counting = true;
}

int64_t stopAllocationCount() {
    counting = false;
    return peak;
}

}  // namespace bench

extern "C" {

void* malloc(size_t n) noexcept {
    void* p = __libc_malloc(n);
    bench::note(bench::usable(p));
    return p;
}

void* calloc(size_t n, size_t size) noexcept {
    void* p = __libc_calloc(n, size);
    bench::note(bench::usable(p));
    return p;
}

void* realloc(void* old, size_t n) noexcept {
    const int64_t before = bench::usable(old);
    void* p = __libc_realloc(old, n);
    if (p || n == 0) bench::note(bench::usable(p) - before);
    return p;
}

void free(void* p) noexcept {
    bench::note(-bench::usable(p));
    __libc_free(p);
}

void* memalign(size_t alignment, size_t n) noexcept {
    void* p = __libc_memalign(alignment, n);
    bench::note(bench::usable(p));
    return p;
}

void* aligned_alloc(size_t alignment, size_t n) noexcept { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
    void* p = memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, long offset) noexcept {
    const long p = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (p == -1) return reinterpret_cast<void*>(-1);
    if (flags & bench::MapAnonymous) bench::note(int64_t(length));
    return reinterpret_cast<void*>(p);
}

int munmap(void* address, size_t length) noexcept {
    const long r = syscall(SYS_munmap, address, length);
    if (r == 0) bench::note(-int64_t(length));
    return int(r);
}

}  // extern "C"
