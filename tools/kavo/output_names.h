// Where each input's output goes: -o names the one output, -d a folder for
// all of them, and otherwise each goes beside its input with the input's
// extension replaced.
#pragma once

#include <string>
#include <vector>

namespace kavo_cli {

// The output name of every input, or false with the reason in error (-o with
// several inputs, two inputs with the same output, an output that is its
// input). extension: of the names kavo makes, without the dot.
bool outputNames(const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& directory, const std::string& extension,
                 std::vector<std::string>& names, std::string& error);

// Makes the folder of -d (and its parents) when it is missing; false with
// the reason in error.
bool prepareDirectory(const std::string& directory, std::string& error);

}  // namespace kavo_cli
