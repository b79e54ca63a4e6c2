// Preloaded into a tool by the tests: when KAVO_SIGNAL_ON_TEMPORARY names a
// signal number, the first write into a file whose name contains ".tmp-"
// writes half of its bytes and then raises that signal, so that an
// interruption in the middle of writing the output can be tested exactly.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);

bool isTemporary(int fd) {
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0) return false;
    name[n] = '\0';
    return std::strstr(name, ".tmp-") != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    static const char* const signalText = std::getenv("KAVO_SIGNAL_ON_TEMPORARY");
    if (signalText && fd > 2 && size > 1 && isTemporary(fd)) {
        const ssize_t written = real(fd, data, size / 2);
        raise(std::atoi(signalText));
        return written;
    }
    return real(fd, data, size);
}
