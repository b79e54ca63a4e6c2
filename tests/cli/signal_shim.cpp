// Preloaded into a tool by the tests to interrupt it at exact points of
// writing its output, in files whose name contains ".tmp-" (temporaries):
// - KAVO_SIGNAL_ON_TEMPORARY=N: a write into one writes half of its bytes
//   and then raises signal N on the writing thread;
// - KAVO_PAUSE_ON_TEMPORARY=FILE: a write into one writes half of its bytes
//   and then waits (up to a minute) until FILE holds "*" or the name of the
//   file the temporary is for (its last component), so that a test can
//   signal a tool while several temporaries are half written, or let one
//   file finish while the others stay half written;
// - KAVO_SIGNAL_ON_CREATE=N: creating one sends signal N to the whole
//   process and waits 200 ms before returning the descriptor, so that
//   another thread takes the signal while the creator is still in open.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using OpenFunction = int (*)(const char*, int, ...);

bool isTemporaryName(const char* name) { return std::strstr(name, ".tmp-") != nullptr; }

// The name of the file that fd is open on, when it is a temporary.
bool isTemporary(int fd, char (&name)[4096]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0) return false;
    name[n] = '\0';
    return isTemporaryName(name);
}

void sleepMilliseconds(long ms) {
    const timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// True once releaseFile holds "*" or the final name of the temporary.
bool released(const char* releaseFile, const char* temporary) {
    std::FILE* file = std::fopen(releaseFile, "r");
    if (!file) return false;
    char text[4096] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    const char* base = std::strrchr(temporary, '/');
    std::string target(base ? base + 1 : temporary);
    target.resize(target.find(".tmp-"));
    return text[0] == '*' || std::strstr(text, target.c_str()) != nullptr;
}

int openAndSignal(OpenFunction real, const char* name, int flags, mode_t mode) {
    static const char* const signalText = std::getenv("KAVO_SIGNAL_ON_CREATE");
    const int fd = real(name, flags, mode);
    if (signalText && fd >= 0 && (flags & O_CREAT) && isTemporaryName(name)) {
        kill(getpid(), std::atoi(signalText));
        sleepMilliseconds(200);
    }
    return fd;
}

mode_t modeArgument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    static const char* const signalText = std::getenv("KAVO_SIGNAL_ON_TEMPORARY");
    static const char* const releaseFile = std::getenv("KAVO_PAUSE_ON_TEMPORARY");
    char name[4096];
    if ((signalText || releaseFile) && fd > 2 && size > 1 && isTemporary(fd, name)) {
        const ssize_t written = real(fd, data, size / 2);
        if (signalText) raise(std::atoi(signalText));
        for (int i = 0; releaseFile && i < 6000 && !released(releaseFile, name); ++i)
            sleepMilliseconds(10);
        return written;
    }
    return real(fd, data, size);
}

extern "C" int open(const char* name, int flags, ...) {
    static const auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openAndSignal(real, name, flags, mode);
}

// The same function on 64-bit systems, under both names.
extern "C" int open64(const char* name, int flags, ...) __attribute__((alias("open")));
