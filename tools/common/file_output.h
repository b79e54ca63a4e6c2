// Writing a whole output file so that a failure or an interruption never
// leaves a partial file under the final name, and so that what the name
// points at is never damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_tools {

// Writes size bytes to the file name.
// - A new file, or an existing regular file with one link, is written to a
//   temporary file beside it, synced and renamed into place, and the folder
//   synced after. A new file gets what open would give it (0666 less the
//   umask, or the folder's default ACL). A replaced file keeps its owner and
//   group (where the process may set them), its ACL, its extended
//   attributes (not file capabilities) and its mode, set-id bits included
//   where the owner or group they refer to is kept.
// - An existing regular file with several hard links is rewritten in place
//   (so every link sees the new contents), once the file-size limit and,
//   where the filesystem reserves it, the space have been checked; a signal
//   waits for the end of that write. Only an I/O error in the middle of it
//   can leave the file partly written.
// - A symbolic link is followed: the link's final target is written as
//   above (a temporary goes beside the target) and the link stays.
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

// An existing regular file as the system knows it, whatever the name or
// link it is reached by: names of the same file have the same identity.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// False when name (after following links) is no existing regular file.
bool regularFileIdentity(const std::string& name, FileIdentity& identity);

// True when input is an existing regular file and output names that same
// file (after following links; by device and inode, so also through a hard
// link or another path): writing output would destroy input.
bool sameFile(const std::string& input, const std::string& output);

// Makes a file-size limit fail a write instead of killing the process, so
// that the temporary file can still be removed. Called once at start.
void ignoreFileSizeSignal();

}  // namespace kavo_tools
