// A KAVO stream of a textured colour image, for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <kavo/kavo.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kavo::serve {

struct Stream {
    Header header;
    std::vector<uint8_t> bytes;
};

// A textured colour image (gradients, edges and noise) coded as given.
inline Stream makeStream(int32_t w, int32_t h, int32_t quality, int32_t filter) {
    std::vector<uint8_t> image(size_t(w) * size_t(h) * 3);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const int v = (x * (c + 1) + y * (3 - c)) % 256 / 2 + ((x / 17 + y / 13) % 2) * 60 +
                              int(seed >> 28);
                image[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] =
                    uint8_t(std::min(v, 255));
            }
    Stream s;
    s.header = Header(w, h, 1, 3, 8, quality, 1, 4, filter, 0, EncoderContext, LayoutBGR);
    s.bytes.resize(compressBound(s.header, &defaultColorProgram()));
    const int64_t n =
        compress(image.data(), s.header, s.bytes.data(), s.bytes.size(), &defaultColorProgram());
    EXPECT_GT(n, 0);
    s.bytes.resize(size_t(std::max<int64_t>(n, 0)));
    return s;
}

}  // namespace kavo::serve
