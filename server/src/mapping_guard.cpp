/*
 * Keeps a fixed table of guarded address ranges that a process-wide SIGBUS handler searches.
 * Guards take and release slots under a mutex, while the handler reads the atomics without
 * locking, since a signal can arrive at any point. A fault inside a range gets a zero page and
 * sets the slot's flag, which the owner reads through faulted().
 */
#include "mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kavo::serve {
namespace {

constexpr int Slots = 4096;

struct Slot {
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> faulted{false};
};

Slot slots[Slots];
std::mutex slotMutex;  // taking and giving back slots; the handler only reads
struct sigaction previous;
uintptr_t pageSize = 4096;

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = uintptr_t(info->si_addr);
    for (Slot& s : slots) {
        const uintptr_t begin = s.begin.load(std::memory_order_acquire);
        if (!begin || address < begin || address >= s.end.load(std::memory_order_acquire)) continue;
        // mmap with MAP_FIXED needs a page boundary: with 4096-byte pages, a fault at 0x5123
        // replaces the page at 0x5000.
        void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
        if (mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            s.faulted.store(true, std::memory_order_release);
            return;  // the read is made again, of zeros
        }
    }
    // Not a guarded mapping: what would have happened without the guard.
    if (previous.sa_flags & SA_SIGINFO) return previous.sa_sigaction(signal, info, context);
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        return previous.sa_handler(signal);
    ::signal(SIGBUS, SIG_DFL);
    // SIGBUS is blocked while its handler runs, so this one is delivered, with the default action,
    // once the handler returns.
    raise(SIGBUS);
}

void installHandler() {
    pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
}

}  // namespace

MappingGuard::MappingGuard(const void* begin, size_t size) {
    static std::once_flag installed;
    std::call_once(installed, installHandler);
    std::lock_guard<std::mutex> lock(slotMutex);
    for (int i = 0; i < Slots; ++i) {
        if (slots[i].begin.load(std::memory_order_relaxed)) continue;
        slots[i].faulted.store(false, std::memory_order_relaxed);
        slots[i].end.store(uintptr_t(begin) + size, std::memory_order_release);
        // Stored last: begin marks the slot as taken, so a handler that sees it non-zero also sees
        // the end stored before.
        slots[i].begin.store(uintptr_t(begin), std::memory_order_release);
        slot_ = i;
        return;
    }
}

MappingGuard::~MappingGuard() {
    if (slot_ < 0) return;
    std::lock_guard<std::mutex> lock(slotMutex);
    slots[slot_].begin.store(0, std::memory_order_release);
}

bool MappingGuard::faulted() const {
    return slot_ >= 0 && slots[slot_].faulted.load(std::memory_order_acquire);
}

}  // namespace kavo::serve
