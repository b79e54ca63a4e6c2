// Thread-safe output with an optional progress bar (see console.h). Written
// through the C streams: the OpenCV plug-in switches off std::cerr, on which
// OpenCV prints some failures of its own.
#include "console.h"

#include <cstdio>

#include <unistd.h>

namespace kavo_cli {
namespace {

// Flushes on each call, because the bar's text ends without a newline and buffered standard output
// would otherwise lag behind it.
void put(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// A total of 0 or 1 keeps the bar off, so Console(0) can serve for a single message.
Console::Console(size_t total, bool linesToError)
    : total_(total), bar_(total > 1 && errorIsTerminal()), linesToError_(linesToError) {
    std::lock_guard<std::mutex> lock(mutex_);
    drawLocked();
}

Console::~Console() {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
}

void Console::error(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    put(stderr, "kavo: " + name + ": " + text + "\n");
    drawLocked();
}

void Console::warning(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    put(stderr, "kavo: warning: " + name + ": " + text + "\n");
    drawLocked();
}

void Console::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    put(linesToError_ ? stderr : stdout, text + "\n");
    drawLocked();
}

// Needs no erase first: the new bar starts with a carriage return and is never shorter than the
// old one, so it covers it.
void Console::fileDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    drawLocked();
}

// Clearing bar_ comes last, as the test above needs it; afterwards drawLocked() does nothing, so
// later messages bring no bar back.
void Console::finishBar(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    if (bar_ && !text.empty()) put(stderr, text + "\n");
    bar_ = false;
}

// The caller holds mutex_, which is not recursive, so locking it here again would be an error.
void Console::drawLocked() {
    if (!bar_) return;
    constexpr size_t width = 30;
    // Rounds down: 7 of 20 files fill 7 * 30 / 20 = 10 cells. done_ must not pass total_, or width
    // - filled below would wrap around.
    const size_t filled = total_ ? done_ * width / total_ : width;
    std::string text = "\r[";
    text.append(filled, '#').append(width - filled, ' ');
    text += "] " + std::to_string(done_) + "/" + std::to_string(total_) + " files";
    put(stderr, text);
    drawn_ = true;
}

// drawn_ keeps the escape sequence out of standard error when no bar is on it.
void Console::eraseLocked() {
    if (!drawn_) return;
    put(stderr, "\r\033[K");
    drawn_ = false;
}

}  // namespace kavo_cli
