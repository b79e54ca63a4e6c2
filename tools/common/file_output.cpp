// Whole-file output through a temporary file and a rename, or in place for
// a file with several links (see file_output.h).
#include "file_output.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_attributes.h"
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

// Closes fd; on a failure so far (ok false) keeps the reason already given.
bool closeKeeping(int fd, bool ok, std::string& error) {
    if (::close(fd) == 0 || !ok) return ok;
    return fail(error, errno);
}

// Opens name as it is (no creation, no replacement) and writes into it.
bool writeStraight(const std::string& name, int flags, const uint8_t* data, size_t size,
                   std::string& error) {
    const int fd = ::open(name.c_str(), flags | O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    const bool ok = writeAll(fd, data, size) || fail(error, errno);
    return closeKeeping(fd, ok, error);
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

// Makes the written temporary look like the file it replaces: owner and
// group where the process may set them, the ACL and extended attributes,
// then the mode. The mode comes last, after the data, the owner and the
// ACL, each of which may clear set-id bits. A set-id bit is kept only
// together with the owner (or group) it refers to.
bool keepAttributes(int fd, const std::string& temporary, const std::string& target,
                    const struct stat& replaced, std::string& error) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) return fail(error, errno);
    if (own.st_uid != replaced.st_uid || own.st_gid != replaced.st_gid) {
        // Another user's file can be handed back only by root; an ordinary
        // user may still keep its group when they belong to it.
        if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
            static_cast<void>(::fchown(fd, uid_t(-1), replaced.st_gid));
        if (::fstat(fd, &own) != 0) return fail(error, errno);
    }
    if (!copyAttributes(target, temporary, error)) return false;
    mode_t mode = replaced.st_mode & 07777;
    if (own.st_uid != replaced.st_uid) mode &= ~mode_t(S_ISUID);
    if (own.st_gid != replaced.st_gid) mode &= ~mode_t(S_ISGID);
    return ::fchmod(fd, mode) == 0 || fail(error, errno);
}

// Makes the rename of a file in the folder of target durable.
bool syncFolder(const std::string& target, std::string& error) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    // A folder that the user may write but not read cannot be opened to be
    // synced; the rename stands all the same.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL || fail(error, errno);
    ::close(fd);
    return ok;
}

// Writes a temporary file beside target and renames it over target.
bool writeReplacing(const std::string& target, const struct stat* replaced, const uint8_t* data,
                    size_t size, std::string& error) {
    std::string temporary;
    TemporaryFile file;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(target, attempt);
        // A new file is created as any program creates it (the umask or the
        // folder's default ACL apply); a replacement is private until it has
        // the permissions of the file it replaces.
        fd = file.create(temporary.c_str(), replaced ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(error, errno);

    bool ok = writeAll(fd, data, size) || fail(error, errno);
    ok = ok && (!replaced || keepAttributes(fd, temporary, target, *replaced, error));
    ok = ok && (::fsync(fd) == 0 || fail(error, errno));
    ok = closeKeeping(fd, ok, error);
    {
        SignalGuard guard;
        if (ok && guard.ending()) ok = fail(error, EINTR);
        if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = fail(error, errno);
        if (!ok) ::unlink(temporary.c_str());
        file.release();
    }
    return ok && syncFolder(target, error);
}

// Rewrites the existing file target, whose other links must see the new
// contents. Everything that can be checked beforehand is (the file-size
// limit, the space, where the filesystem reserves it); the write itself is
// not cut short by a signal, which takes effect after it.
bool writeInPlace(const std::string& target, const uint8_t* data, size_t size, std::string& error) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur)
        return fail(error, EFBIG);
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    struct stat before {};
    if (::fstat(fd, &before) != 0) return closeKeeping(fd, fail(error, errno), error);
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        const int code = errno;
        // Gives back blocks reserved past the end; the contents stay.
        static_cast<void>(::ftruncate(fd, before.st_size));
        return closeKeeping(fd, fail(error, code), error);
    }
    bool ok = true;
    {
        SignalGuard guard;
        if (guard.ending()) ok = fail(error, EINTR);
        ok = ok && writeAll(fd, data, size) && ::ftruncate(fd, off_t(size)) == 0;
        if (!ok && error.empty()) fail(error, errno);
    }
    ok = ok && (::fsync(fd) == 0 || fail(error, errno));
    // A write by someone without the right to keep set-id bits clears them;
    // the owner puts them back.
    struct stat after {};
    if (ok && ::fstat(fd, &after) == 0 && (after.st_mode & 07777) != (before.st_mode & 07777))
        static_cast<void>(::fchmod(fd, before.st_mode & 07777));
    return closeKeeping(fd, ok, error);
}

}  // namespace

void ignoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool regularFileIdentity(const std::string& name, FileIdentity& identity) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    identity = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
    return true;
}

bool sameFile(const std::string& input, const std::string& output) {
    FileIdentity in, out;
    return regularFileIdentity(input, in) && regularFileIdentity(output, out) && in == out;
}

bool writeFileReplacing(const std::string& name, const uint8_t* data, size_t size,
                        std::string& error) {
    error.clear();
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
        if (info.st_nlink > 1) return writeInPlace(target, data, size, error);
    }
    return writeReplacing(target, exists ? &info : nullptr, data, size, error);
}

}  // namespace kavo_tools
