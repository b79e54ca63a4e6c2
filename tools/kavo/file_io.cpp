// Inputs and outputs by name (see file_io.h).
#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include "output_file.h"
#include "stream_decoder.h"

namespace kavo_cli {
namespace {

// Returns false so that a caller can set the message and fail in one return statement.
bool failWith(std::string& error, int code) {
    error = std::strerror(code);
    return false;
}

}  // namespace

std::string inputLabel(const std::string& name) {
    return isStandardStream(name) ? "standard input" : name;
}

std::string outputLabel(const std::string& name) {
    return isStandardStream(name) ? "standard output" : name;
}

// Standard input is read in pieces until its end, as a pipe has no size to ask for. After a
// failure, bytes may hold the part already read.
bool readInput(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    if (!isStandardStream(name)) return readWholeFile(name, bytes, error);
    bytes.clear();
    try {
        std::vector<uint8_t> piece(1 << 20);
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, piece.data(), piece.size());
            // End of input is the one successful way out; empty input succeeds with no bytes.
            if (n == 0) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failWith(error, errno);
            bytes.insert(bytes.end(), piece.data(), piece.data() + n);
        }
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

// force matters for named files only. A failure on standard output can come after part of the data
// has gone out.
bool writeResult(const std::string& name, const uint8_t* data, size_t size, bool force,
                 std::string& error) {
    if (!isStandardStream(name)) return writeOutput(name, data, size, force, error);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith(error, errno);
        // One write may take less than asked: if 65536 of 100000 bytes go out, the next pass
        // offers the remaining 34464.
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace kavo_cli
