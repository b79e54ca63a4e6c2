// Output names (see output_names.h).
#include "output_names.h"

#include <filesystem>
#include <map>

namespace kavo_cli {
namespace {

namespace fs = std::filesystem;

// Two names for the same file once made absolute and normalised; an
// existing file is also matched through links.
std::string identity(const std::string& name) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::path(name), ec);
    return ec ? fs::absolute(fs::path(name), ec).lexically_normal().string() : canonical.string();
}

}  // namespace

bool outputNames(const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& directory, const std::string& extension,
                 std::vector<std::string>& names, std::string& error) {
    names.clear();
    if (!output.empty() && inputs.size() != 1) {
        error = "-o names one output; use -d for several inputs";
        return false;
    }
    for (const std::string& input : inputs) {
        if (!output.empty()) {
            names.push_back(output);
            continue;
        }
        fs::path name = fs::path(input).filename();
        name.replace_extension(extension);
        names.push_back(directory.empty() ? (fs::path(input).parent_path() / name).string()
                                          : (fs::path(directory) / name).string());
    }
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string target = identity(names[i]);
        if (target == identity(inputs[i])) {
            error = "the output of " + inputs[i] + " would replace it";
            return false;
        }
        const auto [at, added] = seen.emplace(target, i);
        if (!added) {
            error =
                inputs[at->second] + " and " + inputs[i] + " would both be written to " + names[i];
            return false;
        }
    }
    return true;
}

bool prepareDirectory(const std::string& directory, std::string& error) {
    if (directory.empty()) return true;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (!ec && fs::is_directory(directory, ec)) return true;
    error = ec ? ec.message() : "not a directory";
    return false;
}

}  // namespace kavo_cli
