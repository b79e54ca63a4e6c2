// Keeps the image library's own messages (its log lines, and the lines
// its format decoders print on standard error) out of the tools' output,
// whose failures are one line each in the tools' own words.
#pragma once

namespace kavo_tools {

// Switches the image library's logging off for the process.
void silenceImageLibraryLog();

// While alive, standard error (descriptor 2) goes nowhere; the tool's own
// messages are printed after it ends. For the single-threaded parts of the
// tools around a load or a store.
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};

}  // namespace kavo_tools
