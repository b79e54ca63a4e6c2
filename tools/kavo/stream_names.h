// Names of a stream's coding choices, as info prints them.
#pragma once

#include <cstdint>

namespace kavo_cli {

const char* coderName(int32_t encoder);  // "static", "adaptive", "context", "context-free"
const char* filterName(int32_t filter);  // "linear", "cubic"
const char* layoutName(int32_t layout);  // "bgr", "rgb", "planes", "mosaic-odd-a", ...

}  // namespace kavo_cli
