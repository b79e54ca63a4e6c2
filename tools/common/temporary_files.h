// The process's live temporary files, removed by every signal that would end
// the process, whichever thread it reaches; and writes that such a signal
// waits for instead of cutting them short.
#pragma once

#include <csignal>

#include <sys/types.h>

namespace kavo_tools {

// Holds the cleanup signals back on this thread for its lifetime, and makes
// a cleanup signal that reaches another thread meanwhile wait for its end
// before it removes anything. Meant for short steps that make no call that
// may lock (no allocation, no printing). ending() tells that the process is
// already being ended by a signal: nothing new must be started.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    bool ending() const { return ending_; }

private:
    sigset_t saved_;
    bool ending_;
};

// A file created exclusively under a name of the caller's (which must stay
// valid while the file is registered) and removed by a cleanup signal until
// release(). Creation and registration happen under one SignalGuard, so no
// signal finds the file made and not yet registered.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() { release(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode): the
    // descriptor, or -1 with errno set (EINTR when the process is ending).
    int create(const char* name, mode_t mode);
    // The file has been renamed away or removed: forgets its name. Call it
    // under a SignalGuard together with that step (the destructor calls it
    // too, for a file already removed).
    void release();

private:
    int slot_ = -1;
};

}  // namespace kavo_tools
