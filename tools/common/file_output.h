// Writing a whole file so that a failure never leaves a partial file under
// the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_tools {

// Writes size bytes to a temporary file beside name and renames it into
// place. On failure returns false with the reason in error; the temporary
// is removed and an existing file under name is left as it was.
bool writeFileReplacing(const std::string& name, const uint8_t* data, size_t size,
                        std::string& error);

}  // namespace kavo_tools
