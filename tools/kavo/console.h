// Output of the subcommands, safe to call from the worker threads: lines on
// standard output, errors and warnings on standard error, and a progress bar
// that is drawn on standard error only when it is a terminal and a command
// has several files. A message erases the bar, prints and draws it again.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace kavo_cli {

class Console {
public:
    // total: the files of the command; the bar shows when there are several
    // and standard error is a terminal. linesToError: line() writes on
    // standard error, for a command whose standard output carries a file.
    explicit Console(size_t total, bool linesToError = false);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // "kavo: NAME: TEXT" on standard error.
    void error(const std::string& name, const std::string& text);
    // "kavo: warning: NAME: TEXT" on standard error.
    void warning(const std::string& name, const std::string& text);
    // A line on standard output (or standard error, see above).
    void line(const std::string& text);
    // Counts a finished file and redraws the bar.
    void fileDone();
    // Erases the bar for good and prints text as a line on standard error
    // (when the bar was shown and text is not empty), for the closing
    // summary.
    void finishBar(const std::string& text);
    bool barShown() const { return bar_; }

private:
    void drawLocked();
    void eraseLocked();

    std::mutex mutex_;
    size_t total_, done_ = 0;
    bool bar_;
    bool drawn_ = false;
    bool linesToError_;
};

// Whether standard error is a terminal.
bool errorIsTerminal();

}  // namespace kavo_cli
