// An image in memory as image files hold it: 8-bit samples, rows one after
// another without padding, the channels of a pixel side by side: grey, grey
// and alpha, red-green-blue, or red-green-blue and alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavo_cli {

// Samples that someone else owns.
struct ImageView {
    const uint8_t* samples = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    size_t bytes() const { return size_t(width) * size_t(height) * size_t(channels); }
};

struct Image {
    std::unique_ptr<uint8_t[]> samples;
    int32_t width = 0, height = 0, channels = 0;
    size_t bytes() const { return size_t(width) * size_t(height) * size_t(channels); }
    ImageView view() const { return {samples.get(), width, height, channels}; }
};

// Exchanges the first and third channel of every pixel (red-green-blue to
// blue-green-red and back) in place; images of fewer than three channels
// are left alone.
void swapRedAndBlue(uint8_t* samples, size_t pixels, int32_t channels);

}  // namespace kavo_cli
