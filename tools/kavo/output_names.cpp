// Output names (see output_names.h).
#include "output_names.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "file_output.h"

namespace kavo_cli {
namespace {

namespace fs = std::filesystem;

// Two names for the same file once made absolute and normalised; an
// existing file is also matched through links.
std::string identity(const std::string& name) {
    // weakly_canonical accepts a name that does not exist yet: it resolves links in the part that
    // exists and normalises the rest. If that fails, the name is only tidied as text, without
    // following links.
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::path(name), ec);
    return ec ? fs::absolute(fs::path(name), ec).lexically_normal().string() : canonical.string();
}

}  // namespace

// Works in two passes: the first makes names[i] for inputs[i], the second looks for clashes among
// them. Nothing is written. After a false result names may be partly filled and must not be used.
bool outputNames(const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& directory, const std::string& extension,
                 std::vector<std::string>& names, std::string& error) {
    names.clear();
    if (!output.empty() && inputs.size() != 1) {
        error = "-o names one output; use -d for several inputs";
        return false;
    }
    size_t standardInputs = 0;
    for (const std::string& input : inputs) {
        // Only standard inputs are counted, and the second is refused because the first would have
        // used up the stream.
        if (isStandardStream(input) && ++standardInputs > 1) {
            error = "standard input (-) can be read once";
            return false;
        }
        if (!output.empty()) {
            names.push_back(output);
            continue;
        }
        if (isStandardStream(input)) {
            if (!directory.empty()) {
                error = "standard input (-) has no name to make an output name of; use -o";
                return false;
            }
            // The "-" is kept as it is and means standard output when used as an output name.
            names.push_back(input);
            continue;
        }
        // Only the last extension is replaced: with "png", scans/a.b.kv becomes scans/a.b.png, or
        // out/a.b.png with -d out.
        fs::path name = fs::path(input).filename();
        name.replace_extension(extension);
        names.push_back(directory.empty() ? (fs::path(input).parent_path() / name).string()
                                          : (fs::path(directory) / name).string());
    }
    // Inputs by device and inode, so that an output reached through a hard
    // link is matched too (such a file is rewritten in place).
    std::map<kavo_tools::FileIdentity, size_t> inputFiles;
    // emplace keeps the first index when one file is given twice, so later messages name its
    // earliest mention. Inputs that are not regular files are left out.
    for (size_t i = 0; i < inputs.size(); ++i) {
        kavo_tools::FileIdentity file;
        if (kavo_tools::regularFileIdentity(inputs[i], file)) inputFiles.emplace(file, i);
    }
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Streams replace no file. A standard input with a named output is the only input, so
        // there is nothing for it to clash with.
        if (isStandardStream(names[i]) || isStandardStream(inputs[i])) continue;
        const std::string target = identity(names[i]);
        kavo_tools::FileIdentity file;
        const auto input = kavo_tools::regularFileIdentity(names[i], file) ? inputFiles.find(file)
                                                                           : inputFiles.end();
        // The name and the file identity are both compared, since a hard link has a different name
        // but the same inode. This comes before the general case so that the message speaks of the
        // input's own output.
        if (target == identity(inputs[i]) || (input != inputFiles.end() && input->second == i)) {
            error = "the output of " + inputs[i] + " would replace it";
            return false;
        }
        // All inputs were collected beforehand, so this is found whichever of the two comes first
        // in the list.
        if (input != inputFiles.end()) {
            error = "the output of " + inputs[i] + " would replace " + inputs[input->second];
            return false;
        }
        // Catches, for example, a/x.jpg and b/x.bmp with -d out, which both lead to out/x.png. at
        // then points to the earlier input, for the message.
        const auto [at, added] = seen.emplace(target, i);
        if (!added) {
            error =
                inputs[at->second] + " and " + inputs[i] + " would both be written to " + names[i];
            return false;
        }
    }
    return true;
}

// A forecast only: the file system can change before the write, and writeOutput tests for an
// existing file again.
std::string outputProblem(const std::string& output, bool force) {
    if (isStandardStream(output)) return "";
    struct stat info {};
    if (::stat(output.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return "is a directory";
        if (!S_ISREG(info.st_mode)) return "";  // a device or FIFO, written straight
        if (!force) return "already exists (--force replaces it)";
    }
    // The file is made, or replaced, in the folder of the file a link leads to.
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::path(output), ec).parent_path();
    // A bare name such as a.png has no parent path, so the current folder is tested in its place.
    if (ec || folder.empty()) folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    // Making a file needs both write and search permission on the folder. AT_EACCESS tests the
    // effective user, the one that opening a file goes by. A missing folder also ends here, with
    // the system's text for it.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::strerror(errno);
    return "";
}

bool writesStandardOutput(const std::vector<std::string>& outputs) {
    for (const std::string& output : outputs)
        if (isStandardStream(output)) return true;
    return false;
}

bool standardOutputUsable(const std::vector<std::string>& outputs, std::string& error) {
    if (!writesStandardOutput(outputs) || ::isatty(STDOUT_FILENO) != 1) return true;
    error = "standard output is a terminal; redirect it, or name a file with -o";
    return false;
}

bool prepareDirectory(const std::string& directory, std::string& error) {
    if (directory.empty()) return true;
    std::error_code ec;
    // create_directories also returns false when the folder already exists, so success is judged
    // by ec and is_directory and not by its result.
    fs::create_directories(directory, ec);
    if (!ec && fs::is_directory(directory, ec)) return true;
    error = ec ? ec.message() : "not a directory";
    return false;
}

}  // namespace kavo_cli
