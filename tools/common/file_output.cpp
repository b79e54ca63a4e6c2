// Whole-file output through a temporary file and a rename (see file_output.h).
#include "file_output.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temporary_files.h"

namespace kavo_tools {
namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= size_t(written);
    }
    return true;
}

bool fail(std::string& error, int code) {
    error = std::strerror(code);
    return false;
}

// Opens name as it is (no creation, no replacement) and writes into it.
bool writeStraight(const std::string& name, int flags, const uint8_t* data, size_t size,
                   std::string& error) {
    const int fd = ::open(name.c_str(), flags | O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    if (!writeAll(fd, data, size)) {
        const int code = errno;
        ::close(fd);
        return fail(error, code);
    }
    return ::close(fd) == 0 || fail(error, errno);
}

// Follows symbolic links from name to the path they finally lead to, which
// need not exist. A relative link is taken from the link's own directory.
bool followLinks(const std::string& name, std::string& path, std::string& error) {
    path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return fail(error, errno);
        if (size_t(n) >= text.size()) return fail(error, ENAMETOOLONG);
        std::string next(text.data(), size_t(n));
        const size_t slash = path.rfind('/');
        if ((next.empty() || next[0] != '/') && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = next;
    }
    return fail(error, ELOOP);
}

std::string temporaryName(const std::string& target, unsigned attempt) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint64_t state = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (uint64_t(::getpid()) << 32) ^ (uint64_t(attempt) * 0x9E3779B97F4A7C15u);
    std::string name = target + ".tmp-";
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        name += digits[(state >> 33) % 62];
    }
    return name;
}

// Gives the temporary the mode and, where allowed, the owner of the file it
// replaces, or the mode of an ordinary new file. Set-id bits are kept only
// together with the owner.
bool copyPermissions(int fd, const struct stat* replaced) {
    if (!replaced) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return ::fchmod(fd, 0666 & ~mask) == 0;
    }
    mode_t mode = replaced->st_mode & 07777;
    if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()) {
        if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    return ::fchmod(fd, mode) == 0;
}

// Writes a temporary file beside target and renames it over target.
bool writeReplacing(const std::string& target, const struct stat* replaced, const uint8_t* data,
                    size_t size, std::string& error) {
    std::string temporary;
    TemporaryFile file;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(target, attempt);
        fd = file.create(temporary.c_str(), 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(error, errno);

    bool ok = copyPermissions(fd, replaced) && writeAll(fd, data, size);
    int code = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    SignalGuard guard;
    if (ok && guard.ending()) {
        ok = false;
        code = EINTR;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) ::unlink(temporary.c_str());
    file.release();
    return ok || fail(error, code);
}

}  // namespace

void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool writeFileReplacing(const std::string& name, const uint8_t* data, size_t size,
                        std::string& error) {
    struct stat info {};
    const bool exists = ::stat(name.c_str(), &info) == 0;
    if (exists) {
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own {};
            if (::fstat(fd, &own) == 0 && own.st_dev == info.st_dev && own.st_ino == info.st_ino)
                return writeAll(fd, data, size) || fail(error, errno);
        }
        // Devices, FIFOs and the like; a directory fails to open.
        if (!S_ISREG(info.st_mode)) return writeStraight(name, 0, data, size, error);
    }
    std::string target;
    if (!followLinks(name, target, error)) return false;
    if (exists) {
        // A link whose text does not name the file it opens (an open
        // descriptor under /proc, say) cannot be replaced beside its target.
        struct stat resolved {};
        if (::stat(target.c_str(), &resolved) != 0 || resolved.st_dev != info.st_dev ||
            resolved.st_ino != info.st_ino)
            return writeStraight(name, O_TRUNC, data, size, error);
    }
    return writeReplacing(target, exists ? &info : nullptr, data, size, error);
}

}  // namespace kavo_tools
