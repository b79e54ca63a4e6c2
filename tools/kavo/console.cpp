// Thread-safe output with an optional progress bar (see console.h).
#include "console.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace kavo_cli {

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Console::Console(size_t total) : total_(total), bar_(total > 1 && errorIsTerminal()) {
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
    std::cerr << "kavo: " << name << ": " << text << std::endl;
    drawLocked();
}

void Console::warning(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    std::cerr << "kavo: warning: " << name << ": " << text << std::endl;
    drawLocked();
}

void Console::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    std::cout << text << std::endl;
    drawLocked();
}

void Console::fileDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    drawLocked();
}

void Console::finishBar(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked();
    if (bar_ && !text.empty()) std::cerr << text << std::endl;
    bar_ = false;
}

void Console::drawLocked() {
    if (!bar_) return;
    constexpr size_t width = 30;
    const size_t filled = total_ ? done_ * width / total_ : width;
    std::string text = "\r[";
    text.append(filled, '#').append(width - filled, ' ');
    text += "] " + std::to_string(done_) + "/" + std::to_string(total_) + " files";
    std::cerr << text << std::flush;
    drawn_ = true;
}

void Console::eraseLocked() {
    if (!drawn_) return;
    std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
}

}  // namespace kavo_cli
