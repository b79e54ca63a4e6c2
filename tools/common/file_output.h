// Writing a whole output file so that a failure or an interruption never
// leaves a partial file under the final name, and so that what the name
// points at is never damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_tools {

// Writes size bytes to the file name.
// - A regular file (existing or new) is written to a temporary file beside
//   it and renamed into place; an existing file keeps its mode and owner
//   (the owner only where the process may set it), a new one gets 0666 less
//   the umask. A symbolic link is followed: the temporary goes beside the
//   link's final target, which is replaced, and the link stays.
// - A name that is the process's own standard output or error is written
//   through that descriptor, in order with the lines printed there.
// - Any other target that is not a regular file (a device, a FIFO) is
//   opened and written straight, without creating or replacing anything.
// Every signal that would end the process (unless it was ignored at start
// or has another handler) first removes every temporary file of the
// process, from whichever thread; the process then ends with the signal.
// On failure returns false with the reason in error; the temporary is
// removed and an existing file under name is left as it was.
bool writeFileReplacing(const std::string& name, const uint8_t* data, size_t size,
                        std::string& error);

// Makes a file-size limit fail a write instead of killing the process, so
// that the temporary file can still be removed. Called once at start.
void ignoreFileSizeSignal();

}  // namespace kavo_tools
