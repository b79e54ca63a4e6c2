// Where each input's output goes: -o names the one output, -d a folder for
// all of them, and otherwise each goes beside its input with the input's
// extension replaced; "-" is standard input or output, and standard input's
// output goes to standard output unless -o names one.
#pragma once

#include <string>
#include <vector>

namespace kavo_cli {

// The output name of every input, or false with the reason in error (-o with
// several inputs, two inputs with the same output, an output that is its
// input, standard input given twice or with -d). extension: of the names
// kavo makes, without the dot.
bool outputNames(const std::vector<std::string>& inputs, const std::string& output,
                 const std::string& directory, const std::string& extension,
                 std::vector<std::string>& names, std::string& error);

// Why output cannot be written, found before its input is read: an
// existing regular file (or a link to one) without force, a directory, or a
// folder that is missing or not writable; "" when none of these.
std::string outputProblem(const std::string& output, bool force);

// Whether one of the outputs is standard output.
bool writesStandardOutput(const std::vector<std::string>& outputs);
// False, with the reason in error, when an output is standard output and
// that is a terminal: streams and images are not shown as text.
bool standardOutputUsable(const std::vector<std::string>& outputs, std::string& error);

// Makes the folder of -d (and its parents) when it is missing; false with
// the reason in error.
bool prepareDirectory(const std::string& directory, std::string& error);

}  // namespace kavo_cli
