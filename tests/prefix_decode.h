// What decompress gives for a leading part of a stream: the reference the
// incremental decoder's updates are held to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavo/kavo.h"

namespace kavo::fixture {

// decompress of the first `size` bytes: its result, and its image when it
// wrote one (empty otherwise).
struct PrefixDecode {
    int64_t result;
    std::vector<uint8_t> image;
};

inline PrefixDecode decodePrefix(const std::vector<uint8_t>& stream, size_t size) {
    Header h;
    const int64_t probed = decompress(nullptr, h, stream.data(), size, false);
    if (probed != StatusOk) return {probed, {}};
    const size_t samples = size_t(h.width) * h.height * h.layers * h.channels;
    // A sentinel fill tells an untouched image from a written one.
    std::vector<uint8_t> image(samples, 0xA5), other(samples, 0x5A);
    const int64_t result = decompress(image.data(), h, stream.data(), size, false);
    decompress(other.data(), h, stream.data(), size, false);
    if (result < 0 || image != other) return {result, {}};
    return {result, image};
}

}  // namespace kavo::fixture
