// Inputs and outputs of encode and decode by name, where "-" stands for
// standard input or standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavo_cli {

inline bool isStandardStream(const std::string& name) { return name == "-"; }

// The name messages give a file: "standard input" or "standard output"
// for "-".
std::string inputLabel(const std::string& name);
std::string outputLabel(const std::string& name);

// Reads the whole input; false with the reason in error (the system's
// text, "is a directory", "out of memory").
bool readInput(const std::string& name, std::vector<uint8_t>& bytes, std::string& error);

// Writes the whole output: "-" on standard output, any other name through
// writeOutput (output_file.h).
bool writeResult(const std::string& name, const uint8_t* data, size_t size, bool force,
                 std::string& error);

}  // namespace kavo_cli
