// Live temporary files and their removal by a signal (see temporary_files.h).
//
// The table is lock-free so that a signal handler may walk it: a slot is
// claimed, given its name, and published as live once its file exists; the
// handler takes each live slot (live -> dying) before removing its file,
// and a writer that finds its slot taken leaves it, since the process is
// ending. A handler first waits for every SignalGuard to end, so a file is
// never found made and not yet live, and an in-place write is never cut.
#include "temporary_files.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kavo_tools {
namespace {

enum SlotState : int { Free, Claimed, Live, Dying };

struct Slot {
    std::atomic<int> state{Free};
    std::atomic<const char*> name{nullptr};
};

// More files written at once than slots wait for a free one.
constexpr int slotCount = 256;
Slot slots[slotCount];
std::atomic<int> guards{0};
std::atomic<bool> endingSignal{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free);

sigset_t cleanupSet;

void waitAMoment() {
    const timespec step{0, 1000000};
    ::nanosleep(&step, nullptr);
}

extern "C" void removeTemporariesAndEnd(int sig) {
    endingSignal.store(true);
    while (guards.load() != 0) waitAMoment();
    for (Slot& slot : slots) {
        int expected = Live;
        if (slot.state.compare_exchange_strong(expected, Dying)) ::unlink(slot.name.load());
    }
    // End as the signal would have without the handler: its default action,
    // taken when it is unblocked on this thread.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

// Every signal whose default action ends the process, except those that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS). Only signals left at their default action are taken:
// one ignored at start (nohup) stays ignored, another handler stays.
void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigemptyset(&cleanupSet);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                        SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR})
            sigaddset(&cleanupSet, sig);
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&cleanupSet, sig);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&cleanupSet, sig) != 1) continue;
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
                old.sa_handler != SIG_DFL)
                continue;
            struct sigaction action {};
            action.sa_handler = removeTemporariesAndEnd;
            action.sa_mask = cleanupSet;
            ::sigaction(sig, &action, nullptr);
        }
    });
}

int claimSlot() {
    for (;;) {
        for (int i = 0; i < slotCount; ++i) {
            int expected = Free;
            if (slots[i].state.compare_exchange_strong(expected, Claimed)) return i;
        }
        waitAMoment();
    }
}

}  // namespace

SignalGuard::SignalGuard() {
    installHandlers();
    ::pthread_sigmask(SIG_BLOCK, &cleanupSet, &saved_);
    guards.fetch_add(1);
    ending_ = endingSignal.load();
}

SignalGuard::~SignalGuard() {
    guards.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int TemporaryFile::create(const char* name, mode_t mode) {
    release();
    installHandlers();
    const int slot = claimSlot();
    SignalGuard guard;
    int fd = -1;
    if (guard.ending()) {
        errno = EINTR;
    } else {
        slots[slot].name.store(name);
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    const int code = errno;
    if (fd < 0) {
        slots[slot].state.store(Free);
        errno = code;
        return -1;
    }
    slots[slot].state.store(Live);
    slot_ = slot;
    return fd;
}

void TemporaryFile::release() {
    if (slot_ < 0) return;
    // Fails only when a signal handler has taken the slot; it stays taken.
    int expected = Live;
    slots[slot_].state.compare_exchange_strong(expected, Free);
    slot_ = -1;
}

}  // namespace kavo_tools
