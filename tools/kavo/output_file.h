// Writing one output file whole (through the shared atomic writer), keeping
// an existing regular file unless asked to replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_cli {

// False with the reason in error. Without force an existing regular file
// (or a link to one) is left alone; devices, FIFOs and standard output are
// written either way.
bool writeOutput(const std::string& name, const uint8_t* data, size_t size, bool force,
                 std::string& error);

// Size of a file in bytes, 0 when it cannot be read.
uint64_t fileSize(const std::string& name);

}  // namespace kavo_cli
